#pragma once

// Raw loopback sockets and frames for the benchmarks: the members and the
// bare baselines talk to the server with these instead of the program's own
// socket layer, so that the baselines measure the kernel and nothing else.
// Every call is bounded by a time-out; nothing here leaves 127.0.0.1.

#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::bench {

// A listening socket on 127.0.0.1 and a free port; -1 on failure.
int listen_loopback(std::uint16_t* port, int backlog = 1024);
// Connects to 127.0.0.1:port within `timeout_ms`, from `source` when given
// (any 127.x.y.z: the whole block is this machine); -1 on failure. The
// socket is blocking, with 30 s time-outs.
int connect_loopback(std::uint16_t port, int timeout_ms = 5000, const char* source = nullptr);
// Accepts within `timeout_ms`; -1 on time-out or failure.
int accept_within(int listener, int timeout_ms);

void set_timeouts(int fd, int recv_ms, int send_ms);
void set_nodelay(int fd);
void close_fd(int fd);

bool write_all(int fd, const void* data, std::size_t size);
// Writes every byte of `count` buffers, in order, with as few writev calls
// as the kernel allows. `iov` is consumed.
bool writev_all(int fd, iovec* iov, int count);
bool read_exact(int fd, void* data, std::size_t size);

// Header (4 bytes, big-endian length) followed by `body`.
std::string make_frame(std::string_view body);
// Reads one frame and returns its body; nullopt on close, time-out or a
// length above `max_body`.
std::optional<std::string> read_frame(int fd, std::size_t max_body = 67108864);

// Bodies written exactly as the program writes them.
std::string join_body(std::string_view nickname);
std::string chat_body(std::string_view text);

// Reads frames from a socket in large chunks so that a reader costs little
// next to what it measures.
class FrameReader {
public:
    explicit FrameReader(int fd) : _fd(fd) { _buf.reserve(1 << 16); }
    // Next frame body as a view into the reader's buffer, valid until the
    // next call; nullopt on close, time-out or error.
    std::optional<std::string_view> next();
    // True when a whole frame is already buffered, so next() will not block.
    bool has_frame() const;

private:
    int _fd;
    std::string _buf;
    std::size_t _pos = 0;
};

// Raises the soft limit of open files towards `wanted`; returns the limit
// now in force.
long raise_open_files(long wanted);

// A scratch directory that is removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return _path; }
    std::string file(const std::string& name) const { return (_path / name).string(); }

private:
    std::filesystem::path _path;
};

} // namespace quorrin::bench
