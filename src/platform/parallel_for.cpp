/*
 * Threads draw indexes from one shared counter until it reaches n, so a slow piece holds up only
 * the thread that runs it.
 */
#include "platform/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quorrin::platform {

void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& work)
{
    std::atomic<std::size_t> next {0};
    std::mutex failure_lock;
    std::exception_ptr failure;   // the first one; guarded by failure_lock
    const auto run = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard guard(failure_lock);
                if (!failure)
                    failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t wanted = std::min({threads, n, cores});
    try {
        // The calling thread counts as one: a `wanted` of 4 starts 3 helpers, and an n of 0 or 1
        // starts none.
        while (helpers.size() + 1 < wanted)
            helpers.emplace_back(run);
    } catch (const std::system_error&) {
        // No more threads to be had: those there are share the work.
    }
    run();
    // Joined before the rethrow, because the helpers use the locals of this call by reference.
    for (std::thread& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace quorrin::platform
