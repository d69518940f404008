#pragma once

// How the process's allocator gives memory back.

namespace quorrin {

// Large blocks (frame bodies, "joined", pictures) get pages of their own
// that go back to the system when freed. Without this the allocator keeps
// what a burst of big frames once needed, long after everyone left. Call
// once at start-up, before threads exist; where the platform's allocator
// has no such setting this does nothing.
void return_large_blocks_to_system();

} // namespace quorrin
