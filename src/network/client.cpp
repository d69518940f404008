#include "network/client.h"

#include "config/text_rules.h"
#include "network/client_outbox.h"
#include "network/client_writer.h"
#include "platform/socket.h"
#include "network/frame_io.h"
#include "protocol/frame.h"
#include "protocol/member_messages.h"
#include "protocol/older_history.h"
#include "storage/db.h"
#include "platform/thread_name.h"

#include <QMetaType>

#include <algorithm>
#include <atomic>
#include <limits>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>


namespace quorrin {

namespace {

constexpr std::chrono::milliseconds CONNECT_ATTEMPT_TIMEOUT(5000);
constexpr std::chrono::milliseconds RECONNECT_PAUSE(
        static_cast<long long>(RECONNECT_INTERVAL * 1000));

} // namespace

// Everything a receive worker touches. Workers hold it by shared_ptr, so it
// outlives both the client and the workers, whichever ends last.
struct ChatClient::State {
    // Set by create on the GUI thread before any worker exists; read-only.
    std::string host;
    int port = DEFAULT_PORT;
    std::string room;
    std::shared_ptr<ChatDB> db;
    // Locks itself; shared by the GUI thread, the writers and the workers.
    std::shared_ptr<ClientOutbox> outbox;
    QString outbox_note;

    // The current run. Written by start/stop/~ChatClient on the GUI thread
    // under `lock`; read by workers with or without it (atomic).
    std::atomic<std::uint64_t> run {0};
    std::atomic<bool> running {false};
    // Written by set_write_timeout / set_read_stall_timeout (GUI thread),
    // read by workers.
    std::atomic<long long> write_timeout_ms {ChatClient::WRITE_TIMEOUT.count()};
    std::atomic<long long> read_stall_ms {ChatClient::READ_STALL_TIMEOUT.count()};
    // Numbers the connections of this program run; workers only.
    std::atomic<std::uint64_t> connections {0};
    // Whether the member's log takes writes, and whether its failure was
    // reported. Written by the workers only (one acting at a time; a
    // finishing one may overlap briefly, hence atomic).
    std::atomic<bool> log_ok {true};
    std::atomic<bool> log_failure_reported {false};

    // The client's mutex. Guards `sock` and `writer` (stored by the worker
    // of the current run, cleared by the worker whose connection they
    // hold, read by the GUI thread's senders, start, stop and
    // ~ChatClient), `avatar` and `nickname`
    // (written by update_avatar and update_nickname on the GUI thread, read
    // by the worker for the join frame), `older_asked` (request_older on
    // the GUI thread, the worker at answers and connections) and the queue and joined
    // state of every writer (ClientWriter's *_locked calls), so that the
    // join frame is queued first on a connection. Never held while a
    // frame is written or the outbox is touched.
    std::mutex lock;
    net::socket_t sock = net::INVALID_SOCKET_FD;
    std::shared_ptr<ClientWriter> writer;
    Json avatar;
    std::string nickname;   // like avatar: update_nickname writes, the join frame reads
    bool wants_members = false;   // written by watch_members, read for each join
    // The id of the newest outbox item the GUI thread has added (or found
    // in the file at start): a connection that joins sends the items up to
    // it at once, and each later item at its own place in the queue.
    std::uint64_t last_item_id = 0;
    // The "before" of every request for older rows sent on the current
    // connection and not yet answered: request_older adds one, the worker
    // takes one off per answer and clears them for each new connection.
    std::set<std::int64_t> older_asked;

    // Guards `target`: cleared by ~ChatClient on the GUI thread, read by
    // workers, which emit only while holding it and only for the current
    // run. stop takes it once after ending the run, so nothing of an ended
    // run is emitted after stop returns. Never held together with `lock`
    // or `wait_lock`.
    std::mutex emit_lock;
    ChatClient* target = nullptr;

    // Guards `members`: the latest member list, put there by a worker and
    // taken by the GUI thread. The list is handed over through this lock
    // rather than as a queued signal's argument, so that the hand-over is
    // ordered by a lock that the thread checker sees. Never held together
    // with another lock.
    std::mutex members_lock;
    std::optional<MemberList> members;

    // Guards `older`: answers for older rows put there by a worker and
    // taken by the GUI thread, handed over like the member list. Never
    // held together with another lock.
    std::mutex older_lock;
    std::deque<std::pair<std::int64_t, std::vector<ChatItem>>> older;

    // Wakes a worker pausing between attempts when its run ends. Guards no
    // data; the run values it waits on are atomic.
    std::mutex wait_lock;
    std::condition_variable wake;

    // Queues a status for the GUI thread; only while `emit_lock` is held
    // and `target` is set, so that the client still exists.
    void queue_status(ConnStatus status)
    {
        std::lock_guard guard(target->_status_lock);
        target->_statuses.push_back(status);
    }

    // Queues a live event for the GUI thread, under the same condition;
    // true when it opened a batch, which needs its _live_waiting.
    bool queue_live(ChatClient::LiveEvent event)
    {
        std::lock_guard guard(target->_live_lock);
        const bool opens = target->_live.empty() || !target->_live_open;
        if (opens)
            target->_live.emplace_back();
        target->_live.back().push_back(std::move(event));
        target->_live_open = true;
        return opens;
    }

    // Something else is emitted: live events after it go in a new batch.
    void close_live()
    {
        std::lock_guard guard(target->_live_lock);
        target->_live_open = false;
    }

    // Queues the items of a "joined" for the GUI thread, like a status.
    void queue_history(std::shared_ptr<const std::vector<ChatItem>> items)
    {
        std::lock_guard guard(target->_history_lock);
        target->_histories.push_back(std::move(items));
    }

    bool is_current(std::uint64_t my_run) const
    {
        return running.load() && run.load() == my_run;
    }
};

namespace {

using State = ChatClient::State;

// Emits a status of run `my_run`, unless that run has ended or the client
// is gone.
void _emit_status(State& st, std::uint64_t my_run, ConnStatus status)
{
    std::lock_guard guard(st.emit_lock);
    if (!st.target || !st.is_current(my_run))
        return;
    st.close_live();
    st.queue_status(status);
    emit st.target->_status_waiting();
}

// Emits a received event of run `my_run`. A worker whose run has ended
// still writes the message it was acting on into the chat log, but hands
// nothing on: after stop returns the window hears nothing from that run.
template <typename Emit>
void _emit_event(State& st, std::uint64_t my_run, Emit&& emit_fn)
{
    std::lock_guard guard(st.emit_lock);
    if (st.target && st.is_current(my_run)) {
        st.close_live();
        emit_fn(st.target);
    }
}

// Queues a live event of run `my_run` like _emit_event; one wake-up takes
// every event queued before it is handled.
void _emit_live(State& st, std::uint64_t my_run, ChatClient::LiveEvent event)
{
    std::lock_guard guard(st.emit_lock);
    if (st.target && st.is_current(my_run) && st.queue_live(std::move(event)))
        emit st.target->_live_waiting();
}

// Whether a field of a received message has a column form: absent,
// strings, numbers within the log's 64-bit signed integers and booleans
// have; arrays and objects have not.
bool _has_column(const Json& msg, std::string_view key)
{
    const Json* value = find_member(msg, key);
    if (!value)
        return true;
    if (value->is_array() || value->is_object())
        return false;
    return !(value->is_number_unsigned()
             && value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()));
}

// A field with a column form (_has_column) as a column value: null when
// absent, booleans as 1 and 0, strings and numbers as they are.
Json _column(const Json& msg, std::string_view key)
{
    const Json* value = find_member(msg, key);
    if (!value)
        return Json(nullptr);
    if (value->is_boolean())
        return Json(value->get<bool>() ? 1 : 0);
    return *value;
}

// Whether the log can hold a received message or history item: every
// field it keeps has a column form, and "kind", when not empty, too.
bool _loggable(const Json& msg)
{
    if (!msg.is_object())
        return false;
    const Json* kind = find_member(msg, "kind");
    if (kind && (kind->is_array() || kind->is_object()) && !is_empty_value(kind))
        return false;
    for (const std::string_view key : {"nickname", "text", "image", "ts", "cid"})
        if (!_has_column(msg, key))
            return false;
    return true;
}

// The log row of one received message or history item; nullopt when the
// message is malformed for the log (not _loggable).
std::optional<NewRow> _row_of(State& st, const Json& msg)
{
    if (!_loggable(msg))
        return std::nullopt;
    NewRow row;
    row.room = st.room;

    const Json* kind = find_member(msg, "kind");
    if (!is_empty_value(kind)) {
        if (kind->is_string())
            row.kind = kind->get<std::string>();
        else if (kind->is_boolean())
            row.kind = kind->get<bool>() ? "1" : "0";
        else
            row.kind = to_line(*kind);   // a number, as the text column would hold it
    } else if (message_type(msg) == T_SYSTEM) {
        row.kind = KIND_SYSTEM;
    } else {
        row.kind = KIND_TEXT;
    }

    row.nickname = _column(msg, "nickname");
    row.text = _column(msg, "text");
    row.image = _column(msg, "image");
    row.ts = _column(msg, "ts");
    if (row.ts.is_null())
        row.ts = now_seconds();
    row.cid = _column(msg, "cid");
    // row.avatar stays null: the member's log keeps no avatars.
    return row;
}

// What the worker knows of the connection it reads.
struct Connection {
    std::uint64_t number = 0;   // within this program run
    std::shared_ptr<ClientWriter> writer;
    std::optional<Json> own_cid;   // from this connection's "joined"
};

// The member's log is a mirror that nothing reads back: a failure to write
// it is reported once (log_failed) and ends nothing. Writes stop until the
// next "joined", which rewrites the log from the history anyway.
void _log_failed(State& st, std::uint64_t my_run)
{
    st.log_ok.store(false);
    if (!st.log_failure_reported.exchange(true))
        _emit_event(st, my_run, [](ChatClient* c) { emit c->log_failed(); });
}

// Writes one received message into the member's log. False when the
// message is malformed for the log; a failing log is not the message's
// fault.
bool _store(State& st, std::uint64_t my_run, const Json& msg)
{
    const std::optional<NewRow> row = _row_of(st, msg);
    if (!row)
        return false;
    if (st.log_ok.load() && !st.db->add(*row).has_value())
        _log_failed(st, my_run);
    return true;
}

// The host's answer for older rows. One that this connection did not ask
// for, or whose "history" is no array, is dropped; so are rows without an
// id below the answer's "before", repeated ones and those the log cannot
// hold. None of these ends the connection.
void _on_older(State& st, std::uint64_t my_run, const Json& msg)
{
    const std::optional<std::int64_t> before = older_history_before(msg);
    if (!before || !st.is_current(my_run))
        return;
    {
        std::lock_guard guard(st.lock);
        if (st.older_asked.erase(*before) == 0)
            return;
    }
    const Json* given = find_member(msg, "history");
    if (!given || !given->is_array())
        return;
    std::vector<std::pair<std::int64_t, std::size_t>> order;   // id, place in the answer
    std::set<std::int64_t> seen;
    std::vector<std::optional<NewRow>> rows(given->size());
    for (std::size_t i = 0; i < given->size(); ++i) {
        const Json& item = (*given)[i];
        if (!item.is_object())
            continue;
        const std::optional<std::int64_t> id = positive_id(find_member(item, "id"));
        if (!id || *id >= *before || !seen.insert(*id).second)
            continue;
        rows[i] = _row_of(st, item);
        // A row without its time stamp is shown but not logged: the log
        // tells its rows apart by it, and would take one stamped now anew
        // with every answer.
        if (const Json* ts = find_member(item, "ts"); rows[i] && (!ts || !ts->is_number()))
            rows[i]->ts = nullptr;
        if (rows[i])
            order.emplace_back(*id, i);
    }
    std::sort(order.begin(), order.end());
    Json items = Json::array();
    std::vector<NewRow> taken;
    taken.reserve(order.size());
    for (const auto& [id, i] : order) {
        items.push_back((*given)[i]);
        taken.push_back(std::move(*rows[i]));
    }
    {
        std::lock_guard guard(st.older_lock);
        st.older.emplace_back(*before, chat_items_from_json(items));
    }
    _emit_event(st, my_run, [&](ChatClient* c) { emit c->_older_waiting(); });
    // The log is a mirror and may trail the window; a later run rewrites
    // it from its own "joined".
    if (st.is_current(my_run) && st.log_ok.load() && !taken.empty() && !st.db->add_older(st.room, taken))
        _log_failed(st, my_run);
}

// Acts on one received message. False when the connection must end: a
// malformed message, or a "joined" whose run ended while its history was
// being written.
bool _on_message(State& st, std::uint64_t my_run, Connection& conn, Json& msg)
{
    const std::string_view type = message_type(msg);
    if (type == T_JOINED) {
        // The history is taken out of the message, not copied: it goes to
        // the window as items and to the log as rows; `joined` hands on
        // the rest.
        Json history = Json::array();
        if (const auto it = msg.find("history"); it != msg.end()) {
            if (!is_empty_value(*it))
                history = std::move(*it);
            msg.erase(it);
        }
        _emit_event(st, my_run, [&](ChatClient* c) { emit c->joined(msg); });
        if (!history.is_array())
            return false;
        // Items are taken in order up to the first one the log cannot
        // hold; a bad item ends the connection, after the valid ones
        // before it are written.
        std::size_t loggable = 0;
        while (loggable < history.size() && _loggable(history[loggable]))
            ++loggable;
        const bool malformed = loggable < history.size();
        // A later run clears and rewrites the log itself; writing now
        // would mix this old history into it.
        if (!st.is_current(my_run))
            return false;
        std::shared_ptr<const std::vector<ChatItem>> items;
        if (!malformed) {
            // What an earlier connection handed over and the host stored is
            // delivered; the rest goes again on this connection. The window
            // gets the history before the log is written: the log is a
            // mirror, and a history of pictures takes a while to write.
            for (const std::uint64_t id : st.outbox->settle_history(history, conn.number))
                _emit_event(st, my_run, [&](ChatClient* c) { emit c->pending_delivered(qulonglong(id)); });
            // Joined before the window hears of it: whatever the user sends
            // once the history shows goes out behind what is already queued
            // (an avatar change, say), in the order it was made.
            const Json* cid = find_member(msg, "cid");
            conn.own_cid = cid ? *cid : Json();
            {
                std::lock_guard guard(st.lock);
                conn.writer->set_joined_locked(*conn.own_cid, st.last_item_id);
            }
            // The pictures' texts move from the message into the items;
            // the log rows below copy them from there.
            items = std::make_shared<const std::vector<ChatItem>>(chat_items_from_json(std::move(history)));
            _emit_event(st, my_run, [&](ChatClient* c) {
                st.queue_history(items);
                emit c->_history_waiting();
            });
        }
        // Every item is an object here, so item i is row i.
        std::vector<NewRow> rows;
        rows.reserve(loggable);
        for (std::size_t i = 0; i < loggable; ++i) {
            rows.push_back(*_row_of(st, history[i]));
            if (items && (*items)[i].is_picture())
                rows.back().image = (*items)[i].image;
        }
        // Every "joined" tries the log again: the room is cleared and the
        // rows are written in one transaction.
        if (st.db->replace_room(st.room, rows)) {
            st.log_ok.store(true);
            st.log_failure_reported.store(false);
        } else if (!malformed) {
            _log_failed(st, my_run);
        }
        if (malformed)
            return false;
    } else if (type == T_MESSAGE) {
        if (!_store(st, my_run, msg))
            return false;
        // The server relays the member's own messages to it in order.
        const Json* cid = find_member(msg, "cid");
        if (conn.own_cid && cid && *cid == *conn.own_cid) {
            if (const auto id = st.outbox->settle_relayed(msg, *conn.own_cid)) {
                ChatClient::LiveEvent delivered;
                delivered.kind = ChatClient::LiveEvent::Kind::delivered;
                delivered.delivered = *id;
                _emit_live(st, my_run, std::move(delivered));
            }
        }
        ChatClient::LiveEvent event;
        event.item = ChatItem::from_json(msg);
        _emit_live(st, my_run, std::move(event));
    } else if (type == T_SYSTEM) {
        if (!_store(st, my_run, msg))
            return false;
        ChatClient::LiveEvent event;
        event.kind = ChatClient::LiveEvent::Kind::system;
        event.item = ChatItem::from_json(msg);
        _emit_live(st, my_run, std::move(event));
    } else if (type == T_MEMBERS) {
        // A list that cannot be read is dropped whole; the last one stays.
        if (std::optional<MemberList> list = parse_member_list(msg)) {
            {
                std::lock_guard guard(st.members_lock);
                st.members = std::move(list);
            }
            _emit_event(st, my_run, [&](ChatClient* c) { emit c->_members_waiting(); });
        }
    } else if (type == T_HISTORY) {
        _on_older(st, my_run, msg);
    }
    // "avatar", unknown types and messages without a type: nothing to do.
    return true;
}

// Waits out the pause between attempts; false when the run ended meanwhile.
bool _pause(State& st, std::uint64_t my_run)
{
    std::unique_lock guard(st.wait_lock);
    st.wake.wait_for(guard, RECONNECT_PAUSE, [&] { return !st.is_current(my_run); });
    return st.is_current(my_run);
}

void _wake_workers(State& st)
{
    // Taking the lock orders this wake-up after a worker's check of its
    // run, so the wake-up cannot slip in between check and sleep.
    { std::lock_guard guard(st.wait_lock); }
    st.wake.notify_all();
}

// The receive worker of run `my_run`.
void _loop(std::shared_ptr<State> state, std::uint64_t my_run)
{
    platform::name_this_thread("client-recv");
    State& st = *state;
    while (st.is_current(my_run)) {
        _emit_status(st, my_run, ConnStatus::connecting);
        net::socket_t fd = net::INVALID_SOCKET_FD;
        if (st.port > 0 && st.port <= 65535)
            fd = net::connect_tcp(st.host, std::uint16_t(st.port), CONNECT_ATTEMPT_TIMEOUT);
        if (fd == net::INVALID_SOCKET_FD) {
            if (!st.is_current(my_run))
                return;
            _emit_status(st, my_run, ConnStatus::disconnected);
            if (!_pause(st, my_run))
                return;
            continue;
        }

        // A host that vanishes sends no FIN or RST; keep-alive notices it.
        net::set_keepalive(fd);
        Connection conn;
        conn.number = st.connections.fetch_add(1) + 1;
        conn.writer = std::make_shared<ClientWriter>(
                fd, std::chrono::milliseconds(st.write_timeout_ms.load()), st.lock, st.outbox, conn.number);
        bool current;
        {
            std::lock_guard guard(st.lock);
            current = st.is_current(my_run);
            if (current) {
                // The join frame is queued before any sender can reach the
                // writer, so it is the first frame on the connection.
                Json join = Json::object();
                join["type"] = T_JOIN;
                join["nickname"] = st.nickname;
                join["room"] = st.room;
                join["avatar"] = st.avatar;
                conn.writer->enqueue_locked(encode(join));
                if (st.wants_members)
                    conn.writer->enqueue_locked(encode(Json {{"type", T_MEMBERS}}));
                st.sock = fd;
                st.writer = conn.writer;
                st.older_asked.clear();   // asked on a connection that is gone
            }
        }
        if (!current) {
            conn.writer.reset();   // never started; takes the client's mutex
            net::close_socket(fd);
            return;
        }
        const bool writing = conn.writer->start();
        // Emitted outside the client's mutex (which is never held with the
        // emit lock); nothing has been read yet, so it still precedes every
        // event of this connection.
        _emit_status(st, my_run, ConnStatus::connected);

        if (writing) {
            FrameReader::Limits limits;
            limits.stall = std::chrono::milliseconds(st.read_stall_ms.load());
            // A history of pictures is tens of megabytes: received into one
            // buffer of its size, not grown and moved on the way.
            limits.whole_frames = true;
            FrameReader reader(fd, std::move(limits));
            while (st.is_current(my_run)) {
                std::optional<Json> msg = reader.next();
                if (!msg || !_on_message(st, my_run, conn, *msg))
                    break;
            }
        }

        {
            std::lock_guard guard(st.lock);
            if (st.sock == fd)
                st.sock = net::INVALID_SOCKET_FD;
            if (st.writer == conn.writer)
                st.writer.reset();
        }
        // The writer may be in the middle of a frame: shutting the socket
        // down ends its write at once, and it is joined before the socket
        // is closed.
        net::shutdown_both(fd);
        conn.writer->finish();
        conn.writer.reset();
        net::close_socket(fd);
        if (!st.is_current(my_run))
            return;
        _emit_status(st, my_run, ConnStatus::disconnected);
        if (!_pause(st, my_run))
            return;
    }
}

// Ends the current run: a blocked read on its connection returns at once.
// The caller holds `st.lock`.
void _end_run_locked(State& st)
{
    st.running.store(false);
    st.run.fetch_add(1);
    if (st.sock != net::INVALID_SOCKET_FD)
        net::shutdown_both(st.sock);
}

// Tells the current connection's writer that the outbox has item `id`.
void _poke_writer(State& st, std::uint64_t id)
{
    std::lock_guard guard(st.lock);
    st.last_item_id = std::max(st.last_item_id, id);
    if (st.writer)
        st.writer->poke_locked(id);
}

} // namespace

std::unique_ptr<ChatClient> ChatClient::create(const QString& nickname, const QString& host,
                                               const QString& db_path, int port, const QString& room,
                                               const Json& avatar, QString* error)
{
    qRegisterMetaType<quorrin::Json>("quorrin::Json");
    qRegisterMetaType<quorrin::MemberList>("quorrin::MemberList");
    qRegisterMetaType<quorrin::ChatItem>("quorrin::ChatItem");
    qRegisterMetaType<std::vector<quorrin::ChatItem>>("std::vector<quorrin::ChatItem>");
    qRegisterMetaType<quorrin::ConnStatus>("quorrin::ConnStatus");

    std::string db_error;
    std::shared_ptr<ChatDB> db = ChatDB::open(db_path.toStdString(), &db_error);
    if (!db) {
        if (error)
            *error = QString::fromStdString(db_error);
        return nullptr;
    }
    auto state = std::make_shared<State>();
    const QString nick = nickname.isEmpty() ? QStringLiteral("匿名") : nickname;
    state->nickname = cut_chars(nick, MAX_NICKNAME_CHARS).toStdString();
    state->host = host.toStdString();
    state->port = port;
    state->room = room.toStdString();
    state->db = std::move(db);
    state->outbox = std::make_shared<ClientOutbox>(ClientOutbox::path_for_log(db_path), &state->outbox_note);
    for (const ClientOutbox::Item& item : state->outbox->items())
        state->last_item_id = std::max(state->last_item_id, item.id);
    state->avatar = avatar.is_object() ? avatar : default_avatar();
    return std::unique_ptr<ChatClient>(new ChatClient(std::move(state)));
}

ChatClient::ChatClient(std::shared_ptr<State> state) : _state(std::move(state))
{
    _state->target = this;   // no worker exists yet
    connect(this, &ChatClient::_members_waiting, this, [this] {
        std::optional<MemberList> list;
        {
            std::lock_guard guard(_state->members_lock);
            list.swap(_state->members);
        }
        if (list)
            emit members_received(*list);
    }, Qt::QueuedConnection);
    connect(this, &ChatClient::_status_waiting, this, [this] {
        std::optional<ConnStatus> status;
        {
            std::lock_guard guard(_status_lock);
            if (!_statuses.empty()) {
                status = _statuses.front();
                _statuses.pop_front();
            }
        }
        if (status)
            emit status_changed(*status);
    }, Qt::QueuedConnection);
    connect(this, &ChatClient::_live_waiting, this, &ChatClient::_hand_over_live, Qt::QueuedConnection);
    connect(this, &ChatClient::_history_waiting, this, [this] {
        std::deque<std::shared_ptr<const std::vector<ChatItem>>> ready;
        {
            std::lock_guard guard(_history_lock);
            ready.swap(_histories);
        }
        for (const auto& items : ready)
            emit history_received(*items);
    }, Qt::QueuedConnection);
    connect(this, &ChatClient::_older_waiting, this, [this] {
        std::deque<std::pair<std::int64_t, std::vector<ChatItem>>> ready;
        {
            std::lock_guard guard(_state->older_lock);
            ready.swap(_state->older);
        }
        for (const auto& [before, items] : ready)
            emit older_received(qint64(before), items);
    }, Qt::QueuedConnection);
}

void ChatClient::_hand_over_live()
{
    std::vector<LiveEvent> batch;
    {
        std::lock_guard guard(_live_lock);
        if (_live.empty())
            return;
        batch = std::move(_live.front());
        _live.pop_front();
        if (_live.empty())
            _live_open = false;   // taken: what comes next needs a wake-up of its own
    }
    std::vector<ChatItem> messages;
    const auto hand_messages = [&] {
        if (messages.empty())
            return;
        emit messages_received(messages);
        messages.clear();
    };
    for (LiveEvent& event : batch) {
        switch (event.kind) {
        case LiveEvent::Kind::message:
            emit message_received(event.item);
            messages.push_back(std::move(event.item));
            break;
        case LiveEvent::Kind::system:
            hand_messages();
            emit system_received(event.item);
            break;
        case LiveEvent::Kind::delivered:
            hand_messages();
            emit pending_delivered(qulonglong(event.delivered));
            break;
        }
    }
    hand_messages();
}

ChatClient::~ChatClient()
{
    {
        std::lock_guard guard(_state->lock);
        _end_run_locked(*_state);
    }
    {
        // Waits for an emission in progress; none follows.
        std::lock_guard guard(_state->emit_lock);
        _state->target = nullptr;
    }
    _wake_workers(*_state);
}

void ChatClient::start()
{
    std::uint64_t my_run;
    {
        std::lock_guard guard(_state->lock);
        // A start without stop still leaves a single acting worker.
        _end_run_locked(*_state);
        _state->running.store(true);
        my_run = _state->run.load();
    }
    _wake_workers(*_state);
    try {
        std::thread(_loop, _state, my_run).detach();
    } catch (...) {
        // No thread to be had: the client stays without connection.
        std::lock_guard guard(_state->lock);
        if (_state->run.load() == my_run)
            _state->running.store(false);
    }
}

void ChatClient::stop()
{
    {
        std::lock_guard guard(_state->lock);
        _end_run_locked(*_state);
    }
    // A worker that checked its run before it ended finishes its emission
    // before we return; after this, the ended run emits no status.
    { std::lock_guard guard(_state->emit_lock); }
    _wake_workers(*_state);
}

void ChatClient::send_text(const QString& text)
{
    const QString trimmed = trim_text(text);
    if (trimmed.isEmpty())
        return;
    const ClientOutbox::Item item = _state->outbox->add_text(trimmed.toStdString());
    emit pending_added(qulonglong(item.id), ClientOutbox::to_chat_item(item));
    _poke_writer(*_state, item.id);
}

void ChatClient::send_image(const QString& data_b64, const QString& name)
{
    if (data_b64.isEmpty())
        return;
    const ClientOutbox::Item item = _state->outbox->add_image(data_b64.toStdString(), name.toStdString());
    emit pending_added(qulonglong(item.id), ClientOutbox::to_chat_item(item));
    _poke_writer(*_state, item.id);
}

void ChatClient::update_avatar(const Json& avatar)
{
    const Json value = avatar.is_object() ? avatar : default_avatar();
    Json msg = Json::object();
    msg["type"] = T_AVATAR;
    msg["avatar"] = value;
    std::string frame = encode(msg);
    std::lock_guard guard(_state->lock);
    _state->avatar = value;
    if (_state->writer)
        _state->writer->enqueue_locked(std::move(frame));
}

void ChatClient::request_older(std::int64_t before_id)
{
    if (before_id <= 0)
        return;
    std::string frame = encode(older_history_request(before_id));
    std::lock_guard guard(_state->lock);
    if (!_state->writer || !_state->writer->joined_locked())
        return;
    if (!_state->older_asked.insert(before_id).second)
        return;
    _state->writer->enqueue_locked(std::move(frame));
}

std::vector<ChatClient::PendingItem> ChatClient::pending_items() const
{
    std::vector<PendingItem> out;
    for (const ClientOutbox::Item& item : _state->outbox->items())
        out.push_back(PendingItem{item.id, ClientOutbox::to_chat_item(item)});
    return out;
}

std::size_t ChatClient::pending_count() const
{
    return _state->outbox->size();
}

void ChatClient::drop_pending()
{
    _state->outbox->clear();
}

QString ChatClient::outbox_note() const
{
    return _state->outbox_note;
}

void ChatClient::set_read_stall_timeout(std::chrono::milliseconds timeout)
{
    _state->read_stall_ms.store(timeout.count());
}

void ChatClient::set_write_timeout(std::chrono::milliseconds timeout)
{
    _state->write_timeout_ms.store(timeout.count());
}

QString ChatClient::nickname() const
{
    std::lock_guard guard(_state->lock);
    return QString::fromStdString(_state->nickname);
}

void ChatClient::watch_members()
{
    std::string frame = encode(Json {{"type", T_MEMBERS}});
    std::lock_guard guard(_state->lock);
    if (_state->wants_members)
        return;
    _state->wants_members = true;
    if (_state->writer)
        _state->writer->enqueue_locked(std::move(frame));
}

void ChatClient::update_nickname(const QString& nickname)
{
    const QString nick = nickname.isEmpty() ? QStringLiteral("匿名") : nickname;
    const std::string value = cut_chars(nick, MAX_NICKNAME_CHARS).toStdString();
    Json msg = Json::object();
    msg["type"] = T_NICKNAME;
    msg["nickname"] = value;
    std::string frame = encode(msg);
    std::lock_guard guard(_state->lock);
    _state->nickname = value;
    if (_state->writer)
        _state->writer->enqueue_locked(std::move(frame));
}

QString ChatClient::host() const
{
    return QString::fromStdString(_state->host);
}

int ChatClient::port() const
{
    return _state->port;
}

QString ChatClient::room() const
{
    return QString::fromStdString(_state->room);
}

Json ChatClient::avatar() const
{
    std::lock_guard guard(_state->lock);
    return _state->avatar;
}

std::shared_ptr<ChatDB> ChatClient::db() const
{
    return _state->db;
}

} // namespace quorrin
