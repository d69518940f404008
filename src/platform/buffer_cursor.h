#pragma once

// Where a vectored write that may take part of its buffers stands: the
// buffer it is in and how far into it. Shared by the POSIX and Winsock
// bodies.

#include <cstddef>
#include <string_view>

namespace quorrin::net {

struct BufferCursor {
    std::size_t next = 0;     // the first buffer not wholly written
    std::size_t offset = 0;   // bytes of it already written

    // Moves past `written` more bytes of `buffers` (of `count`).
    void advance(const std::string_view* buffers, std::size_t count, std::size_t written)
    {
        while (next < count) {
            const std::size_t left = buffers[next].size() - offset;
            if (written < left) {
                offset += written;
                return;
            }
            written -= left;
            ++next;
            offset = 0;
        }
    }
};

} // namespace quorrin::net
