#include "support/frame_support.h"

#include "network/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace quorrin::test {

SocketPair::SocketPair()
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
        fd = sv[0];
        peer = sv[1];
    }
}

SocketPair::~SocketPair()
{
    close_peer();
    if (fd >= 0)
        ::close(fd);
}

void SocketPair::close_peer()
{
    if (peer >= 0)
        ::close(peer);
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
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        out.append(buf, n);
    return out;
}

} // namespace quorrin::test
