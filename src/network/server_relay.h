#pragma once

// RelayGroup: the texts and pictures one handler has taken from frames
// already waiting. They are stored in one transaction and only then relayed
// in order: one commit and one wake-up per member for the group instead of
// per message, and nothing reaches a member that is not on the disk.

#include "network/server.h"
#include "network/server_outbox.h"
#include "storage/db.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace quorrin {

class RelayGroup {
public:
    // One message: its row to store, the avatar value it carries and the
    // frame members get.
    void add(NewRow row, std::shared_ptr<const Json> avatar, SharedFrame frame);

    bool empty() const { return _rows.empty(); }
    // Big enough to store and relay now rather than gather more.
    bool full() const;

    // Stores the group, then relays it to every member (the sender too)
    // and adds it to the history. On failure nothing of it is stored or
    // relayed: `sender` is told for each message and keeps its connection.
    // False only when the store was closed (the server stops).
    bool store_then_relay(ChatServer::State& state, ServerOutbox& sender);

private:
    std::vector<NewRow> _rows;
    std::vector<std::shared_ptr<const Json>> _avatars;   // the avatar value of each row
    std::vector<SharedFrame> _frames;
    std::size_t _bytes = 0;
};

} // namespace quorrin
