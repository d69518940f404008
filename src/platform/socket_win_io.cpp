#include "platform/socket.h"
#include "platform/buffer_cursor.h"
#include "platform/poll_wait.h"
#include "platform/socket_win_internal.h"

// Winsock: sending (whole, in pieces, within a deadline), receiving and
// waiting for something to read.
#ifdef _WIN32

#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>
#include <vector>

namespace quorrin::net {

namespace {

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

} // namespace quorrin::net

#endif // _WIN32
