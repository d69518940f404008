// quorrin-host: the group server alone, without a window, for a member who
// keeps an always-on machine. It serves the same chat log as the program's
// own host mode unless told otherwise, and runs until SIGINT or SIGTERM (on
// Windows: Ctrl+C, Ctrl+Break or the console window closing).

#include "config/allocator.h"
#include "config/constants.h"
#include "config/files.h"
#include "platform/local_addresses.h"
#include "network/server.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <condition_variable>
#include <mutex>
#else
#include <signal.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* USAGE =
        "usage: quorrin-host [--port N] [--db PATH] [--help]\n"
        "  --port N    TCP port to listen on (default 9527, the port members use)\n"
        "  --db PATH   chat log file (default: the program's own host chat log)\n"
        "  --help      show this text\n";

int fail(const std::string& line)
{
    std::fprintf(stderr, "quorrin-host: %s\n", line.c_str());
    return 1;
}

#ifdef _WIN32

// The console's stop events, handed from the system's handler thread to
// main. The handler returns at once for Ctrl+C and Ctrl+Break; for a closing
// console it waits for main to finish, since the system ends the process
// when it returns.
std::mutex stop_lock;
std::condition_variable stop_wake;
const char* stop_reason = nullptr;

BOOL WINAPI on_console_event(DWORD event)
{
    std::unique_lock lock(stop_lock);
    switch (event) {
    case CTRL_C_EVENT:
        stop_reason = "Ctrl+C";
        break;
    case CTRL_BREAK_EVENT:
        stop_reason = "Ctrl+Break";
        break;
    default:
        stop_reason = "console closed";
        break;
    }
    stop_wake.notify_all();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        lock.unlock();
        ::Sleep(INFINITE);   // main ends the process
    }
    return TRUE;
}

void prepare_stop_signals()
{
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

const char* wait_for_stop()
{
    std::unique_lock lock(stop_lock);
    stop_wake.wait(lock, [] { return stop_reason != nullptr; });
    return stop_reason;
}

#else

sigset_t stop_signals;

// Signals are taken by sigwait in wait_for_stop: block them before any
// worker exists so that every thread inherits the mask.
void prepare_stop_signals()
{
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

const char* wait_for_stop()
{
    int signo = 0;
    while (sigwait(&stop_signals, &signo) != 0) {
    }
    return signo == SIGINT ? "SIGINT" : "SIGTERM";
}

#endif

bool parse_port(const std::string& text, int* port)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0 || value > 65535)
        return false;
    *port = int(value);
    return true;
}

// The argument as it was typed that holds the unknown option `name`.
std::string typed_option(const QStringList& args, const QString& name)
{
    for (const QString& arg : args.mid(1)) {
        const QString bare = arg.section(u'=', 0, 0);
        if (bare == QStringLiteral("--") + name || bare == QStringLiteral("-") + name)
            return arg.toStdString();
    }
    return name.toStdString();
}

} // namespace

int main(int argc, char* argv[])
{
    quorrin::return_large_blocks_to_system();
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help_option(QStringList {QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption port_option(QStringLiteral("port"), QString(), QStringLiteral("N"));
    const QCommandLineOption db_option(QStringLiteral("db"), QString(), QStringLiteral("PATH"));
    parser.addOption(help_option);
    parser.addOption(port_option);
    parser.addOption(db_option);
    if (!parser.parse(args)) {
        if (!parser.unknownOptionNames().isEmpty())
            return fail("unknown option '" + typed_option(args, parser.unknownOptionNames().first())
                        + "' (see --help)");
        // The only other refusal: an option that takes a value came last.
        return fail(args.last().toStdString() + " needs a value (see --help)");
    }
    if (parser.isSet(help_option)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail("unknown option '" + parser.positionalArguments().first().toStdString() + "' (see --help)");
    int port = quorrin::DEFAULT_PORT;
    if (parser.isSet(port_option)) {
        const std::string value = parser.value(port_option).toStdString();
        if (!parse_port(value, &port))
            return fail("invalid port '" + value + "' (0-65535)");
    }
    std::string db_path = parser.value(db_option).toStdString();

    if (db_path.empty()) {
        // The same folder and file as the program's host mode.
        QCoreApplication::setApplicationName(QStringLiteral("Quorrin"));
        QString error;
        const auto path = quorrin::chat_db_path(QStringLiteral("host"), &error);
        if (!path)
            return fail("cannot find the chat log folder: " + error.toStdString());
        db_path = path->toStdString();
    }

    prepare_stop_signals();

    std::string error;
    auto server = quorrin::ChatServer::create(db_path, port, std::string(quorrin::DEFAULT_ROOM), "0.0.0.0", &error);
    if (!server)
        return fail(error);
    // Said once for each run of failures; the senders are told as well.
    server->set_store_failure_handler([db_path](const std::string& reason) {
        std::fprintf(stderr, "quorrin-host: cannot write the chat log %s: %s\n", db_path.c_str(), reason.c_str());
        std::fflush(stderr);
    });
    if (!server->start(&error))
        return fail(error);

    const int bound = server->bound_port();
    std::string join_with;
    for (const QString& ip : quorrin::net::local_ipv4_addresses())
        join_with += (join_with.empty() ? "" : ", ") + ip.toStdString();
    if (join_with.empty())
        join_with = "this machine's address";
    std::string line = "listening on 0.0.0.0:" + std::to_string(bound) + " (chat log " + db_path
            + "); members join by typing " + join_with;
    if (bound != quorrin::DEFAULT_PORT)
        line += " (port " + std::to_string(bound) + ", not the usual " + std::to_string(quorrin::DEFAULT_PORT) + ")";
    std::printf("quorrin-host: %s\n", line.c_str());
    std::fflush(stdout);

    const char* reason = wait_for_stop();
    // Every member's connection ends and every worker is joined; the chat
    // log is closed with every message committed.
    server->stop();
    std::printf("quorrin-host: stopped (%s)\n", reason);
    std::fflush(stdout);
    return 0;
}
