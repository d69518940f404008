// A member that stops reading: five healthy members chat (one sends 16 KB
// texts 50 times a second, all read); then a member joins that reads
// nothing. Measured: the time from its join (its buffers fill within a
// fraction of a second, after which it makes no progress) until the others
// are told it left, and the healthy members' p99 latency with and without
// it.

#include "support/bench_host.h"
#include "support/bench_net.h"
#include "support/bench_server.h"
#include "support/bench_table.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

// Both values come from now_seconds(). Sender and readers share a process, so the stamp in a text
// and its receive time can be subtracted directly.
struct Sample {
    double at;        // receive time
    double latency;   // seconds
};

// What the reader threads share with run(). The atomics are polled while the chat goes on; samples
// is guarded by lock and may be read without it once the readers are joined.
struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<double> departure{0};   // when "stalled" was announced gone
    std::mutex lock;
    std::vector<Sample> samples;
};

void read_member(int fd, Shared* shared)
{
    // The short receive time-out bounds how long a quiet connection keeps its reader from seeing
    // stop.
    set_timeouts(fd, 500, 5000);
    FrameReader reader(fd);
    static constexpr std::string_view MARK = "\"text\": \"t=";
    std::vector<Sample> mine;
    while (!shared->stop.load()) {
        const auto body = reader.next();
        if (!body)
            continue;   // time-out: look at the flag again
        const double now = now_seconds();
        if (body->rfind("{\"type\": \"message\"", 0) == 0) {
            // The number starts right after MARK and strtod stops at the space behind it:
            // "t=100.250000 xxx" received at 100.251 gives a latency of 0.001 s.
            const std::size_t at = body->find(MARK);
            if (at != std::string_view::npos)
                mine.push_back({now, now - std::strtod(body->data() + at + MARK.size(), nullptr)});
        } else if (body->rfind("{\"type\": \"system\"", 0) == 0 && body->find("stalled") != std::string_view::npos
                   && (body->find("离开") != std::string_view::npos || body->find("\\u79bb") != std::string_view::npos)) {
            // Several readers see the same notice, but only the first exchange finds 0 and stores
            // its time. A failed exchange overwrites its expected value, hence a fresh zero each
            // time.
            double zero = 0;
            shared->departure.compare_exchange_strong(zero, now);
        }
    }
    // Samples are merged once, after the loop, so readers do not wait for one another while
    // latency is being measured.
    std::lock_guard guard(shared->lock);
    shared->samples.insert(shared->samples.end(), mine.begin(), mine.end());
}

// A removal of -1 means that no departure was announced in time.
struct Figures {
    double removal = -1;
    double p99_without = -1, p99_with = -1;
};

Figures run(double baseline_seconds)
{
    Figures f;
    ScratchDir dir("stalled");
    auto server = start_host(dir);
    if (!server)
        return f;
    constexpr int HEALTHY = 5;
    Shared shared;
    const std::vector<int> fds = join_members(server->bound_port(), HEALTHY, "m");
    if (fds.empty())
        return f;
    std::vector<std::thread> readers;
    for (const int fd : fds)
        readers.emplace_back(read_member, fd, &shared);

    const std::string padding(16 * 1024, 'x');
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        const int fd = fds[0];
        // Deadlines advance by a fixed 20 ms, so the time spent writing does not lower the rate of
        // 50 a second. After a slow write the next sleeps return at once until the schedule is
        // caught up.
        auto next = Clock::now();
        while (sending.load()) {
            char stamp[64];
            std::snprintf(stamp, sizeof stamp, "t=%.6f ", now_seconds());
            const std::string frame = make_frame(chat_body(stamp + padding));
            if (!write_all(fd, frame.data(), frame.size()))
                return;
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });

    std::this_thread::sleep_for(std::chrono::duration<double>(baseline_seconds));
    // Taken before connecting, so the removal time includes the connection and the join.
    const double stalled_at = now_seconds();
    const int stalled = connect_loopback(server->bound_port());
    if (stalled >= 0) {
        // Done before the join, so that little traffic fits on this side and the host's writes
        // back up soon.
        shrink_receive_buffer(stalled, 4096);
        join_on(stalled, "stalled");
    }
    // Bounded: the write time-out is 20 s.
    for (int i = 0; i < 600 && shared.departure.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double gone = shared.departure.load();
    // The sender stops first and the readers get 300 ms more to take in texts still on their way.
    sending = false;
    sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shared.stop = true;
    for (std::thread& t : readers)
        t.join();
    close_all(fds);
    // Held open until now, so the departure measured above is the host's doing and not caused by a
    // hang-up on this end.
    close_fd(stalled);
    server->stop();

    // Split by receive time: before the join, or between the join and the departure. Texts
    // received later count in neither group, and without a departure the second stays empty.
    std::vector<double> without, with;
    for (const Sample& s : shared.samples) {
        if (s.at < stalled_at)
            without.push_back(s.latency);
        else if (gone > 0 && s.at < gone)
            with.push_back(s.latency);
    }
    if (gone > 0)
        f.removal = gone - stalled_at;
    f.p99_without = percentile(without, 99);
    f.p99_with = percentile(with, 99);
    return f;
}

} // namespace

int main()
{
    begin_host_scenario();
    const int runs = runs_from_env(1);
    std::vector<double> removals, without, with;
    for (int r = 0; r < runs; ++r) {
        // Five seconds of baseline at 50 texts a second gives about 250 texts before the stalled
        // member joins.
        const Figures f = run(5.0);
        if (f.removal >= 0)
            removals.push_back(f.removal);
        without.push_back(f.p99_without);
        with.push_back(f.p99_with);
    }
    const std::string size = "healthy=5 16KB x 50/s";
    // A median is given only if the member was removed in every run; a single miss makes it -1,
    // which fails the target below.
    const double removal = removals.size() == std::size_t(runs) ? median(removals) : -1;
    print_row(figure_row("stalled_reader", "member that stops reading, gone after its join", size, removal, "s")
              .against("20 s write time-out", removal / 20.0)
              .aiming("<= 25 s", removal >= 0 && removal <= 25.0));
    const double ratio = median(without) > 0 ? median(with) / median(without) : 0;
    Row latency = figure_row("stalled_reader", "healthy members' latency meanwhile", size, median(with), "s");
    // The row's main value is already a p99, the median of the runs' p99s, so it fills the p99
    // column too.
    latency.p99 = median(with);
    print_row(latency.against("p99 without it " + format_duration(median(without)), ratio)
              .aiming("<= 2x", ratio <= 2.0));
    return 0;
}
