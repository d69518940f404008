/*
 * Runs one fan-out measurement: it connects the members in turn, gives each a reader thread, sends
 * numbered texts from member 0 on the calling thread, then joins the threads and turns the
 * recorded times into latencies and a rate. Send and receive times come from the same steady clock
 * in one process, so they can be subtracted directly. The number inside each text ties a delivery
 * to its send.
 */
#include "support/bench_members.h"

#include "support/bench_fanout_relay.h"
#include "support/bench_net.h"
#include "support/bench_table.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace quorrin::bench {

namespace {

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

} // namespace

// Needs `n` and `m` of at least 1, since fds[0] sends and sent[0] starts the total. A failed setup
// closes what was opened and returns `complete` false.
RunResult run_members(std::uint16_t port, int n, int m, bool join)
{
    RunResult result;
    std::vector<int> fds;
    std::vector<std::unique_ptr<FrameReader>> readers;
    auto cleanup = [&] {
        for (int fd : fds)
            close_fd(fd);
    };
    for (int i = 0; i < n; ++i) {
        const int fd = connect_loopback(port);
        if (fd < 0) {
            std::fprintf(stderr, "fanout: connect %d failed\n", i);
            cleanup();
            return result;
        }
        set_nodelay(fd);
        set_timeouts(fd, 15000, 15000);
        fds.push_back(fd);
        readers.push_back(std::make_unique<FrameReader>(fd));
        if (join) {
            std::string nick = "m";
            nick += std::to_string(i);
            const std::string frame = make_frame(join_body(nick));
            if (!write_all(fd, frame.data(), frame.size())) {
                cleanup();
                return result;
            }
            bool joined = false;
            // Frames ahead of "joined" are skipped. The member's thread goes on with this same
            // reader, so bytes buffered past "joined" are not lost.
            while (auto body = readers.back()->next()) {
                if (body->rfind("{\"type\": \"joined\"", 0) == 0) {
                    joined = true;
                    break;
                }
            }
            if (!joined) {
                std::fprintf(stderr, "fanout: member %d got no joined\n", i);
                cleanup();
                return result;
            }
        }
    }

    // 0 means not received. Each thread writes only its own row and count, and they are read after
    // the joins, so no lock is needed.
    std::vector<std::vector<std::int64_t>> received(n, std::vector<std::int64_t>(m, 0));
    std::vector<int> counts(n, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            const std::string marker = "\"text\": \"s";
            FrameReader& reader = *readers[i];
            while (counts[i] < m) {
                auto body = reader.next();
                if (!body)
                    break;
                if (body->rfind("{\"type\": \"message\"", 0) != 0)
                    continue;
                // Stamped before the text is searched, so that parsing does not count as latency.
                const std::int64_t t = now_ns();
                const std::size_t at = body->find(marker);
                if (at == std::string_view::npos)
                    continue;
                int seq = 0;
                // Six digits follow the marker: "s000042" gives 42. A number out of range or seen
                // before is not counted.
                for (std::size_t k = at + marker.size(); k < at + marker.size() + 6 && k < body->size(); ++k)
                    seq = seq * 10 + ((*body)[k] - '0');
                if (seq >= 0 && seq < m && received[i][seq] == 0) {
                    received[i][seq] = t;
                    ++counts[i];
                }
            }
        });
    }

    // Frames are prepared up front so that the sender measures the server,
    // not its own formatting.
    std::vector<std::string> frames;
    frames.reserve(m);
    for (int s = 0; s < m; ++s)
        frames.push_back(make_frame(chat_body(fanout_text(s))));
    std::vector<std::int64_t> sent(m, 0);
    for (int s = 0; s < m; ++s) {
        sent[s] = now_ns();
        if (!write_all(fds[0], frames[s].data(), frames[s].size()))
            break;
    }
    // A reader short of deliveries ends when a read fails, for instance after 15 s without data.
    for (auto& t : threads)
        t.join();

    result.complete = true;
    std::int64_t last = 0;
    result.latency.reserve(static_cast<std::size_t>(n) * m);
    for (int i = 0; i < n; ++i) {
        if (counts[i] != m)
            result.complete = false;
        for (int s = 0; s < m; ++s) {
            if (received[i][s] == 0)
                continue;
            last = std::max(last, received[i][s]);
            result.latency.push_back(double(received[i][s] - sent[s]) / 1e9);
        }
    }
    // With no delivery `last` stays 0, the total is not positive and the rate becomes 0.
    result.total_s = double(last - sent[0]) / 1e9;
    const double deliveries = double(result.latency.size());
    result.deliveries_per_s = result.total_s > 0 ? deliveries / result.total_s : 0;
    cleanup();
    return result;
}


} // namespace quorrin::bench
