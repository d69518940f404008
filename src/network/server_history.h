#pragma once

// ServerHistory: the exact texts of the newest rows of the group's room,
// oldest first, as "joined" carries them, kept in step with the chat log.
// Joiners share the texts instead of each reading and writing the rows.

#include "network/relayed_row_line.h"
#include "protocol/message_frame.h"
#include "storage/db.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorrin {

using SharedText = std::shared_ptr<const std::string>;

// What the history text of a stored relayed message is put together from:
// its frame, and its avatar's text as a history row carries it
// (history_avatar_line()).
struct RelayedRow {
    std::shared_ptr<const MessageFrame> message;
    SharedText avatar_line;
};

class ServerHistory {
public:
    ServerHistory(std::shared_ptr<ChatDB> db, std::string room);

    // The texts of the newest HISTORY_LIMIT rows; read afresh from the
    // store when it changed since they were taken (another store on the
    // file, in this process or another, or a write the cache missed).
    // nullopt when the store cannot be read.
    std::optional<std::vector<SharedText>> texts();

    // After a store: `ids` are the row ids of the rows stored for `rows`.
    // Taken only when the texts reflect the store exactly as it was before
    // this write.
    void append(const std::vector<std::int64_t>& ids, const std::vector<RelayedRow>& rows,
                const ChatDB::Version& before, const ChatDB::Version& after);

    // Bytes of every history text alive: the cache's and those that
    // "joined" frames still being written hold.
    std::size_t alive_bytes() const;
    // The cache's own bytes (texts plus the ", " between them).
    std::size_t cached_bytes();
    // Bytes held beyond the cache: rows that stalled joiners' frames keep
    // alive after the cache let go of them.
    std::size_t pinned_bytes();

private:
    using ByteCount = std::shared_ptr<std::atomic<long long>>;

    // The texts when they reflect the store's version now; an empty list
    // when the store cannot tell its version (the caller meets the failure).
    std::optional<std::vector<SharedText>> _taken();
    // Caller holds _lock.
    void _trim_locked();

    const std::shared_ptr<ChatDB> _db;
    const std::string _room;
    const std::string _room_line;   // its JSON text
    const ByteCount _alive = std::make_shared<std::atomic<long long>>(0);

    // Guards the fields below. Written by handlers: at a join that finds
    // the version changed (refill) and after each successful store
    // (append). Never held while the store is used.
    std::mutex _lock;
    // Held by the one handler that reads the history from the store while
    // others wait for its result; taken before _lock, never while waiting
    // on the network.
    std::mutex _refill_lock;
    bool _valid = false;
    ChatDB::Version _version;
    // Writes the texts of appended rows for the file's columns; null when
    // it has a column this version does not write.
    std::shared_ptr<const RelayedRowLine> _row_line;
    std::deque<SharedText> _texts;
    std::size_t _bytes = 0;   // texts plus the ", " between them
};

} // namespace quorrin
