// Host under load: what joiners that read nothing cost the server. 50
// connections send "join" after a history of about 60 MB of pictures and
// then read nothing; the host's resident size grows by at most 1.5 times
// the history's size, since all of them share one copy of its texts.

#include "network/server.h"
#include "storage/db.h"
#include "support/bench_net.h"
#include "support/bench_table.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

// Resident size of this process in bytes, from /proc.
double resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) * 1024.0;
    return 0;
}

double stalled_joiners_growth(int joiners, int pictures, std::size_t picture_bytes, std::size_t* history)
{
    const auto dir = std::filesystem::temp_directory_path() / ("quorrin-bench-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    double growth = -1;
    {
        auto server = ChatServer::create((dir / "chatlog_host.db").string(), 0, std::string(DEFAULT_ROOM), "127.0.0.1");
        if (!server || !server->start())
            return -1;
        for (int i = 0; i < pictures; ++i) {
            NewRow row;
            row.room = std::string(DEFAULT_ROOM);
            row.kind = std::string(KIND_IMAGE);
            row.nickname = "old";
            row.image = std::string(picture_bytes, char('A' + i % 26));
            server->db()->add(row);
        }
        *history = std::size_t(pictures) * picture_bytes;
        const double before = resident_bytes();
        std::vector<int> fds;
        const std::string join = make_frame(join_body("stalled"));
        for (int i = 0; i < joiners; ++i) {
            const int fd = connect_loopback(server->bound_port());
            if (fd < 0)
                break;
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            write_all(fd, join.data(), join.size());
            fds.push_back(fd);
        }
        // Every "joined" is built and queued; nobody reads.
        for (int i = 0; i < 100 && server->usage().unjoined > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        growth = resident_bytes() - before;
        for (const int fd : fds)
            close_fd(fd);
        server->stop();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return growth;
}

} // namespace

int main()
{
    if (!std::getenv("QUORRIN_BENCH_NO_HEADER"))
        print_header();
    const int runs = runs_from_env(3);
    constexpr int JOINERS = 50, PICTURES = 60;
    constexpr std::size_t PICTURE = 1000 * 1000;
    std::vector<double> growths;
    std::size_t history = 0;
    for (int r = 0; r < runs; ++r) {
        const double g = stalled_joiners_growth(JOINERS, PICTURES, PICTURE, &history);
        if (g >= 0)
            growths.push_back(g);
    }
    Row row;
    row.scenario = "host_load";
    row.what = "RSS growth, stalled joiners over the history";
    row.size = "joiners=50 history=60MB";
    row.median = median(growths) / double(history);
    row.unit = "x";
    row.baseline = "history size";
    row.ratio = row.median;
    row.target = "<= 1.5x";
    row.met = row.median <= 1.5;
    print_row(row);
    return 0;
}
