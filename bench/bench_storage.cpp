// Storage: ChatDB::add per second and ChatDB::recent(200) latency on a chat
// log of 100,000 rows, each against the same statement run straight on
// SQLite (prepared once, same file, same pragmas, no JSON); and how long
// the chat window's search over that log (ChatDB::search_texts) takes,
// which it runs on the GUI thread as the user types.

#include "protocol/frame.h"
#include "storage/db.h"
#include "support/bench_net.h"
#include "support/bench_table.h"

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

constexpr int FILL_ROWS = 100000;
constexpr int ADDS_PER_RUN = 2000;
constexpr int RECENTS_PER_RUN = 200;
constexpr int SEARCHES_PER_RUN = 20;

// Already serialised, so the raw statements bind it as plain text and spend no time on JSON.
const char* const AVATAR_TEXT = "{\"mode\": \"auto\", \"color\": \"#1565C0\", \"image\": \"\"}";

// Pads to exactly 100 bytes, so rows differ in number but not in length: text_of(99) is the 11
// bytes "message 99 " and 89 times x.
std::string text_of(int i)
{
    std::string t = "message " + std::to_string(i) + " ";
    t.resize(100, 'x');
    return t;
}

// 100,000 text rows in one transaction, written straight into the table
// ChatDB created, so that filling takes a second rather than the figure
// under test.
bool fill(const std::string& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages(room,cid,nickname,kind,text,image,avatar,ts) "
                       "VALUES ('default',?,?,'text',?,NULL,?,?)",
                       -1, &s, nullptr);
    for (int i = 0; i < FILL_ROWS; ++i) {
        const std::string text = text_of(i);
        const std::string nick = "member" + std::to_string(i % 20);
        sqlite3_bind_int(s, 1, i % 20 + 1);
        // SQLITE_TRANSIENT makes SQLite copy the string, which lives only for this pass; the
        // avatar below is a constant and can be bound without a copy.
        sqlite3_bind_text(s, 2, nick.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 4, AVATAR_TEXT, -1, SQLITE_STATIC);
        sqlite3_bind_double(s, 5, 1766275200.0 + i);
        sqlite3_step(s);
        // A stepped statement must be reset before it accepts new bindings.
        sqlite3_reset(s);
    }
    // Comes before the close, because sqlite3_close refuses a connection that still has
    // unfinalized statements.
    sqlite3_finalize(s);
    const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

struct Timing {
    double rate = 0;   // operations per second over the run
    // Seconds per operation, from which the percentiles are taken.
    std::vector<double> each;
};

// Times `count` calls of `run(prepare(i))`, each and over the whole run;
// what `prepare` builds is left out of each call's time.
template <typename Prepare, typename Run>
Timing time_each(int count, Prepare prepare, Run run)
{
    Timing t;
    t.each.reserve(std::size_t(count));
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Outside the a-to-now interval but inside the overall one, so preparation lowers the rate
        // without showing in the single latencies.
        auto input = prepare(i);
        const auto a = Clock::now();
        run(input);
        t.each.push_back(seconds_between(a, Clock::now()));
    }
    // 2,000 calls in 0.5 s give 4,000 a second.
    t.rate = count / seconds_between(start, Clock::now());
    return t;
}

// For calls that take nothing prepared.
int nothing(int i)
{
    return i;
}

Timing time_chatdb_add(ChatDB& db, int base)
{
    // Built once, so creating the avatar object is not timed; what ChatDB::add does with it is.
    const Json avatar = default_avatar();
    return time_each(
        ADDS_PER_RUN,
        [&](int i) {
            // The same room, member, kind and text length as insert_raw_text binds, so that the
            // two insert figures compare like with like. base keeps the texts of different series
            // distinct.
            return NewRow {std::string(DEFAULT_ROOM), std::string(KIND_TEXT), "member1", text_of(base + i),
                           nullptr, nullptr, 1, avatar};
        },
        [&](const NewRow& row) {
            if (!db.add(row))
                std::fprintf(stderr, "storage: add failed\n");
        });
}

// The insert ChatDB::add runs, prepared once, every column bound.
sqlite3_stmt* prepare_raw_insert(sqlite3* db)
{
    // The caller owns the statement and must finalize it before the connection is closed.
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages(room,cid,nickname,kind,text,image,avatar,ts) VALUES (?,?,?,?,?,?,?,?)",
                       -1, &s, nullptr);
    return s;
}

// Binds one text row as member1 writes it; false when the step fails.
bool insert_raw_text(sqlite3_stmt* s, const std::string& text)
{
    // The numbers follow the column list in prepare_raw_insert, counting from 1; a change there
    // has to be repeated here.
    sqlite3_bind_text(s, 1, "default", -1, SQLITE_STATIC);
    sqlite3_bind_int(s, 2, 1);
    sqlite3_bind_text(s, 3, "member1", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 4, "text", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 5, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_null(s, 6);
    sqlite3_bind_text(s, 7, AVATAR_TEXT, -1, SQLITE_STATIC);
    sqlite3_bind_double(s, 8, now_seconds());
    // Outside a transaction SQLite commits within this step, so SQLITE_DONE then covers the commit
    // as well. Between BEGIN and COMMIT it means only that the row was inserted.
    const bool done = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return done;
}

Timing time_raw_add(sqlite3* db, int base)
{
    // No BEGIN is issued, so each insert is a transaction of its own.
    sqlite3_stmt* s = prepare_raw_insert(db);
    const Timing t = time_each(
        ADDS_PER_RUN, [&](int i) { return text_of(base + i); },
        [&](const std::string& text) {
            if (!insert_raw_text(s, text))
                std::fprintf(stderr, "storage: raw insert failed\n");
        });
    sqlite3_finalize(s);
    return t;
}

// What a group commit would cost: the same inserts, 32 to a transaction.
Timing time_raw_add_grouped(sqlite3* db, int base)
{
    Timing t;
    sqlite3_stmt* s = prepare_raw_insert(db);
    const auto start = Clock::now();
    for (int i = 0; i < ADDS_PER_RUN; i += 32) {
        const auto a = Clock::now();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        // The second condition ends the last group early: 2,000 inserts make 62 full groups and
        // one of 16.
        for (int k = i; k < i + 32 && k < ADDS_PER_RUN; ++k)
            insert_raw_text(s, text_of(base + k));
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            std::fprintf(stderr, "storage: grouped commit failed\n");
        // Shares the time of a group, BEGIN and COMMIT included, among its inserts. Unlike in
        // time_each, building the texts is inside this time.
        t.each.push_back(seconds_between(a, Clock::now()) / 32);
    }
    t.rate = ADDS_PER_RUN / seconds_between(start, Clock::now());
    sqlite3_finalize(s);
    return t;
}

Timing time_chatdb_recent(ChatDB& db)
{
    return time_each(RECENTS_PER_RUN, nothing, [&](int) {
        auto rows = db.recent(std::string(DEFAULT_ROOM), HISTORY_LIMIT);
        // Each call must return a full page; the filled table holds far more rows than the limit,
        // so fewer means a failure.
        if (!rows || rows->size() != HISTORY_LIMIT)
            std::fprintf(stderr, "storage: recent failed\n");
    });
}

// The same query, every column fetched as the database gives it; no JSON.
Timing time_raw_recent(sqlite3* db)
{
    sqlite3_stmt* s = nullptr;
    // Descending ids with a limit pick the newest rows, which come back newest first.
    sqlite3_prepare_v2(db, "SELECT * FROM messages WHERE room=? ORDER BY id DESC LIMIT ?", -1, &s, nullptr);
    const Timing t = time_each(RECENTS_PER_RUN, nothing, [&](int) {
        sqlite3_bind_text(s, 1, "default", -1, SQLITE_STATIC);
        sqlite3_bind_int(s, 2, HISTORY_LIMIT);
        std::vector<std::vector<std::string>> rows;
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                const auto* v = sqlite3_column_text(s, c);
                // sqlite3_column_text returns null for an SQL NULL, as in the image column here,
                // and a std::string must not be built from a null pointer.
                row.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
            }
            rows.push_back(std::move(row));
        }
        // Needed before the next pass can bind again: SQLite rejects bindings on a statement that
        // was stepped and not reset.
        sqlite3_reset(s);
        if (rows.size() != HISTORY_LIMIT)
            std::fprintf(stderr, "storage: raw select failed\n");
    });
    sqlite3_finalize(s);
    return t;
}

// A query found in about one row of ninety ("message 99…").
Timing time_chatdb_search(ChatDB& db)
{
    // Among the filled rows the text occurs in 99, 990–999, 9900–9999 and 99000–99999, which is
    // 1,111 of 100,000. The rows added by the default five runs are numbered 100,000 to 129,999
    // and add no further match.
    return time_each(SEARCHES_PER_RUN, nothing, [&](int) {
        auto found = db.search_texts(std::string(DEFAULT_ROOM), "message 99");
        if (!found || found->empty())
            std::fprintf(stderr, "storage: search failed\n");
    });
}

// Holds one entry per run. main prints the median of each list, so a printed p99 is the median of
// the runs' p99s and not the p99 of all calls together.
struct Series {
    std::vector<double> rate, p50, p99, med;
    void add(const Timing& t)
    {
        rate.push_back(t.rate);
        p50.push_back(percentile(t.each, 50));
        p99.push_back(percentile(t.each, 99));
        med.push_back(median(t.each));
    }
};

} // namespace

int main()
{
    const int runs = runs_from_env(5);
    ScratchDir dir("storage");
    const std::string path = dir.file("chatlog_bench.db");
    {
        std::string error;
        // Opened only so that ChatDB creates its table, which fill() inserts into; the result is
        // dropped before fill() opens the file.
        if (!ChatDB::open(path, &error)) {
            std::fprintf(stderr, "storage: open failed: %s\n", error.c_str());
            return 1;
        }
    }
    if (!fill(path)) {
        std::fprintf(stderr, "storage: filling failed\n");
        return 1;
    }
    auto db = ChatDB::open(path);
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    // Two connections to one file stay open from here on; this one waits up to 5 s for a lock
    // instead of failing at once.
    sqlite3_exec(raw, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
    sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // Unlike the WAL mode, which is stored in the file, this setting belongs to the connection and
    // has to be made on this one too.
    sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    if (!db || !raw)
        return 1;

    Series add, raw_add, grouped, recent, raw_recent, search;
    for (int run = 0; run < runs; ++run) {
        // Each run adds three blocks of 2,000 rows with their own numbers: run 1 starts them at
        // 106,000, 108,000 and 110,000. Taking the variants in turn within a run spreads the
        // growth of the table over all of them.
        raw_add.add(time_raw_add(raw, FILL_ROWS + run * 3 * ADDS_PER_RUN));
        add.add(time_chatdb_add(*db, FILL_ROWS + (run * 3 + 1) * ADDS_PER_RUN));
        grouped.add(time_raw_add_grouped(raw, FILL_ROWS + (run * 3 + 2) * ADDS_PER_RUN));
        raw_recent.add(time_raw_recent(raw));
        recent.add(time_chatdb_recent(*db));
        search.add(time_chatdb_search(*db));
    }
    sqlite3_close(raw);

    // Names the final size: five runs give "100k rows + 30000".
    const std::string size = "100k rows + " + std::to_string(runs * 3 * ADDS_PER_RUN);
    print_row({"storage", "raw SQLite insert + commit (prepared once)", size, median(raw_add.rate), "add/s",
               median(raw_add.p50), median(raw_add.p99), "", std::nullopt, "", std::nullopt});
    // The last figure is a ratio of rates, so below 1 means ChatDB::add is slower than the bare
    // insert.
    print_row({"storage", "ChatDB::add (one commit each)", size, median(add.rate), "add/s", median(add.p50),
               median(add.p99), "raw SQLite insert", median(add.rate) / median(raw_add.rate), "", std::nullopt});
    print_row({"storage", "raw SQLite, 32 inserts per commit (group commit)", size, median(grouped.rate),
               "add/s", std::nullopt, std::nullopt, "raw SQLite insert", median(grouped.rate) / median(raw_add.rate), "",
               std::nullopt});
    print_row({"storage", "raw SQLite select newest 200 (no JSON)", "100k rows, 200", median(raw_recent.med), "s",
               median(raw_recent.p50), median(raw_recent.p99), "", std::nullopt, "", std::nullopt});
    // Latencies are divided the other way round, raw over ChatDB, so that a higher value is again
    // faster: 4 ms against 8 ms gives 0.5.
    print_row({"storage", "ChatDB::recent(200)", "100k rows, 200", median(recent.med), "s", median(recent.p50),
               median(recent.p99), "raw SQLite select (speed)", median(raw_recent.med) / median(recent.med), "",
               std::nullopt});
    print_row({"storage", "ChatDB::search_texts (the window's search)", size, median(search.med), "s",
               median(search.p50), median(search.p99), "", std::nullopt, "", std::nullopt});
    return 0;
}
