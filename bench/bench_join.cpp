// Join: connect, send "join", receive the whole "joined", against a bare
// loopback server that answers the join frame with the same number of bytes.
// Two histories: 200 text rows, and pictures that fill "joined" to MAX_FRAME.

#include "network/server.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "storage/db.h"
#include "support/bench_net.h"
#include "support/bench_table.h"

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

struct JoinResult {
    std::vector<double> times;
    std::size_t bytes = 0;   // frame size, header included
    int failures = 0;
};

// One join: connect, write "join", read frames until "joined" is complete.
std::optional<double> join_once(std::uint16_t port, std::size_t* bytes)
{
    const auto start = Clock::now();
    const int fd = connect_loopback(port);
    if (fd < 0)
        return std::nullopt;
    set_timeouts(fd, 20000, 20000);
    const std::string frame = make_frame(join_body("bench"));
    std::optional<double> result;
    if (write_all(fd, frame.data(), frame.size())) {
        while (auto body = read_frame(fd, MAX_FRAME)) {
            if (body->rfind("{\"type\": \"joined\"", 0) == 0) {
                result = seconds_between(start, Clock::now());
                *bytes = body->size() + 4;
                break;
            }
        }
    }
    close_fd(fd);
    return result;
}

// Answers every connection's first frame with `reply` and closes.
class BareAnswer {
public:
    explicit BareAnswer(std::string reply) : _reply(std::move(reply)) { _listener = listen_loopback(&_port); }
    ~BareAnswer()
    {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        close_fd(_listener);
    }
    std::uint16_t port() const { return _port; }
    void start()
    {
        _thread = std::thread([this] {
            while (!_stop) {
                const int fd = accept_within(_listener, 200);
                if (fd < 0)
                    continue;
                if (read_frame(fd))
                    write_all(fd, _reply.data(), _reply.size());
                // Wait for the member to close first, as the server would.
                char c;
                while (::recv(fd, &c, 1, 0) > 0) {
                }
                close_fd(fd);
            }
        });
    }

private:
    std::string _reply;
    int _listener = -1;
    std::uint16_t _port = 0;
    std::atomic<bool> _stop {false};
    std::thread _thread;
};

// Keeps the optimiser from dropping a frame that is only measured.
void benchmark_keep(const std::string& s)
{
    asm volatile("" : : "r"(s.data()) : "memory");
}

std::string random_base64(std::size_t n, std::mt19937& rng)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(n, 'A');
    for (auto& c : s)
        c = alphabet[rng() % 64];
    return s;
}

// The fix proposed for building "joined": the server keeps the line text
// of its newest HISTORY_LIMIT rows (made once, when each row is stored) and
// a join only joins them into the frame. Timed here: that joining.
void print_prototype(const std::string& path, const std::string& size, int repeats)
{
    auto db = ChatDB::open(path);
    auto rows = db ? db->recent(std::string(DEFAULT_ROOM)) : std::nullopt;
    if (!rows)
        return;
    std::vector<std::string> lines;
    for (const Json& row : *rows)
        lines.push_back(to_line(row));
    std::vector<double> t;
    std::size_t bytes = 0;
    for (int i = 0; i < repeats; ++i) {
        const auto a = Clock::now();
        std::size_t total = 64;
        for (const auto& line : lines)
            total += line.size() + 2;
        std::string frame;
        frame.reserve(total);
        frame += "\0\0\0\0{\"type\": \"joined\", \"cid\": 1, \"nickname\": \"bench\", \"history\": [";
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (k)
                frame += ", ";
            frame += lines[k];
        }
        frame += "]}";
        bytes = frame.size();
        benchmark_keep(frame);
        t.push_back(seconds_between(a, Clock::now()));
    }
    char what[96];
    std::snprintf(what, sizeof what, "  fix: join cached row texts (%.2f MB)", double(bytes) / 1e6);
    print_row({"join", what, size, median(t), "s", percentile(t, 50), percentile(t, 99), "", std::nullopt, "",
               std::nullopt});
}

void run_case(const std::string& what, const std::string& db_path, int joins_per_run, int runs,
              const std::string& target, double target_s)
{
    std::string error;
    auto server = ChatServer::create(db_path, 0, std::string(DEFAULT_ROOM), "127.0.0.1", &error);
    if (!server || !server->start(&error)) {
        std::fprintf(stderr, "join: server failed: %s\n", error.c_str());
        return;
    }
    JoinResult real, bare;
    // One join first to learn the size of "joined" and warm the page cache.
    if (!join_once(server->bound_port(), &real.bytes)) {
        print_row({"join", what + " (joined refused or missing)", "-", 0, "s", std::nullopt, std::nullopt, "",
                   std::nullopt, target, false});
        server->stop();
        return;
    }
    // A body of the same length that the member recognises as "joined".
    std::string body = "{\"type\": \"joined\", \"pad\": \"";
    body.resize(real.bytes - 4 - 2, 'x');
    body += "\"}";
    std::string reply = make_frame(body);
    BareAnswer baseline(std::move(reply));
    baseline.start();
    std::vector<double> real_medians, bare_medians;
    for (int run = 0; run < runs; ++run) {
        std::vector<double> r, b;
        for (int i = 0; i < joins_per_run; ++i) {
            std::size_t bytes = 0;
            if (auto t = join_once(baseline.port(), &bytes))
                b.push_back(*t);
            else
                ++bare.failures;
            if (auto t = join_once(server->bound_port(), &bytes))
                r.push_back(*t);
            else
                ++real.failures;
        }
        real_medians.push_back(median(r));
        bare_medians.push_back(median(b));
        real.times.insert(real.times.end(), r.begin(), r.end());
        bare.times.insert(bare.times.end(), b.begin(), b.end());
    }
    server->stop();

    char size[64];
    std::snprintf(size, sizeof size, "%.2f MB joined", double(real.bytes) / 1e6);
    const double rm = median(real_medians), bm = median(bare_medians);
    std::string note = real.failures ? " (" + std::to_string(real.failures) + " failed)" : "";
    print_row({"join", "bare: same bytes over raw loopback", size, bm, "s", percentile(bare.times, 50),
               percentile(bare.times, 99), "", std::nullopt, "", std::nullopt});
    print_row({"join", what + note, size, rm, "s", percentile(real.times, 50), percentile(real.times, 99),
               "bare transfer (speed)", bm / rm, target,
               target_s > 0 ? std::optional<bool>(rm <= target_s && !real.failures) : std::nullopt});
}

} // namespace

int main(int argc, char** argv)
{
    // "text" or "pictures" runs one case alone (for profiling).
    const std::string only = argc > 1 ? argv[1] : "";
    raise_open_files(4096);
    const int runs = runs_from_env(5);
    ScratchDir dir("join");
    std::mt19937 rng(7);

    if (only.empty() || only == "text") {
        const std::string path = dir.file("join_text.db");
        auto db = ChatDB::open(path);
        if (!db)
            return 1;
        for (int i = 0; i < HISTORY_LIMIT; ++i) {
            std::string text = "history row " + std::to_string(i) + " ";
            text.resize(100, 'x');
            db->add({std::string(DEFAULT_ROOM), std::string(KIND_TEXT), "member" + std::to_string(i % 10), text,
                     nullptr, nullptr, i % 10 + 1, default_avatar()});
        }
        // Where a join's time goes: the two steps of building "joined",
        // timed alone on the same file.
        std::vector<double> t_recent, t_write;
        for (int i = 0; i < 50; ++i) {
            const auto a = Clock::now();
            auto rows = db->recent(std::string(DEFAULT_ROOM));
            const auto b = Clock::now();
            std::size_t bytes = 0;
            for (const Json& row : *rows)
                bytes += to_line(row).size();
            t_recent.push_back(seconds_between(a, b));
            t_write.push_back(seconds_between(b, Clock::now()));
        }
        db.reset();
        run_case("ChatServer: connect -> complete joined, 200 texts", path, 40, runs, "~2 ms", 0.002);
        print_row({"join", "  in it: ChatDB::recent(200) (rows as JSON)", "200 texts", median(t_recent), "s",
                   percentile(t_recent, 50), percentile(t_recent, 99), "", std::nullopt, "", std::nullopt});
        print_row({"join", "  in it: to_line of the 200 rows", "200 texts", median(t_write), "s",
                   percentile(t_write, 50), percentile(t_write, 99), "", std::nullopt, "", std::nullopt});
        print_prototype(path, "200 texts", 50);
    }
    if (only.empty() || only == "pictures") {
        // Pictures of the largest size a member may send (MAX_IMAGE_BYTES of
        // PNG, as Base64), more of them than one frame can carry.
        const std::string path = dir.file("join_pictures.db");
        auto db = ChatDB::open(path);
        if (!db)
            return 1;
        const std::size_t b64_len = (MAX_IMAGE_BYTES + 2) / 3 * 4;
        const std::string picture = random_base64(b64_len, rng);
        for (int i = 0; i < HISTORY_LIMIT - 14; ++i) {
            std::string text = "history row " + std::to_string(i) + " ";
            text.resize(100, 'x');
            db->add({std::string(DEFAULT_ROOM), std::string(KIND_TEXT), "member", text, nullptr, nullptr, 1,
                     default_avatar()});
        }
        for (int i = 0; i < 14; ++i)
            db->add({std::string(DEFAULT_ROOM), std::string(KIND_IMAGE), "member", nullptr, picture, nullptr, 1,
                     default_avatar()});
        db.reset();
        run_case("ChatServer: joined with pictures up to MAX_FRAME", path, 3, std::max(1, runs), "", 0);
        print_prototype(path, "200 rows, 14 max pictures", 3);
    }
    return 0;
}
