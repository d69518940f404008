#pragma once

// The one place that talks to the platform's socket calls: POSIX in
// socket_posix.cpp, Winsock 2 in socket_win*.cpp. Everything above this layer
// sees the same calls and the same outcomes on both.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorrin::net {

#ifdef _WIN32
// Winsock's SOCKET, without pulling <winsock2.h> into every file.
using socket_t = std::uintptr_t;
inline constexpr socket_t INVALID_SOCKET_FD = ~socket_t(0);
#else
using socket_t = int;
inline constexpr socket_t INVALID_SOCKET_FD = -1;
#endif

// Writes the whole buffer (MSG_NOSIGNAL: a closed peer never raises
// SIGPIPE). False when the write failed or timed out.
bool send_all(socket_t fd, const char* data, std::size_t size);

// Writes every buffer, in order, with as few vectored writes as the
// platform allows (MSG_NOSIGNAL). False when a write failed or timed out;
// how much was written then is unknown and the connection is unusable.
bool send_all_vectored(socket_t fd, const std::string_view* buffers, std::size_t count);

// Writes what the connection takes at once from the buffers, in order,
// starting `skip` bytes into the first, after waiting at most `timeout` for
// room (MSG_NOSIGNAL, never blocking past the wait). The bytes written; 0
// when the wait ran out without room; -1 when the connection failed.
long long send_some_vectored(socket_t fd, const std::string_view* buffers, std::size_t count, std::size_t skip,
                             std::chrono::milliseconds timeout);

// Writes the whole buffer by `deadline`, giving up as well when no byte
// could be written for `stall`. Leaves the socket blocking for other
// threads' reads (each write is MSG_DONTWAIT and waits in poll). False on
// failure or time-out; how much was written is then unknown.
bool send_all_by(socket_t fd, const char* data, std::size_t size,
                 std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds stall);

// Reads exactly `size` bytes. False when the peer closed first or the read
// failed.
bool recv_exact(socket_t fd, char* data, std::size_t size);

// Reads what has arrived, at most `size` bytes, waiting for at least one.
// 0 when the peer closed or the read failed.
std::size_t recv_some(socket_t fd, char* data, std::size_t size);

// Reads what has arrived, at most `size` bytes, without waiting. The bytes
// read; 0 when the peer closed or the read failed; -1 when nothing is there.
long long recv_available(socket_t fd, char* data, std::size_t size);

// Shuts both directions down so that a blocked read or accept returns.
void shutdown_both(socket_t fd);
void close_socket(socket_t fd);

// Resolves `host` for IPv4 and tries each address in turn, each attempt
// bounded by `per_attempt`. The socket returned is blocking without time-out.
socket_t connect_tcp(const std::string& host, std::uint16_t port,
                     std::chrono::milliseconds per_attempt);

// An IPv4 listening socket with SO_REUSEADDR, bound and listening.
// INVALID_SOCKET_FD on failure, with a one-line reason in `error`.
socket_t listen_tcp(const std::string& host, std::uint16_t port, int backlog, std::string* error);

// The port a bound socket actually uses (useful after binding port 0).
std::uint16_t local_port(socket_t fd);

// Accepts one connection; `peer` receives "a.b.c.d:port". On failure
// `out_of_descriptors`, when given, tells whether the process or the system
// ran out of descriptors or memory (waiting helps) rather than one pending
// connection failing (the next accept may succeed at once).
socket_t accept_conn(socket_t listener, std::string* peer, bool* out_of_descriptors = nullptr);

// True when the process could still open `count` more descriptors; each is
// tried (as a copy of `fd`) and closed again at once. Always true where
// sockets are no descriptors of a per-process table (Windows).
bool descriptors_free(socket_t fd, int count);

// Bounds how long one write may make no progress (SO_SNDTIMEO).
void set_send_timeout(socket_t fd, std::chrono::milliseconds timeout);

// Turns TCP keep-alive on (first probe after 10 s idle, then every 5 s,
// given up after 3 unanswered) and, where the platform has it, bounds how
// long sent data may stay unacknowledged (30 s). A peer whose machine
// vanished sends no FIN or RST; without these the connection looks open
// for as long as it is idle, or for the quarter of an hour that
// retransmission takes to give up.
void set_keepalive(socket_t fd);

// Waits until `fd` has something to read (data, end of stream or an
// error) or `timeout` has passed. False on time-out only.
bool wait_readable(socket_t fd, std::chrono::milliseconds timeout);

// The platform's text for the last failed socket call, one line.
std::string last_error_text();

} // namespace quorrin::net
