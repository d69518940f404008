#pragma once

// Frames on the wire: a 4-byte big-endian body length, then the body, the
// one-line JSON text of one message object in UTF-8.

#include "protocol/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin {

inline constexpr std::size_t HEADER = 4;
inline constexpr std::uint32_t MAX_FRAME = 67108864;   // largest frame body accepted

// Message type names.
inline constexpr std::string_view T_JOIN = "join";
inline constexpr std::string_view T_JOINED = "joined";
inline constexpr std::string_view T_CHAT = "chat";
inline constexpr std::string_view T_IMAGE = "image";
inline constexpr std::string_view T_SYSTEM = "system";
inline constexpr std::string_view T_MESSAGE = "message";
inline constexpr std::string_view T_AVATAR = "avatar";

// What a relayed message or a stored row holds (its "kind").
inline constexpr std::string_view KIND_TEXT = "text";
inline constexpr std::string_view KIND_IMAGE = "image";
inline constexpr std::string_view KIND_SYSTEM = "system";

// Header and body of one frame.
std::string encode(const Json& msg);

// The body length a header gives (`header` holds at least HEADER bytes).
std::uint32_t frame_length_of(const char* header);
// Appends the header of a body of `length` bytes.
void append_header(std::string& out, std::uint32_t length);

// Validates and parses one frame body: UTF-8, JSON, top-level object.
std::optional<Json> decode_body(std::string_view body);

// The "type" member when it is a string, else empty.
std::string_view message_type(const Json& msg);

} // namespace quorrin
