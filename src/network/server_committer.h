#pragma once

// GroupCommitter: stores and relays one member's groups of texts and
// pictures on a thread of its own, one group after another, so that the
// member's handler reads and prepares the next group while the disk takes
// the last one. What arrives during a commit forms the next group.

#include "network/server.h"
#include "network/server_outbox.h"
#include "network/server_relay.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorrin {

class GroupCommitter {
public:
    GroupCommitter(ChatServer::State& state, ServerOutbox& sender) : _state(state), _sender(sender) {}
    // Waits for the group in hand, then stops and joins the thread.
    ~GroupCommitter();
    GroupCommitter(const GroupCommitter&) = delete;
    GroupCommitter& operator=(const GroupCommitter&) = delete;

    // True while a group is being stored and relayed.
    bool busy();
    // Waits until no group is in hand, then takes `group` (it is left
    // empty). False when the store was closed (the server stops). Where no
    // thread can be started (the system has none left), the group is
    // stored and relayed here before this returns.
    bool take(RelayGroup& group);
    // Waits until every group taken is stored and relayed; false when the
    // store was closed.
    bool wait_idle();

private:
    void _run();
    // Caller holds _lock. False when the thread cannot be started.
    bool _ensure_thread_locked();

    ChatServer::State& _state;
    ServerOutbox& _sender;
    // Guards the fields below. The handler's thread hands groups in and
    // waits; the commit thread clears _working and sets _closed.
    std::mutex _lock;
    std::condition_variable _changed;
    RelayGroup _group;   // in hand while _working; touched by the commit thread only then
    bool _working = false;
    bool _closed = false;
    bool _stop = false;
    std::thread _thread;   // started with the first group, joined by the destructor
};

} // namespace quorrin
