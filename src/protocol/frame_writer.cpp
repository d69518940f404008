/*
 * Builds a message's frame whole, then measures it, turning encode()'s empty failure result into
 * nullopt.
 */
#include "protocol/frame_writer.h"

#include "protocol/frame.h"

namespace quorrin {

std::optional<std::string> frame_within_limit(const Json& msg)
{
    std::string frame = encode(msg);
    if (frame.empty() || frame.size() - HEADER > MAX_FRAME)
        return std::nullopt;
    return frame;
}

} // namespace quorrin
