// Drawing a history: a real ChatClient joins a scripted loopback server that
// answers with one "joined" of 200 rows (50 of them 1280×1280 pictures, or
// texts only); a ChatWindow over that client draws it offscreen. Measured
// from the moment the frame is written until the message area has been laid
// out and painted, with the stages in between.
//   limit: a history of 200 pictures each as large as a member may send,
//          of which the host's frame carries the newest that fit: the
//          longest the window's event loop stays away while it is drawn
//          and every picture filled in, and the time to the first paint.

#include "network/client.h"
#include "protocol/frame.h"
#include "support/bench_net.h"
#include "support/bench_photo.h"
#include "support/bench_table.h"
#include "ui/chat_window.h"
#include "ui/image_codec.h"

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QScrollArea>
#include <QTimer>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

constexpr int ROWS = HISTORY_LIMIT;
constexpr int PICTURES = 50;
constexpr int DISTINCT_PICTURES = 10;   // generating 50 PNGs would take longer than the figure

Json history(bool with_pictures, const std::vector<std::string>& pictures)
{
    Json rows = Json::array();
    for (int i = 0; i < ROWS; ++i) {
        const bool picture = with_pictures && i % (ROWS / PICTURES) == 0;
        std::string text = "history row " + std::to_string(i) + " 你好 ";
        text.resize(100, 'x');
        Json row = Json::object();
        row["id"] = i + 1;
        row["room"] = std::string(DEFAULT_ROOM);
        row["cid"] = i % 7 + 2;
        row["nickname"] = "成员" + std::to_string(i % 7);
        row["kind"] = picture ? std::string(KIND_IMAGE) : std::string(KIND_TEXT);
        row["text"] = picture ? Json(nullptr) : Json(text);
        row["image"] = picture ? Json(pictures[std::size_t(i) % pictures.size()]) : Json(nullptr);
        row["avatar"] = default_avatar();
        row["ts"] = 1766275200.0 + i;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Accepts one member, reads its "join", writes `frame` and keeps the
// connection open until `close` is called.
class ScriptedServer {
public:
    explicit ScriptedServer(std::string frame) : _frame(std::move(frame)) { _listener = listen_loopback(&_port); }
    ~ScriptedServer() { close(); }
    std::uint16_t port() const { return _port; }
    Clock::time_point sent_at()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _sent;
    }
    void start()
    {
        _thread = std::thread([this] {
            const int fd = accept_within(_listener, 10000);
            if (fd < 0)
                return;
            {
                std::lock_guard<std::mutex> guard(_lock);
                _conn = fd;
            }
            if (read_frame(fd)) {
                {
                    std::lock_guard<std::mutex> guard(_lock);
                    _sent = Clock::now();
                }
                write_all(fd, _frame.data(), _frame.size());
            }
            char c;
            while (::recv(fd, &c, 1, 0) > 0) {
            }
        });
    }
    void close()
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (_conn >= 0)
                ::shutdown(_conn, SHUT_RDWR);
        }
        if (_thread.joinable())
            _thread.join();
        close_fd(_conn);
        _conn = -1;
        close_fd(_listener);
        _listener = -1;
    }

private:
    std::string _frame;
    int _listener = -1;
    std::uint16_t _port = 0;
    std::mutex _lock;   // the server thread writes _conn and _sent, the GUI thread reads them
    int _conn = -1;
    Clock::time_point _sent {};
    std::thread _thread;
};

struct Stages {
    bool ok = false;
    double transfer = 0;   // frame written -> `joined` on the GUI thread (read, parse, queue)
    double store = 0;      // -> `history_received` (the items handed over; the log is written after)
    double build = 0;      // -> the window's history handler returned (decode, widgets)
    double paint = 0;      // -> laid out and painted
    double total = 0;
};

Stages run_once(const std::string& frame, const ScratchDir& dir, int run)
{
    Stages s;
    ScriptedServer server(frame);
    server.start();
    QString error;
    auto client = ChatClient::create(QStringLiteral("bench"), QStringLiteral("127.0.0.1"),
                                     QString::fromStdString(dir.file("draw_" + std::to_string(run) + ".db")),
                                     server.port(), QString::fromUtf8(DEFAULT_ROOM), default_avatar(), &error);
    if (!client) {
        std::fprintf(stderr, "draw: client failed: %s\n", qPrintable(error));
        return s;
    }
    Clock::time_point t_joined {}, t_history {}, t_built {}, t_painted {};
    QEventLoop loop;
    // Connected before the window's own handlers, so it runs first.
    QObject::connect(client.get(), &ChatClient::joined, &loop, [&] { t_joined = Clock::now(); });
    QObject::connect(client.get(), &ChatClient::history_received, &loop, [&] { t_history = Clock::now(); });
    auto window = std::make_unique<ChatWindow>(client.get(), QStringLiteral("bench"));
    window->confirm_leave = [](QWidget*) { return true; };
    window->resize(860, 680);
    window->show();
    QObject::connect(client.get(), &ChatClient::history_received, &loop, [&] {
        t_built = Clock::now();
        // What the event loop would do next: run the layout requests the
        // new widgets posted, then paint what is on screen.
        QCoreApplication::sendPostedEvents();
        if (auto* area = window->findChild<QScrollArea*>(QStringLiteral("msg-area")))
            area->viewport()->repaint();
        window->repaint();
        t_painted = Clock::now();
        loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    client->start();
    loop.exec();
    const Clock::time_point t_sent = server.sent_at();
    client->stop();
    window->close();
    window.reset();
    server.close();
    if (t_painted == Clock::time_point {} || t_sent == Clock::time_point {})
        return s;
    s.ok = true;
    s.transfer = seconds_between(t_sent, t_joined);
    s.store = seconds_between(t_joined, t_history);
    s.build = seconds_between(t_history, t_built);
    s.paint = seconds_between(t_built, t_painted);
    s.total = seconds_between(t_sent, t_painted);
    return s;
}

struct Series {
    std::vector<double> transfer, store, build, paint, total;
    int failures = 0;
};

// One run of the "limit" case: the longest gap between the ticks of a
// timer on the GUI thread from the start until every picture is shown.
struct Stalls {
    bool ok = false;
    double first_paint = 0;   // frame written -> drawn
    double all_shown = 0;     // frame written -> every picture decoded
    double longest = 0;       // the longest the event loop was away
};

Stalls run_stalls(const std::string& frame, const ScratchDir& dir, int run)
{
    Stalls s;
    ScriptedServer server(frame);
    server.start();
    QString error;
    auto client = ChatClient::create(QStringLiteral("bench"), QStringLiteral("127.0.0.1"),
                                     QString::fromStdString(dir.file("limit_" + std::to_string(run) + ".db")),
                                     server.port(), QString::fromUtf8(DEFAULT_ROOM), default_avatar(), &error);
    if (!client) {
        std::fprintf(stderr, "draw: client failed: %s\n", qPrintable(error));
        return s;
    }
    auto window = std::make_unique<ChatWindow>(client.get(), QStringLiteral("bench"));
    window->confirm_leave = [](QWidget*) { return true; };
    window->resize(860, 680);
    window->show();
    QEventLoop loop;
    Clock::time_point t_painted {}, t_done {};
    QObject::connect(client.get(), &ChatClient::history_received, &loop, [&] {
        QCoreApplication::sendPostedEvents();
        window->repaint();
        t_painted = Clock::now();
    });
    QTimer ticker;
    ticker.setInterval(1);
    Clock::time_point last_tick = Clock::now();
    double longest = 0;
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        const Clock::time_point now = Clock::now();
        longest = std::max(longest, seconds_between(last_tick, now));
        last_tick = now;
        if (t_painted != Clock::time_point {} && window->pictures_pending() == 0) {
            t_done = now;
            loop.quit();
        }
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    ticker.start();
    client->start();
    loop.exec();
    ticker.stop();
    const Clock::time_point t_sent = server.sent_at();
    client->stop();
    window->close();
    window.reset();
    server.close();
    if (t_done == Clock::time_point {} || t_sent == Clock::time_point {})
        return s;
    s.ok = true;
    s.first_paint = seconds_between(t_sent, t_painted);
    s.all_shown = seconds_between(t_sent, t_done);
    s.longest = longest;
    return s;
}

// A picture as large as a member may send: a photo with grain, as much as
// keeps its PNG within MAX_IMAGE_BYTES.
QByteArray largest_sendable_png()
{
    QByteArray best;
    int low = 0, high = 96;
    while (low <= high) {
        const int grain = (low + high) / 2;
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        make_photo(MAX_IMAGE_DIM, MAX_IMAGE_DIM, grain, 7).save(&buffer, "PNG");
        if (png.size() <= MAX_IMAGE_BYTES) {
            best = png;
            low = grain + 1;
        } else {
            high = grain - 1;
        }
    }
    return best;
}

// The "joined" of a history of ROWS such pictures as the host sends it:
// the newest rows that fit into one frame.
std::string joined_at_the_limit(const std::string& b64, int* carried)
{
    Json rows = Json::array();
    for (int i = 0; i < ROWS; ++i) {
        Json row = Json::object();
        row["id"] = i + 1;
        row["room"] = std::string(DEFAULT_ROOM);
        row["cid"] = i % 7 + 2;
        row["nickname"] = "成员" + std::to_string(i % 7);
        row["kind"] = std::string(KIND_IMAGE);
        row["text"] = nullptr;
        row["image"] = b64;
        row["avatar"] = default_avatar();
        row["ts"] = 1766275200.0 + i;
        rows.push_back(std::move(row));
    }
    Json msg {{"type", "joined"}, {"cid", 1}, {"nickname", "bench"}, {"history", Json::array()}};
    const std::size_t bare = encode(msg).size() - HEADER;
    const std::size_t per_row = to_line(rows[0]).size() + 2;
    const std::size_t fit = std::min<std::size_t>(ROWS, (MAX_FRAME - bare) / per_row);
    for (std::size_t i = ROWS - fit; i < std::size_t(ROWS); ++i)
        msg["history"].push_back(rows[i]);
    *carried = int(fit);
    return encode(msg);
}

void limit_case(const ScratchDir& dir, int runs)
{
    const QByteArray png = largest_sendable_png();
    int carried = 0;
    const std::string frame = joined_at_the_limit(png.toBase64().toStdString(), &carried);
    std::vector<double> first, all, longest;
    int failures = 0;
    for (int r = 0; r < runs; ++r) {
        const Stalls s = run_stalls(frame, dir, 200 + r);
        if (!s.ok) {
            ++failures;
            continue;
        }
        first.push_back(s.first_paint);
        all.push_back(s.all_shown);
        longest.push_back(s.longest);
    }
    char size[96];
    std::snprintf(size, sizeof size, "%d of 200 x %.1f MB PNG, %.1f MB", carried, double(png.size()) / 1e6,
                  double(frame.size()) / 1e6);
    const std::string note = failures ? " (" + std::to_string(failures) + " runs failed)" : std::string();
    const double stall = longest.empty() ? 0 : *std::max_element(longest.begin(), longest.end());
    print_row({"draw", "bad input: pictures at the size limit, longest event-loop stall" + note, size, stall, "s",
               percentile(longest, 50), percentile(longest, 99), "", std::nullopt, "< 0.25 s",
               std::optional<bool>(!longest.empty() && stall < 0.25)});
    print_row({"draw", "  joined written -> drawn", size, median(first), "s", percentile(first, 50),
               percentile(first, 99), "", std::nullopt, "", std::nullopt});
    print_row({"draw", "  joined written -> every picture shown", size, median(all), "s", percentile(all, 50),
               percentile(all, 99), "", std::nullopt, "", std::nullopt});
}

Series run_case(const std::string& frame, const ScratchDir& dir, int runs, int base)
{
    Series out;
    for (int r = 0; r < runs; ++r) {
        const Stages s = run_once(frame, dir, base + r);
        if (!s.ok) {
            ++out.failures;
            continue;
        }
        out.transfer.push_back(s.transfer);
        out.store.push_back(s.store);
        out.build.push_back(s.build);
        out.paint.push_back(s.paint);
        out.total.push_back(s.total);
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ScratchDir dir("draw");
    // The profile and the chat logs go to the scratch folder, never home.
    qputenv("XDG_DATA_HOME", dir.path().string().c_str());
    qputenv("XDG_CONFIG_HOME", dir.path().string().c_str());
    qputenv("XDG_CACHE_HOME", dir.path().string().c_str());
    const auto runtime = dir.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    qputenv("XDG_RUNTIME_DIR", runtime.string().c_str());
    QApplication app(argc, argv);
    const int runs = runs_from_env(5);

    std::vector<std::string> pictures;
    std::size_t png_bytes = 0;
    for (int i = 0; i < DISTINCT_PICTURES; ++i) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        make_photo(MAX_IMAGE_DIM, MAX_IMAGE_DIM, 0, 100 + unsigned(i)).save(&buffer, "PNG");
        png_bytes += std::size_t(png.size());
        pictures.push_back(png.toBase64().toStdString());
    }
    const auto joined = [&](bool with_pictures) {
        return encode(Json{{"type", "joined"}, {"cid", 1}, {"nickname", "bench"}, {"history", history(with_pictures, pictures)}});
    };
    const std::string frame_pictures = joined(true), frame_text = joined(false);

    // "pictures", "text" or "limit" runs one case alone (for profiling).
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (only == u"limit") {
        limit_case(dir, runs);
        return 0;
    }
    const Series text = only == u"pictures" ? Series {} : run_case(frame_text, dir, runs, 0);
    const Series pics = only == u"text" ? Series {} : run_case(frame_pictures, dir, runs, 100);

    char size_p[64], size_t_[64];
    std::snprintf(size_p, sizeof size_p, "200 rows, 50 pics %.1f MB", double(frame_pictures.size()) / 1e6);
    std::snprintf(size_t_, sizeof size_t_, "200 texts %.2f MB", double(frame_text.size()) / 1e6);
    auto fail_note = [](const Series& s) {
        return s.failures ? " (" + std::to_string(s.failures) + " runs failed)" : std::string();
    };
    const double text_total = median(text.total), pics_total = median(pics.total);
    print_row({"draw", "window: joined written -> drawn, texts only" + fail_note(text), size_t_, text_total, "s",
               percentile(text.total, 50), percentile(text.total, 99), "", std::nullopt, "<= 40 ms",
               text.total.empty() ? std::optional<bool>(false) : std::optional<bool>(text_total <= 0.040)});
    print_row({"draw", "  per item, texts only", size_t_, text_total / ROWS, "s", std::nullopt, std::nullopt, "",
               std::nullopt, "", std::nullopt});
    print_row({"draw", "window: joined written -> drawn, with pictures" + fail_note(pics), size_p, pics_total, "s",
               percentile(pics.total, 50), percentile(pics.total, 99), "texts only (speed)",
               pics_total > 0 ? std::optional<double>(text_total / pics_total) : std::nullopt,
               "<= 150 ms",
               pics.total.empty() ? std::optional<bool>(false) : std::optional<bool>(pics_total <= 0.150)});
    print_row({"draw", "  per item, with pictures", size_p, pics_total / ROWS, "s", std::nullopt, std::nullopt, "",
               std::nullopt, "", std::nullopt});
    struct Stage {
        const char* what;
        const std::vector<double>* t;
        const std::vector<double>* p;
    };
    for (Stage st : {Stage{"  stage: read + parse + queue (client-recv)", &text.transfer, &pics.transfer},
                     Stage{"  stage: items handed to the window", &text.store, &pics.store},
                     Stage{"  stage: window builds items (decode, widgets)", &text.build, &pics.build},
                     Stage{"  stage: layout + paint", &text.paint, &pics.paint}}) {
        print_row({"draw", std::string(st.what) + ", texts", size_t_, median(*st.t), "s", std::nullopt,
                   std::nullopt, "", std::nullopt, "", std::nullopt});
        print_row({"draw", std::string(st.what) + ", pictures", size_p, median(*st.p), "s", std::nullopt,
                   std::nullopt, "", std::nullopt, "", std::nullopt});
    }
    // Two steps timed alone: parsing the whole frame body once, and
    // decoding one picture to bubble size on one thread.
    if (only != u"text") {
        std::vector<double> t_parse, t_decode, t_copy;
        const std::string_view body(frame_pictures.data() + HEADER, frame_pictures.size() - HEADER);
        for (int i = 0; i < 3; ++i) {
            const auto a = Clock::now();
            auto msg = decode_body(body);
            t_parse.push_back(seconds_between(a, Clock::now()));
            if (!msg) {
                std::fprintf(stderr, "draw: the frame did not parse\n");
                continue;
            }
            // What each queued signal carrying the message costs: one deep copy.
            const auto c = Clock::now();
            Json copy = *msg;
            t_copy.push_back(seconds_between(c, Clock::now()));
            asm volatile("" : : "r"(&copy) : "memory");
        }
        const QString b64 = QString::fromStdString(pictures[0]);
        for (int i = 0; i < 10; ++i) {
            const auto a = Clock::now();
            auto image = decode_bubble_image(b64);
            t_decode.push_back(seconds_between(a, Clock::now()));
        }
        print_row({"draw", "  in it: decode_body of the whole frame", size_p, median(t_parse), "s", std::nullopt,
                   std::nullopt, "", std::nullopt, "", std::nullopt});
        print_row({"draw", "  in it: one deep copy of the parsed joined", size_p, median(t_copy), "s", std::nullopt,
                   std::nullopt, "", std::nullopt, "", std::nullopt});
        print_row({"draw", "  in it: one 1280x1280 picture to bubble size", "1 picture", median(t_decode), "s",
                   percentile(t_decode, 50), percentile(t_decode, 99), "", std::nullopt, "", std::nullopt});
    }
    if (only.isEmpty())
        limit_case(dir, runs);
    std::fprintf(stderr, "draw: %d distinct 1280x1280 pictures, %.0f KiB of PNG on average\n", DISTINCT_PICTURES,
                 double(png_bytes) / DISTINCT_PICTURES / 1024);
    return 0;
}
