// Idle members: 500 members join a server in a process of its own and then
// send nothing; the server's resident memory per member and its threads.

#include "support/bench_net.h"
#include "support/bench_table.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Each run starts a fresh server process, reads its memory and thread count from /proc, connects
// the members, reads both again and divides the growth by the connections held. Since the server
// is a separate process, the client sockets and buffers held here stay out of its figures. The
// child reports its port through its standard output, while the pipe to its standard input keeps
// it alive until end_host closes it. Medians over the runs go into two result rows.
extern char** environ;

using namespace quorrin::bench;

namespace {

constexpr int MEMBERS = 500;

struct ProcStatus {
    long rss_kb = 0;
    long threads = 0;
};

// A process that has gone leaves both fields at 0, since the file does not open or lacks the
// lines. atol skips the blanks after the colon and stops at the unit, so "VmRSS:   5120 kB" gives
// 5120.
ProcStatus read_status(pid_t pid)
{
    ProcStatus s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            s.rss_kb = std::atol(line.c_str() + 6);
        else if (line.rfind("Threads:", 0) == 0)
            s.threads = std::atol(line.c_str() + 8);
    }
    return s;
}

// Median of three readings a little apart, so that a thread that is still
// starting does not decide the figure.
ProcStatus settle(pid_t pid)
{
    std::vector<double> rss, threads;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const ProcStatus s = read_status(pid);
        rss.push_back(double(s.rss_kb));
        threads.push_back(double(s.threads));
    }
    return {long(median(rss)), long(median(threads))};
}

// Throws away whatever has arrived, without waiting: recv returns -1 on an empty socket and 0 on a
// closed one, and both end the loop. This may cut a frame in half, so a drained socket can't be
// read frame by frame afterwards.
void drain(const std::vector<int>& fds)
{
    char buf[65536];
    for (int fd : fds)
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
}

// A pid of -1 means there is no child to wait for, and port 0 means no usable port line arrived.
// to_child is the write end of the child's standard input.
struct Host {
    pid_t pid = -1;
    int to_child = -1;
    std::uint16_t port = 0;
};

Host spawn_host(const std::string& exe, const std::string& db)
{
    Host h;
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps the child from inheriting the write end of its own standard input, which
    // would stop it from ever seeing end of file. The copies that dup2 makes as descriptors 0 and
    // 1 don't carry the flag.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        return h;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
    char* args[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(db.c_str()), nullptr};
    const int rc = posix_spawn(&h.pid, exe.c_str(), &fa, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
        h.pid = -1;
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return h;
    }
    h.to_child = in_pipe[1];
    // The port line, within five seconds.
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    // The read end is non-blocking so that the deadline is checked even when the child prints
    // nothing. A child that exits early also uses up the full five seconds, as end of file is
    // treated like no data.
    while (Clock::now() < deadline && line.find('\n') == std::string::npos) {
        char buf[64];
        const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n > 0)
            line.append(buf, std::size_t(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(out_pipe[0]);
    // An empty line becomes port 0 while pid stays set, so the caller must still pass the host to
    // end_host.
    h.port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    return h;
}

void end_host(Host& h)
{
    if (h.to_child >= 0)
        ::close(h.to_child);
    // Polls for about five seconds (50 times 100 ms) for the child to leave by itself, then kills
    // it. Either way waitpid reaps it, so no zombie is left.
    for (int i = 0; i < 50 && h.pid > 0; ++i) {
        if (::waitpid(h.pid, nullptr, WNOHANG) == h.pid) {
            h.pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (h.pid > 0) {
        ::kill(h.pid, SIGKILL);
        ::waitpid(h.pid, nullptr, 0);
        h.pid = -1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const long limit = raise_open_files(MEMBERS * 2 + 100);
    // Each member takes one descriptor here, with 50 to spare for pipes, files and the standard
    // streams.
    if (limit < MEMBERS + 50) {
        std::fprintf(stderr, "idle: open-file limit %ld is too low for %d members (ulimit -n)\n", limit, MEMBERS);
        return 1;
    }
    const std::string exe = argc > 1 ? argv[1]
                                     : (std::filesystem::canonical("/proc/self/exe").parent_path() / "bench_idle_host")
                                           .string();
    const int runs = std::min(3, runs_from_env(5));
    ScratchDir dir("idle");
    std::vector<double> per_member, threads_total, threads_per, base_rss, base_threads;
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        // A database file per run keeps rows stored in one run out of the next one's memory
        // figures.
        Host host = spawn_host(exe, dir.file("idle_" + std::to_string(run) + ".db"));
        if (host.pid <= 0 || host.port == 0) {
            std::fprintf(stderr, "idle: could not start %s\n", exe.c_str());
            end_host(host);
            return 1;
        }
        const ProcStatus before = settle(host.pid);
        std::vector<int> fds;
        for (int i = 0; i < MEMBERS; ++i) {
            const int fd = connect_loopback(host.port);
            if (fd < 0)
                break;
            set_timeouts(fd, 10000, 10000);
            const std::string frame = make_frame(join_body("idle" + std::to_string(i)));
            bool joined = false;
            if (write_all(fd, frame.data(), frame.size())) {
                // Frames ahead of "joined" are skipped. A time-out or a closed connection ends the
                // loop with joined still false.
                while (auto body = read_frame(fd)) {
                    if (body->rfind("{\"type\": \"joined\"", 0) == 0) {
                        joined = true;
                        break;
                    }
                }
            }
            // Kept even when the join failed, so that the closing loop after the measurement
            // releases it.
            fds.push_back(fd);
            if (!joined)
                break;
            // After members 50, 100, 150 and so on, empties the sockets so that unread traffic
            // doesn't pile up while the rest join.
            if (i % 50 == 49)
                drain(fds);
        }
        if (fds.size() != static_cast<std::size_t>(MEMBERS))
            ++failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        drain(fds);
        const ProcStatus after = settle(host.pid);
        base_rss.push_back(double(before.rss_kb));
        base_threads.push_back(double(before.threads));
        // Growth from 4000 KB to 20000 KB with 500 connections gives 32 KB each. Dividing by the
        // connections held keeps a short run's figure per member.
        per_member.push_back(double(after.rss_kb - before.rss_kb) / double(fds.size()));
        threads_total.push_back(double(after.threads));
        threads_per.push_back(double(after.threads - before.threads) / double(fds.size()));
        // Closed only after the second reading, which needs the members still connected.
        for (int fd : fds)
            close_fd(fd);
        end_host(host);
    }
    const std::string size = std::to_string(MEMBERS) + " members";
    const double kb = median(per_member);
    std::string note = failures ? " (" + std::to_string(failures) + " runs short of members)" : "";
    char base[64];
    std::snprintf(base, sizeof base, "host alone: %.0f KB", median(base_rss));
    // A run short of members fails the target even when the memory figure is within 64 KB.
    print_row({"idle", "host RSS per idle member" + note, size, kb, "KB", std::nullopt, std::nullopt, base,
               std::nullopt, "<= 64 KB", kb <= 64 && !failures});
    char what[96];
    std::snprintf(what, sizeof what, "host threads (%.2f per member)", median(threads_per));
    std::snprintf(base, sizeof base, "host alone: %.0f threads", median(base_threads));
    // The thread row has no target, so its verdict stays empty.
    print_row({"idle", what, size, median(threads_total), "threads", std::nullopt, std::nullopt, base,
               std::nullopt, "", std::nullopt});
    return 0;
}
