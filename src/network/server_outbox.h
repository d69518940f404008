#pragma once

// ServerOutbox: the write side of one member's connection at the server.
//
// Broadcasts only enqueue already-encoded frames, shared by every receiver,
// and one writer thread per connection ("client-writer") sends whatever is
// waiting with vectored writes, in order, frames whole. A member that stops
// reading therefore delays nobody else. A member is dropped (its queue let
// go and its connection shut down, so that its handler read ends and its
// normal clean-up runs) when a frame makes no progress for the write
// time-out or takes too long in all, when its queue (the batch being
// written included) grows past its limit or its oldest frame waits too
// long, or when the server's budget for all queues picks it as the one
// furthest behind.
//
// The outbox owns the socket: it is closed in the destructor, i.e. when
// the last of handler, writer and broadcasters lets go of it, so no read or
// write ever meets a closed or reused descriptor.

#include "network/server_limits.h"
#include "platform/socket.h"
#include "platform/worker_set.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin {

using SharedFrame = std::shared_ptr<const std::string>;

// A frame written from pieces: its own head, then texts shared with others
// (the server's cached history rows) separated by ", ", then its tail. Its
// bytes are never copied into one buffer.
struct PieceFrame {
    static constexpr std::string_view SEPARATOR = ", ";
    std::string head;
    std::vector<SharedFrame> rows;
    std::string tail;
    std::size_t size() const;
};
using SharedPieces = std::shared_ptr<const PieceFrame>;

// Frames relayed together (a group stored in one commit), shared by every
// member that gets them: each member's queue holds one item for them all
// instead of one per frame. The writer still sends, counts and times them
// frame by frame.
struct FrameList {
    std::vector<SharedFrame> frames;   // none null
    std::size_t bytes = 0;             // of them all
};
using SharedFrameList = std::shared_ptr<const FrameList>;

// The list of `frames`, the null ones (too big to send) left out.
SharedFrameList frame_list(std::vector<SharedFrame> frames);

class ServerOutbox : public std::enable_shared_from_this<ServerOutbox> {
public:
    // `queues` is the budget of all members' queues together.
    ServerOutbox(net::socket_t fd, const ServerLimits& limits, std::shared_ptr<SharedBudget> queues);
    ~ServerOutbox();
    ServerOutbox(const ServerOutbox&) = delete;
    ServerOutbox& operator=(const ServerOutbox&) = delete;

    net::socket_t fd() const { return _fd; }

    // Starts the writer thread (once), owned by `workers`, which joins it.
    // False when no thread could be made.
    bool start_writer(platform::WorkerSet& workers);

    // Holds back queued frames until deliver_first(): broadcasts that reach
    // a joining member while its history is read wait behind "joined".
    void hold();
    // Puts `frame` before everything queued since hold() (after what was
    // queued before it), releases the queue and waits until the frame was
    // written (true) or the connection failed. It counts against neither
    // this member's queue limits nor the shared budget: its texts are the
    // server's history, shared by every joiner.
    bool deliver_first(SharedPieces frame);

    // Queues `frame` after everything queued and waits until it was
    // written (true) or the connection failed. While it waits its bytes
    // count against the shared budget, not against this member's own
    // queue limits: the handler waits here, so a member has one such frame
    // at a time, and messages relayed meanwhile do not push it out.
    bool deliver(SharedPieces frame);

    // Queues the frames in order under one lock with one wake-up; dropped
    // silently when the connection failed or ended.
    void enqueue(std::span<const SharedFrame> frames);
    // The same for the frames of `list`, shared rather than copied.
    void enqueue(const SharedFrameList& list);

    // The handler is done: the writer sends what is queued (nothing, while
    // held back) and ends.
    void finish();

    // Bytes queued or being written, "joined" left out.
    std::size_t pending_bytes();

private:
    using Clock = std::chrono::steady_clock;
    // One of `frame`, `pieces` ("joined" or a frame of rows) and `list`.
    struct Item {
        SharedFrame frame;
        SharedPieces pieces;
        SharedFrameList list;
        std::shared_ptr<std::promise<bool>> written;   // set once the frame is out or lost
        Clock::time_point queued_at;
        // Frames that count against this member's queue limits.
        std::size_t frames() const { return frame ? 1 : list ? list->frames.size() : 0; }
    };
    void _run();
    // Writes the batch; false when the connection failed or a frame was late.
    bool _send_batch(std::vector<Item>& batch);
    // Queues `bytes` by calling `push` under the lock after the limits
    // allow it; drops the member when they do not.
    template <class Push>
    void _enqueue(std::size_t bytes, Push push);
    // Counts `bytes` as queued if the limits allow it; false when they do not.
    bool _admit_locked(std::size_t bytes, Clock::time_point now);
    void _fail_locked();   // caller holds _lock

    const net::socket_t _fd;
    const ServerLimits _limits;
    const std::shared_ptr<SharedBudget> _queues;
    const std::shared_ptr<SharedBudget::Account> _account;
    // Guards every field below. Written by: the handler (_held, _held_from, _finishing,
    // _writer_started, _queue via deliver_first), broadcasting handlers
    // (_queue, _queued_bytes via enqueue), the writer (_queue, _queued_bytes,
    // _inflight_* when taking a batch and as its frames go out; _failed).
    std::mutex _lock;
    std::condition_variable _wake;
    std::vector<Item> _queue;   // swapped with the writer's batch
    std::size_t _queued_bytes = 0;            // "joined" left out
    std::size_t _inflight_bytes = 0;          // of the batch being written, not yet out
    std::size_t _inflight_frames = 0;         // frames of the batch not yet out, "joined" left out
    Clock::time_point _inflight_oldest {};    // when the oldest of them was queued
    bool _pieces_pending = false;             // a "joined" (or a frame of rows) is queued or being written
    Clock::time_point _age_base {};           // frames waiting behind "joined" age from its end
    bool _held = false;
    std::size_t _held_from = 0;   // queue position of the first frame queued while held
    bool _finishing = false;
    bool _failed = false;
    bool _writer_started = false;
};

} // namespace quorrin
