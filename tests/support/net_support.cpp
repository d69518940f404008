/*
 * Speaks length-prefixed frames over loopback TCP, as client or as listener. Outgoing bodies get a
 * 4-byte header and leave through send_raw(). Incoming bytes are gathered by _fill() in _buffer,
 * from which read_body() cuts one frame at a time; the JSON readers are built on it. _buffer and
 * _peer_closed are shared by the reads, wait_closed() and silent_for(), so what one call leaves
 * behind affects the next. Reads that may need several waits fix a deadline first and give each
 * wait only the time left.
 */
#include "support/net_support.h"

#ifdef _WIN32
#include "support/winsock_support.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <random>

namespace quorrin::test {

namespace {

using Clock = std::chrono::steady_clock;

#ifndef _WIN32
bool sock_interrupted() { return errno == EINTR; }
bool sock_in_progress() { return errno == EINPROGRESS; }
std::size_t sock_len(qsizetype n) { return std::size_t(n); }
void sock_close(int fd) { ::close(fd); }
int sock_accept(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
bool set_nonblocking(int fd, bool on)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}
#endif

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped because poll() takes a negative time-out as no limit: a deadline 10 ms past gives 0,
    // not -10. With 0, input that has already arrived is still picked up.
    return left.count() < 0 ? 0 : int(left.count());
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool wait_for(int fd, short events, int timeout_ms)
{
    pollfd p {};
    p.fd = decltype(p.fd)(fd);
    p.events = events;
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && sock_interrupted());
    // Errors and hang-ups also make poll() return 1, so true means only that the next socket call
    // will not wait; that call finds out what happened.
    return r == 1;
}

} // namespace

QByteArray frame_header(std::uint32_t length)
{
    QByteArray h(4, '\0');
    // Most significant byte first: a length of 258 becomes 00 00 01 02.
    h[0] = char((length >> 24) & 0xFF);
    h[1] = char((length >> 16) & 0xFF);
    h[2] = char((length >> 8) & 0xFF);
    h[3] = char(length & 0xFF);
    return h;
}

QByteArray frame_bytes(const QByteArray& body)
{
    return frame_header(std::uint32_t(body.size())) + body;
}

std::uint16_t local_port_of(int fd)
{
    sockaddr_in a {};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

std::uint16_t free_tcp_port()
{
    // Picked at random below the ephemeral range (Linux 32768-60999,
    // Windows 49152-65535) rather than by binding port 0: the kernel hands
    // out port-0 binds and outgoing connections from that same range, so a
    // port found free that way is soon some other test's connection, and
    // a program told to listen on it cannot.
    static std::mt19937 pick {std::random_device {}()};
    std::uniform_int_distribution<int> in_range(20000, 32767);
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int fd = int(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd < 0)
            return 0;
        const auto port = std::uint16_t(in_range(pick));
        sockaddr_in a = loopback(port);
        // Binding is the whole test. A taken port fails here and another is drawn, up to 64 times
        // before 0 reports failure.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        sock_close(fd);
        if (free)
            return port;
    }
    return 0;
}

RawFrameConn::~RawFrameConn() { close(); }

bool RawFrameConn::connect_to(std::uint16_t port, int timeout_ms, int receive_buffer, const char* source)
{
    close();
    _fd = int(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (_fd < 0 || !set_nonblocking(_fd, true)) {
        close();
        return false;
    }
    if (receive_buffer > 0)
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer), sizeof receive_buffer);
    if (source) {
        // Port 0 lets the system choose the local port; only the address is then replaced by
        // `source`.
        sockaddr_in from = loopback(0);
        if (::inet_pton(AF_INET, source, &from.sin_addr) != 1
            || ::bind(_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            close();
            return false;
        }
    }
    const sockaddr_in a = loopback(port);
    // A non-blocking connect normally reports that it is in progress. The socket turns writable
    // once the attempt ends, whether it worked or not, and SO_ERROR then tells which: 0 for
    // connected, otherwise the error.
    if (::connect(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (!sock_in_progress() || !wait_for(_fd, POLLOUT, timeout_ms)
            || ::getsockopt(_fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0) {
            close();
            return false;
        }
    }
    // Blocking again, so that send_raw() waits for buffer space instead of failing when the peer
    // reads slowly.
    set_nonblocking(_fd, false);
    return true;
}

bool RawFrameConn::send_raw(const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // send() may take only part of the bytes, so the loop continues from `sent`. MSG_NOSIGNAL
        // turns a write to a closed connection into an error return instead of a SIGPIPE that
        // would end the test process.
        const ssize_t n = ::send(_fd, bytes.constData() + sent, sock_len(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (sock_interrupted())
                continue;
            return false;
        }
        sent += n;
    }
    return true;
}

bool RawFrameConn::send_body(const QByteArray& body) { return send_raw(frame_bytes(body)); }

bool RawFrameConn::send_json(std::string_view json)
{
    return send_body(QByteArray(json.data(), qsizetype(json.size())));
}

bool RawFrameConn::send_msg(const Json& msg) { return send_json(to_line(msg)); }

// Does a single recv() once input is there, and appends whatever came: part of a frame or several.
// Callers tell a close from a time-out by _peer_closed, as both return false.
bool RawFrameConn::_fill(int timeout_ms)
{
    if (_fd < 0 || _peer_closed || !wait_for(_fd, POLLIN, timeout_ms))
        return false;
    char buf[65536];
    ssize_t n;
    do {
        n = ::recv(_fd, buf, sizeof buf, 0);
    } while (n < 0 && sock_interrupted());
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (n <= 0) {
        _peer_closed = true;
        return false;
    }
    _buffer.append(buf, n);
    return true;
}

// One deadline covers header and body. Bytes are removed only when a whole frame is there, so
// after a time-out a later call resumes with the partial frame. A header above `max_length` also
// stays, and would be met again.
std::optional<QByteArray> RawFrameConn::read_body(int timeout_ms, std::uint32_t max_length)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (_buffer.size() < 4)
        if (!_fill(remaining_ms(deadline)))
            return std::nullopt;
    // Read as unsigned, since a plain char of 0x80 or more may be negative and would spoil the
    // shifts.
    const auto* h = reinterpret_cast<const unsigned char*>(_buffer.constData());
    const std::uint32_t length = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16)
            | (std::uint32_t(h[2]) << 8) | std::uint32_t(h[3]);
    if (length > max_length)
        return std::nullopt;
    // Summed in 64 bits: in 32 bits, 4 plus a length of 0xFFFFFFFF would wrap to 3 and pass as
    // complete.
    while (std::uint64_t(_buffer.size()) < 4 + std::uint64_t(length))
        if (!_fill(remaining_ms(deadline)))
            return std::nullopt;
    QByteArray body = _buffer.mid(4, qsizetype(length));
    _buffer.remove(0, 4 + qsizetype(length));
    return body;
}

std::optional<Json> RawFrameConn::read_json(int timeout_ms)
{
    const auto body = read_body(timeout_ms);
    if (!body)
        return std::nullopt;
    return parse_json(std::string_view(body->constData(), std::size_t(body->size())));
}

std::optional<Json> RawFrameConn::read_type(std::string_view type, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // Skipped frames use up the same deadline, so a steady stream of other types cannot
        // prolong the search. A body that does not parse ends it too.
        auto msg = read_json(remaining_ms(deadline));
        if (!msg)
            return std::nullopt;
        const Json* t = find_member(*msg, "type");
        if (t && t->is_string() && t->get<std::string>() == type)
            return msg;
    }
}

bool RawFrameConn::wait_closed(int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!_peer_closed) {
        // Dropped on each pass, so frames sent before the close do not pile up. If _fill() then
        // fails with _peer_closed still unset, the time ran out.
        _buffer.clear();
        if (!_fill(remaining_ms(deadline)) && !_peer_closed)
            return false;
    }
    return true;
}

bool RawFrameConn::silent_for(int ms)
{
    // Bytes left over from an earlier read count as having arrived, so read the expected frames
    // first.
    if (!_buffer.isEmpty() || _peer_closed)
        return false;
    if (!wait_for(_fd, POLLIN, ms))
        return true;
    // Keeps the arrived bytes for a later read, or records the close; the answer is false either
    // way.
    _fill(0);
    return false;
}

void RawFrameConn::set_small_receive_buffer()
{
    const int size = 4096;
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

void RawFrameConn::shutdown_write()
{
    // Closes only the sending direction: the peer sees end of stream, while its replies can still
    // be read here.
    if (_fd >= 0)
        ::shutdown(_fd, SHUT_WR);
}

void RawFrameConn::close()
{
    if (_fd >= 0)
        sock_close(_fd);
    // Back to the initial state, so connect_to() can reuse the object without old bytes or an old
    // close showing through.
    _fd = -1;
    _buffer.clear();
    _peer_closed = false;
}

RawListener::~RawListener() { close(); }

bool RawListener::listen(std::uint16_t port)
{
    close();
    _fd = int(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (_fd < 0)
        return false;
#ifndef _WIN32
    // (On Windows the same option would let two listeners share a port.)
    const int one = 1;
    ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    sockaddr_in a = loopback(port);
    socklen_t len = sizeof a;
    // getsockname() overwrites `a` with the bound address, which is how port 0 becomes the real
    // number kept in _port.
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_fd, 16) != 0
        || ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close();
        return false;
    }
    _port = ntohs(a.sin_port);
    return true;
}

std::unique_ptr<RawFrameConn> RawListener::accept_one(int timeout_ms)
{
    if (_fd < 0 || !wait_for(_fd, POLLIN, timeout_ms))
        return nullptr;
    const int fd = sock_accept(_fd);
    if (fd < 0)
        return nullptr;
    // The new connection owns the descriptor and closes it, independently of the listener.
    return std::make_unique<RawFrameConn>(fd);
}

void RawListener::close()
{
    if (_fd >= 0)
        sock_close(_fd);
    _fd = -1;
    _port = 0;
}

} // namespace quorrin::test
