#pragma once

// MemberPosts: the texts and pictures of one joined member, each turned
// into the row the log keeps and the frame members get, and gathered into
// a RelayGroup that is stored and then relayed before anything else the
// member sent takes effect.

#include "network/server.h"
#include "network/server_committer.h"
#include "network/server_history.h"
#include "network/server_outbox.h"
#include "network/server_relay.h"
#include "protocol/json.h"
#include "protocol/posted_message.h"

#include <memory>
#include <string>

namespace quorrin {

class MemberPosts {
public:
    MemberPosts(ChatServer::State& state, ServerOutbox& out, int cid) : _state(state), _out(out), _cid(cid) {}

    // Who sends: the member's nickname and avatar as they are now.
    struct Sender {
        const std::string& nickname;
        const std::shared_ptr<const Json>& avatar;
    };

    // A "chat" or "image" of a joined member. False ends the connection
    // (a field that is not text); an empty message is ignored. A picture's
    // text is moved out of `msg`.
    bool on_posted(PostedMessage& msg, const Sender& sender);

    bool empty() const { return _group.empty(); }
    bool full() const { return _group.full(); }
    // What is gathered goes to be stored and relayed as soon as the group
    // before it is: waits for that one, not for this one. False when the
    // store was closed (the server stops).
    bool pass_on() { return _committer.take(_group); }
    // The same only when no group is being stored: otherwise what is
    // gathered keeps growing until that one is done.
    bool pass_on_if_idle();
    // Everything gathered is stored and relayed when this returns; false
    // when the store was closed.
    bool store_then_relay() { return _committer.take(_group) && _committer.wait_idle(); }

private:
    // The avatar's texts, written once per avatar value.
    void _write_avatar_texts(const std::shared_ptr<const Json>& avatar);
    bool _on_chat(const PostedMessage& msg, const Sender& sender);
    bool _on_image(PostedMessage& msg, const Sender& sender);
    void _gather(MessageParts parts, Json text, Json image, const Sender& sender);

    ChatServer::State& _state;
    ServerOutbox& _out;
    const int _cid;
    // The group gathered since it was last stored (the handler's thread only).
    RelayGroup _group;
    GroupCommitter _committer {_state, _out};
    // The avatar the texts below were written for.
    std::shared_ptr<const Json> _avatar_seen;
    std::string _avatar_line;
    Json _stored_avatar;
    SharedText _history_avatar;
};

} // namespace quorrin
