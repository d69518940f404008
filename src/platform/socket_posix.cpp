/*
 * Carries out the socket layer with POSIX calls on sockets left blocking. Bounded writes use
 * MSG_DONTWAIT and poll for each call, so they do not disturb another thread's blocking read on
 * the same socket. Sends, reads and accepts cut short by a signal are repeated. Sockets come from
 * connect_tcp, or from listen_tcp and then accept_conn; shutdown_both wakes threads blocked on
 * one, and close_socket gives the descriptor back.
 */
#include "platform/socket.h"
#include "platform/buffer_cursor.h"
#include "platform/keepalive.h"
#include "platform/listen_address.h"
#include "platform/poll_wait.h"
#include "platform/resolve_ipv4.h"

// The POSIX bodies of the socket layer; socket_win*.cpp have the Winsock ones.
#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <vector>

namespace quorrin::net {

namespace {

bool set_blocking(socket_t fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    // Only O_NONBLOCK changes; the other status flags are written back as they were read.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) == 0;
}

std::string endpoint_text(const sockaddr_in& addr)
{
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return std::string(ip) + ':' + std::to_string(ntohs(addr.sin_port));
}

} // namespace

bool send_all(socket_t fd, const char* data, std::size_t size)
{
    const std::string_view one(data, size);
    return send_all_vectored(fd, &one, 1);
}

bool send_all_vectored(socket_t fd, const std::string_view* buffers, std::size_t count)
{
    std::vector<iovec> iov;
    // One sendmsg takes at most IOV_MAX buffers, so a longer list goes out in several rounds.
    iov.reserve(std::min<std::size_t>(count, IOV_MAX));
    BufferCursor at;
    while (true) {
        // Refill the vector from where the last write stopped.
        iov.clear();
        for (std::size_t i = at.next; i < count && iov.size() < IOV_MAX; ++i) {
            // Only the buffer the cursor stands in can be partly written. With buffers of 5 and 7
            // bytes and a write that took 8, the cursor is at buffer 1, offset 3, and the next
            // round sends its last 4 bytes.
            const std::size_t skip = i == at.next ? at.offset : 0;
            if (buffers[i].size() > skip)
                iov.push_back({const_cast<char*>(buffers[i].data() + skip), buffers[i].size() - skip});
        }
        // Also the way out for a count of 0 or for nothing but empty buffers, without any system
        // call.
        if (iov.empty())
            return true;
        msghdr msg {};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = iov.size();
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;   // EAGAIN here means the send time-out ran out without progress
        }
        at.advance(buffers, count, std::size_t(n));
    }
}

long long send_some_vectored(socket_t fd, const std::string_view* buffers, std::size_t count, std::size_t skip,
                             std::chrono::milliseconds timeout)
{
    // At most 64 buffers go into one call. The byte count returned tells the caller where to go
    // on.
    iovec iov[64];
    std::size_t n_iov = 0;
    for (std::size_t i = 0; i < count && n_iov < std::size(iov); ++i) {
        const std::size_t from = i == 0 ? skip : 0;
        if (buffers[i].size() > from)
            iov[n_iov++] = {const_cast<char*>(buffers[i].data() + from), buffers[i].size() - from};
    }
    // Nothing to send gives 0, the same result as a wait that found no room.
    if (n_iov == 0)
        return 0;
    msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = n_iov;
    // Allows a single wait: if the socket is full again after poll reported room, the call returns
    // 0 instead of waiting a second time.
    bool waited = false;
    while (true) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || waited)
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        pollfd p {fd, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, poll_timeout_ms(timeout));
        } while (r < 0 && errno == EINTR);
        if (r == 0)
            return 0;
        if (r < 0)
            return -1;
        waited = true;
    }
}

long long recv_available(socket_t fd, char* data, std::size_t size)
{
    while (true) {
        // The result is not recv's own: end of stream and failure both become 0, while -1 means
        // only that nothing has arrived yet.
        const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n > 0)
            return n;
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
    }
}

bool send_all_by(socket_t fd, const char* data, std::size_t size,
                 std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds stall)
{
    using Clock = std::chrono::steady_clock;
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The shorter limit counts: with 2000 ms left and a stall of 500 the wait is 500 ms, with
        // 300 left it is 300. It is worked out anew after each write, so progress restarts the
        // stall.
        const long long wait = std::min<long long>(left.count(), stall.count());
        if (wait <= 0)
            return false;
        pollfd p {fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, int(std::min<long long>(wait, INT_MAX)));
        if (r == 0)
            return false;   // no room for a single byte for `stall`, or the deadline passed
        // After an interrupt, or when poll reports room, an error or a hang-up, the loop goes back
        // to send, which brings out the actual failure.
        if (r < 0 && errno != EINTR)
            return false;
    }
    return true;
}

bool recv_exact(socket_t fd, char* data, std::size_t size)
{
    // A size of 0 succeeds without reading.
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, data + got, size - got, 0);
        if (n > 0) {
            got += std::size_t(n);
        } else if (n == 0) {
            return false;   // connection closed
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::size_t recv_some(socket_t fd, char* data, std::size_t size)
{
    while (true) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n > 0)
            return std::size_t(n);
        if (n < 0 && errno == EINTR)
            continue;
        return 0;
    }
}

void shutdown_both(socket_t fd)
{
    // The descriptor stays taken after this, so its number cannot be reused while another thread
    // is still inside a call on it.
    if (fd != INVALID_SOCKET_FD)
        ::shutdown(fd, SHUT_RDWR);
}

void close_socket(socket_t fd)
{
    // Not repeated after EINTR: Linux has released the descriptor by then, and a second close
    // could hit one just opened by another thread.
    if (fd != INVALID_SOCKET_FD)
        ::close(fd);
}

socket_t connect_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds per_attempt)
{
    // The limit applies to each address, not to the whole: three silent addresses at 5 s each take
    // about 15 s.
    for (const sockaddr_in& addr : resolve_ipv4(host, port, false)) {
        const socket_t fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A shortage of sockets does not depend on the address, so the remaining ones are not
        // tried.
        if (fd < 0)
            return INVALID_SOCKET_FD;
        // A blocking connect would wait as long as the kernel keeps retrying, whatever
        // `per_attempt` says.
        bool ok = set_blocking(fd, false);
        if (ok && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ok = false;
            if (errno == EINPROGRESS) {
                pollfd p {fd, POLLOUT, 0};
                int r;
                do {
                    r = ::poll(&p, 1, poll_timeout_ms(per_attempt));
                } while (r < 0 && errno == EINTR);
                int err = 0;
                socklen_t len = sizeof err;
                // Writable means only that the attempt has ended; SO_ERROR tells a refused one
                // from a success. A time-out leaves r at 0 and moves on to the next address.
                ok = r == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
        }
        // Back to blocking, as the plain reads rely on it. TCP_NODELAY then sends small writes at
        // once instead of holding them for an acknowledgement.
        if (ok && set_blocking(fd, true)) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
    }
    return INVALID_SOCKET_FD;
}

socket_t listen_tcp(const std::string& host, std::uint16_t port, int backlog, std::string* error)
{
    // On failure `error` is already filled in.
    const std::optional<sockaddr_in> addr = listen_address(host, port, error);
    if (!addr)
        return INVALID_SOCKET_FD;
    const socket_t fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report_listen_failure(host, port, last_error_text(), error);
        return INVALID_SOCKET_FD;
    }
    // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_in)) != 0 || ::listen(fd, backlog) != 0) {
        // Reported before the close, which could change errno.
        report_listen_failure(host, port, last_error_text(), error);
        ::close(fd);
        return INVALID_SOCKET_FD;
    }
    return fd;
}

std::uint16_t local_port(socket_t fd)
{
    sockaddr_in addr {};
    socklen_t len = sizeof addr;
    // 0 means failure here, since a bound TCP socket has a port above 0.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

socket_t accept_conn(socket_t listener, std::string* peer, bool* out_of_descriptors)
{
    sockaddr_in addr {};
    socklen_t len = sizeof addr;
    socket_t fd;
    do {
        // The close-on-exec flag is not inherited from the listener. Setting it within the accept
        // leaves no moment in which a child process could inherit the connection.
        fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Errors such as ECONNABORTED concern one pending connection and give false.
        if (out_of_descriptors)
            *out_of_descriptors = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        return INVALID_SOCKET_FD;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (peer)
        *peer = endpoint_text(addr);
    return fd;
}

bool descriptors_free(socket_t fd, int count)
{
    // The copies are held together, since closing each before the next would only show that one is
    // free. A count above 64 is tested as 64, and one of 0 or less gives true.
    int taken[64];
    const int wanted = std::clamp(count, 0, int(std::size(taken)));
    int held = 0;
    bool enough = true;
    while (held < wanted) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            // Only a shortage says no; any other failure tells nothing.
            enough = errno != EMFILE && errno != ENFILE;
            break;
        }
        taken[held++] = copy;
    }
    for (int i = 0; i < held; ++i)
        ::close(taken[i]);
    return enough;
}

void set_send_timeout(socket_t fd, std::chrono::milliseconds timeout)
{
    timeval tv {};
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. Zero switches the
    // time-out off.
    tv.tv_sec = time_t(timeout.count() / 1000);
    tv.tv_usec = suseconds_t((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_keepalive(socket_t fd)
{
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    // By these numbers alone, an idle peer that vanished is given up after about 10 + 3 × 5 = 25
    // s.
    const int idle = int(KEEPALIVE_IDLE.count()), interval = int(KEEPALIVE_INTERVAL.count()),
              count = KEEPALIVE_PROBES;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
#ifdef TCP_USER_TIMEOUT
    // Covers the case keep-alive does not: no probes go out while sent data awaits
    // acknowledgement. The option takes milliseconds, here 30000.
    const auto unacked_ms = unsigned(std::chrono::milliseconds(UNACKNOWLEDGED_LIMIT).count());
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked_ms, sizeof unacked_ms);
#endif
}

bool wait_readable(socket_t fd, std::chrono::milliseconds timeout)
{
    return wait_readable_with(
        timeout,
        [fd](int ms) {
            // An error or hang-up also makes poll return a positive number, though only POLLIN is
            // asked for.
            pollfd p {fd, POLLIN, 0};
            return ::poll(&p, 1, ms);
        },
        [] { return errno == EINTR; });
}

std::string last_error_text()
{
    char buf[256];
    // The text may be a constant string with `buf` left untouched, so the returned pointer is what
    // counts. Call this before anything else can change errno.
    return ::strerror_r(errno, buf, sizeof buf);   // GNU form: returns the text
}

} // namespace quorrin::net

#endif // !_WIN32
