// A burst of live texts through a real ChatClient: a host played by hand on
// 127.0.0.1 sends 4,000 relayed texts at once to a joined member, and we
// time, from the first byte sent,
//   - the first text reaching the GUI thread (what the window waits for),
//   - the last text reaching the GUI thread,
//   - the member's log holding all of them (read by a second connection
//     to the file, as another reader would see it).
// QUORRIN_BENCH_RUNS runs (default 5), each with a fresh log; medians.

#include "network/client.h"
#include "protocol/frame.h"
#include "support/bench_net.h"
#include "support/bench_table.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

constexpr int TEXTS = 4000;
constexpr int WAIT_MS = 60000;

struct Figures {
    double first = 0;    // seconds to the first text on the GUI thread
    double last = 0;     // ...to the last one
    double logged = 0;   // ...to the log holding every text
};

std::string relayed_frame(int i)
{
    std::string text = "消息 " + std::to_string(i) + " 今天天气不错 ";
    text.resize(60 + std::size_t(i % 5) * 20, 'x');
    const Json msg {{"type", "message"}, {"kind", "text"}, {"cid", i % 7 + 2},
                    {"nickname", "成员" + std::to_string(i % 7)}, {"text", text},
                    {"avatar", default_avatar()}, {"ts", 1766275200.0 + i}};
    return encode(msg);
}

// Rows of the log file, read by a connection of our own; -1 when unreadable.
long long logged_rows(sqlite3* db)
{
    sqlite3_stmt* s = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &s, nullptr) == SQLITE_OK
        && sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

std::optional<Figures> one_run(const ScratchDir& dir, int run, const std::string& burst)
{
    std::uint16_t port = 0;
    const int listener = listen_loopback(&port, 4);
    if (listener < 0)
        return std::nullopt;
    const std::string path = dir.file("live_" + std::to_string(run) + ".db");
    std::unique_ptr<ChatClient> client = ChatClient::create(
            QStringLiteral("bench"), QStringLiteral("127.0.0.1"), QString::fromStdString(path), port,
            QString::fromUtf8(DEFAULT_ROOM), default_avatar());
    if (!client) {
        close_fd(listener);
        return std::nullopt;
    }
    int received = 0;
    bool history = false;
    Clock::time_point first {}, last {};
    QObject context;
    QObject::connect(client.get(), &ChatClient::history_received, &context, [&] { history = true; });
    QObject::connect(client.get(), &ChatClient::messages_received, &context,
                     [&](const std::vector<ChatItem>& items) {
                         if (received == 0)
                             first = Clock::now();
                         received += int(items.size());
                         if (received >= TEXTS)
                             last = Clock::now();
                     });
    const auto wait_for = [](const auto& done) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done())
                loop.quit();
        });
        poll.start(1);
        QTimer::singleShot(WAIT_MS, &loop, &QEventLoop::quit);
        loop.exec();
        return done();
    };

    client->start();
    const int fd = accept_within(listener, 5000);
    close_fd(listener);
    std::optional<Figures> out;
    // The member's join frame comes first.
    if (fd >= 0 && read_frame(fd)) {
        const std::string joined =
                make_frame(R"({"type": "joined", "cid": 1, "nickname": "bench", "history": []})");
        if (write_all(fd, joined.data(), joined.size()) && wait_for([&] { return history; })) {
            sqlite3* reader = nullptr;
            sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr);
            std::atomic<bool> stop_polling {false};
            std::atomic<long long> logged_ns {0};
            const Clock::time_point start = Clock::now();
            std::thread poller([&] {
                while (!stop_polling.load()) {
                    if (logged_rows(reader) >= TEXTS) {
                        logged_ns.store((Clock::now() - start).count());
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
            std::thread sender([&] { write_all(fd, burst.data(), burst.size()); });
            const bool all = wait_for([&] { return received >= TEXTS && logged_ns.load() != 0; });
            stop_polling.store(true);
            sender.join();
            poller.join();
            sqlite3_close(reader);
            if (all)
                out = Figures {seconds_between(start, first), seconds_between(start, last),
                               std::chrono::duration<double>(Clock::duration(logged_ns.load())).count()};
        }
    }
    client->stop();
    if (fd >= 0)
        close_fd(fd);
    client.reset();
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ScratchDir dir("live_log");
    std::string burst;
    for (int i = 0; i < TEXTS; ++i)
        burst += relayed_frame(i);

    const int runs = runs_from_env(5);
    std::vector<double> first, last, logged;
    int failed = 0;
    for (int run = 0; run < runs; ++run) {
        const std::optional<Figures> f = one_run(dir, run, burst);
        if (!f) {
            ++failed;
            continue;
        }
        first.push_back(f->first);
        last.push_back(f->last);
        logged.push_back(f->logged);
    }
    const std::string note = failed ? " (" + std::to_string(failed) + " runs failed)" : "";
    print_row(figure_row("live log", "burst of live texts: first one on the GUI thread" + note, "4,000 texts",
                         median(first), "s"));
    print_row(figure_row("live log", "burst of live texts: last one on the GUI thread", "4,000 texts",
                         median(last), "s"));
    print_row(figure_row("live log", "burst of live texts: all in the member's log", "4,000 texts",
                         median(logged), "s"));
    return failed == runs ? 1 : 0;
}
