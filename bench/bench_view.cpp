// The conversation as it grows: a ChatWindow over a client that is never
// started gets its items from the client's own signals, as the receive
// worker hands them over, offscreen.
//   growth: the cost of one more message (handled, laid out, painted) in a
//           conversation of 100 items and of 10,000.
//   burst:  4,000 texts queued at once from another thread, until they are
//           drawn and the window's event loop answers again.
//   resize: the window made narrower or wider (its layout done and what is
//           in sight painted) in a conversation of 100 items and of 10,000.
//   memory: the resident size of a member process after 2,000 messages
//           (50 of them 1280x960 pictures), and after 20,000 texts; each in
//           a process of its own (this program, run again).
// QUORRIN_BENCH_VIEW_BUDGET bounds each filling step in seconds (default
// 120): a conversation that takes longer stops there and says how far it got.

#include "network/client.h"
#include "support/bench_net.h"
#include "support/bench_photo.h"
#include "support/bench_table.h"
#include "ui/chat_window.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

double budget_s()
{
    const char* v = std::getenv("QUORRIN_BENCH_VIEW_BUDGET");
    const double s = v ? std::atof(v) : 0;
    return s > 0 ? s : 120.0;
}

Json text_item(int i)
{
    std::string text = "消息 " + std::to_string(i) + " 今天天气不错 ";
    text.resize(60 + std::size_t(i % 5) * 20, 'x');
    return Json{{"type", "message"}, {"kind", "text"}, {"cid", i % 7 + 2}, {"nickname", "成员" + std::to_string(i % 7)},
                {"text", text}, {"avatar", default_avatar()}, {"ts", 1766275200.0 + i}};
}

Json picture_item(int i, const std::string& b64)
{
    return Json{{"type", "message"}, {"kind", "image"}, {"cid", i % 7 + 2}, {"nickname", "成员" + std::to_string(i % 7)},
                {"image", b64}, {"name", "photo.png"}, {"avatar", default_avatar()}, {"ts", 1766275200.0 + i}};
}

struct Member {
    std::unique_ptr<ChatClient> client;
    std::unique_ptr<ChatWindow> window;
    QAbstractScrollArea* area = nullptr;

    explicit Member(const ScratchDir& dir, const std::string& name)
    {
        QString error;
        client = ChatClient::create(QStringLiteral("bench"), QStringLiteral("127.0.0.1"),
                                    QString::fromStdString(dir.file(name + ".db")), 1,
                                    QString::fromUtf8(DEFAULT_ROOM), default_avatar(), &error);
        if (!client)
            return;
        window = std::make_unique<ChatWindow>(client.get(), QStringLiteral("bench"));
        window->confirm_leave = [](QWidget*) { return true; };
        window->resize(860, 680);
        window->show();
        area = window->findChild<QAbstractScrollArea*>(QStringLiteral("msg-area"));
        emit client->joined(Json{{"type", "joined"}, {"cid", 1}, {"nickname", "bench"}});
    }
    ~Member()
    {
        if (window)
            window->close();
        window.reset();
        client.reset();
    }
    bool ok() const { return window && area; }

    // What the event loop does after a message: the posted layouts, then
    // painting what is in sight.
    void settle() const
    {
        QCoreApplication::sendPostedEvents();
        area->viewport()->repaint();
    }

    // Fills the conversation with `count` texts through histories of 500
    // rows; false when the budget ran out first.
    bool fill(int count, int first_ts) const
    {
        const Clock::time_point start = Clock::now();
        for (int done = 0; done < count;) {
            Json rows = Json::array();
            for (int k = 0; k < 500 && done < count; ++k, ++done) {
                Json row = text_item(first_ts + done);
                row.erase("type");
                rows.push_back(std::move(row));
            }
            emit client->history_received(std::make_shared<const std::vector<ChatItem>>(chat_items_from_json(rows)));
            settle();
            if (seconds_between(start, Clock::now()) > budget_s())
                return false;
        }
        return true;
    }
};

// Median cost of one more text at a conversation of `items`.
std::optional<double> append_cost(const ScratchDir& dir, int items, int samples)
{
    Member m(dir, "growth_" + std::to_string(items));
    if (!m.ok() || !m.fill(items, 0))
        return std::nullopt;
    std::vector<double> costs;
    for (int i = 0; i < samples; ++i) {
        const Json msg = text_item(items + 100000 + i);
        const Clock::time_point a = Clock::now();
        emit m.client->messages_received({ChatItem::from_json(msg)});
        m.settle();
        costs.push_back(seconds_between(a, Clock::now()));
    }
    return median(costs);
}

// Median cost of one resize of the window at a conversation of `items`,
// between its default width and a narrower one, the view reading the
// newest rows as a user does.
std::optional<double> resize_cost(const ScratchDir& dir, int items, int samples)
{
    Member m(dir, "resize_" + std::to_string(items));
    if (!m.ok() || !m.fill(items, 0))
        return std::nullopt;
    QCoreApplication::processEvents();
    std::vector<double> costs;
    for (int i = 0; i < samples; ++i) {
        const QSize size(i % 2 ? 860 : 620 + (i % 7) * 10, 680);
        const Clock::time_point a = Clock::now();
        m.window->resize(size);
        m.settle();
        costs.push_back(seconds_between(a, Clock::now()));
        // What the event loop does between two steps of a drag.
        QCoreApplication::processEvents();
    }
    return median(costs);
}

// Seconds from the first of `count` texts queued at once to the event loop
// answering again with all of them drawn; nullopt past the budget.
std::optional<double> burst(const ScratchDir& dir, int count)
{
    Member m(dir, "burst");
    if (!m.ok())
        return std::nullopt;
    std::vector<Json> messages;
    for (int i = 0; i < count; ++i)
        messages.push_back(text_item(i));
    m.settle();
    QEventLoop loop;
    Clock::time_point answered {};
    const Clock::time_point start = Clock::now();
    // Emitted from another thread, as the receive worker does: queued.
    std::thread worker([&] {
        for (const Json& msg : messages)
            emit m.client->messages_received({ChatItem::from_json(msg)});
    });
    worker.join();
    // Runs once every message before it was handled.
    QTimer::singleShot(0, &loop, [&] {
        m.settle();
        answered = Clock::now();
        loop.quit();
    });
    QTimer::singleShot(int(budget_s() * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    if (answered == Clock::time_point {})
        return std::nullopt;
    return seconds_between(start, answered);
}

long status_kb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + key.size());
    return -1;
}

// The child: fills one conversation with live messages and prints
// "<rss kB> <peak kB> <messages> <complete 0/1>".
int memory_child(const std::string& what)
{
    ScratchDir dir("view_rss");
    Member m(dir, "rss");
    if (!m.ok())
        return 1;
    const bool pictures = what == "pictures";
    const int count = pictures ? 2000 : 20000;
    std::vector<std::string> photos;
    if (pictures) {
        for (int i = 0; i < 10; ++i) {
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            make_photo(1280, 960, 0, 200 + unsigned(i)).save(&buffer, "PNG");
            photos.push_back(png.toBase64().toStdString());
        }
    }
    m.settle();
    const Clock::time_point start = Clock::now();
    int sent = 0;
    bool complete = true;
    for (; sent < count; ++sent) {
        const bool picture = pictures && sent % (count / 50) == 0;
        emit m.client->messages_received({ChatItem::from_json(picture ? picture_item(sent, photos[std::size_t(sent / 40) % photos.size()])
                                                : text_item(sent))});
        if (sent % 20 == 0) {
            QCoreApplication::processEvents();
            if (seconds_between(start, Clock::now()) > budget_s()) {
                complete = false;
                ++sent;
                break;
            }
        }
    }
    m.settle();
    photos.clear();
    QCoreApplication::processEvents();
    std::printf("%ld %ld %d %d\n", status_kb("VmRSS"), status_kb("VmHWM"), sent, complete ? 1 : 0);
    std::fflush(stdout);
    // The figures are out; tearing thousands of widgets down is not measured.
    std::_Exit(0);
}

struct Memory {
    bool ok = false;
    double rss_mb = 0, peak_mb = 0;
    int messages = 0;
    bool complete = false;
};

Memory memory_run(const char* program, const std::string& what)
{
    Memory out;
    QProcess child;
    child.start(QString::fromLocal8Bit(program), {QStringLiteral("memory"), QString::fromStdString(what)});
    if (!child.waitForFinished(int(budget_s() * 1000) + 120000)) {
        child.kill();
        child.waitForFinished();
        return out;
    }
    long rss = 0, peak = 0;
    int messages = 0, complete = 0;
    if (std::sscanf(child.readAllStandardOutput().constData(), "%ld %ld %d %d", &rss, &peak, &messages, &complete)
        == 4) {
        out.ok = true;
        out.rss_mb = double(rss) / 1024;
        out.peak_mb = double(peak) / 1024;
        out.messages = messages;
        out.complete = complete == 1;
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ScratchDir home("view");
    qputenv("XDG_DATA_HOME", home.path().string().c_str());
    qputenv("XDG_CONFIG_HOME", home.path().string().c_str());
    qputenv("XDG_CACHE_HOME", home.path().string().c_str());
    const auto runtime = home.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    qputenv("XDG_RUNTIME_DIR", runtime.string().c_str());
    QApplication app(argc, argv);
    if (argc > 2 && std::string(argv[1]) == "memory")
        return memory_child(argv[2]);
    const std::string only = argc > 1 ? argv[1] : "";

    ScratchDir dir("view_runs");
    if (only.empty() || only == "growth") {
        const auto small = append_cost(dir, 100, 40);
        const auto large = append_cost(dir, 10000, 40);
        print_row({"view", "one more message at 100 items", "100 texts", small.value_or(0), "s", std::nullopt,
                   std::nullopt, "", std::nullopt, "", std::nullopt});
        const std::optional<double> ratio =
            small && large && *large > 0 ? std::optional<double>(*small / *large) : std::nullopt;
        print_row({"view", std::string("one more message at 10,000 items") + (large ? "" : " (budget ran out)"),
                   "10,000 texts", large.value_or(0), "s", std::nullopt, std::nullopt, "at 100 items (speed)", ratio,
                   ">= 0.67x (within 1.5x)", ratio ? std::optional<bool>(*ratio >= 1 / 1.5) : std::optional<bool>(false)});
    }
    if (only.empty() || only == "resize") {
        const auto small = resize_cost(dir, 100, 30);
        const auto large = resize_cost(dir, 10000, 30);
        print_row({"view", "resize at 100 items", "100 texts", small.value_or(0), "s", std::nullopt, std::nullopt, "",
                   std::nullopt, "", std::nullopt});
        const std::optional<double> ratio =
            small && large && *large > 0 ? std::optional<double>(*small / *large) : std::nullopt;
        print_row({"view", std::string("resize at 10,000 items") + (large ? "" : " (budget ran out)"), "10,000 texts",
                   large.value_or(0), "s", std::nullopt, std::nullopt, "at 100 items (speed)", ratio, "",
                   std::nullopt});
    }
    if (only.empty() || only == "burst") {
        const auto took = burst(dir, 4000);
        print_row({"view", std::string("burst: 4,000 texts queued at once -> drawn, answering") +
                               (took ? "" : " (budget ran out)"),
                   "4,000 texts", took.value_or(budget_s()), "s", std::nullopt, std::nullopt, "", std::nullopt,
                   "<= 2 s", std::optional<bool>(took && *took <= 2.0)});
    }
    if (only.empty() || only == "memory") {
        const Memory pics = memory_run(argv[0], "pictures");
        const Memory texts = memory_run(argv[0], "texts");
        auto what = [](const char* base, const Memory& m) {
            std::string s = base;
            if (!m.ok)
                s += " (failed)";
            else if (!m.complete)
                s += " (budget ran out at " + std::to_string(m.messages) + ")";
            return s;
        };
        print_row({"view", what("member RSS after 2,000 messages, 50 pictures", pics), "50 x 1280x960",
                   pics.rss_mb, "MB", std::nullopt, std::nullopt, "", std::nullopt, "<= 120 MB",
                   std::optional<bool>(pics.ok && pics.complete && pics.rss_mb <= 120)});
        print_row({"view", "  peak", "50 x 1280x960", pics.peak_mb, "MB", std::nullopt, std::nullopt, "",
                   std::nullopt, "", std::nullopt});
        print_row({"view", what("member RSS after 20,000 texts", texts), "20,000 texts", texts.rss_mb, "MB",
                   std::nullopt, std::nullopt, "", std::nullopt, "<= 150 MB",
                   std::optional<bool>(texts.ok && texts.complete && texts.rss_mb <= 150)});
        print_row({"view", "  peak", "20,000 texts", texts.peak_mb, "MB", std::nullopt, std::nullopt, "",
                   std::nullopt, "", std::nullopt});
    }
    return 0;
}
