/*
 * Reads this process's memory, thread and descriptor counts from /proc, and opens and joins member
 * connections over loopback. A connection from connect_from can be passed to join_on, which sets
 * its timeouts again.
 */
#include "bench_host.h"

#include "bench_net.h"
#include "bench_table.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quorrin::bench {

namespace {

double status_field(const char* name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The colon keeps a name from matching a longer field that starts with it; atof then skips the
    // blanks and stops before "kB".
    const std::string prefix = std::string(name) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atof(line.c_str() + prefix.size());
    return 0;
}

} // namespace

double resident_bytes()
{
    return status_field("VmRSS") * 1024.0;
}

int thread_count()
{
    return int(status_field("Threads"));
}

int open_descriptors()
{
    std::error_code ec;
    int n = 0;
    // The iterator's own open directory is listed too, so it is part of the count.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

int connect_from(const char* source, std::uint16_t port, int timeout_ms)
{
    const int fd = connect_loopback(port, timeout_ms, source);
    if (fd >= 0)
        set_timeouts(fd, timeout_ms, timeout_ms);
    return fd;
}

bool join_on(int fd, const std::string& nickname, int timeout_ms)
{
    set_timeouts(fd, timeout_ms, timeout_ms);
    const std::string join = make_frame(join_body(nickname));
    if (!write_all(fd, join.data(), join.size()))
        return false;
    // Frames other than the reply are read and dropped until the deadline. It is checked only
    // between frames, so a read begun just before it can end later.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        const auto body = read_frame(fd);
        if (!body)
            return false;
        if (body->rfind("{\"type\": \"joined\"", 0) == 0)
            return true;
    }
    return false;
}

double now_seconds()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

} // namespace quorrin::bench
