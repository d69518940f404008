#pragma once

// What the host costs, read from /proc, and members that talk to a server
// in this process over loopback, for the scenarios that put the host
// under careless or hostile peers.

#include <cstdint>
#include <optional>
#include <string>

namespace quorrin::bench {

double resident_bytes();   // this process, from /proc/self/status
int thread_count();
int open_descriptors();

// connect_loopback from `source` (any 127.x.y.z; the whole block is this
// machine), its time-outs `timeout_ms` too; -1 on failure.
int connect_from(const char* source, std::uint16_t port, int timeout_ms = 5000);

// Sends "join" on `fd` and reads until "joined" within `timeout_ms`.
bool join_on(int fd, const std::string& nickname, int timeout_ms = 10000);

// Seconds since the epoch of steady_clock, written into texts as a stamp.
double now_seconds();

} // namespace quorrin::bench
