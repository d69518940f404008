#pragma once

// What one member, or one connection that never becomes a member, may cost
// the group server: time, queued bytes, unfinished frames and avatars. Past
// a limit the connection that caused it ends with the normal clean-up;
// members that keep up are never the ones dropped.

#include "platform/socket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <atomic>
#include <memory>
#include <unordered_set>

namespace quorrin {

struct ServerLimits {
    using ms = std::chrono::milliseconds;

    // Writing: a frame that makes no progress for write_timeout, or that
    // takes longer than write_timeout plus its size at min_send_rate, ends
    // the connection. A trickle of bytes does not keep a stalled member.
    ms write_timeout {20000};
    std::size_t min_send_rate = 64 << 10;   // bytes per second

    // A member is behind for good when its queue (the batch being written
    // included) holds more than this, or its oldest frame waits longer.
    std::size_t max_member_queue = std::size_t(64) << 20;
    ms max_queue_age {60000};
    // All members' queues together; past it the member furthest behind goes.
    std::size_t max_all_queues = std::size_t(1) << 30;

    // History texts kept alive for joiners beyond the server's own cache
    // (a stalled joiner pins the rows of the "joined" it was given); past
    // it further joins are refused until those joiners are served or gone.
    std::size_t max_pinned_history = std::size_t(512) << 20;

    // Connections that have not sent "join": closed after join_timeout; at
    // most so many from one address and in all. A newcomer past either
    // limit is admitted and an older unjoined connection closed instead.
    ms join_timeout {10000};
    int max_unjoined_per_address = 16;
    int max_unjoined = 64;

    // Reading: a frame that has begun must keep coming: no body_stall
    // without a byte, and at least min_body_rate on average once past
    // body_rate_after. Unfinished frames of all connections share
    // max_unfinished; past it the largest one's connection is closed.
    ms body_stall {30000};
    std::size_t min_body_rate = 64 << 10;   // bytes per second
    std::size_t body_rate_after = 1 << 20;
    std::size_t max_unfinished = std::size_t(512) << 20;

    // Avatars: a description longer than this once written, or whose
    // picture is not a PNG or JPEG within max_avatar_side on both sides,
    // is taken as the default avatar.
    std::size_t max_avatar_bytes = 256 << 10;
    int max_avatar_side = 512;
};

// Bytes held on behalf of connections, counted per connection against one
// total. When an update takes the total past its maximum, the connection
// holding most is shut down (its reads and writes fail, and its handler
// runs the normal clean-up); it is not picked again. Updates within the
// maximum take no lock. Thread-safe; a connection's descriptor is shut
// down only while its account is open, and its owner closes the account
// before the descriptor is closed.
class SharedBudget {
public:
    class Account {
    public:
        explicit Account(net::socket_t fd) : fd(fd) {}
        const net::socket_t fd;
        std::atomic<long long> bytes {0};
        bool dropped = false;   // guarded by the budget's lock
    };

    explicit SharedBudget(std::size_t max) : _max(static_cast<long long>(max)) {}

    std::shared_ptr<Account> open(net::socket_t fd);
    void adjust(Account& account, long long delta);
    void close(Account& account);
    std::size_t total() const;
    void set_max(std::size_t max);

private:
    void _shed();

    std::atomic<long long> _total {0};
    std::atomic<long long> _max;
    // Guards _accounts and every account's `dropped`. Written by the
    // threads that open and close accounts and by whichever update finds
    // the total past the maximum.
    std::mutex _lock;
    std::unordered_set<Account*> _accounts;
};

} // namespace quorrin
