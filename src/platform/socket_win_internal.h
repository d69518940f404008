#pragma once

// What the Winsock files of the socket layer share: start-up, the socket
// handle behind a socket_t and the set-up of a new socket. Only
// socket_win*.cpp include this.
#ifdef _WIN32

#include "platform/socket.h"
#include "platform/win32_headers.h"

#include <string>

namespace quorrin::net {

// Winsock needs WSAStartup before the first call; once per process is
// enough, and it is never undone (the process's end releases it).
void ensure_winsock();

inline SOCKET as_socket(socket_t fd)
{
    return static_cast<SOCKET>(fd);
}

// A socket that child processes do not inherit (the counterpart of
// SOCK_CLOEXEC), overlapped so that a write can be given up after the
// send time-out.
socket_t new_tcp_socket();
bool set_blocking(socket_t fd, bool blocking);
void set_nodelay(socket_t fd);
// "a.b.c.d:port"
std::string endpoint_text(const sockaddr_in& addr);

} // namespace quorrin::net

#endif // _WIN32
