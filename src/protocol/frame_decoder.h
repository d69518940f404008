#pragma once

// FrameDecoder: cuts a byte stream into frames. It is fed bytes (copied in
// with feed(), or written straight into space() and committed) and hands
// out whole messages; it never touches a connection, so the client's and
// the server's readers, tests and fuzzers all share it.

#include "protocol/json.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace quorrin {

class FrameDecoder {
public:
    FrameDecoder() = default;
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // Bytes the frame at the front still lacks (its header first, then its
    // body); 0 when a whole frame, or a header that is refused, is buffered.
    std::size_t missing() const;
    // True when take() has something to say: a whole frame, a refused
    // header, or the stream is over.
    bool ready() const { return _over || missing() == 0; }
    bool over() const { return _over; }

    // Room at the end of the buffer for the next read of the front frame:
    // a chunk when little is missing (it takes whatever else has come),
    // else growing by doubling and never past the frame, so a header that
    // announces MAX_FRAME holds only what came. With whole_frames, room
    // for the rest of the frame at once as soon as its header is in.
    // Empty when memory ran out.
    std::span<char> space();
    // Whether space() makes room for a whole frame at once: a big frame is
    // then received into one buffer, never moved as it grows. For a reader
    // whose peer may make it hold what the header announces (a member
    // reading its host); pages not yet written are not backed by memory on
    // the systems the program runs on, yet capacity() counts them.
    void set_whole_frames(bool whole) { _whole_frames = whole; }
    // Room for many small frames that have already come; the current
    // room when enough is left. Empty when memory ran out.
    std::span<char> space_for_waiting();
    // `n` bytes were written at the start of the last space handed out.
    void commit(std::size_t n) { _end += n; }
    // Copies `bytes` in; false when memory ran out.
    bool feed(std::string_view bytes);

    // The front frame's message. nullopt when it is refused (length 0 or
    // above MAX_FRAME, not UTF-8, not a JSON object) or the stream is
    // over; then nothing more comes. Call only when ready().
    std::optional<Json> take();
    // take() for an owner that reads some bodies itself: the front frame's
    // body, left in the buffer until drop_front(). nullopt when its header
    // is refused or the stream is over; then nothing more comes. Call only
    // when ready().
    std::optional<std::string_view> front_body();
    // Lets go of the front frame whose body front_body() gave.
    void drop_front();
    // Marks the stream over (the peer closed, a bound ran out).
    void end() { _over = true; }

    // Bytes received and not yet handed out, and the buffer holding them.
    std::size_t buffered() const { return _end - _begin; }
    std::size_t capacity() const { return _capacity; }

private:
    // 0 while the header is incomplete; else the whole frame's length.
    std::size_t _frame_length() const;
    // Makes the free room at the end at least `want` bytes, moving or
    // growing the buffer (to at least `grow_to`); false when memory ran out.
    bool _make_room(std::size_t want, std::size_t grow_to);

    std::unique_ptr<char[]> _data;
    std::size_t _capacity = 0;
    std::size_t _begin = 0;   // first byte not yet handed out
    std::size_t _end = 0;     // one past the last byte received
    bool _over = false;
    bool _whole_frames = false;
};

} // namespace quorrin
