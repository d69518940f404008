#include "protocol/frame_decoder.h"

#include "protocol/frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace quorrin {

namespace {

// What is asked for at least per read, and the buffer kept while idle:
// small, since every idle member holds one.
constexpr std::size_t READER_CHUNK = 16 * 1024;

// What space_for_waiting() makes room for: many small frames at once.
// Below the size the allocator hands out as pages of their own, so that
// taking it for each group stays cheap.
constexpr std::size_t WAITING_CHUNK = 96 * 1024;

// A buffer bigger than this is let go once it is empty: a big frame's
// buffer is not kept for an idle member.
constexpr std::size_t KEPT_WHEN_IDLE = 4 * READER_CHUNK;

} // namespace

std::size_t FrameDecoder::_frame_length() const
{
    if (_end - _begin < HEADER)
        return 0;
    return HEADER + frame_length_of(_data.get() + _begin);
}

std::size_t FrameDecoder::missing() const
{
    const std::size_t have = _end - _begin;
    if (have < HEADER)
        return HEADER - have;
    const std::size_t body = _frame_length() - HEADER;
    if (body == 0 || body > MAX_FRAME)
        return 0;   // refused as soon as the header is in
    return HEADER + body > have ? HEADER + body - have : 0;
}

bool FrameDecoder::_make_room(std::size_t want, std::size_t grow_to)
{
    if (_capacity - _end >= want)
        return true;
    const std::size_t have = _end - _begin;
    if (have + want <= _capacity) {
        std::memmove(_data.get(), _data.get() + _begin, have);
    } else {
        const std::size_t capacity = std::max(have + want, grow_to);
        std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
        if (!grown)
            return false;
        if (have)
            std::memcpy(grown.get(), _data.get() + _begin, have);
        _data = std::move(grown);
        _capacity = capacity;
    }
    _begin = 0;
    _end = have;
    return true;
}

std::span<char> FrameDecoder::space()
{
    const std::size_t have = _end - _begin;
    const std::size_t lacking = std::max<std::size_t>(missing(), 1);
    // A frame's whole body has its room from the start; its tail then fits
    // where it is, with no move for want of a full chunk.
    if (_whole_frames && have >= HEADER && (lacking > READER_CHUNK || _capacity - _end >= lacking)) {
        if (!_make_room(lacking, have + lacking))
            return {};
        return {_data.get() + _end, _capacity - _end};
    }
    const std::size_t want = lacking <= READER_CHUNK ? READER_CHUNK
                                                     : std::min(lacking, std::max(READER_CHUNK, have));
    if (!_make_room(want, std::min(_capacity * 2, have + lacking)))
        return {};
    return {_data.get() + _end, _capacity - _end};
}

std::span<char> FrameDecoder::space_for_waiting()
{
    if (_capacity - _end < WAITING_CHUNK / 2) {
        const std::size_t have = _end - _begin;
        if (have + WAITING_CHUNK <= _capacity) {
            if (!_make_room(_capacity - have, 0))
                return {};
        } else if (!_make_room(WAITING_CHUNK, have + WAITING_CHUNK)) {
            return {};
        }
    }
    return {_data.get() + _end, _capacity - _end};
}

bool FrameDecoder::feed(std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::span<char> room = space();
        if (room.empty())
            return false;
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        commit(n);
        bytes.remove_prefix(n);
    }
    return true;
}

std::optional<std::string_view> FrameDecoder::front_body()
{
    if (_over || missing() != 0)
        return std::nullopt;
    const std::uint32_t length = frame_length_of(_data.get() + _begin);
    if (length == 0 || length > MAX_FRAME) {
        _over = true;
        return std::nullopt;
    }
    return std::string_view(_data.get() + _begin + HEADER, length);
}

void FrameDecoder::drop_front()
{
    _begin += HEADER + frame_length_of(_data.get() + _begin);
    if (_begin == _end) {
        _begin = _end = 0;
        if (_capacity > KEPT_WHEN_IDLE) {
            _data.reset();
            _capacity = 0;
        }
    }
}

std::optional<Json> FrameDecoder::take()
{
    const std::optional<std::string_view> body = front_body();
    if (!body)
        return std::nullopt;
    std::optional<Json> msg = decode_body(*body);
    drop_front();
    if (!msg)
        _over = true;
    return msg;
}

} // namespace quorrin
