#include "network/server.h"

#include "config/text_rules.h"
#include "network/server_limits.h"
#include "network/server_members.h"
#include "network/server_outbox.h"
#include "platform/socket.h"
#include "protocol/avatar_check.h"
#include "network/frame_io.h"
#include "protocol/frame.h"
#include "protocol/frame_writer.h"
#include "protocol/member_messages.h"
#include "storage/db.h"
#include "storage/group_record.h"
#include "platform/thread_name.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorrin {

namespace {

// One joined member, in the table in the order of its first "join".
struct Member {
    int cid = 0;
    std::shared_ptr<ServerOutbox> out;
    std::string nickname;
    std::string addr;
    std::shared_ptr<const Json> avatar;   // shared so that copying it under the mutex is cheap
    bool wants_list = false;              // asked for the member list ("members")
};

constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);
// Out of descriptors, the accept worker waits longer each time, up to this.
constexpr auto ACCEPT_LONGEST_PAUSE = std::chrono::milliseconds(1600);

// The notices a sender gets when its message could not be stored.
constexpr std::string_view NOT_STORED = "消息未保存：";
constexpr std::string_view DISK_FULL = "主机磁盘已满";

// Most texts and pictures that one handler gathers from frames already
// waiting before it stores them in one transaction and relays them.
constexpr std::size_t MAX_GROUP = 256;
constexpr std::size_t MAX_GROUP_BYTES = std::size_t(8) << 20;

// The frame of `msg`, or nullptr when its body exceeds MAX_FRAME.
SharedFrame make_frame(const Json& msg)
{
    std::optional<std::string> frame = frame_within_limit(msg);
    if (!frame)
        return nullptr;
    return std::make_shared<const std::string>(std::move(*frame));
}

// The frame of `msg` with the avatar's JSON text spliced in as its last
// member, or nullptr when its body exceeds MAX_FRAME.
SharedFrame make_frame_with_avatar(const Json& msg, const std::string& avatar_text)
{
    std::optional<std::string> frame = frame_with_avatar(msg, avatar_text);
    if (!frame)
        return nullptr;
    return std::make_shared<const std::string>(std::move(*frame));
}

std::string fallback_nickname(int cid)
{
    return "用户" + std::to_string(cid);
}

using SharedText = std::shared_ptr<const std::string>;
using ByteCount = std::shared_ptr<std::atomic<long long>>;

// `text` shared, its size counted in `alive` for as long as it lives.
SharedText counted_text(std::string text, const ByteCount& alive)
{
    const auto size = static_cast<long long>(text.size());
    *alive += size;
    return SharedText(new std::string(std::move(text)), [alive, size](const std::string* p) {
        *alive -= size;
        delete p;
    });
}

// The text of one history row inside "joined", where a row sits two levels
// deep. A stored avatar nested so deep that the frame would pass the
// readers' limit travels as its text instead: members read a non-object
// avatar as the default one, and nobody is locked out.
SharedText history_text(const Json& row, const ByteCount& alive)
{
    std::string text = to_line(row);
    if (nesting_depth(text, MAX_JSON_DEPTH - 2) > MAX_JSON_DEPTH - 2) {
        Json copy = row;
        if (copy.contains("avatar") && !copy["avatar"].is_string())
            copy["avatar"] = to_line(copy["avatar"]);
        text = to_line(copy);
    }
    return counted_text(std::move(text), alive);
}

// "a.b.c.d" of "a.b.c.d:port".
std::string address_of(const std::string& peer)
{
    const auto colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// The row that recent() would read back for `row`, stored with `id`:
// members in the table's column order, and the avatar as the store keeps
// it, parsed again when that text is JSON (an object or array given comes
// back as itself; its text is the writer's own and parses back the same).
Json as_read_back(std::int64_t id, const NewRow& row, const Json& given,
                  const std::vector<std::string>& columns)
{
    Json out = Json::object();
    for (const std::string& name : columns) {
        if (name == "id") {
            out[name] = id;
        } else if (name == "room") {
            out[name] = row.room;
        } else if (name == "cid") {
            out[name] = row.cid;
        } else if (name == "nickname") {
            out[name] = row.nickname;
        } else if (name == "kind") {
            out[name] = row.kind;
        } else if (name == "text") {
            out[name] = row.text;
        } else if (name == "image") {
            out[name] = row.image;
        } else if (name == "ts") {
            out[name] = row.ts;
        } else if (name == "avatar") {
            if (given.is_null() || given.is_object() || given.is_array()) {
                out[name] = given;
            } else if (given.is_string()) {
                const std::string& text = given.get_ref<const std::string&>();
                std::optional<Json> parsed;
                if (!text.empty() && (text.front() == '{' || text.front() == '['))
                    parsed = parse_json(text);
                out[name] = parsed ? std::move(*parsed) : given;
            } else {
                out[name] = to_line(given);   // stored as its JSON text, read back as text
            }
        } else {
            return nullptr;   // a column this version does not write: read the file instead
        }
    }
    return out;
}

} // namespace

struct ChatServer::State : std::enable_shared_from_this<ChatServer::State> {
    State(std::string host_, int port_, std::string room_, std::shared_ptr<ChatDB> db_)
        : host(std::move(host_)), room(std::move(room_)), port(port_), db(std::move(db_))
    {
    }

    ~State()
    {
        if (roster)
            roster->stop();   // its worker would otherwise wait on forever
    }

    const std::string host;
    const std::string room;
    const int port;
    const std::shared_ptr<ChatDB> db;

    std::atomic<bool> started {false};
    std::atomic<bool> running {false};
    std::atomic<net::socket_t> listener {net::INVALID_SOCKET_FD};
    std::atomic<std::uint16_t> bound_port {0};

    // Shared budgets; their maxima follow `limits`.
    const std::shared_ptr<SharedBudget> queues = std::make_shared<SharedBudget>(ServerLimits().max_all_queues);
    const std::shared_ptr<SharedBudget> unfinished = std::make_shared<SharedBudget>(ServerLimits().max_unfinished);
    // Bytes of every history text alive: the cache's and those that
    // "joined" frames still being written hold.
    const ByteCount history_alive = std::make_shared<std::atomic<long long>>(0);

    // Guards store_failing and on_store_failure. Written by the owner's
    // thread (on_store_failure) and by handlers (store_failing).
    std::mutex report_lock;
    std::function<void(const std::string&)> on_store_failure;
    bool store_failing = false;

    // A store failed (`reason`) or succeeded (empty): the owner hears of
    // a failure once, until storing works again.
    void report_store(const std::string* reason)
    {
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard guard(report_lock);
            if (!reason) {
                store_failing = false;
                return;
            }
            if (store_failing)
                return;
            store_failing = true;
            handler = on_store_failure;
        }
        if (handler)
            handler(*reason);
    }

    // Sends the member list after changes; set once by create().
    std::shared_ptr<MemberListNotifier> roster;

    // Who is here, and where to send it: a copy of the member table.
    RosterSnapshot roster_snapshot()
    {
        RosterSnapshot out;
        std::lock_guard guard(lock);
        out.entries.reserve(members.size());
        out.targets.reserve(members.size());
        for (const Member& m : members) {
            out.entries.push_back({m.cid, m.nickname, m.avatar});
            if (m.wants_list)
                out.targets.push_back(m.out);
        }
        return out;
    }

    // Guards members, next_cid, limits and the unjoined counts. Written by
    // the accept worker (next_cid, unjoined counts up), by each handler
    // (its own entry in members, unjoined counts down) and by the owner
    // (limits). Never held while writing, reading a connection or using
    // the store.
    std::mutex lock;
    std::vector<Member> members;
    int next_cid = 1;   // only without a record

    // The group's identity and the member ids handed out for this chat log;
    // null when the file cannot keep them, and the server then behaves as
    // earlier versions did (ids from 1, no identity in "joined"). Set
    // before any worker starts; locks itself.
    std::unique_ptr<GroupRecord> record;

    // With a record, an id never handed out before for this chat log.
    std::optional<int> take_member_id()
    {
        if (record)
            return record->take_member_id();
        std::lock_guard guard(lock);
        return next_cid++;
    }

    // What "joined" carries after its history: the group's identity, for
    // a member to tell this group's ids from those of any other.
    std::string joined_tail() const
    {
        if (!record)
            return "}";
        return ", \"group_id\": " + to_line(Json(record->group_id())) + "}";
    }

    ServerLimits limits;
    std::map<std::string, int> unjoined_by_address;
    int unjoined = 0;

    // Counts a connection that has not joined yet; false when one more
    // from `address`, or in all, is not admitted.
    bool admit_unjoined(const std::string& address)
    {
        std::lock_guard guard(lock);
        int& from_there = unjoined_by_address[address];
        if (unjoined >= limits.max_unjoined || from_there >= limits.max_unjoined_per_address) {
            if (from_there == 0)
                unjoined_by_address.erase(address);
            return false;
        }
        ++from_there;
        ++unjoined;
        return true;
    }

    void release_unjoined(const std::string& address)
    {
        std::lock_guard guard(lock);
        const auto it = unjoined_by_address.find(address);
        if (it != unjoined_by_address.end() && --it->second <= 0)
            unjoined_by_address.erase(it);
        --unjoined;
    }

    // Guards the history_* fields: the exact texts of the newest rows of the
    // room, oldest first, as "joined" carries them, and the version of the
    // store they reflect. Written by handlers: at a join that finds the
    // version changed (refill) and after each successful store (append).
    // Never held while the store is used.
    std::mutex history_lock;
    // Held by the one handler that reads the history from the store while
    // others wait for its result; taken before history_lock, never while
    // waiting on the network.
    std::mutex refill_lock;
    bool history_valid = false;
    ChatDB::Version history_version;
    std::shared_ptr<const std::vector<std::string>> history_columns;
    std::deque<SharedText> history_texts;
    std::size_t history_bytes = 0;   // texts plus the ", " between them

    // Caller holds history_lock.
    void _trim_history()
    {
        while (!history_texts.empty()
               && (history_texts.size() > std::size_t(HISTORY_LIMIT) || history_bytes > MAX_FRAME)) {
            history_bytes -= history_texts.front()->size() + (history_texts.size() > 1 ? 2 : 0);
            history_texts.pop_front();
        }
    }

    // The texts of the newest HISTORY_LIMIT rows; read afresh from the
    // store when it changed since they were taken (another store on the
    // file, in this process or another, or a write the cache missed).
    std::optional<std::vector<SharedText>> history()
    {
        const auto taken = [this]() -> std::optional<std::vector<SharedText>> {
            const auto now = db->version();
            if (!now)
                return std::vector<SharedText>();   // the caller reads the failure below
            std::lock_guard guard(history_lock);
            if (history_valid && history_version == *now)
                return std::vector<SharedText>(history_texts.begin(), history_texts.end());
            return std::nullopt;
        };
        if (auto cached = taken(); cached && !cached->empty())
            return cached;
        // Joiners that come together wait for one reading of the store
        // and share its texts, instead of each holding a copy of its own.
        std::lock_guard refilling(refill_lock);
        if (!db->version())
            return std::nullopt;
        if (auto cached = taken(); cached)
            return cached;
        ChatDB::Version read;
        // Stored bytes never exceed a row's text, so this fetches every row
        // whose text could still fit into one frame.
        const auto rows = db->recent(room, HISTORY_LIMIT, MAX_FRAME, &read);
        const auto columns = db->columns();
        if (!rows || !columns)
            return std::nullopt;
        std::deque<SharedText> texts;
        std::size_t bytes = 0;
        for (const Json& row : *rows) {
            texts.push_back(history_text(row, history_alive));
            bytes += texts.back()->size() + (texts.size() > 1 ? 2 : 0);
        }
        std::vector<SharedText> out(texts.begin(), texts.end());
        std::lock_guard guard(history_lock);
        history_valid = true;
        history_version = read;
        history_columns = std::make_shared<const std::vector<std::string>>(*columns);
        history_texts = std::move(texts);
        history_bytes = bytes;
        _trim_history();
        return out;
    }

    // After a store: `ids` are the row ids of `rows`, `avatars` the avatar
    // values they were stored with. Taken only when the texts reflect the
    // store exactly as it was before this write.
    void history_append(const std::vector<std::int64_t>& ids, const std::vector<NewRow>& rows,
                        const std::vector<std::shared_ptr<const Json>>& avatars,
                        const ChatDB::Version& before, const ChatDB::Version& after)
    {
        std::shared_ptr<const std::vector<std::string>> columns;
        {
            std::lock_guard guard(history_lock);
            if (!history_valid || !(history_version == before))
                return;
            columns = history_columns;
        }
        std::vector<SharedText> texts;
        texts.reserve(ids.size());
        bool known = true;
        for (std::size_t i = 0; known && i < ids.size(); ++i) {
            const Json row = as_read_back(ids[i], rows[i], *avatars[i], *columns);
            known = row.is_object();
            if (known)
                texts.push_back(history_text(row, history_alive));
        }
        std::lock_guard guard(history_lock);
        if (!known) {
            history_valid = false;
            return;
        }
        if (!history_valid || !(history_version == before))
            return;
        for (SharedText& text : texts) {
            history_bytes += text->size() + (history_texts.empty() ? 0 : 2);
            history_texts.push_back(std::move(text));
        }
        history_version = after;
        _trim_history();
    }

    // History bytes held beyond the cache: rows that stalled joiners' frames
    // keep alive after the cache let go of them.
    std::size_t pinned_history()
    {
        long long cached;
        {
            std::lock_guard guard(history_lock);
            cached = static_cast<long long>(history_bytes);
        }
        const long long beyond = history_alive->load() - cached;
        return beyond > 0 ? std::size_t(beyond) : 0;
    }

    // Guards accept_done, written once by the accept worker after it closed
    // the listening socket, read by stop().
    std::mutex accept_lock;
    std::condition_variable accept_closed;
    bool accept_done = false;

    void broadcast(const SharedFrame& frame, int exclude = 0)
    {
        if (!frame)
            return;
        std::vector<std::shared_ptr<ServerOutbox>> targets;
        {
            std::lock_guard guard(lock);
            targets.reserve(members.size());
            for (const Member& m : members)
                if (m.cid != exclude)
                    targets.push_back(m.out);
        }
        for (const auto& out : targets)
            out->enqueue(frame);
    }

    // Every joined member gets all of `frames`, in order, with one wake-up.
    void broadcast_many(const std::vector<SharedFrame>& frames)
    {
        if (frames.empty())
            return;
        std::vector<std::shared_ptr<ServerOutbox>> targets;
        {
            std::lock_guard guard(lock);
            targets.reserve(members.size());
            for (const Member& m : members)
                targets.push_back(m.out);
        }
        for (const auto& out : targets)
            out->enqueue_many(frames);
    }

    void accept_loop();
};

namespace {

// The handler of one accepted connection: reads its frames, acts on them
// and runs the clean-up once when the connection ends for any reason.
class Session {
public:
    Session(std::shared_ptr<ChatServer::State> state, std::shared_ptr<ServerOutbox> out, int cid,
            std::string addr, const ServerLimits& limits, std::chrono::steady_clock::time_point accepted)
        : _state(std::move(state)),
          _out(std::move(out)),
          _cid(cid),
          _addr(std::move(addr)),
          _limits(limits),
          _join_deadline(accepted + limits.join_timeout)
    {
    }

    void run()
    {
        // Texts and pictures whose frames are already waiting are gathered
        // and stored in one transaction, then relayed in order: one commit
        // and one wake-up per member for the group instead of per message.
        // Any other message first flushes the group, and the group is
        // flushed before the read would wait, so every effect happens in
        // the order of the frames and nothing waits on the network.
        FrameReader::Limits read_limits;
        read_limits.stall = _limits.body_stall;
        read_limits.min_rate = _limits.min_body_rate;
        read_limits.rate_after = _limits.body_rate_after;
        const auto unfinished = _state->unfinished->open(_out->fd());
        read_limits.on_held = [budget = _state->unfinished, unfinished, held = std::size_t(0)](
                                      std::size_t now) mutable {
            budget->adjust(*unfinished, static_cast<long long>(now) - static_cast<long long>(held));
            held = now;
        };
        FrameReader reader(_out->fd(), std::move(read_limits));
        bool ok = true;
        while (ok) {
            if (!reader.ready() && !_rows.empty())
                reader.take_waiting();   // a bigger group for the one commit
            if (!reader.ready() && !_flush())
                break;
            // A connection that has not joined is closed when its "join"
            // has not come in time.
            reader.set_deadline(_admitted ? std::optional(_join_deadline) : std::nullopt);
            auto msg = reader.next();
            if (!msg)
                break;
            ok = _handle(*msg);
            if (ok && (_rows.size() >= MAX_GROUP || _group_bytes >= MAX_GROUP_BYTES))
                ok = _flush();
        }
        // What came before a refused frame or a malformed message is still
        // handled (after a failed flush nothing is pending).
        _flush();
        _state->unfinished->close(*unfinished);
        _clean_up();
    }

private:
    // False ends the connection (malformed message, failed write, store failure).
    bool _handle(const Json& msg)
    {
        const std::string_view type = message_type(msg);
        if (type == T_CHAT)
            return _on_chat(msg);
        if (type == T_IMAGE)
            return _on_image(msg);
        if (!_flush())
            return false;
        if (type == T_JOIN)
            return _on_join(msg);
        if (type == T_AVATAR)
            return _on_avatar(msg);
        if (type == T_NICKNAME)
            return _on_nickname(msg);
        if (type == T_MEMBERS)
            return _on_members_wanted();
        return true;   // unknown, missing or wrong-way types are ignored
    }

    // Stores the gathered rows in one transaction and only then relays
    // their frames. On failure nothing of the group is stored or relayed:
    // the sender is told for each message, keeps its connection and the
    // next message is tried afresh. Only a store closed by stop() ends it.
    bool _flush()
    {
        if (_rows.empty())
            return true;
        ChatDB::Version before, after;
        const auto ids = _state->db->add_many_ids(_rows, &before, &after);
        const bool stored = ids.has_value();
        bool keep = true;
        if (stored) {
            _state->history_append(*ids, _rows, _avatars, before, after);
            _state->broadcast_many(_frames);
            _state->report_store(nullptr);
        } else if (!_state->db->is_open()) {
            keep = false;
        } else {
            const std::string reason = _state->db->last_error();
            const bool full = _state->db->last_error_was_full();
            const std::string text = std::string(NOT_STORED) + (full ? std::string(DISK_FULL) : reason);
            std::vector<SharedFrame> notices;
            for (std::size_t i = 0; i < _rows.size(); ++i)
                notices.push_back(make_frame(Json {{"type", T_SYSTEM}, {"text", text}, {"ts", now_seconds()}}));
            _out->enqueue_many(notices);
            _state->report_store(&reason);
        }
        _rows.clear();
        _avatars.clear();
        _frames.clear();
        _group_bytes = 0;
        return keep;
    }

    // The avatar a message gives; the default one when none is given or
    // the one given is too big, or its picture too big or no PNG or JPEG.
    Json _avatar_field(const Json& msg) const
    {
        const Json* a = find_member(msg, "avatar");
        if (is_empty_value(a) || !avatar_acceptable(*a, _limits.max_avatar_bytes, _limits.max_avatar_side))
            return default_avatar();
        return *a;
    }

    bool _on_join(const Json& msg)
    {
        const Json* field = find_member(msg, "nickname");
        std::string nickname;
        if (is_empty_value(field)) {
            nickname = fallback_nickname(_cid);
        } else if (!field->is_string()) {
            return false;
        } else {
            nickname = cut_chars(trim_text(field->get_ref<const std::string&>()), MAX_NICKNAME_CHARS);
            if (nickname.empty())
                nickname = fallback_nickname(_cid);
        }
        auto avatar = std::make_shared<const Json>(_avatar_field(msg));
        // Stalled joiners keep the rows of their "joined" alive; while
        // those are too many, newcomers wait (members retry on their own).
        if (_state->pinned_history() > _limits.max_pinned_history)
            return false;
        _nickname = nickname;
        if (_admitted) {
            _state->release_unjoined(address_of(_addr));
            _admitted = false;
        }

        if (!_out->start_writer())
            return false;
        // Broadcasts that reach this member from now on wait behind its
        // "joined", so that nothing stored after the history was read
        // arrives before the history does.
        _out->hold();
        {
            std::lock_guard guard(_state->lock);
            auto it = std::find_if(_state->members.begin(), _state->members.end(),
                                   [this](const Member& m) { return m.cid == _cid; });
            if (it == _state->members.end())
                _state->members.push_back({_cid, _out, nickname, _addr, avatar, _wants_list});
            else
                *it = {_cid, _out, nickname, _addr, avatar, _wants_list};
        }

        SharedPieces joined = _joined_frame(nickname);
        if (!joined || !_out->deliver_first(std::move(joined)))
            return false;

        _state->broadcast(make_frame(Json {{"type", T_SYSTEM}, {"text", nickname + " 加入了群聊"},
                                           {"ts", now_seconds()}}),
                          _cid);
        _state->roster->changed();
        return true;
    }

    // The member asks for the list of who is here, now and after every
    // change. Only members that ask get it: older ones have no use for it.
    bool _on_members_wanted()
    {
        if (_wants_list)
            return true;
        _wants_list = true;
        bool listed = false;
        {
            std::lock_guard guard(_state->lock);
            for (Member& m : _state->members)
                if (m.cid == _cid) {
                    m.wants_list = true;
                    listed = true;
                }
        }
        if (listed)
            _state->roster->changed();
        return true;
    }

    // A new nickname, settled as "join" settles one; a value that is not
    // text is ignored, as is a message before the connection joined.
    bool _on_nickname(const Json& msg)
    {
        const Json* field = find_member(msg, "nickname");
        if (!_nickname || !field || !field->is_string())
            return true;
        std::string nickname = cut_chars(trim_text(field->get_ref<const std::string&>()), MAX_NICKNAME_CHARS);
        if (nickname.empty())
            nickname = fallback_nickname(_cid);
        if (nickname == *_nickname)
            return true;
        const std::string before = *_nickname;
        _nickname = nickname;
        {
            std::lock_guard guard(_state->lock);
            for (Member& m : _state->members)
                if (m.cid == _cid)
                    m.nickname = nickname;
        }
        _state->broadcast(make_frame(Json {{"type", T_SYSTEM}, {"text", before + " 改名为 " + nickname},
                                           {"ts", now_seconds()}}));
        _state->roster->changed();
        return true;
    }

    // "joined" with the newest history rows that fit into one frame: the
    // oldest rows are left out until the body is within MAX_FRAME.
    SharedPieces _joined_frame(const std::string& nickname)
    {
        const Json head {{"type", T_JOINED}, {"cid", _cid}, {"nickname", nickname}, {"history", Json::array()}};
        std::string prefix = to_line(head);   // ends with "[]}"
        prefix.resize(prefix.size() - 2);
        const auto rows = _state->history();
        if (!rows)
            return nullptr;

        const std::string tail = _state->joined_tail();
        std::size_t total = prefix.size() + 1 + tail.size();
        for (std::size_t i = 0; i < rows->size(); ++i)
            total += (*rows)[i]->size() + (i > 0 ? 2 : 0);
        std::size_t first = 0;
        while (first < rows->size() && total > MAX_FRAME) {
            total -= (*rows)[first]->size() + (rows->size() - first > 1 ? 2 : 0);
            ++first;
        }

        // The rows are the cache's own texts, shared by every joiner: one
        // history costs its size once however many members join at once.
        const auto length = std::uint32_t(total);
        auto frame = std::make_shared<PieceFrame>();
        frame->head.reserve(HEADER + prefix.size());
        frame->head.push_back(char(length >> 24));
        frame->head.push_back(char((length >> 16) & 0xFF));
        frame->head.push_back(char((length >> 8) & 0xFF));
        frame->head.push_back(char(length & 0xFF));
        frame->head += prefix;
        frame->rows.assign(rows->begin() + std::ptrdiff_t(first), rows->end());
        frame->tail = "]" + tail;
        return frame;
    }

    bool _on_avatar(const Json& msg)
    {
        auto avatar = std::make_shared<const Json>(_avatar_field(msg));
        SharedFrame frame = make_frame(Json {{"type", T_AVATAR}, {"cid", _cid}, {"avatar", *avatar}});
        if (!frame)
            return true;   // an avatar no member could receive is not taken
        bool listed = false;
        {
            std::lock_guard guard(_state->lock);
            for (Member& m : _state->members)
                if (m.cid == _cid) {
                    m.avatar = avatar;
                    listed = true;
                }
        }
        _state->broadcast(frame, _cid);
        if (listed)
            _state->roster->changed();
        return true;
    }

    std::shared_ptr<const Json> _current_avatar()
    {
        std::lock_guard guard(_state->lock);
        for (const Member& m : _state->members)
            if (m.cid == _cid)
                return m.avatar;
        return std::make_shared<const Json>(default_avatar());
    }

    bool _on_chat(const Json& msg)
    {
        if (!_nickname)
            return true;
        const Json* field = find_member(msg, "text");
        if (is_empty_value(field))
            return true;
        if (!field->is_string())
            return false;
        const std::string text = trim_text(field->get_ref<const std::string&>());
        if (text.empty())
            return true;
        const auto avatar = _current_avatar();
        // The store would stamp the same clock; taking it here lets the
        // frame be built (and measured) before anything is stored.
        const double ts = now_seconds();
        SharedFrame frame = make_frame_with_avatar(Json {{"type", T_MESSAGE}, {"cid", _cid}, {"nickname", *_nickname},
                                                         {"kind", KIND_TEXT}, {"text", text}, {"ts", ts}},
                                                   _avatar_text(avatar));
        if (!frame)
            return true;
        return _store_and_relay(std::string(KIND_TEXT), text, nullptr, ts, avatar, frame);
    }

    bool _on_image(const Json& msg)
    {
        if (!_nickname)
            return true;
        const Json* data = find_member(msg, "data");
        if (is_empty_value(data))
            return true;
        if (!data->is_string())
            return false;
        const Json* name_field = find_member(msg, "name");
        std::string name = "image";
        if (!is_empty_value(name_field)) {
            if (!name_field->is_string())
                return false;
            name = cut_chars(name_field->get_ref<const std::string&>(), MAX_IMAGE_NAME_CHARS);
        }
        const auto avatar = _current_avatar();
        const double ts = now_seconds();
        SharedFrame frame = make_frame_with_avatar(Json {{"type", T_MESSAGE}, {"cid", _cid}, {"nickname", *_nickname},
                                                         {"kind", KIND_IMAGE}, {"image", *data}, {"name", name},
                                                         {"ts", ts}},
                                                   _avatar_text(avatar));
        if (!frame)
            return true;
        return _store_and_relay(std::string(KIND_IMAGE), nullptr, *data, ts, avatar, frame);
    }

    // Adds one text or picture to the group that _flush stores and relays.
    // The JSON text of the member's avatar, written once per avatar value
    // rather than for every message (frame and stored row alike).
    const std::string& _avatar_text(const std::shared_ptr<const Json>& avatar)
    {
        if (avatar != _avatar_seen) {
            _avatar_line = to_line(*avatar);
            _avatar_seen = avatar;
        }
        return _avatar_line;
    }

    bool _store_and_relay(std::string kind, Json text, Json image, double ts,
                          const std::shared_ptr<const Json>& avatar, const SharedFrame& frame)
    {
        NewRow row;
        row.room = _state->room;
        row.kind = std::move(kind);
        row.nickname = *_nickname;
        row.text = std::move(text);
        row.image = std::move(image);
        row.ts = ts;
        row.cid = _cid;
        // As the store keeps it: a string unchanged, any other value as its
        // JSON text (already written for the frame).
        if (avatar->is_string() || avatar->is_null())
            row.avatar = *avatar;
        else
            row.avatar = _avatar_text(avatar);
        _rows.push_back(std::move(row));
        _avatars.push_back(avatar);
        _frames.push_back(frame);
        _group_bytes += frame->size() * 2;   // the row holds about as much again
        return true;
    }

    void _clean_up()
    {
        if (_admitted) {
            _state->release_unjoined(address_of(_addr));
            _admitted = false;
        }
        {
            std::lock_guard guard(_state->lock);
            auto& members = _state->members;
            members.erase(std::remove_if(members.begin(), members.end(),
                                         [this](const Member& m) { return m.cid == _cid; }),
                          members.end());
        }
        if (_nickname) {
            _state->broadcast(make_frame(Json {{"type", T_SYSTEM}, {"text", *_nickname + " 离开了群聊"},
                                               {"ts", now_seconds()}}));
            _state->roster->changed();
        }
        // The writer sends what is still queued and lets go; the socket is
        // closed when the last owner of the outbox is gone.
        _out->finish();
    }

    const std::shared_ptr<ChatServer::State> _state;
    const std::shared_ptr<ServerOutbox> _out;
    const int _cid;
    const std::string _addr;
    const ServerLimits _limits;
    const std::chrono::steady_clock::time_point _join_deadline;
    bool _admitted = true;   // counted among the connections that have not joined
    std::optional<std::string> _nickname;   // present once joined
    bool _wants_list = false;
    // The group gathered since the last flush (this handler's thread only).
    std::vector<NewRow> _rows;
    std::vector<std::shared_ptr<const Json>> _avatars;   // the avatar value of each row
    std::vector<SharedFrame> _frames;
    std::shared_ptr<const Json> _avatar_seen;   // the avatar _avatar_line was written for
    std::string _avatar_line;
    std::size_t _group_bytes = 0;
};

} // namespace

void ChatServer::State::accept_loop()
{
    const net::socket_t fd = listener.load();
    auto pause = ACCEPT_RETRY_PAUSE;
    while (running.load()) {
        std::string peer;
        bool out_of_descriptors = false;
        const net::socket_t conn = net::accept_conn(fd, &peer, &out_of_descriptors);
        if (conn == net::INVALID_SOCKET_FD) {
            if (!running.load())
                break;
            // Aborted connection, too many open files...: the group must
            // stay joinable, so try again; without descriptors, after a
            // pause that grows while the shortage lasts (the pending
            // connection stays in the backlog meanwhile).
            std::this_thread::sleep_for(out_of_descriptors ? pause : ACCEPT_RETRY_PAUSE);
            if (out_of_descriptors)
                pause = std::min(pause * 2, ACCEPT_LONGEST_PAUSE);
            continue;
        }
        pause = ACCEPT_RETRY_PAUSE;
        if (!running.load()) {
            net::close_socket(conn);
            break;
        }
        // The newest of too many connections that have not joined goes at
        // once, before it costs a thread.
        if (!admit_unjoined(address_of(peer))) {
            net::close_socket(conn);
            continue;
        }
        const std::optional<int> id = take_member_id();
        if (!id) {
            // No id that is surely new (the file cannot be written now):
            // the member tries again after its pause.
            release_unjoined(address_of(peer));
            net::close_socket(conn);
            continue;
        }
        const int cid = *id;
        // A member whose machine vanished sends nothing more, not even a
        // close: keep-alive finds it out, so its departure is announced.
        net::set_keepalive(conn);
        const auto accepted = std::chrono::steady_clock::now();
        ServerLimits taken;
        {
            std::lock_guard guard(lock);
            taken = limits;
        }
        std::shared_ptr<ServerOutbox> out;
        try {
            out = std::make_shared<ServerOutbox>(conn, taken, queues);   // closes the socket when released
            std::thread([self = shared_from_this(), out, cid, peer, taken, accepted]() mutable {
                platform::name_this_thread("client-handler");
                Session(std::move(self), std::move(out), cid, std::move(peer), taken, accepted).run();
            }).detach();
        } catch (...) {
            if (!out)
                net::close_socket(conn);
            release_unjoined(address_of(peer));
            std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
        }
    }
    net::close_socket(fd);
    {
        std::lock_guard guard(accept_lock);
        accept_done = true;
    }
    accept_closed.notify_all();
}

ChatServer::ChatServer(std::shared_ptr<State> state) : _state(std::move(state)) {}

ChatServer::~ChatServer() = default;

std::unique_ptr<ChatServer> ChatServer::create(const std::string& db_path, int port, const std::string& room,
                                               const std::string& host, std::string* error)
{
    if (port < 0 || port > 65535) {
        if (error)
            *error = "invalid port " + std::to_string(port);
        return nullptr;
    }
    auto db = ChatDB::open(db_path, error);
    if (!db)
        return nullptr;
    // What is relayed must be on the disk first: members already show a
    // message that a power cut would otherwise take from the log.
    db->set_full_sync();
    auto state = std::make_shared<State>(host, port, room, std::move(db));
    state->record = GroupRecord::open(db_path);
    // Weak: the notifier's worker must not keep a server alive that
    // nothing else uses.
    state->roster = std::make_shared<MemberListNotifier>(
        [weak = std::weak_ptr<State>(state)]() -> std::optional<RosterSnapshot> {
            const auto st = weak.lock();
            if (!st)
                return std::nullopt;
            return st->roster_snapshot();
        });
    return std::unique_ptr<ChatServer>(new ChatServer(std::move(state)));
}

bool ChatServer::start(std::string* error)
{
    State& st = *_state;
    if (st.started.exchange(true)) {
        if (error)
            *error = "the server was already started";
        return false;
    }
    const net::socket_t fd = net::listen_tcp(st.host, std::uint16_t(st.port), 128, error);
    if (fd == net::INVALID_SOCKET_FD) {
        st.started = false;   // never listening; a later start may try again
        return false;
    }
    st.listener = fd;
    st.bound_port = net::local_port(fd);
    st.running = true;
    // Without its worker the group still works; members see no list.
    st.roster->start();
    try {
        std::thread([self = _state] {
            platform::name_this_thread("server-accept");
            self->accept_loop();
        }).detach();
    } catch (...) {
        st.running = false;
        st.listener = net::INVALID_SOCKET_FD;
        st.bound_port = 0;
        net::close_socket(fd);
        st.started = false;
        if (error)
            *error = "cannot start the server: no thread available";
        return false;
    }
    return true;
}

void ChatServer::stop()
{
    State& st = *_state;
    st.roster->stop();
    if (st.running.exchange(false)) {
        // Shutting the socket down makes the waiting accept return; the
        // accept worker closes it, so the descriptor is never closed under
        // a call that still uses it.
        net::shutdown_both(st.listener.load());
        std::unique_lock lock(st.accept_lock);
        st.accept_closed.wait_for(lock, std::chrono::seconds(2), [&st] { return st.accept_done; });
    }
    st.db->close();
    if (st.record)
        st.record->close();
}

std::uint16_t ChatServer::bound_port() const
{
    return _state->bound_port.load();
}

std::shared_ptr<ChatDB> ChatServer::db() const
{
    return _state->db;
}

void ChatServer::set_write_timeout(std::chrono::milliseconds timeout)
{
    std::lock_guard guard(_state->lock);
    _state->limits.write_timeout = timeout;
}

void ChatServer::set_limits(const ServerLimits& limits)
{
    {
        std::lock_guard guard(_state->lock);
        _state->limits = limits;
    }
    _state->queues->set_max(limits.max_all_queues);
    _state->unfinished->set_max(limits.max_unfinished);
}

ServerLimits ChatServer::limits() const
{
    std::lock_guard guard(_state->lock);
    return _state->limits;
}

void ChatServer::set_store_failure_handler(std::function<void(const std::string& reason)> handler)
{
    std::lock_guard guard(_state->report_lock);
    _state->on_store_failure = std::move(handler);
}

ChatServer::Usage ChatServer::usage() const
{
    State& st = *_state;
    Usage u;
    u.queued_bytes = st.queues->total();
    u.unfinished_bytes = st.unfinished->total();
    const long long alive = st.history_alive->load();
    u.history_bytes = alive > 0 ? std::size_t(alive) : 0;
    {
        std::lock_guard guard(st.history_lock);
        u.cached_history_bytes = st.history_bytes;
    }
    std::lock_guard guard(st.lock);
    u.unjoined = st.unjoined;
    return u;
}

} // namespace quorrin
