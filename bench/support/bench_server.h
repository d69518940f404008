#pragma once

// The program's own host, started in this process for the scenarios that
// put it under careless or hostile peers, and the members that join it.

#include "network/server.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorrin::bench {

class ScratchDir;

// What a host scenario does first: give large blocks back as the host
// programs do at start-up, and print the table's header before any figure
// reaches stderr.
void begin_host_scenario();

// A host on 127.0.0.1 and a free port with its log in `dir`; null when it
// does not start.
std::unique_ptr<ChatServer> start_host(const ScratchDir& dir);

// Connects `count` members one after the other, each joining as
// `<prefix><i>` before the next connects; `before_join(i, fd)`, when given,
// runs on each connection first. Empty when any of them fails (the ones
// opened are closed again).
std::vector<int> join_members(std::uint16_t port, int count, const std::string& prefix,
                              const std::function<void(int, int)>& before_join = {});

// A receive buffer this small fills within a fraction of a second for a
// member that reads nothing.
void shrink_receive_buffer(int fd, int bytes);

void close_all(const std::vector<int>& fds);

} // namespace quorrin::bench
