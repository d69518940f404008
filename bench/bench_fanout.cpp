// Fan-out: one member sends M texts of 100 bytes as fast as the server takes
// them while N joined members (the sender among them) read every "message".
// Measured against two bare relays in the same run: one send per frame per
// member, and a writer per member batching waiting frames into one writev.

#include "network/server.h"
#include "protocol/frame.h"
#include "storage/db.h"

#include <sqlite3.h>
#include "support/bench_fanout_relay.h"
#include "support/bench_members.h"
#include "support/bench_net.h"
#include "support/bench_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

// Each run gets its own database file, named from n and run, so no run inserts into a table
// already filled by an earlier one.
RunResult run_server(int n, int m, const ScratchDir& dir, int run)
{
    std::string error;
    // Port 0 leaves the choice of port to the system, which is why the members are given
    // bound_port(), read only after start() has succeeded.
    auto server = ChatServer::create(dir.file("fanout_" + std::to_string(n) + "_" + std::to_string(run) + ".db"),
                                     0, std::string(DEFAULT_ROOM), "127.0.0.1", &error);
    if (!server || !server->start(&error)) {
        std::fprintf(stderr, "fanout: server failed: %s\n", error.c_str());
        return {};
    }
    RunResult r = run_members(server->bound_port(), n, m, true);
    server->stop();
    return r;
}

// Without a db, `store` stays an empty function and the relay is built with no storage step. With
// one, the same relay adds a row per text, so the two results differ by the cost of storing.
RunResult run_bare(int n, int m, bool batched, std::shared_ptr<ChatDB> db = nullptr)
{
    std::function<void(int)> store;
    if (db)
        store = [db](int seq) {
            // The lambda holds its own shared_ptr, so the database stays open for as long as the
            // relay keeps the function.
            db->add({std::string(DEFAULT_ROOM), std::string(KIND_TEXT), "m0", fanout_text(seq), nullptr, nullptr, 1,
                     default_avatar()});
        };
    BareRelay relay(n, batched, std::move(store));
    if (!relay.ok())
        return {};
    relay.start();
    return run_members(relay.port(), n, m, false);
}

// The shape proposed for the server: the texts waiting in the sender's
// stream stored in one transaction, then queued with one wake per member.
RunResult run_grouped(int n, int m, const std::string& path)
{
    {
        // The handle is dropped at the end of this block, before the raw connection below opens
        // the same file.
        auto db = ChatDB::open(path);   // creates the table exactly as the program does
        if (!db)
            return {};
    }
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it has to be closed too;
        // closing a null one does nothing.
        sqlite3_close(raw);
        return {};
    }
    // In WAL mode with synchronous=NORMAL a commit does not wait for a disk sync; syncs come with
    // checkpoints. The synchronous setting belongs to this connection, so it must be made here and
    // not through the ChatDB above.
    sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    // Prepared once and reused for every row. Only text, avatar and time are bound; the other
    // columns are constants.
    sqlite3_prepare_v2(raw,
                       "INSERT INTO messages(room,cid,nickname,kind,text,image,avatar,ts) "
                       "VALUES ('default',1,'m0','text',?,NULL,?,?)",
                       -1, &insert, nullptr);
    const std::string avatar = to_line(default_avatar());
    RunResult r;
    {
        // The callback uses `raw`, `insert` and `avatar` by reference, so the relay lives in an
        // inner block and is gone before the statement is finalized and the connection closed.
        // Each call stores its whole batch in one transaction: 30 waiting texts cost one commit,
        // not 30.
        BareRelay relay(n, [&](const std::vector<int>& seqs) {
            sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
            for (int seq : seqs) {
                const std::string text = fanout_text(seq);
                // `text` dies at the end of each pass while the statement keeps its bindings, so
                // SQLite must take a copy. The avatar string outlives the relay and can be bound
                // without one.
                sqlite3_bind_text(insert, 1, text.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 2, avatar.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_double(insert, 3, now_seconds());
                sqlite3_step(insert);
                // A stepped statement must be reset before it accepts new bindings for the next
                // row.
                sqlite3_reset(insert);
            }
            sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        });
        if (relay.ok()) {
            relay.start();
            r = run_members(relay.port(), n, m, false);
        }
    }
    sqlite3_finalize(insert);
    sqlite3_close(raw);
    return r;
}

// Collects one value per run for one variant. Incomplete runs still enter the medians; they are
// counted apart so that the row can say so and the server's targets fail.
struct Series {
    std::vector<double> rate, total, p50, p99;
    int incomplete = 0;
    void add(const RunResult& r)
    {
        if (!r.complete)
            ++incomplete;
        rate.push_back(r.deliveries_per_s);
        total.push_back(r.total_s);
        // Percentiles are taken within a run, so the table shows the median of the runs' p99, not
        // the p99 of all latencies pooled.
        p50.push_back(percentile(r.latency, 50));
        p99.push_back(percentile(r.latency, 99));
    }
};

} // namespace

int main(int argc, char** argv)
{
    raise_open_files(4096);
    const int runs = runs_from_env(5);
    int m = 2000;
    // Clamped to 10..100000: 3 becomes 10, and so does text that is not a number, since atoi gives
    // 0.
    if (const char* text = std::getenv("QUORRIN_BENCH_FANOUT_M"))
        m = std::max(10, std::min(100000, std::atoi(text)));
    std::vector<int> sizes = {10, 50, 200};
    if (argc > 1) {
        // Sizes on the command line replace the default ones instead of adding to them.
        sizes.clear();
        for (int i = 1; i < argc; ++i)
            sizes.push_back(std::atoi(argv[i]));
    }
    ScratchDir dir("fanout");
    // For profiling one side alone: QUORRIN_BENCH_ONLY=server|one|batched.
    const char* only_env = std::getenv("QUORRIN_BENCH_ONLY");
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const std::string only = only_env ? only_env : "";
    if (!only.empty()) {
        for (int n : sizes)
            for (int run = 0; run < runs; ++run) {
                const RunResult r = only == "server" ? run_server(n, m, dir, run) : run_bare(n, m, only == "batched");
                std::printf("%s N=%d: %.0f deliveries/s, %s until all have all%s\n", only.c_str(), n,
                            r.deliveries_per_s, format_duration(r.total_s).c_str(), r.complete ? "" : " (incomplete)");
            }
        return 0;
    }

    for (int n : sizes) {
        Series server, one, batched, stored, grouped;
        // The variants take turns within each run, so a slow change in the machine's load touches
        // all of them instead of falling on one.
        for (int run = 0; run < runs; ++run) {
            one.add(run_bare(n, m, false));
            batched.add(run_bare(n, m, true));
            stored.add(run_bare(n, m, true, ChatDB::open(dir.file("relay_" + std::to_string(n) + "_" +
                                                                   std::to_string(run) + ".db"))));
            grouped.add(run_grouped(n, m, dir.file("grouped_" + std::to_string(n) + "_" + std::to_string(run) + ".db")));
            server.add(run_server(n, m, dir, run));
        }
        const std::string size = "N=" + std::to_string(n) + " M=" + std::to_string(m);
        auto note = [](const Series& s, std::string what) {
            if (s.incomplete)
                what += " (" + std::to_string(s.incomplete) + " runs incomplete)";
            return what;
        };
        const double one_rate = median(one.rate), batched_rate = median(batched.rate),
                     server_rate = median(server.rate);
        print_row({"fanout", note(one, "bare: one send per frame per member"), size, one_rate,
                   "deliv/s", median(one.p50), median(one.p99), "", std::nullopt, "", std::nullopt});
        print_row({"fanout", note(batched, "bare: writer per member, writev batch"), size, batched_rate,
                   "deliv/s", median(batched.p50), median(batched.p99), "bare one send/frame",
                   batched_rate / one_rate, "", std::nullopt});
        print_row({"fanout", note(stored, "  bare batched + ChatDB::add per message"), size, median(stored.rate),
                   "deliv/s", median(stored.p50), median(stored.p99), "bare writev batch",
                   median(stored.rate) / batched_rate, "", std::nullopt});
        print_row({"fanout", note(grouped, "  bare batched + group commit (proposed shape)"), size,
                   median(grouped.rate), "deliv/s", median(grouped.p50), median(grouped.p99), "bare writev batch",
                   median(grouped.rate) / batched_rate, "", std::nullopt});
        // Server speed over relay speed: 80000 against 100000 deliveries/s gives 0.8 and meets the
        // 0.7 target, but a single incomplete server run fails it whatever the ratio.
        const double r1 = server_rate / one_rate, r2 = server_rate / batched_rate;
        print_row({"fanout", note(server, "ChatServer, every message stored"), size, server_rate,
                   "deliv/s", median(server.p50), median(server.p99), "bare one send/frame", r1,
                   ">= 0.7x", r1 >= 0.7 && !server.incomplete});
        print_row({"fanout", "ChatServer vs batched baseline", size, server_rate, "deliv/s",
                   std::nullopt, std::nullopt, "bare writev batch", r2, ">= 0.6x",
                   r2 >= 0.6 && !server.incomplete});
        // As speed, like every ratio of the table: p50 within 1.5x of the
        // baseline's is at least 1/1.5 of its speed. The target is set for
        // 50 members; with fewer a message waits mostly for its group's
        // disk sync, which the bare relay does not make.
        const double p50_ratio = median(batched.p50) / std::max(1e-9, median(server.p50));
        const bool p50_target = n == 50;
        print_row({"fanout", "ChatServer p50 latency vs batched baseline", size, median(server.p50), "s",
                   std::nullopt, std::nullopt, "bare writev batch (p50)", p50_ratio, p50_target ? ">= 0.67x" : "",
                   p50_target ? std::optional<bool>(p50_ratio >= 1 / 1.5 && !server.incomplete) : std::nullopt});
        // Also a time, so inverted the same way: 3 s for the relay and 4 s for the server give
        // 0.75.
        print_row({"fanout", "ChatServer: time until all have all", size, median(server.total), "s",
                   std::nullopt, std::nullopt, "bare one send/frame (time)",
                   median(one.total) / std::max(1e-9, median(server.total)), "", std::nullopt});
    }
    // A missed target shows only in the table; the exit code stays 0.
    return 0;
}
