#include "network/server_session.h"

#include "config/text_rules.h"
#include "network/frame_io.h"
#include "network/history_frame.h"
#include "network/server_older_history.h"
#include "network/server_posts.h"
#include "network/server_state.h"
#include "protocol/avatar_check.h"
#include "protocol/frame.h"
#include "protocol/frame_writer.h"
#include "protocol/member_messages.h"
#include "protocol/older_history.h"
#include "protocol/posted_message.h"
#include "storage/db.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace quorrin {

namespace {

// The frame of `msg`, or nullptr when its body exceeds MAX_FRAME.
SharedFrame make_frame(const Json& msg)
{
    std::optional<std::string> frame = frame_within_limit(msg);
    if (!frame)
        return nullptr;
    return std::make_shared<const std::string>(std::move(*frame));
}

std::string fallback_nickname(int cid)
{
    return "用户" + std::to_string(cid);
}

// The handler of one accepted connection: reads its frames, acts on them
// and runs the clean-up once when the connection ends for any reason.
class Session {
public:
    Session(std::shared_ptr<ChatServer::State> state, std::shared_ptr<ServerOutbox> out, int cid,
            std::string addr, const ServerLimits& limits, std::chrono::steady_clock::time_point accepted,
            std::uint64_t ticket)
        : _state(std::move(state)),
          _out(std::move(out)),
          _cid(cid),
          _addr(std::move(addr)),
          _limits(limits),
          _join_deadline(accepted + limits.join_timeout),
          _ticket(ticket)
    {
    }

    void run()
    {
        // Texts and pictures whose frames are already waiting are gathered
        // and stored in one transaction, then relayed in order: one commit
        // and one wake-up per member for the group instead of per message.
        // The groups are stored on a thread of their own, one after another,
        // while the next one is read.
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
            if (!reader.ready() && !_posts.empty())
                reader.take_waiting();   // a bigger group for the one commit
            // Nothing gathered stays behind a read that may wait.
            if (!reader.ready() && !_posts.pass_on())
                break;
            // A connection that has not joined is closed when its "join"
            // has not come in time.
            reader.set_deadline(_admitted ? std::optional(_join_deadline) : std::nullopt);
            ok = reader.next_body([this](std::string_view body) { return _handle_body(body); });
            // While a group is being stored, the next one grows from what
            // has come meanwhile; with none in hand it goes at once.
            if (ok)
                ok = _posts.full() ? _posts.pass_on() : _posts.pass_on_if_idle();
        }
        // What came before a refused frame or a malformed message is still
        // handled (after a failed flush nothing is pending).
        _posts.store_then_relay();
        _state->unfinished->close(*unfinished);
        _clean_up();
    }

private:
    // False ends the connection (malformed message, failed write, store failure).
    bool _handle_body(std::string_view body)
    {
        // Texts and pictures are read without a JSON tree; the full parse
        // decides on everything else, with the same result where both read.
        if (read_posted_message(body, _posted))
            return _on_posted();
        const std::optional<Json> msg = decode_body(body);
        return msg && _handle(*msg);
    }

    bool _handle(const Json& msg)
    {
        if (posted_message_from_json(msg, _posted))
            return _on_posted();
        const std::string_view type = message_type(msg);
        if (!_posts.store_then_relay())
            return false;
        if (type == T_JOIN)
            return _on_join(msg);
        if (type == T_AVATAR)
            return _on_avatar(msg);
        if (type == T_NICKNAME)
            return _on_nickname(msg);
        if (type == T_MEMBERS)
            return _on_members_wanted();
        if (type == T_HISTORY)
            return _on_older_wanted(msg);
        return true;   // unknown, missing or wrong-way types are ignored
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
        if (_state->history.pinned_bytes() > _limits.max_pinned_history)
            return false;
        if (_admitted) {
            _admitted = false;
            // Shut down to make room for newer connections: it ends here.
            if (!_state->release_unjoined(_ticket))
                return false;
        }
        _nickname = nickname;
        _avatar = avatar;

        if (!_out->start_writer(_state->workers))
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

    // The rows before the member's oldest one, in one frame. A request
    // before "join" or without a readable "before" is ignored, as is one
    // the log cannot answer. The next frame of this member is read only
    // once the answer is out: asking over and over costs one read of the
    // log per answer the member takes in.
    bool _on_older_wanted(const Json& msg)
    {
        if (!_nickname)
            return true;
        const std::optional<std::int64_t> before = older_history_before(msg);
        if (!before)
            return true;
        SharedPieces frame = older_history_frame(*_state->db, _state->room, *before);
        if (!frame)
            return true;
        return _out->deliver(std::move(frame));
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
        const auto rows = _state->history.texts();
        if (!rows)
            return nullptr;
        // The rows are the cache's own texts, shared by every joiner: one
        // history costs its size once however many members join at once.
        return frame_with_rows(
                Json {{"type", T_JOINED}, {"cid", _cid}, {"nickname", nickname}, {"history", Json::array()}}, *rows,
                _state->joined_tail());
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
        if (listed)
            _avatar = avatar;
        _state->broadcast(frame, _cid);
        if (listed)
            _state->roster->changed();
        return true;
    }

    bool _on_posted()
    {
        if (!_nickname)
            return true;
        return _posts.on_posted(_posted, {*_nickname, _avatar});
    }

    void _clean_up()
    {
        if (_admitted) {
            _state->release_unjoined(_ticket);
            _admitted = false;
        }
        {
            std::lock_guard guard(_state->lock);
            auto& members = _state->members;
            members.erase(std::remove_if(members.begin(), members.end(),
                                         [this](const Member& m) { return m.cid == _cid; }),
                          members.end());
            _state->connections.erase(_cid);
        }
        // A closing host ends every connection at once: no one left, so
        // no one is told that anyone did.
        if (_nickname && _state->running.load()) {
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
    const std::uint64_t _ticket;   // among the connections that have not joined
    bool _admitted = true;   // counted among the connections that have not joined
    std::optional<std::string> _nickname;   // present once joined
    bool _wants_list = false;
    // The member's avatar since it joined (the table's entry is written by
    // this handler alone).
    std::shared_ptr<const Json> _avatar;
    // Its texts and pictures not yet stored and relayed.
    MemberPosts _posts {*_state, *_out, _cid};
    PostedMessage _posted;   // the last one read, its buffers kept for the next
};

} // namespace

void run_session(std::shared_ptr<ChatServer::State> state, std::shared_ptr<ServerOutbox> out, int cid,
                 std::string peer, const ServerLimits& limits, std::chrono::steady_clock::time_point accepted,
                 std::uint64_t unjoined_ticket)
{
    Session(std::move(state), std::move(out), cid, std::move(peer), limits, accepted, unjoined_ticket).run();
}

} // namespace quorrin
