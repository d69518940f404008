#pragma once

// N members on loopback against a relay or a server: member 0 sends M
// texts as fast as it is taken, every member counts its deliveries.

#include <cstdint>
#include <vector>

namespace quorrin::bench {

struct RunResult {
    bool complete = false;
    double total_s = 0;            // first send to the last delivery
    double deliveries_per_s = 0;
    std::vector<double> latency;   // every delivery, seconds
};

// Connects N members to `port`; with `join`, each sends "join" and waits for
// its "joined" before the next connects (the order the server numbers them).
// Then member 0 sends M texts and every member counts its deliveries.
RunResult run_members(std::uint16_t port, int n, int m, bool join);

} // namespace quorrin::bench
