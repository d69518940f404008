#pragma once

// How the process's allocator gives memory back.

namespace quorrin {

// Large blocks (frame bodies, "joined", pictures) get pages of their own
// that go back to the system when freed, and all threads share a few
// heaps. Without this the allocator keeps what a burst of big frames once
// needed, and each of hundreds of short-lived connection threads leaves a
// heap of its own, long after everyone left. Call once at start-up, before
// threads exist; where the platform's allocator has no such setting this
// does nothing.
void return_large_blocks_to_system();

// The most heaps the threads share after return_large_blocks_to_system().
inline constexpr int MAX_HEAPS = 4;

} // namespace quorrin
