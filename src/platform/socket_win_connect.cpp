#include "platform/socket.h"
#include "platform/listen_address.h"
#include "platform/poll_wait.h"
#include "platform/resolve_ipv4.h"
#include "platform/socket_win_internal.h"

// Winsock: connecting, listening, accepting, and shutting a socket down
// (which for a listener means waking its accept).
#ifdef _WIN32

#include <chrono>

namespace quorrin::net {

namespace {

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

} // namespace quorrin::net

#endif // _WIN32
