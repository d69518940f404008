#pragma once

// The few POSIX socket names the test helpers use, in their Winsock form,
// so that the helpers read the same on both platforms. Sockets are kept in
// an int as on POSIX; Windows socket handles are small in practice.

#include "platform/win32_headers.h"

#include <QtGlobal>

#include <cstddef>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0   // Winsock never raises a signal
#endif
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0   // callers ask FIONREAD first (see sock_pending)
#endif
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0   // sockets are created without inheritance below
#endif
#ifndef SHUT_WR
#define SHUT_WR SD_SEND
#endif

inline int poll(pollfd* fds, unsigned long count, int timeout_ms)
{
    return ::WSAPoll(fds, count, timeout_ms);
}

namespace quorrin::test {

// Winsock is started once, before the first socket of any test.
inline const bool winsock_started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

inline bool sock_interrupted() { return ::WSAGetLastError() == WSAEINTR; }
inline bool sock_in_progress() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
inline int sock_len(qsizetype n) { return n > 0x7FFFFFFF ? 0x7FFFFFFF : int(n); }
inline void sock_close(int fd) { ::closesocket(SOCKET(fd)); }
inline int sock_accept(int listener) { return int(::accept(SOCKET(listener), nullptr, nullptr)); }
inline bool set_nonblocking(int fd, bool on)
{
    u_long value = on ? 1 : 0;
    return ::ioctlsocket(SOCKET(fd), FIONBIO, &value) == 0;
}
// Bytes that a recv would return at once.
inline u_long sock_pending(int fd)
{
    u_long n = 0;
    return ::ioctlsocket(SOCKET(fd), FIONREAD, &n) == 0 ? n : 0;
}

} // namespace quorrin::test
