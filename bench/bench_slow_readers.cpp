// Slow readers beside a fast sender: 50 members, of which 10 read 100 KB/s
// and 39 read at full speed, while one sends 1 MB texts as fast as the
// host takes them (QUORRIN_BENCH_SLOW_TEXTS of them, default 150).
// Measured: the process's resident peak (host and members: the members'
// own buffers are a few MB), the slow members dropped, and the messages
// some healthy member did not get.

#include "support/bench_host.h"
#include "support/bench_net.h"
#include "support/bench_server.h"
#include "support/bench_table.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

constexpr int MEMBERS = 50, SLOW = 10;

struct Figures {
    double peak = 0;
    int slow_dropped = 0;
    long lost = -1;
};

Figures run(int texts)
{
    Figures f;
    ScratchDir dir("slow-readers");
    auto server = start_host(dir);
    if (!server)
        return f;
    const std::vector<int> fds = join_members(server->bound_port(), MEMBERS, "m", [](int i, int fd) {
        if (i >= MEMBERS - SLOW)
            shrink_receive_buffer(fd, 64 * 1024);
    });
    if (fds.empty())
        return f;
    std::atomic<bool> done{false};
    std::atomic<double> peak{0};
    std::thread sampler([&] {
        while (!done.load()) {
            const double r = resident_bytes();
            if (r > peak.load())
                peak = r;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    std::vector<long> received(MEMBERS, 0);
    std::vector<char> closed(MEMBERS, 0);
    std::vector<char> announced(MEMBERS, 0);   // written by member 1's reader only
    std::vector<std::thread> readers;
    for (int i = 0; i < MEMBERS; ++i)
        readers.emplace_back([&, i] {
            const int fd = fds[std::size_t(i)];
            const bool slow = i >= MEMBERS - SLOW;
            set_timeouts(fd, 5000, 5000);
            if (slow) {
                // 100 KB/s: 10 KB every 100 ms, until the host closes it.
                std::vector<char> chunk(10 * 1024);
                const auto end = Clock::now() + std::chrono::seconds(180);
                while (Clock::now() < end && !done.load()) {
                    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        closed[std::size_t(i)] = 1;
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                return;
            }
            FrameReader reader(fd);
            while (const auto body = reader.next()) {
                if (body->rfind("{\"type\": \"message\"", 0) == 0 && body->find("\"text\": \"n=") != std::string_view::npos) {
                    ++received[std::size_t(i)];
                } else if (i == 1 && body->rfind("{\"type\": \"system\"", 0) == 0
                           && (body->find("离开") != std::string_view::npos || body->find("\\u79bb") != std::string_view::npos)) {
                    // The host may close a slow member long before it has
                    // read what was already on its way: the others' notice
                    // tells.
                    for (int j = MEMBERS - SLOW; j < MEMBERS; ++j)
                        if (body->find("\"m" + std::to_string(j) + " ") != std::string_view::npos)
                            announced[std::size_t(j)] = 1;
                }
            }
        });

    const std::string padding(1000 * 1000, 'x');
    long sent = 0;
    for (; sent < texts; ++sent) {
        const std::string frame = make_frame(chat_body("n=" + std::to_string(sent) + " " + padding));
        if (!write_all(fds[0], frame.data(), frame.size()))
            break;
    }
    // Fast readers stop after five quiet seconds.
    for (int i = 0; i < MEMBERS - SLOW; ++i)
        readers[std::size_t(i)].join();
    done = true;
    for (int i = MEMBERS - SLOW; i < MEMBERS; ++i)
        readers[std::size_t(i)].join();
    sampler.join();
    long least = sent;
    for (int i = 0; i < MEMBERS - SLOW; ++i)
        least = std::min(least, received[std::size_t(i)]);
    f.lost = sent - least;
    for (int i = MEMBERS - SLOW; i < MEMBERS; ++i)
        f.slow_dropped += closed[std::size_t(i)] || announced[std::size_t(i)];
    f.peak = peak.load();
    close_all(fds);
    server->stop();
    return f;
}

} // namespace

int main()
{
    begin_host_scenario();
    const char* env = std::getenv("QUORRIN_BENCH_SLOW_TEXTS");
    const int texts = env && std::atoi(env) > 0 ? std::atoi(env) : 150;
    const Figures f = run(texts);
    const std::string size = "members=50 slow=10 texts=" + std::to_string(texts) + "x1MB";
    print_row(figure_row("slow_readers", "resident peak (host and members)", size, f.peak / 1e6, "MB")
              .against("600 MB", f.peak / 1e6 / 600.0)
              .aiming("<= 600 MB", f.peak / 1e6 <= 600.0));
    print_row(figure_row("slow_readers", "slow members dropped", size, double(f.slow_dropped))
              .aiming("10", f.slow_dropped == SLOW));
    print_row(figure_row("slow_readers", "messages a healthy member lost", size, double(f.lost))
              .aiming("0", f.lost == 0));
    return 0;
}
