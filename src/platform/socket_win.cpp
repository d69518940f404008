#include "platform/socket.h"
#include "platform/keepalive.h"
#include "platform/socket_win_internal.h"

// The Winsock 2 bodies of the socket layer, like socket_posix.cpp's for
// POSIX: here start-up, a new socket's set-up, closing, the options and
// the error text; socket_win_connect.cpp connects, listens and accepts,
// socket_win_io.cpp sends, receives and waits. Outcomes match POSIX: an
// interrupted call is retried, a send time-out is a failed write, a closed
// peer reads as 0.
#ifdef _WIN32

#include <mstcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace quorrin::net {

void ensure_winsock()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

socket_t new_tcp_socket()
{
    ensure_winsock();
    // Overlapped, so that a write can be given up after the send time-out
    // (socket_win_io.cpp); blocking calls work on it as on any socket.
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

void close_socket(socket_t fd)
{
    if (fd != INVALID_SOCKET_FD)
        ::closesocket(as_socket(fd));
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
