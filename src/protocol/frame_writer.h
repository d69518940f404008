#pragma once

// Frames the server sends, built from messages or spliced from their parts.

#include "protocol/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorrin {

// The frame of `msg`; nullopt when its body exceeds MAX_FRAME (every member
// would refuse it and lose its connection).
std::optional<std::string> frame_within_limit(const Json& msg);

// The frame of `msg` with "avatar" added as its last member, given as its
// JSON text: the same bytes encode() writes for the message with that
// member appended. nullopt when the body exceeds MAX_FRAME.
std::optional<std::string> frame_with_avatar(const Json& msg, std::string_view avatar_text);

} // namespace quorrin
