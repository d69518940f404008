#pragma once

// Short work spread over a few threads that live only as long as the call.

#include <cstddef>
#include <functional>

namespace quorrin::platform {

// Runs work(0) ... work(n - 1), each once, on at most `threads` threads
// (and no more than the processor runs at once), the calling one among
// them, and returns when every call has returned.
// Where no thread can be started the calling thread does it all. When a
// call throws, the others still run and the first exception is thrown
// here afterwards.
void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& work);

} // namespace quorrin::platform
