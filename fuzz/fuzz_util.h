#pragma once

// Small helpers shared by the fuzz targets: a loud failure that libFuzzer
// records as a crash, a private temporary folder, and a raw frame writer
// that does not go through encode() (the inputs are arbitrary bytes).

#include "platform/socket.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quorrin::fuzz {

[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void check(bool ok, const char* what)
{
    if (!ok)
        fail(what);
}

// A fresh folder under $TMPDIR (or /tmp) that lives as long as the process;
// libFuzzer ends the process without running clean-up, so the folder name
// says what left it behind.
std::string make_temp_dir(const char* tag);

// make_temp_dir, made the home of every folder Qt and the program look up
// (data, cache, config, runtime; the base folder on Windows), with the
// offscreen platform: a target that shows widgets touches nothing of the
// user's.
std::string make_offscreen_home(const char* tag);

// The 4-byte big-endian header for a body of `size` bytes.
inline std::string frame_header(std::uint32_t size)
{
    std::string h(4, '\0');
    h[0] = char((size >> 24) & 0xFF);
    h[1] = char((size >> 16) & 0xFF);
    h[2] = char((size >> 8) & 0xFF);
    h[3] = char(size & 0xFF);
    return h;
}

inline std::uint32_t read_header(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16)
            | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Sets an environment variable of this process (POSIX setenv, or its
// Windows counterpart), replacing any value it had.
void set_env(const char* name, const char* value);

// Bounds every read on `fd` to `seconds` (SO_RCVTIMEO).
void set_receive_timeout(net::socket_t fd, int seconds);

// Half-closes `fd`: the peer reads the end of the stream, and can still
// write to us.
void shutdown_write(net::socket_t fd);

// One read of at most `size` bytes, retried when interrupted: the count
// read, 0 at the end of the stream, -1 on failure; `timed_out` tells
// whether that failure was the receive time-out running out.
long long recv_once(net::socket_t fd, char* data, std::size_t size, bool* timed_out);

// A connected pair of stream sockets (a local socket pair on POSIX, a
// loopback connection on Windows); fails loudly when none can be made.
void socket_pair(net::socket_t fds[2]);


// Deterministic pseudo-random numbers seeded from the input, so that a
// crash found with a given split of the stream reproduces from its file.
struct SplitMix {
    std::uint64_t state;
    explicit SplitMix(std::string_view seed)
        : state(0x9E3779B97F4A7C15ull)
    {
        for (const char c : seed)
            state = (state ^ std::uint8_t(c)) * 0x100000001B3ull;
    }
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

} // namespace quorrin::fuzz
