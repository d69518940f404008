/*
 * Wraps blocking IPv4 sockets and frames made of a 4-byte length and a body. Exact reads and
 * writes share one loop that carries on after partial transfers and signals, while FrameReader
 * buffers large reads and cuts frames out of them. Failures come back as -1, false or nullopt,
 * without the reason. Separate helpers raise the open-file limit and manage scratch directories.
 */
#include "bench_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

namespace quorrin::bench {

namespace {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The body length a frame's 4-byte big-endian header gives.
std::size_t frame_length(const void* header)
{
    // Unsigned bytes avoid sign extension, and widening before the shift keeps a high first byte
    // from overflowing an int. Bytes 0, 0, 1, 2 give 258.
    const auto* h = static_cast<const unsigned char*>(header);
    return (std::size_t(h[0]) << 24) | (std::size_t(h[1]) << 16) | (std::size_t(h[2]) << 8) | std::size_t(h[3]);
}

// Moves every byte through `step` (a send or a recv), retrying on EINTR.
template <typename Byte, typename Step>
bool move_all(Byte* p, std::size_t size, Step step)
{
    while (size > 0) {
        const ssize_t n = step(p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 from recv means the peer closed; a negative value here includes an expired socket
        // time-out. Bytes already moved are not reported, so the stream can't be resumed at a
        // frame boundary after false.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int listen_loopback(std::uint16_t* port, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below.
    sockaddr_in addr = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

int connect_loopback(std::uint16_t port, int timeout_ms, const char* source)
{
    // Non-blocking only for the connect, so that poll can bound the wait with `timeout_ms`.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (source) {
        // The local port stays 0: only the source address is fixed, and the kernel picks the port.
        sockaddr_in local {};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &local.sin_addr) != 1
            || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        pollfd p {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // Writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
        if (::poll(&p, 1, timeout_ms) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0
            || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    set_timeouts(fd, 30000, 30000);
    return fd;
}

int accept_within(int listener, int timeout_ms)
{
    pollfd p {listener, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1)
        return -1;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        set_timeouts(fd, 30000, 30000);
    return fd;
}

void set_timeouts(int fd, int recv_ms, int send_ms)
{
    // timeval wants seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A value of 0
    // turns the time-out off.
    timeval r {recv_ms / 1000, (recv_ms % 1000) * 1000};
    timeval s {send_ms / 1000, (send_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

// Turns off Nagle's algorithm, so that small frames are not held back waiting for
// acknowledgements.
void set_nodelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void close_fd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

bool write_all(int fd, const void* data, std::size_t size)
{
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
    // which would by default end the process.
    return move_all(static_cast<const char*>(data), size,
                    [fd](const char* p, std::size_t left) { return ::send(fd, p, left, MSG_NOSIGNAL); });
}

bool writev_all(int fd, iovec* iov, int count)
{
    while (count > 0) {
        // writev refuses more than IOV_MAX buffers in a call, so longer lists go out in batches.
        const int batch = count < IOV_MAX ? count : IOV_MAX;
        ssize_t n = ::writev(fd, iov, batch);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // Steps over the buffers written whole, then trims the one cut short. With buffers of 4
        // and 10 bytes and 9 written, the first is passed and the second moves on by 5, leaving 5.
        while (count > 0 && static_cast<std::size_t>(n) >= iov->iov_len) {
            n -= static_cast<ssize_t>(iov->iov_len);
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + n;
            iov->iov_len -= static_cast<std::size_t>(n);
        }
    }
    return true;
}

bool read_exact(int fd, void* data, std::size_t size)
{
    return move_all(static_cast<char*>(data), size, [fd](char* p, std::size_t left) { return ::recv(fd, p, left, 0); });
}

std::string make_frame(std::string_view body)
{
    std::string out(4 + body.size(), '\0');
    // The casts below keep the low byte of each shift, high byte first: a body of 258 bytes gets
    // the header 0, 0, 1, 2.
    const auto len = static_cast<std::uint32_t>(body.size());
    out[0] = static_cast<char>(len >> 24);
    out[1] = static_cast<char>(len >> 16);
    out[2] = static_cast<char>(len >> 8);
    out[3] = static_cast<char>(len);
    std::memcpy(out.data() + 4, body.data(), body.size());
    return out;
}

std::optional<std::string> read_frame(int fd, std::size_t max_body)
{
    unsigned char head[4];
    if (!read_exact(fd, head, 4))
        return std::nullopt;
    const std::size_t len = frame_length(head);
    // Checked before the body is allocated, so a bad header can't ask for a huge buffer. An empty
    // body is refused too.
    if (len == 0 || len > max_body)
        return std::nullopt;
    std::string body(len, '\0');
    if (!read_exact(fd, body.data(), len))
        return std::nullopt;
    return body;
}

std::string join_body(std::string_view nickname)
{
    // The nickname goes in unescaped, so it must not hold quotes, backslashes or control
    // characters.
    std::string body = "{\"type\": \"join\", \"nickname\": \"";
    body += nickname;
    body += "\", \"room\": \"default\", \"avatar\": {\"mode\": \"auto\", \"color\": \"#1565C0\", "
            "\"image\": \"\"}}";
    return body;
}

std::string chat_body(std::string_view text)
{
    // As in join_body, the text is not escaped and must already be valid inside a JSON string.
    std::string body = "{\"type\": \"chat\", \"text\": \"";
    body += text;
    body += "\"}";
    return body;
}

// Bytes before `_pos` have been handed out and the rest are unread. A call returns a buffered
// frame without touching the socket; otherwise it reads until one is whole. After a time-out the
// partial frame stays buffered, so a later call can continue it.
std::optional<std::string_view> FrameReader::next()
{
    for (;;) {
        const std::size_t have = _buf.size() - _pos;
        if (have >= 4) {
            const std::size_t len = frame_length(_buf.data() + _pos);
            // `_pos` does not move past a refused length, so later calls return nullopt as well.
            if (len == 0 || len > 67108864)
                return std::nullopt;
            if (have >= 4 + len) {
                std::string_view body(_buf.data() + _pos + 4, len);
                _pos += 4 + len;
                return body;
            }
        }
        // Keep the unread tail at the front, then read more behind it.
        if (_pos > 0) {
            // Moves the bytes under earlier views, which is why a view lasts only until the next
            // call.
            _buf.erase(0, _pos);
            _pos = 0;
        }
        const std::size_t old = _buf.size();
        _buf.resize(old + (1 << 16));
        const ssize_t n = ::recv(_fd, _buf.data() + old, 1 << 16, 0);
        if (n <= 0) {
            // Drops the room added for this read, or its zero bytes would pass for received data.
            _buf.resize(old);
            if (n < 0 && errno == EINTR)
                continue;
            return std::nullopt;
        }
        _buf.resize(old + static_cast<std::size_t>(n));
    }
}

bool FrameReader::has_frame() const
{
    const std::size_t have = _buf.size() - _pos;
    if (have < 4)
        return false;
    return have >= 4 + frame_length(_buf.data() + _pos);
}

long raise_open_files(long wanted)
{
    rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 0;
    if (lim.rlim_cur < static_cast<rlim_t>(wanted)) {
        // A process may raise its soft limit only up to the hard one: wanting 10000 under a hard
        // limit of 4096 gives 4096. The limit is read again afterwards, so a refused change shows
        // in the result.
        lim.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(wanted), lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
        ::getrlimit(RLIMIT_NOFILE, &lim);
    }
    return static_cast<long>(lim.rlim_cur);
}

ScratchDir::ScratchDir(const std::string& tag)
{
    // On the build's own disk by default, as the program's data directory
    // would be; QUORRIN_BENCH_TMP moves it (e.g. to a tmpfs).
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (const char* dir = std::getenv("QUORRIN_BENCH_TMP"))
        base = dir;
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path p = base / ("quorrin-bench-" + tag + "-" + std::to_string(rd()));
        std::error_code ec;
        // True only when the directory is new, so a name already taken leads to another random
        // number.
        if (std::filesystem::create_directories(p, ec)) {
            _path = p;
            return;
        }
    }
    // After 100 failed attempts the base directory itself is used.
    _path = base;
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    // The prefix marks a directory made by the constructor; a fallback base without it is left in
    // place. The error code keeps a failed removal from throwing out of the destructor.
    if (_path.filename().string().rfind("quorrin-bench-", 0) == 0)
        std::filesystem::remove_all(_path, ec);
}

} // namespace quorrin::bench
