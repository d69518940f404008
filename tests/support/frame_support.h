#pragma once

// A connected pair of local stream sockets for tests of the frame reader
// and writer: the test writes to `peer`, the code under test reads `fd`.
//
//   SocketPair p;
//   QVERIFY(p.fd >= 0);
//   QVERIFY(p.write(frame_bytes("{}")));
//   auto msg = recv_msg(p.fd);

#include <QByteArray>

namespace quorrin::test {

class SocketPair {
public:
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // Closes the writing end, so the reader sees end of stream.
    void close_peer();
    // Writes all of `bytes` to `peer`.
    bool write(const QByteArray& bytes) const;
    // Bytes still waiting on `fd`, read without blocking.
    QByteArray pending() const;

    int fd = -1;
    int peer = -1;
};

} // namespace quorrin::test
