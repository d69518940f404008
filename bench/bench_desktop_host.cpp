// The desktop host: the group's server in the same process as the host's
// own member and its chat window (offscreen, its event loop running), as
// the program runs it. Its fan-out with 10 and 50 members against the same
// server without a window (the headless host), in the same run: member 0
// sends M texts, every member counts its deliveries; the host's own member
// receives them all too and draws them.

#include "network/client.h"
#include "network/server.h"
#include "support/bench_members.h"
#include "support/bench_net.h"
#include "support/bench_table.h"
#include "ui/chat_window.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

RunResult run_host(int n, int m, const ScratchDir& dir, const std::string& tag, bool with_window)
{
    std::string error;
    auto server = ChatServer::create(dir.file("host_" + tag + ".db"), 0, std::string(DEFAULT_ROOM), "127.0.0.1",
                                     &error);
    if (!server || !server->start(&error)) {
        std::fprintf(stderr, "desktop_host: server failed: %s\n", error.c_str());
        return {};
    }
    std::unique_ptr<ChatClient> client;
    std::unique_ptr<ChatWindow> window;
    if (with_window) {
        QString message;
        client = ChatClient::create(QStringLiteral("房主"), QStringLiteral("127.0.0.1"),
                                    QString::fromStdString(dir.file("member_" + tag + ".db")), server->bound_port(),
                                    QString::fromUtf8(DEFAULT_ROOM), default_avatar(), &message);
        if (!client) {
            server->stop();
            return {};
        }
        const QString address = QStringLiteral("127.0.0.1:%1").arg(server->bound_port());
        window = std::make_unique<ChatWindow>(client.get(), QStringLiteral("房主@") + address, address);
        window->confirm_leave = [](QWidget*) { return true; };
        window->play_tone = [] {};
        window->show_notification = [](const QString&, const QString&) {};
        window->show();
        bool joined = false;
        QEventLoop wait;
        QObject::connect(client.get(), &ChatClient::joined, &wait, [&] {
            joined = true;
            wait.quit();
        });
        QTimer::singleShot(10000, &wait, &QEventLoop::quit);
        client->start();
        wait.exec();
        if (!joined) {
            std::fprintf(stderr, "desktop_host: the host's own member did not join\n");
            client->stop();
            server->stop();
            return {};
        }
    }
    RunResult result;
    QEventLoop loop;
    // The members run beside the host's event loop, which keeps drawing.
    std::thread members([&] {
        result = run_members(server->bound_port(), n, m, true);
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec();
    members.join();
    if (client)
        client->stop();
    if (window)
        window->close();
    window.reset();
    client.reset();
    server->stop();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    raise_open_files(4096);
    ScratchDir dir("desktop_host");
    qputenv("XDG_DATA_HOME", dir.path().string().c_str());
    qputenv("XDG_CONFIG_HOME", dir.path().string().c_str());
    qputenv("XDG_CACHE_HOME", dir.path().string().c_str());
    const auto runtime = dir.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    qputenv("XDG_RUNTIME_DIR", runtime.string().c_str());
    QApplication app(argc, argv);
    const int runs = runs_from_env(5);
    int m = 2000;
    if (const char* text = std::getenv("QUORRIN_BENCH_FANOUT_M"))
        m = std::max(10, std::min(100000, std::atoi(text)));
    for (const int n : {10, 50}) {
        std::vector<double> headless, desktop, paired;
        int incomplete = 0;
        for (int run = 0; run < runs; ++run) {
            const std::string tag = std::to_string(n) + "_" + std::to_string(run);
            const RunResult h = run_host(n, m, dir, "headless_" + tag, false);
            const RunResult d = run_host(n, m, dir, "desktop_" + tag, true);
            incomplete += (h.complete ? 0 : 1) + (d.complete ? 0 : 1);
            headless.push_back(h.deliveries_per_s);
            desktop.push_back(d.deliveries_per_s);
            // The two runs of a pair follow each other, so the machine's
            // load changes little between them: their ratio is steadier
            // than the ratio of the two medians.
            if (h.deliveries_per_s > 0)
                paired.push_back(d.deliveries_per_s / h.deliveries_per_s);
        }
        const std::string size = "N=" + std::to_string(n) + " M=" + std::to_string(m);
        const double h = median(headless), d = median(desktop);
        const std::string note = incomplete ? " (" + std::to_string(incomplete) + " runs incomplete)" : "";
        print_row({"desktop_host", "headless host fan-out" + note, size, h, "deliv/s", std::nullopt, std::nullopt, "",
                   std::nullopt, "", std::nullopt});
        const std::optional<double> ratio = paired.empty() ? std::nullopt : std::optional<double>(median(paired));
        print_row({"desktop_host", "desktop host fan-out (own window drawing)" + note, size, d, "deliv/s",
                   std::nullopt, std::nullopt, "headless host, median of paired runs", ratio, ">= 0.8x",
                   std::optional<bool>(ratio && *ratio >= 0.8 && !incomplete)});
    }
    return 0;
}
