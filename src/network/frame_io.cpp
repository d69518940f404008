#include "network/frame_io.h"

#include "protocol/frame.h"

#include <algorithm>
#include <span>
#include <string>

namespace quorrin {

bool send_msg(net::socket_t sock, const Json& msg)
{
    const std::string frame = encode(msg);
    if (frame.empty())
        return false;
    return net::send_all(sock, frame.data(), frame.size());
}

std::optional<Json> recv_msg(net::socket_t sock)
{
    return recv_msg(sock, std::chrono::milliseconds::zero());
}

std::optional<Json> recv_msg(net::socket_t sock, std::chrono::milliseconds stall)
{
    // Only what the frame lacks is read, so the next frame stays in the
    // connection for whoever reads it next.
    FrameDecoder frames;
    bool started = false;
    while (!frames.ready()) {
        const std::size_t lacking = frames.missing();
        const std::span<char> room = frames.space();
        if (room.empty())
            return std::nullopt;
        if (started && stall.count() > 0 && !net::wait_readable(sock, stall))
            return std::nullopt;   // the peer stopped in the middle of a frame
        const std::size_t n = net::recv_some(sock, room.data(), std::min(room.size(), lacking));
        if (n == 0)
            return std::nullopt;
        frames.commit(n);
        started = true;
    }
    return frames.take();
}

FrameReader::FrameReader(net::socket_t fd) : _fd(fd) {}

FrameReader::FrameReader(net::socket_t fd, Limits limits) : _fd(fd), _limits(std::move(limits))
{
    _frames.set_whole_frames(_limits.whole_frames);
}

void FrameReader::_report_held()
{
    const std::size_t held = _frames.capacity();
    if (_limits.on_held && held != _reported) {
        _reported = held;
        _limits.on_held(held);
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

bool FrameReader::_fill()
{
    while (!_frames.ready()) {
        const std::size_t have = _frames.buffered();
        const std::span<char> room = _frames.space();
        if (room.empty())
            return false;
        _report_held();
        std::size_t got;
        const bool bounded = _deadline || (have > 0 && (_limits.stall.count() > 0 || _limits.min_rate > 0));
        if (!bounded) {
            got = net::recv_some(_fd, room.data(), room.size());
        } else {
            // What has already come costs no wait; only a read that would
            // block is bounded.
            long long n = net::recv_available(_fd, room.data(), room.size());
            if (n < 0) {
                if (!_wait_for_bytes(have))
                    return false;
                n = net::recv_available(_fd, room.data(), room.size());
                if (n < 0)
                    continue;   // woken without data: the bounds are checked again
            }
            got = std::size_t(n);
        }
        if (got == 0)
            return false;
        if (have == 0)
            _frame_start = Clock::now();
        _frames.commit(got);
    }
    return true;
}

void FrameReader::take_waiting()
{
    if (ready())
        return;
    const std::size_t have = _frames.buffered();
    const std::span<char> room = _frames.space_for_waiting();
    _report_held();
    if (room.empty())
        return;
    const long long n = net::recv_available(_fd, room.data(), room.size());
    if (n > 0) {
        if (have == 0)
            _frame_start = Clock::now();
        _frames.commit(std::size_t(n));
    }
    // A close or failure is met by the next read.
}

std::optional<Json> FrameReader::next()
{
    if (_frames.over())
        return std::nullopt;
    if (!_fill()) {
        _frames.end();
        return std::nullopt;
    }
    std::optional<Json> msg = _frames.take();
    if (_frames.buffered() > 0)
        _frame_start = Clock::now();   // the next frame has begun
    _report_held();
    return msg;
}

std::optional<std::string_view> FrameReader::_next_body()
{
    if (_frames.over())
        return std::nullopt;
    if (!_fill()) {
        _frames.end();
        return std::nullopt;
    }
    return _frames.front_body();
}

void FrameReader::_done_with_body(bool go_on)
{
    _frames.drop_front();
    if (!go_on)
        _frames.end();
    if (_frames.buffered() > 0)
        _frame_start = Clock::now();   // the next frame has begun
    _report_held();
}

} // namespace quorrin
