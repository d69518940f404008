#pragma once

// Frames over a connection: writing one, reading one, and reading many
// through a buffer. The cutting into frames is FrameDecoder's; this layer
// only moves bytes between the socket and it, within time bounds.

#include "platform/socket.h"
#include "protocol/frame_decoder.h"
#include "protocol/json.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace quorrin {

// Writes encode(msg) with one whole-buffer write; false on failure. Takes
// no lock: callers serialise writes to one connection.
bool send_msg(net::socket_t sock, const Json& msg);

// Reads one whole frame, and not a byte past it, and returns its object,
// or nullopt when the peer closed, the read failed or the frame was
// refused; the connection is then over. A length of 0 or above MAX_FRAME
// is refused before any body byte is read or allocated.
std::optional<Json> recv_msg(net::socket_t sock);
// The same, and once a byte of the frame has come, the rest may go without
// progress for at most `stall` (zero: no bound); nullopt when it does. An
// idle connection, with no frame begun, waits without limit.
std::optional<Json> recv_msg(net::socket_t sock, std::chrono::milliseconds stall);

// Reads frames from one connection through a buffer, so that a peer that
// sends many frames at once costs one read for all of them, and its owner
// can see whether a further whole frame is already waiting. It refuses
// exactly what recv_msg refuses, as soon as the header is in, and a body
// grows only as its bytes arrive. After the first nullopt it returns
// nothing more. Used by one thread only.
class FrameReader {
public:
    using Clock = std::chrono::steady_clock;

    // Bounds on a frame that has begun to arrive; zero means none. Between
    // frames a connection may stay silent for as long as it likes.
    struct Limits {
        std::chrono::milliseconds stall {0};   // longest wait for the next byte of a begun frame
        std::size_t min_rate = 0;              // bytes per second on average since the frame began...
        std::size_t rate_after = 0;            // ...once this many of it have come
        // Told the bytes the reader holds whenever that changes.
        std::function<void(std::size_t)> on_held;
        // Room for a whole frame as soon as its header is in
        // (FrameDecoder::set_whole_frames).
        bool whole_frames = false;
    };

    explicit FrameReader(net::socket_t fd);
    FrameReader(net::socket_t fd, Limits limits);
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The next whole frame must have come by `deadline` (none: no bound).
    void set_deadline(std::optional<Clock::time_point> deadline) { _deadline = deadline; }

    // The next message: from the buffer, reading the connection only while
    // no whole frame is buffered. nullopt: the connection is over.
    std::optional<Json> next();
    // next() for an owner that reads some messages without the JSON tree:
    // `use` gets the next frame's body while it lies in the buffer, and
    // returns false to end the reader (a body it refuses, as next() ends
    // on one it cannot parse). False when the reader is over.
    template <typename Use>
    bool next_body(Use&& use)
    {
        const std::optional<std::string_view> body = _next_body();
        if (!body)
            return false;
        const bool go_on = use(*body);
        _done_with_body(go_on);
        return go_on;
    }
    // True when next() will return without reading the connection (a whole
    // frame, or a header it refuses, is buffered, or the reader is over).
    bool ready() const { return _frames.ready(); }
    // Takes in what has already arrived, without waiting (and without
    // ending the reader when nothing has): an owner that acts on frames in
    // groups sees more of them ready before it acts.
    void take_waiting();
    // Bytes received and not yet handed out.
    std::size_t buffered() const { return _frames.buffered(); }

private:
    // Reads until the front frame is whole (or refused); false when the
    // connection ended or a bound ran out first.
    bool _fill();
    // Waits until the connection has something to read within the bounds;
    // false when a bound ran out first.
    bool _wait_for_bytes(std::size_t have);
    void _report_held();
    // The front frame's body once it is whole; nullopt: the reader is over.
    std::optional<std::string_view> _next_body();
    void _done_with_body(bool go_on);

    const net::socket_t _fd;
    const Limits _limits;
    std::optional<Clock::time_point> _deadline;
    Clock::time_point _frame_start {};   // when the first byte of the unfinished frame came
    std::size_t _reported = 0;
    FrameDecoder _frames;
};

} // namespace quorrin
