// Garbage beside honest members: 200 connections (from twenty addresses,
// reconnecting whenever the host closes them) send random bytes for a
// while (QUORRIN_BENCH_GARBAGE_SECONDS, default 10) while one of five
// honest members sends 1 KB texts as fast as the host takes them and all
// five read. Measured: honest messages lost (each member must see every
// one), the honest delivery rate against the same run without garbage, and
// the threads after against before, and the resident size after against
// the same run without garbage.

#include "support/bench_host.h"
#include "support/bench_net.h"
#include "support/bench_server.h"
#include "support/bench_table.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

constexpr int HONEST = 5, GARBAGE = 200, GARBAGE_THREADS = 8;

// One thread's share of the garbage connections: each sends random bytes
// without waiting, and is opened again when the host closes it.
void send_garbage(int first, int count, std::uint16_t port, const std::atomic<bool>* stop)
{
    std::mt19937 random(unsigned(first) * 7919u + 1);
    std::string junk(4096, '\0');
    std::vector<int> fds(std::size_t(count), -1);
    auto source = [first](int i) { return "127.0.0." + std::to_string(10 + (first + i) % 20); };
    while (!stop->load()) {
        for (int i = 0; i < count && !stop->load(); ++i) {
            int& fd = fds[std::size_t(i)];
            if (fd < 0)
                fd = connect_from(source(i).c_str(), port, 200);
            if (fd < 0)
                continue;
            for (char& c : junk)
                c = char(random());
            if (::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
                close_fd(fd);
                fd = -1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const int fd : fds)
        if (fd >= 0)
            close_fd(fd);
}

struct Figures {
    double rate = -1;      // messages per second every honest member got
    long lost = -1;        // messages some honest member did not get
    double rss_before = 0, rss_after = 0;
    int threads_before = 0, threads_after = 0;
};

Figures run(double seconds, bool garbage)
{
    Figures f;
    ScratchDir dir("garbage");
    auto server = start_host(dir);
    if (!server)
        return f;
    const std::vector<int> fds = join_members(server->bound_port(), HONEST, "h");
    if (fds.empty())
        return f;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    f.rss_before = resident_bytes();
    f.threads_before = thread_count();

    std::atomic<bool> stop_garbage{false};
    std::vector<std::thread> garbage_threads;
    if (garbage)
        for (int t = 0; t < GARBAGE_THREADS; ++t)
            garbage_threads.emplace_back(send_garbage, t * (GARBAGE / GARBAGE_THREADS), GARBAGE / GARBAGE_THREADS,
                                         server->bound_port(), &stop_garbage);

    // Each honest member counts the texts "n=<k>" it gets, in order.
    std::atomic<long> sent{0};
    std::atomic<bool> sending{true};
    std::vector<long> received(HONEST, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < HONEST; ++i)
        readers.emplace_back([&, i] {
            FrameReader reader(fds[std::size_t(i)]);
            set_timeouts(fds[std::size_t(i)], 3000, 5000);
            while (true) {
                const auto body = reader.next();
                if (!body)
                    break;   // three quiet seconds after the sender stopped
                if (body->rfind("{\"type\": \"message\"", 0) == 0 && body->find("\"text\": \"n=") != std::string_view::npos)
                    ++received[std::size_t(i)];
            }
        });
    const std::string padding(1000, 'x');
    const auto start = Clock::now();
    std::thread sender([&] {
        long n = 0;
        while (seconds_between(start, Clock::now()) < seconds) {
            const std::string frame = make_frame(chat_body("n=" + std::to_string(n) + " " + padding));
            if (!write_all(fds[0], frame.data(), frame.size()))
                break;
            ++n;
        }
        sent = n;
        sending = false;
    });
    sender.join();
    const double elapsed = seconds_between(start, Clock::now());
    stop_garbage = true;
    for (std::thread& t : garbage_threads)
        t.join();
    for (std::thread& t : readers)
        t.join();

    long least = sent.load();
    for (const long r : received)
        least = std::min(least, r);
    f.lost = sent.load() - least;
    f.rate = double(least) / elapsed;
    // The host closes what the garbage left and its handlers end.
    for (int i = 0; i < 50 && thread_count() > f.threads_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.rss_after = resident_bytes();
    f.threads_after = thread_count();
    const ChatServer::Usage use = server->usage();
    std::fprintf(stderr, "garbage: %s: sent %ld, RSS %.1f -> %.1f MB, queued %zu, unfinished %zu, history %zu (cached %zu), unjoined %d\n",
                 garbage ? "with garbage" : "clean", sent.load(), f.rss_before / 1e6, f.rss_after / 1e6, use.queued_bytes,
                 use.unfinished_bytes, use.history_bytes, use.cached_history_bytes, use.unjoined);
    close_all(fds);
    server->stop();
    return f;
}

} // namespace

int main()
{
    begin_host_scenario();
    raise_open_files(4096);
    const char* env = std::getenv("QUORRIN_BENCH_GARBAGE_SECONDS");
    const double seconds = env && std::atof(env) > 0 ? std::atof(env) : 10.0;
    const Figures clean = run(seconds, false);
    const Figures dirty = run(seconds, true);
    std::fprintf(stderr, "garbage: honest rate %.0f/s clean, %.0f/s with garbage; RSS %.1f -> %.1f MB; threads %d -> %d\n",
                 clean.rate, dirty.rate, dirty.rss_before / 1e6, dirty.rss_after / 1e6, dirty.threads_before,
                 dirty.threads_after);
    char size[64];
    std::snprintf(size, sizeof size, "garbage=%d honest=5 %.0fs", GARBAGE, seconds);
    const long lost = dirty.lost + (clean.lost > 0 ? clean.lost : 0);
    print_row(figure_row("garbage", "honest messages lost", size, double(lost))
              .aiming("0", dirty.lost == 0 && clean.lost == 0));
    const double rate = clean.rate > 0 ? dirty.rate / clean.rate : 0;
    print_row(figure_row("garbage", "honest delivery rate beside garbage", size, dirty.rate, "msg/s")
              .against("same without garbage", rate)
              .aiming(">= 0.5x", rate >= 0.5));
    // The honest traffic alone grows the host too (its log's page cache,
    // the history it keeps): the run without garbage is the baseline.
    const double rss = clean.rss_after > 0 ? dirty.rss_after / clean.rss_after : 0;
    print_row(figure_row("garbage", "RSS after garbage", size, dirty.rss_after / 1e6, "MB")
              .against("after, without garbage", rss)
              .aiming("<= 1.1x", rss <= 1.1));
    const double threads = dirty.threads_before > 0 ? double(dirty.threads_after) / dirty.threads_before : 0;
    print_row(figure_row("garbage", "threads after, over before", size, threads, "x")
              .against("threads before", threads)
              .aiming("<= 1.1x", threads <= 1.1));
    return 0;
}
