// Connections that never send: 1,000 of them spread over the loopback
// addresses 127.0.0.3 to 127.0.0.80 (the host admits only a few unjoined
// connections from each address), then a real member from 127.0.0.2 joins. Measured: the time that member waits
// for "joined", the time until the host has closed every silent
// connection, and the host's threads and descriptors after, against their
// count before.

#include "support/bench_host.h"
#include "support/bench_net.h"
#include "support/bench_server.h"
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
    auto server = start_host(dir);
    if (!server)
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
    close_all(fds);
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
    begin_host_scenario();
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
    const double join = joins.size() == std::size_t(runs) ? median(joins) : -1;
    print_row(figure_row("idle_flood", "real member's join beside silent connections", size, join, "s")
              .against("1 s", join / 1.0)
              .aiming("<= 1 s", join >= 0 && join <= 1.0));
    const double gone = gones.size() == std::size_t(runs) ? median(gones) : -1;
    print_row(figure_row("idle_flood", "all silent connections closed by the host", size, gone, "s")
              .against("10 s time-out", gone / 10.0)
              .aiming("<= 11 s", gone >= 0 && gone <= 11.0));
    const double left = median(threads) + median(fds);
    Row row = figure_row("idle_flood", "threads + descriptors left over after", size, left);
    row.baseline = "count before";
    print_row(row.aiming("0", left <= 0));
    return 0;
}
