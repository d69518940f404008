// quorrin-host: the group server alone, without a window, for a member who
// keeps an always-on machine. It serves the same chat log as the program's
// own host mode unless told otherwise, and runs until SIGINT or SIGTERM.

#include "config/allocator.h"
#include "config/constants.h"
#include "config/files.h"
#include "network/server.h"

#include <QCoreApplication>
#include <QString>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The machine's IPv4 addresses that members could type, loopback left out.
std::vector<std::string> local_addresses()
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if ((ntohl(addr->sin_addr.s_addr) >> 24) == 127)
            continue;
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof ip);
        out.emplace_back(ip);
    }
    ::freeifaddrs(list);
    return out;
}

bool parse_port(const char* text, int* port)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535)
        return false;
    *port = int(value);
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    quorrin::return_large_blocks_to_system();
    int port = quorrin::DEFAULT_PORT;
    std::string db_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        std::string value;
        bool has_value = false;
        for (const char* name : {"--port", "--db"}) {
            const std::string prefix = std::string(name) + "=";
            if (arg == name) {
                if (i + 1 >= argc)
                    return fail(std::string(name) + " needs a value (see --help)");
                value = argv[++i];
                has_value = true;
            } else if (arg.rfind(prefix, 0) == 0) {
                value = arg.substr(prefix.size());
                has_value = true;
            }
            if (has_value) {
                if (std::strcmp(name, "--port") == 0) {
                    if (!parse_port(value.c_str(), &port))
                        return fail("invalid port '" + value + "' (0-65535)");
                } else {
                    db_path = value;
                }
                break;
            }
        }
        if (!has_value)
            return fail("unknown option '" + arg + "' (see --help)");
    }

    if (db_path.empty()) {
        // The same folder and file as the program's host mode.
        QCoreApplication::setApplicationName(QStringLiteral("Quorrin"));
        QString error;
        const auto path = quorrin::chat_db_path(QStringLiteral("host"), &error);
        if (!path)
            return fail("cannot find the chat log folder: " + error.toStdString());
        db_path = path->toStdString();
    }

    // Signals are taken by sigwait below: block them before any worker
    // exists so that every thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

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
    for (const std::string& ip : local_addresses())
        join_with += (join_with.empty() ? "" : ", ") + ip;
    if (join_with.empty())
        join_with = "this machine's address";
    std::string line = "listening on 0.0.0.0:" + std::to_string(bound) + " (chat log " + db_path
            + "); members join by typing " + join_with;
    if (bound != quorrin::DEFAULT_PORT)
        line += " (port " + std::to_string(bound) + ", not the usual " + std::to_string(quorrin::DEFAULT_PORT) + ")";
    std::printf("quorrin-host: %s\n", line.c_str());
    std::fflush(stdout);

    int signo = 0;
    while (sigwait(&stop_signals, &signo) != 0) {
    }
    server->stop();   // no new members; the chat log is closed with every message committed
    std::printf("quorrin-host: stopped (%s)\n", signo == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    // Members' workers may still be running: leave without running static
    // destructors under them.
    std::_Exit(0);
}
