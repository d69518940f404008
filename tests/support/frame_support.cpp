/*
 * Makes two connected stream sockets, through socketpair() or, on Windows, a loopback connection,
 * and leaves both descriptors at -1 when that fails. Bytes written to one end go through the
 * program's own send_all(), and the other end can be drained without blocking. The destructor
 * closes whichever ends are still open.
 */
#include "support/frame_support.h"

#include "platform/socket.h"

#ifdef _WIN32
#include "support/winsock_support.h"
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <string>

namespace quorrin::test {

#ifdef _WIN32

namespace {
void close_fd(int fd) { sock_close(fd); }
}

// No socketpair on Windows: a loopback connection serves the same.
SocketPair::SocketPair()
{
    std::string error;
    const net::socket_t listener = net::listen_tcp("127.0.0.1", 0, 1, &error);
    if (listener == net::INVALID_SOCKET_FD)
        return;
    // One thread can connect before it accepts, because the listener's backlog completes the
    // connection and holds it until accept_conn() takes it.
    const net::socket_t a = net::connect_tcp("127.0.0.1", net::local_port(listener), std::chrono::seconds(5));
    const net::socket_t b = a == net::INVALID_SOCKET_FD ? a : net::accept_conn(listener, nullptr);
    net::close_socket(listener);
    if (a == net::INVALID_SOCKET_FD || b == net::INVALID_SOCKET_FD) {
        net::close_socket(a);
        return;
    }
    fd = int(b);
    peer = int(a);
}

#else

namespace {
void close_fd(int fd) { ::close(fd); }
}

SocketPair::SocketPair()
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
        fd = sv[0];
        peer = sv[1];
    }
}

#endif

SocketPair::~SocketPair()
{
    close_peer();
    if (fd >= 0)
        close_fd(fd);
}

void SocketPair::close_peer()
{
    if (peer >= 0)
        close_fd(peer);
    // The -1 keeps a second call, such as the destructor's, from closing a descriptor number that
    // may have been reused.
    peer = -1;
}

bool SocketPair::write(const QByteArray& bytes) const
{
    return net::send_all(peer, bytes.constData(), std::size_t(bytes.size()));
}

QByteArray SocketPair::pending() const
{
    QByteArray out;
    char buf[4096];
    ssize_t n;
#ifdef _WIN32
    while (sock_pending(fd) > 0 && (n = ::recv(SOCKET(fd), buf, sizeof buf, 0)) > 0)
        out.append(buf, n);
#else
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        out.append(buf, n);
#endif
    return out;
}

} // namespace quorrin::test
