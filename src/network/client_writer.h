#pragma once

// ClientWriter: the write side of one connection of a member.
//
// Senders on the GUI thread only queue: control frames (the join frame,
// avatar changes) go into the writer's queue, texts and pictures into the
// outbox, with a mark in the queue where they were added. One thread per
// connection ("client-send") writes them, frames whole and in the order
// they were queued, so the window never waits on the network. Outbox
// items go only once the connection has joined, oldest first, each marked
// in flight as it is taken.
//
// The receive worker that opened the connection owns the writer: it queues
// the join frame before anyone else can reach the writer, and when the
// connection ends it shuts the socket down and joins the writer (finish)
// before it closes the socket, so no write meets a closed descriptor.
//
// Each frame has one deadline for the whole of it: a base time plus its
// size at a minimum average rate (frame_deadline); no moment of the write
// may go without progress for longer than the base time either. A write
// that misses either shuts the connection down, the receive worker's read
// ends and it connects anew.

#include "platform/socket.h"
#include "protocol/json.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorrin {

class ClientOutbox;

class ClientWriter {
public:
    // The slowest average rate at which a frame is still worth waiting
    // for. A large picture (about 5.6 MB of Base64) to a host that reads
    // 64 KiB a second takes about 90 s: at half that rate it is allowed
    // about 175 s beyond the base time, so a slow host that keeps reading
    // gets it, and a host that takes nothing for the base time is given up
    // whatever the size.
    static constexpr std::size_t MIN_BYTES_PER_SECOND = 32 * 1024;

    // How long a frame of `bytes` may take in all.
    static std::chrono::milliseconds frame_deadline(std::size_t bytes, std::chrono::milliseconds base);

    // `lock` is the client's mutex, which guards this writer's queue and
    // joined state (the *_locked calls); the writer takes it only to look
    // at them, never while writing or while touching the outbox.
    // `connection` numbers this connection within the program's run.
    ClientWriter(net::socket_t fd, std::chrono::milliseconds base, std::mutex& lock,
                 std::shared_ptr<ClientOutbox> outbox, std::uint64_t connection);
    ~ClientWriter();   // finish()
    ClientWriter(const ClientWriter&) = delete;
    ClientWriter& operator=(const ClientWriter&) = delete;

    // Starts the thread (once, by the owning worker). False when no thread
    // could be made.
    bool start();

    // The caller holds the client's mutex. Queues one encoded frame.
    void enqueue_locked(std::string frame);
    // The connection joined with member id `cid`: outbox items may go, at
    // once those up to `last_id` (every item added so far).
    void set_joined_locked(const Json& cid, std::uint64_t last_id);
    // The outbox has a new item, `id`; it goes after what is queued now.
    void poke_locked(std::uint64_t id);
    // Whether the connection has joined (set_joined_locked).
    bool joined_locked() const { return _joined; }

    // Ends the writer and joins it; the caller has shut the socket down, so
    // a write in progress returns at once. Takes the client's mutex itself.
    void finish();

private:
    void _run();
    bool _write(const std::string& frame);

    const net::socket_t _fd;
    const std::chrono::milliseconds _base;
    std::mutex& _lock;
    const std::shared_ptr<ClientOutbox> _outbox;
    const std::uint64_t _connection;

    // Under the client's mutex. Written by: the senders on the GUI thread
    // and the receive worker (_queue, _joined, _cid, _ending_locked via
    // finish), the writer (_queue when it takes work).
    std::condition_variable _wake;
    // An encoded frame, or (empty frame) a mark: the outbox items up to
    // this id go at this point. An id, not a count, because the mark is
    // taken later than it is made, when newer items may be in the outbox
    // with their own marks behind frames queued after this one.
    struct Entry {
        std::string frame;
        std::uint64_t up_to = 0;
    };
    std::deque<Entry> _queue;
    bool _joined = false;
    Json _cid;
    bool _ending_locked = false;
    // Also read by the writer between two items without the mutex.
    std::atomic<bool> _ending {false};
    std::atomic<bool> _failed {false};

    // Started by start() and joined by finish(), both on the owning worker.
    std::thread _thread;
};

} // namespace quorrin
