// A group server alone in its process, for measuring what idle members cost
// it: serves 127.0.0.1 on a free port with its chat log at argv[1], prints
// the port on one line, and ends when its standard input closes.

#include "network/server.h"

#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::string error;
    auto server = quorrin::ChatServer::create(argv[1], 0, std::string(quorrin::DEFAULT_ROOM), "127.0.0.1", &error);
    if (!server || !server->start(&error)) {
        std::fprintf(stderr, "idle host: %s\n", error.c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(server->bound_port()));
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    // The workers are never joined; end without running destructors under them.
    std::fflush(stdout);
    _exit(0);
}
