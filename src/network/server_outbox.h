#pragma once

// ServerOutbox: the write side of one member's connection at the server.
//
// Broadcasts only enqueue already-encoded frames, shared by every receiver,
// and one writer thread per connection ("client-writer") sends whatever is
// waiting with one vectored write, in order, frames whole. A member that
// stops reading therefore delays nobody else; when its write makes no
// progress for the connection's send time-out, the writer drops the queue
// and shuts the connection down, so that the member's handler read ends
// and its normal clean-up runs.
//
// The outbox owns the socket: it is closed in the destructor, i.e. when
// the last of handler, writer and broadcasters lets go of it, so no read or
// write ever meets a closed or reused descriptor.

#include "network/socket.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorrin {

using SharedFrame = std::shared_ptr<const std::string>;

class ServerOutbox : public std::enable_shared_from_this<ServerOutbox> {
public:
    // Bytes that may wait in one queue; a member that falls further behind
    // is treated like one whose write timed out.
    static constexpr std::size_t MAX_QUEUED_BYTES = std::size_t(512) << 20;

    explicit ServerOutbox(net::socket_t fd);
    ~ServerOutbox();
    ServerOutbox(const ServerOutbox&) = delete;
    ServerOutbox& operator=(const ServerOutbox&) = delete;

    net::socket_t fd() const { return _fd; }

    // Starts the writer thread (once). False when no thread could be made.
    bool start_writer();

    // Holds back queued frames until deliver_first(): broadcasts that reach
    // a joining member while its history is read wait behind "joined".
    void hold();
    // Puts `frame` before everything queued since hold() (after what was
    // queued before it), releases the queue and waits until the frame was
    // written (true) or the connection failed.
    bool deliver_first(SharedFrame frame);

    // Queues a frame; dropped silently when the connection failed or ended.
    void enqueue(SharedFrame frame);
    // Queues the frames in order under one lock with one wake-up.
    void enqueue_many(const std::vector<SharedFrame>& frames);

    // The handler is done: the writer sends what is queued (nothing, while
    // held back) and ends.
    void finish();

private:
    struct Item {
        SharedFrame frame;
        std::shared_ptr<std::promise<bool>> written;   // set once the frame is out or lost
    };
    void _run();
    void _fail_locked();   // caller holds _lock

    const net::socket_t _fd;
    // Guards every field below. Written by: the handler (_held, _held_from, _finishing,
    // _writer_started, _queue via deliver_first), broadcasting handlers
    // (_queue, _queued_bytes via enqueue), the writer (_queue, _queued_bytes
    // when taking a batch; _failed).
    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<Item> _queue;
    std::size_t _queued_bytes = 0;
    bool _held = false;
    std::size_t _held_from = 0;   // queue position of the first frame queued while held
    bool _finishing = false;
    bool _failed = false;
    bool _writer_started = false;
};

} // namespace quorrin
