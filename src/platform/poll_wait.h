#pragma once

// Waiting on one socket, the same on POSIX and Winsock but for the call
// that polls and the way it reports an interrupt.

#include <algorithm>
#include <chrono>
#include <climits>

namespace quorrin::net {

// `timeout` as the argument of poll or WSAPoll: a passed deadline polls
// without waiting, and a long one is cut to what an int holds.
inline int poll_timeout_ms(std::chrono::milliseconds timeout)
{
    return int(std::clamp<long long>(timeout.count(), 0, INT_MAX));
}

// Calls `poll_once(ms)` (one poll of the socket for reading) until it
// reports the socket readable or `timeout` has passed, again where
// `interrupted()` says a signal cut it short. False on time-out only: any
// other failure is left to the read that follows, which reports it.
template <typename PollOnce, typename Interrupted>
bool wait_readable_with(std::chrono::milliseconds timeout, PollOnce poll_once, Interrupted interrupted)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int r = poll_once(poll_timeout_ms(left));
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (!interrupted())
            return true;
    }
}

} // namespace quorrin::net
