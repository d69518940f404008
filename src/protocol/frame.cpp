// Frame layout, both directions:
//
//   offset 0  4 bytes  body length L, unsigned, big-endian
//   offset 4  L bytes  body: one JSON object on one line, UTF-8
//
// Frames follow each other with nothing between them. A reader accepts L
// from 1 to MAX_FRAME and compares it before reading or allocating the
// body, so a hostile header costs nothing. Any refusal ends the connection:
// the reader never skips or resynchronises.

#include "protocol/frame.h"


#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace quorrin {

namespace {

// First piece of a body that is read; later pieces double it.
constexpr std::size_t FIRST_BODY_CHUNK = 64 * 1024;

// What FrameReader asks for at least per read, and the buffer it keeps
// while idle: small, since every idle member holds one.
constexpr std::size_t READER_CHUNK = 16 * 1024;

// What take_waiting() makes room for: many small frames at once.
// Below the size the allocator hands out as pages of their own, so that
// taking it for each group stays cheap.
constexpr std::size_t WAITING_CHUNK = 96 * 1024;

std::uint32_t length_of(const char* header)
{
    const auto* h = reinterpret_cast<const unsigned char*>(header);
    return (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8)
            | std::uint32_t(h[3]);
}

} // namespace

std::string encode(const Json& msg)
{
    const std::string body = to_line(msg);
    if (body.size() > UINT32_MAX)
        return {};   // cannot be framed; send_msg reports the failure
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(HEADER + body.size());
    frame.push_back(char((n >> 24) & 0xFF));
    frame.push_back(char((n >> 16) & 0xFF));
    frame.push_back(char((n >> 8) & 0xFF));
    frame.push_back(char(n & 0xFF));
    frame += body;
    return frame;
}

std::optional<Json> decode_body(std::string_view body)
{
    // parse_json checks the UTF-8 of the whole text first.
    auto value = parse_json(body);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

bool send_msg(net::socket_t sock, const Json& msg)
{
    const std::string frame = encode(msg);
    if (frame.empty())
        return false;
    return net::send_all(sock, frame.data(), frame.size());
}

namespace {

// Reads exactly `size` bytes. Once `started` (a byte of the frame came), a
// read waits at most `stall` for the next bytes when `stall` is not zero.
bool _recv_exact_within(net::socket_t sock, char* data, std::size_t size, std::chrono::milliseconds stall,
                        bool& started)
{
    if (stall.count() <= 0)
        return net::recv_exact(sock, data, size);
    std::size_t got = 0;
    while (got < size) {
        if (started && !net::wait_readable(sock, stall))
            return false;   // the peer stopped in the middle of a frame
        const std::size_t n = net::recv_some(sock, data + got, size - got);
        if (n == 0)
            return false;
        got += n;
        started = true;
    }
    return true;
}

} // namespace

std::optional<Json> recv_msg(net::socket_t sock)
{
    return recv_msg(sock, std::chrono::milliseconds::zero());
}

std::optional<Json> recv_msg(net::socket_t sock, std::chrono::milliseconds stall)
{
    bool started = false;
    unsigned char header[HEADER];
    if (!_recv_exact_within(sock, reinterpret_cast<char*>(header), HEADER, stall, started))
        return std::nullopt;
    const std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16)
            | (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    if (length == 0 || length > MAX_FRAME)
        return std::nullopt;
    // The body grows as its bytes arrive (doubling from FIRST_BODY_CHUNK)
    // instead of being allocated at the announced length: a peer that
    // announces MAX_FRAME and then sends a few bytes, or nothing, holds a
    // few bytes of ours rather than 64 MiB per connection.
    std::string body;
    try {
        std::size_t want = std::min<std::size_t>(length, FIRST_BODY_CHUNK);
        while (body.size() < length) {
            const std::size_t have = body.size();
            body.resize(have + want);
            if (!_recv_exact_within(sock, body.data() + have, want, stall, started))
                return std::nullopt;
            want = std::min<std::size_t>(length - body.size(), body.size());
        }
    } catch (...) {
        return std::nullopt;
    }
    return decode_body(body);
}

FrameReader::FrameReader(net::socket_t fd) : _fd(fd) {}

FrameReader::FrameReader(net::socket_t fd, Limits limits) : _fd(fd), _limits(std::move(limits)) {}

void FrameReader::_report_held()
{
    if (_limits.on_held && _capacity != _reported) {
        _reported = _capacity;
        _limits.on_held(_capacity);
    }
}

bool FrameReader::_wait_for_bytes(std::size_t have)
{
    std::optional<Clock::time_point> until = _deadline;
    const auto earliest = [&until](Clock::time_point t) {
        if (!until || t < *until)
            until = t;
    };
    const Clock::time_point now = Clock::now();
    if (have > 0) {
        if (_limits.stall.count() > 0)
            earliest(now + _limits.stall);
        // At the least rate, `have` bytes may take have / rate seconds.
        if (_limits.min_rate > 0 && have >= _limits.rate_after)
            earliest(_frame_start
                     + std::chrono::milliseconds(static_cast<long long>(have) * 1000
                                                 / static_cast<long long>(_limits.min_rate)));
    }
    if (!until)
        return true;   // the read that follows may wait for as long as it takes
    if (now >= *until)
        return false;
    return net::wait_readable(_fd, std::chrono::duration_cast<std::chrono::milliseconds>(*until - now)
                                           + std::chrono::milliseconds(1));
}

std::size_t FrameReader::_frame_length() const
{
    if (_end - _begin < HEADER)
        return 0;
    return HEADER + length_of(_data.get() + _begin);
}

bool FrameReader::ready() const
{
    if (_over)
        return true;
    const std::size_t whole = _frame_length();
    if (whole == 0)
        return false;
    const std::size_t body = whole - HEADER;
    return body == 0 || body > MAX_FRAME || _end - _begin >= whole;
}

// Reads until `need` bytes (at most one frame) are buffered from _begin.
bool FrameReader::_fill(std::size_t need)
{
    while (_end - _begin < need) {
        const std::size_t have = _end - _begin;
        const std::size_t missing = need - have;
        // Small frames: read a chunk, which takes whatever else is waiting.
        // A big body grows as its bytes arrive, doubling, never past the
        // frame: a header announcing MAX_FRAME holds only what came.
        const std::size_t want = missing <= READER_CHUNK ? READER_CHUNK
                                                         : std::min(missing, std::max(READER_CHUNK, have));
        if (_capacity - _end < want) {
            if (have + want <= _capacity) {
                std::memmove(_data.get(), _data.get() + _begin, have);
            } else {
                const std::size_t capacity = std::max(have + want, std::min(_capacity * 2, have + missing));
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
        }
        _report_held();
        std::size_t got;
        const bool bounded = _deadline || (have > 0 && (_limits.stall.count() > 0 || _limits.min_rate > 0));
        if (!bounded) {
            got = net::recv_some(_fd, _data.get() + _end, _capacity - _end);
        } else {
            // What has already come costs no wait; only a read that would
            // block is bounded.
            long long n = net::recv_available(_fd, _data.get() + _end, _capacity - _end);
            if (n < 0) {
                if (!_wait_for_bytes(have))
                    return false;
                n = net::recv_available(_fd, _data.get() + _end, _capacity - _end);
                if (n < 0)
                    continue;   // woken without data: the bounds are checked again
            }
            got = std::size_t(n);
        }
        if (got == 0)
            return false;
        if (have == 0)
            _frame_start = Clock::now();
        _end += got;
    }
    return true;
}

void FrameReader::take_waiting()
{
    if (_over || ready())
        return;
    // Room for what is likely waiting: many small frames.
    const std::size_t have = _end - _begin;
    if (_capacity - _end < WAITING_CHUNK / 2) {
        if (have + WAITING_CHUNK <= _capacity) {
            std::memmove(_data.get(), _data.get() + _begin, have);
        } else {
            const std::size_t capacity = have + WAITING_CHUNK;
            std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
            if (!grown)
                return;
            if (have)
                std::memcpy(grown.get(), _data.get() + _begin, have);
            _data = std::move(grown);
            _capacity = capacity;
        }
        _begin = 0;
        _end = have;
        _report_held();
    }
    const long long n = net::recv_available(_fd, _data.get() + _end, _capacity - _end);
    if (n > 0) {
        if (have == 0)
            _frame_start = Clock::now();
        _end += std::size_t(n);
    }
    // A close or failure is met by the next read.
}

std::optional<Json> FrameReader::next()
{
    if (_over)
        return std::nullopt;
    if (!_fill(HEADER)) {
        _over = true;
        return std::nullopt;
    }
    const std::uint32_t length = length_of(_data.get() + _begin);
    if (length == 0 || length > MAX_FRAME || !_fill(HEADER + std::size_t(length))) {
        _over = true;
        return std::nullopt;
    }
    std::optional<Json> msg = decode_body(std::string_view(_data.get() + _begin + HEADER, length));
    _begin += HEADER + length;
    if (_begin == _end) {
        _begin = _end = 0;
        // A big frame's buffer is not kept for an idle member.
        if (_capacity > 4 * READER_CHUNK) {
            _data.reset();
            _capacity = 0;
        }
    } else {
        _frame_start = Clock::now();   // the next frame has begun
    }
    _report_held();
    if (!msg)
        _over = true;
    return msg;
}

std::string_view message_type(const Json& msg)
{
    const Json* type = find_member(msg, "type");
    if (!type || !type->is_string())
        return {};
    return type->get_ref<const std::string&>();
}

} // namespace quorrin
