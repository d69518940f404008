#pragma once

// Frames the server sends, built from messages.

#include "protocol/json.h"

#include <optional>
#include <string>

namespace quorrin {

// The frame of `msg`; nullopt when its body exceeds MAX_FRAME (every member
// would refuse it and lose its connection).
std::optional<std::string> frame_within_limit(const Json& msg);

} // namespace quorrin
