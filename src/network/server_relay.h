#pragma once

// RelayGroup: the texts and pictures one handler has taken from frames
// already waiting. They are stored in one transaction and only then relayed
// in order: one commit and one wake-up per member for the group instead of
// per message, and nothing reaches a member that is not on the disk.

#include "network/server.h"
#include "network/server_history.h"
#include "network/server_outbox.h"
#include "protocol/message_frame.h"
#include "storage/db.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace quorrin {

class RelayGroup {
public:
    // One message: its row to store, the frame members get and its
    // avatar's text as a history row carries it.
    void add(NewRow row, std::shared_ptr<const MessageFrame> message, SharedText history_avatar);

    bool empty() const { return _rows.empty(); }
    // Big enough to store and relay now rather than gather more.
    bool full() const;

    // Stores the group, then relays it to every member (the sender too)
    // and adds it to the history. On failure nothing of it is stored or
    // relayed: `sender` is told for each message and keeps its connection.
    // False only when the store was closed (the server stops).
    bool store_then_relay(ChatServer::State& state, ServerOutbox& sender);

    void swap(RelayGroup& other) noexcept;

private:
    std::vector<NewRow> _rows;
    std::vector<RelayedRow> _relayed;   // what the history text of each row is made of
    std::vector<SharedFrame> _frames;
    std::size_t _bytes = 0;
};

} // namespace quorrin
