#pragma once

// Loopback helpers for tests that speak the wire protocol by hand.
//
// They use plain POSIX sockets, independent of the program's own socket
// layer and codec, so that a test checks the program against the frame
// format itself. Every wait has a time-out; nothing here blocks forever.
//
//   RawFrameConn conn;
//   QVERIFY(conn.connect_to(server->bound_port()));
//   conn.send_json(R"({"type": "join", "nickname": "a"})");
//   auto joined = conn.read_type("joined");          // skips other frames
//   QVERIFY(conn.silent_for(200));                   // nothing more came
//
//   RawListener fake_server;                         // for client tests
//   QVERIFY(fake_server.listen());
//   ... point the client at 127.0.0.1:fake_server.port() ...
//   auto conn = fake_server.accept_one();
//   auto join = conn->read_json();

#include "protocol/json.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace quorrin::test {

// Default time-out of every wait below, in milliseconds.
inline constexpr int NET_WAIT_MS = 5000;

// The 4-byte big-endian header for a body of `length` bytes.
QByteArray frame_header(std::uint32_t length);
// Header plus body.
QByteArray frame_bytes(const QByteArray& body);

// A port on 127.0.0.1 that was free a moment ago (bind to 0, read, close).
// Prefer port 0 where the code under test reports the port it bound.
std::uint16_t free_tcp_port();

// The local port of a connected or bound socket (0 when it has none).
std::uint16_t local_port_of(int fd);

// One TCP connection over which whole frames are sent and read, with a
// time-out on every read. Not thread-safe; use it from one thread.
class RawFrameConn {
public:
    RawFrameConn() = default;
    explicit RawFrameConn(int fd) : _fd(fd) {}   // takes an open socket over
    ~RawFrameConn();
    RawFrameConn(const RawFrameConn&) = delete;
    RawFrameConn& operator=(const RawFrameConn&) = delete;

    // Connects to 127.0.0.1:port. False when it cannot within `timeout_ms`.
    // A `receive_buffer` above 0 fixes SO_RCVBUF before connecting (the only
    // moment it bounds the TCP window), e.g. for a member that stops reading.
    // A `source` ("127.0.0.5": all of 127/8 is loopback) binds the local
    // end first, for a peer that comes from another address.
    bool connect_to(std::uint16_t port, int timeout_ms = NET_WAIT_MS, int receive_buffer = 0,
                    const char* source = nullptr);
    bool is_open() const { return _fd >= 0; }
    int fd() const { return _fd; }

    // Sends bytes as they are (partial headers, garbage, anything).
    bool send_raw(const QByteArray& bytes);
    // Sends one frame around `body` (which need not be valid JSON).
    bool send_body(const QByteArray& body);
    // Sends one frame whose body is the text `json` unchanged.
    bool send_json(std::string_view json);
    // Sends one frame whose body is the program's one-line text of `msg`.
    bool send_msg(const Json& msg);

    // The next frame's body. nullopt on time-out, when the peer closed or
    // the header announced more than `max_length` bytes.
    std::optional<QByteArray> read_body(int timeout_ms = NET_WAIT_MS,
                                        std::uint32_t max_length = 67108864);
    // The next frame parsed as JSON (nullopt also when it does not parse).
    std::optional<Json> read_json(int timeout_ms = NET_WAIT_MS);
    // Reads frames until one whose "type" is `type` and returns it; frames
    // of other types are dropped. nullopt on time-out or close.
    std::optional<Json> read_type(std::string_view type, int timeout_ms = NET_WAIT_MS);

    // True when the peer closed (or reset) the connection within
    // `timeout_ms`; frames that arrive before the close are dropped.
    bool wait_closed(int timeout_ms = NET_WAIT_MS);
    // True when not a single byte arrives within `ms` (and the connection
    // stays open). The one place where a fixed wait is right: it proves
    // that nothing more came.
    bool silent_for(int ms);

    // Shrinks the receive buffer of an open connection so that the peer's
    // writes stall sooner when this side stops reading.
    void set_small_receive_buffer();
    void shutdown_write();
    void close();

private:
    bool _fill(int timeout_ms);   // reads more into _buffer; false on time-out/close

    int _fd = -1;
    QByteArray _buffer;   // bytes received but not yet handed out
    bool _peer_closed = false;
};

// A listening socket on 127.0.0.1 for tests that play the server.
class RawListener {
public:
    RawListener() = default;
    ~RawListener();
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    // Listens on 127.0.0.1:port (0: any free port).
    bool listen(std::uint16_t port = 0);
    std::uint16_t port() const { return _port; }
    // The next connection, or nullptr when none comes within `timeout_ms`.
    std::unique_ptr<RawFrameConn> accept_one(int timeout_ms = NET_WAIT_MS);
    void close();

private:
    int _fd = -1;
    std::uint16_t _port = 0;
};

} // namespace quorrin::test
