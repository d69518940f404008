#include "platform/socket.h"
#include "platform/buffer_cursor.h"
#include "platform/keepalive.h"
#include "platform/listen_address.h"
#include "platform/poll_wait.h"
#include "platform/resolve_ipv4.h"

// The Winsock 2 bodies of the socket layer; socket_posix.cpp has the POSIX
// ones. Outcomes match: an interrupted call is retried, a send time-out is a
// failed write, a closed peer reads as 0.
#ifdef _WIN32

#include "platform/win32_headers.h"

#include <mstcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

namespace quorrin::net {

namespace {

// Winsock needs WSAStartup before the first call; once per process is
// enough, and it is never undone (the process's end releases it).
void ensure_winsock()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

SOCKET as_socket(socket_t fd)
{
    return static_cast<SOCKET>(fd);
}

// A socket that child processes do not inherit (the counterpart of
// SOCK_CLOEXEC).
socket_t new_tcp_socket()
{
    ensure_winsock();
    // Overlapped, so that a write can be given up after the send time-out
    // (see overlapped_send); blocking calls work on it as on any socket.
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? INVALID_SOCKET_FD : socket_t(s);
}

bool set_blocking(socket_t fd, bool blocking)
{
    u_long nonblocking = blocking ? 0 : 1;
    return ::ioctlsocket(as_socket(fd), FIONBIO, &nonblocking) == 0;
}

void set_nodelay(socket_t fd)
{
    const BOOL one = TRUE;
    ::setsockopt(as_socket(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

std::string endpoint_text(const sockaddr_in& addr)
{
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return std::string(ip) + ':' + std::to_string(ntohs(addr.sin_port));
}

// Buffers per WSASend (IOV_MAX's counterpart; larger counts are split).
constexpr std::size_t MAX_BUFFERS = 1024;
// Bytes per WSASend. A blocking Winsock send returns only once all of it is
// taken, so the send time-out bounds each such piece: a peer that stops
// reading is noticed after about one time-out, as with POSIX's
// SO_SNDTIMEO.
constexpr std::size_t MAX_SEND_BYTES = 256 * 1024;

// The send time-out set by set_send_timeout; 0 for none.
DWORD send_timeout_ms(SOCKET s)
{
    DWORD ms = 0;
    int len = sizeof ms;
    if (::getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&ms), &len) != 0)
        return 0;
    return ms;
}

// One WSASend that gives up after `timeout_ms` (0: waits as long as it
// takes). Winsock honours SO_SNDTIMEO only for some providers, so the wait
// is done here. The bytes taken, or -1 on failure or time-out.
long long overlapped_send(SOCKET s, WSABUF* bufs, DWORD count, DWORD timeout_ms)
{
    WSAOVERLAPPED ov {};
    ov.hEvent = ::WSACreateEvent();
    if (ov.hEvent == WSA_INVALID_EVENT)
        return -1;
    long long result = -1;
    DWORD sent = 0;
    if (::WSASend(s, bufs, count, &sent, 0, &ov, nullptr) == 0) {
        result = sent;
    } else if (::WSAGetLastError() == WSA_IO_PENDING) {
        const DWORD waited = ::WaitForSingleObject(ov.hEvent, timeout_ms ? timeout_ms : INFINITE);
        if (waited != WAIT_OBJECT_0)
            ::CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
        DWORD flags = 0;
        // Waits for the cancelled send to settle: its buffers are ours.
        const BOOL done = ::WSAGetOverlappedResult(s, &ov, &sent, TRUE, &flags);
        if (done && waited == WAIT_OBJECT_0)
            result = sent;
    }
    ::WSACloseEvent(ov.hEvent);
    return result;
}

bool is_listening(SOCKET s)
{
    BOOL listening = FALSE;
    int len = sizeof listening;
    return ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &len) == 0
            && listening;
}

// A listening socket does not take shutdown on Windows, and an accept
// waiting on it stays there; one connection to it makes that accept return.
// Its caller has already been told to stop and closes what it got.
void wake_accept(SOCKET listener)
{
    sockaddr_in addr {};
    int len = sizeof addr;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    if (addr.sin_addr.s_addr == htonl(INADDR_ANY))
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    close_socket(connect_tcp(ip, ntohs(addr.sin_port), std::chrono::seconds(1)));
}

} // namespace

bool send_all(socket_t fd, const char* data, std::size_t size)
{
    const std::string_view one(data, size);
    return send_all_vectored(fd, &one, 1);
}

bool send_all_vectored(socket_t fd, const std::string_view* buffers, std::size_t count)
{
    const DWORD timeout_ms = send_timeout_ms(as_socket(fd));
    std::vector<WSABUF> bufs;
    bufs.reserve(std::min(count, MAX_BUFFERS));
    BufferCursor at;
    while (true) {
        bufs.clear();
        std::size_t piece = 0;
        for (std::size_t i = at.next; i < count && bufs.size() < MAX_BUFFERS && piece < MAX_SEND_BYTES; ++i) {
            const std::size_t skip = i == at.next ? at.offset : 0;
            if (buffers[i].size() > skip) {
                const std::size_t len = std::min(buffers[i].size() - skip, MAX_SEND_BYTES - piece);
                bufs.push_back({ULONG(len), const_cast<char*>(buffers[i].data() + skip)});
                piece += len;
            }
        }
        if (bufs.empty())
            return true;
        const long long sent = overlapped_send(as_socket(fd), bufs.data(), DWORD(bufs.size()), timeout_ms);
        if (sent < 0)
            return false;   // failed, or the send time-out ran out
        at.advance(buffers, count, std::size_t(sent));
    }
}

long long send_some_vectored(socket_t fd, const std::string_view* buffers, std::size_t count, std::size_t skip,
                             std::chrono::milliseconds timeout)
{
    // Winsock has no per-call MSG_DONTWAIT on a blocking socket: wait for
    // room, then hand over one bounded piece. A piece that is not taken
    // before the time-out is cancelled, which leaves an unknown part of it
    // on the wire, so that case is a failed connection, not "no room".
    WSABUF bufs[64];
    DWORD n_bufs = 0;
    std::size_t piece = 0;
    for (std::size_t i = 0; i < count && n_bufs < std::size(bufs) && piece < MAX_SEND_BYTES; ++i) {
        const std::size_t from = i == 0 ? skip : 0;
        if (buffers[i].size() > from) {
            const std::size_t len = std::min(buffers[i].size() - from, MAX_SEND_BYTES - piece);
            bufs[n_bufs++] = {ULONG(len), const_cast<char*>(buffers[i].data() + from)};
            piece += len;
        }
    }
    if (n_bufs == 0)
        return 0;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    WSAPOLLFD p {as_socket(fd), POLLWRNORM, 0};
    int r;
    do {
        r = ::WSAPoll(&p, 1, poll_timeout_ms(timeout));
    } while (r < 0 && ::WSAGetLastError() == WSAEINTR);
    if (r == 0)
        return 0;
    if (r < 0 || !(p.revents & POLLWRNORM))
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return overlapped_send(as_socket(fd), bufs, n_bufs, DWORD(std::clamp<long long>(left, 1, 0xFFFFFFFEll)));
}

bool send_all_by(socket_t fd, const char* data, std::size_t size,
                 std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds stall)
{
    using Clock = std::chrono::steady_clock;
    const std::string_view whole(data, size);
    std::size_t sent = 0;
    while (sent < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const long long wait = std::min<long long>(left.count(), stall.count());
        if (wait <= 0)
            return false;
        // 0: no room for a single byte within the wait; -1: failed.
        const long long n = send_some_vectored(fd, &whole, 1, sent, std::chrono::milliseconds(wait));
        if (n <= 0)
            return false;
        sent += std::size_t(n);
    }
    return true;
}

long long recv_available(socket_t fd, char* data, std::size_t size)
{
    WSAPOLLFD p {as_socket(fd), POLLRDNORM, 0};
    int r;
    do {
        r = ::WSAPoll(&p, 1, 0);
    } while (r < 0 && ::WSAGetLastError() == WSAEINTR);
    if (r == 0)
        return -1;   // nothing there
    if (r < 0)
        return 0;
    // Data, the end of the stream or an error is waiting: recv returns at once.
    const int want = int(std::min<std::size_t>(size, INT_MAX));
    while (true) {
        const int n = ::recv(as_socket(fd), data, want, 0);
        if (n >= 0)
            return n;
        if (::WSAGetLastError() == WSAEINTR)
            continue;
        return 0;
    }
}

bool recv_exact(socket_t fd, char* data, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const int want = int(std::min<std::size_t>(size - got, INT_MAX));
        const int n = ::recv(as_socket(fd), data + got, want, 0);
        if (n > 0) {
            got += std::size_t(n);
        } else if (n == 0) {
            return false;
        } else if (::WSAGetLastError() != WSAEINTR) {
            return false;
        }
    }
    return true;
}

std::size_t recv_some(socket_t fd, char* data, std::size_t size)
{
    const int want = int(std::min<std::size_t>(size, INT_MAX));
    while (true) {
        const int n = ::recv(as_socket(fd), data, want, 0);
        if (n > 0)
            return std::size_t(n);
        if (n < 0 && ::WSAGetLastError() == WSAEINTR)
            continue;
        return 0;
    }
}

void shutdown_both(socket_t fd)
{
    if (fd == INVALID_SOCKET_FD)
        return;
    if (::shutdown(as_socket(fd), SD_BOTH) != 0 && is_listening(as_socket(fd))) {
        wake_accept(as_socket(fd));
        return;
    }
    // A read already waiting on the socket does not see the shutdown on
    // Windows; cancelling it makes it return (the next read then sees the
    // end of the stream).
    ::CancelIoEx(reinterpret_cast<HANDLE>(as_socket(fd)), nullptr);
}

void close_socket(socket_t fd)
{
    if (fd != INVALID_SOCKET_FD)
        ::closesocket(as_socket(fd));
}

socket_t connect_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds per_attempt)
{
    ensure_winsock();
    for (const sockaddr_in& addr : resolve_ipv4(host, port, false)) {
        const socket_t fd = new_tcp_socket();
        if (fd == INVALID_SOCKET_FD)
            return INVALID_SOCKET_FD;
        bool ok = set_blocking(fd, false);
        if (ok && ::connect(as_socket(fd), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ok = false;
            if (::WSAGetLastError() == WSAEWOULDBLOCK) {
                // A refused connect shows as POLLERR/POLLHUP, a made one as
                // POLLWRNORM; SO_ERROR tells which.
                WSAPOLLFD p {as_socket(fd), POLLWRNORM, 0};
                int r;
                do {
                    r = ::WSAPoll(&p, 1, poll_timeout_ms(per_attempt));
                } while (r < 0 && ::WSAGetLastError() == WSAEINTR);
                int err = 0;
                int len = sizeof err;
                ok = r == 1 && (p.revents & POLLWRNORM)
                        && ::getsockopt(as_socket(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0
                        && err == 0;
            }
        }
        if (ok && set_blocking(fd, true)) {
            set_nodelay(fd);
            return fd;
        }
        ::closesocket(as_socket(fd));
    }
    return INVALID_SOCKET_FD;
}

socket_t listen_tcp(const std::string& host, std::uint16_t port, int backlog, std::string* error)
{
    ensure_winsock();
    const std::optional<sockaddr_in> addr = listen_address(host, port, error);
    if (!addr)
        return INVALID_SOCKET_FD;
    const socket_t fd = new_tcp_socket();
    if (fd == INVALID_SOCKET_FD) {
        report_listen_failure(host, port, last_error_text(), error);
        return INVALID_SOCKET_FD;
    }
    // Windows' SO_REUSEADDR would let a second server take a port in use;
    // exclusive use is what POSIX's SO_REUSEADDR plus a busy port gives.
    const BOOL one = TRUE;
    ::setsockopt(as_socket(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(as_socket(fd), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_in)) != 0
        || ::listen(as_socket(fd), backlog) != 0) {
        report_listen_failure(host, port, last_error_text(), error);
        ::closesocket(as_socket(fd));
        return INVALID_SOCKET_FD;
    }
    return fd;
}

std::uint16_t local_port(socket_t fd)
{
    sockaddr_in addr {};
    int len = sizeof addr;
    if (::getsockname(as_socket(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

socket_t accept_conn(socket_t listener, std::string* peer, bool* out_of_descriptors)
{
    sockaddr_in addr {};
    SOCKET s;
    do {
        int len = sizeof addr;
        s = ::accept(as_socket(listener), reinterpret_cast<sockaddr*>(&addr), &len);
    } while (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINTR);
    if (s == INVALID_SOCKET) {
        if (out_of_descriptors) {
            const int code = ::WSAGetLastError();
            *out_of_descriptors = code == WSAEMFILE || code == WSAENOBUFS;
        }
        return INVALID_SOCKET_FD;
    }
    // Accepted sockets take the listener's attributes, but inheritance is a
    // handle flag: clear it here too.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    set_nodelay(socket_t(s));
    if (peer)
        *peer = endpoint_text(addr);
    return socket_t(s);
}

bool descriptors_free(socket_t, int)
{
    return true;
}

void set_send_timeout(socket_t fd, std::chrono::milliseconds timeout)
{
    // Windows takes the time-out as a DWORD of milliseconds.
    const DWORD ms = DWORD(std::clamp<long long>(timeout.count(), 0, 0xFFFFFFFFll));
    ::setsockopt(as_socket(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void set_keepalive(socket_t fd)
{
    const BOOL on = TRUE;
    ::setsockopt(as_socket(fd), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    // Windows Vista and later always give up after 10 unanswered probes;
    // the count cannot be set through this call.
    tcp_keepalive values {};
    values.onoff = 1;
    values.keepalivetime = ULONG(std::chrono::milliseconds(KEEPALIVE_IDLE).count());
    values.keepaliveinterval = ULONG(std::chrono::milliseconds(KEEPALIVE_INTERVAL).count());
    DWORD returned = 0;
    ::WSAIoctl(as_socket(fd), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
    // Windows has no TCP_USER_TIMEOUT; TCP_MAXRT (seconds) bounds how long
    // retransmission of unacknowledged data goes on.
#ifdef TCP_MAXRT
    const DWORD max_rt_seconds = DWORD(UNACKNOWLEDGED_LIMIT.count());
    ::setsockopt(as_socket(fd), IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&max_rt_seconds),
                 sizeof max_rt_seconds);
#endif
}

bool wait_readable(socket_t fd, std::chrono::milliseconds timeout)
{
    return wait_readable_with(
        timeout,
        [fd](int ms) {
            WSAPOLLFD p {as_socket(fd), POLLRDNORM, 0};
            return ::WSAPoll(&p, 1, ms);
        },
        [] { return ::WSAGetLastError() == WSAEINTR; });
}

std::string last_error_text()
{
    const int code = ::WSAGetLastError();
    char buf[256] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     DWORD(code), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), buf, sizeof buf,
                                     nullptr);
    std::string text(buf, n);
    // One line: the system's text ends with CR LF.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = "socket error " + std::to_string(code);
    return text;
}

} // namespace quorrin::net

#endif // _WIN32
