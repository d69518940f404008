#include "config/allocator.h"

#include <cstdlib>   // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorrin {

void return_large_blocks_to_system()
{
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
    // 128 KiB, glibc's own starting value, kept fixed: left to itself it
    // rises to the largest block freed and big blocks then stay in the heap.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    // glibc gives threads up to eight heaps per core, and a heap that once
    // served a burst of connection threads keeps its free memory. Four are
    // enough for the server's threads, which mostly wait on sockets.
    mallopt(M_ARENA_MAX, MAX_HEAPS);
#endif
}

} // namespace quorrin
