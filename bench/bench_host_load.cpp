// Host under load: what joiners that read nothing cost the server. 50
// connections send "join" after a history of about 60 MB of pictures and
// then read nothing; the host's resident size grows by at most 1.5 times
// the history's size, since all of them share one copy of its texts.

#include "protocol/frame.h"
#include "storage/db.h"
#include "support/bench_host.h"
#include "support/bench_net.h"
#include "support/bench_server.h"
#include "support/bench_table.h"

#include <string>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

double stalled_joiners_growth(int joiners, int pictures, std::size_t picture_bytes, std::size_t* history)
{
    ScratchDir dir("load");
    auto server = start_host(dir);
    if (!server)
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
        shrink_receive_buffer(fd, 4096);
        write_all(fd, join.data(), join.size());
        fds.push_back(fd);
    }
    // Every "joined" is built and queued; nobody reads.
    for (int i = 0; i < 100 && server->usage().unjoined > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double growth = resident_bytes() - before;
    close_all(fds);
    server->stop();
    return growth;
}

} // namespace

int main()
{
    begin_host_scenario();   // the allocator set up as quorrin-host sets it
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
    const double growth = median(growths) / double(history);
    print_row(figure_row("host_load", "RSS growth, stalled joiners over the history", "joiners=50 history=60MB",
                         growth, "x")
              .against("history size", growth)
              .aiming("<= 1.5x", growth <= 1.5));
    return 0;
}
