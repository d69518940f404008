#pragma once

// The handler of one accepted connection: reads its frames, acts on them
// ("join", texts and pictures, avatar and nickname changes, the member
// list) and cleans up once when the connection ends for any reason.

#include "network/server.h"
#include "network/server_limits.h"
#include "network/server_outbox.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quorrin {

// Runs on the connection's own thread until the connection ends.
void run_session(std::shared_ptr<ChatServer::State> state, std::shared_ptr<ServerOutbox> out, int cid,
                 std::string peer, const ServerLimits& limits, std::chrono::steady_clock::time_point accepted,
                 std::uint64_t unjoined_ticket);

} // namespace quorrin
