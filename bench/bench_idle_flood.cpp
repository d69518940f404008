// Connections that never send: 1,000 of them spread over the loopback
// addresses 127.0.0.3 to 127.0.0.80 (the host admits only a few unjoined
// connections from each address), then a real member from 127.0.0.2 joins. Measured: the time that member waits
// for "joined", the time until the host has closed every silent
// connection, and the host's threads and descriptors after, against their
// count before.

#include "config/allocator.h"
#include "network/server.h"
#include "support/bench_host.h"
#include "support/bench_net.h"
#include "support/bench_table.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

// All of 127.0.0.0/8 is loopback on Linux.
constexpr int FIRST_SOURCE = 3, SOURCES = 78;

struct Figures {
    double join_seconds = -1;
    double gone_seconds = -1;   // from the last connect until the host closed them all
    int threads_before = 0, threads_after = 0;
    int fds_before = 0, fds_after = 0;
};

// True once the peer has closed: a read returns 0 (or an error).
bool closed_by_peer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

Figures run(int silent)
{
    Figures f;
    ScratchDir dir("idle-flood");
    auto server = ChatServer::create(dir.file("chatlog_host.db"), 0, std::string(DEFAULT_ROOM), "127.0.0.1");
    if (!server || !server->start())
        return f;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    f.threads_before = thread_count();
    f.fds_before = open_descriptors();

    std::vector<int> fds;
    for (int i = 0; i < silent; ++i) {
        const std::string source = "127.0.0." + std::to_string(FIRST_SOURCE + i % SOURCES);
        const int fd = connect_from(source.c_str(), server->bound_port());
        if (fd < 0)
            break;
        fds.push_back(fd);
    }
    const auto connected = Clock::now();

    const int member = connect_from("127.0.0.2", server->bound_port());
    const auto t0 = Clock::now();
    if (member >= 0 && join_on(member, "real"))
        f.join_seconds = seconds_between(t0, Clock::now());

    // Bounded: the unjoined time-out is 10 s.
    std::size_t open = fds.size();
    while (open > 0 && seconds_between(connected, Clock::now()) < 30) {
        open = 0;
        for (const int fd : fds)
            open += closed_by_peer(fd) ? 0 : 1;
        if (open > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (open == 0)
        f.gone_seconds = seconds_between(connected, Clock::now());
    for (const int fd : fds)
        close_fd(fd);
    close_fd(member);
    // The member's handler notices its close and ends.
    for (int i = 0; i < 50 && thread_count() > f.threads_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.threads_after = thread_count();
    f.fds_after = open_descriptors();
    server->stop();
    return f;
}

} // namespace

int main()
{
    // As the host programs do at start-up.
    return_large_blocks_to_system();
    if (!std::getenv("QUORRIN_BENCH_NO_HEADER"))
        print_header();
    raise_open_files(4096);
    const int runs = runs_from_env(1);
    const int silent = std::getenv("QUORRIN_BENCH_SILENT") ? std::atoi(std::getenv("QUORRIN_BENCH_SILENT")) : 1000;
    std::vector<double> joins, gones, threads, fds;
    for (int r = 0; r < runs; ++r) {
        const Figures f = run(silent);
        if (f.join_seconds >= 0)
            joins.push_back(f.join_seconds);
        if (f.gone_seconds >= 0)
            gones.push_back(f.gone_seconds);
        threads.push_back(f.threads_after - f.threads_before);
        fds.push_back(f.fds_after - f.fds_before);
        std::fprintf(stderr, "idle_flood: threads %d -> %d, descriptors %d -> %d\n", f.threads_before,
                     f.threads_after, f.fds_before, f.fds_after);
    }
    const std::string size = "silent=" + std::to_string(silent);
    Row join;
    join.scenario = "idle_flood";
    join.what = "real member's join beside silent connections";
    join.size = size;
    join.median = joins.size() == std::size_t(runs) ? median(joins) : -1;
    join.unit = "s";
    join.baseline = "1 s";
    join.ratio = join.median / 1.0;
    join.target = "<= 1 s";
    join.met = join.median >= 0 && join.median <= 1.0;
    print_row(join);
    Row gone;
    gone.scenario = "idle_flood";
    gone.what = "all silent connections closed by the host";
    gone.size = size;
    gone.median = gones.size() == std::size_t(runs) ? median(gones) : -1;
    gone.unit = "s";
    gone.baseline = "10 s time-out";
    gone.ratio = gone.median / 10.0;
    gone.target = "<= 11 s";
    gone.met = gone.median >= 0 && gone.median <= 11.0;
    print_row(gone);
    Row left;
    left.scenario = "idle_flood";
    left.what = "threads + descriptors left over after";
    left.size = size;
    left.median = median(threads) + median(fds);
    left.unit = "";
    left.baseline = "count before";
    left.target = "0";
    left.met = left.median <= 0;
    print_row(left);
    return 0;
}
