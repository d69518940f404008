#pragma once

// How soon set_keepalive gives up on a peer whose machine vanished, the
// same numbers on every platform.

#include <chrono>

namespace quorrin::net {

inline constexpr std::chrono::seconds KEEPALIVE_IDLE {10};       // first probe after this much silence
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL {5};    // then one probe this often
inline constexpr int KEEPALIVE_PROBES = 3;                       // unanswered, where it can be set
inline constexpr std::chrono::seconds UNACKNOWLEDGED_LIMIT {30};   // sent data unacknowledged this long ends it

} // namespace quorrin::net
