#pragma once

// Frames on the wire: a 4-byte big-endian body length, then the body, the
// one-line JSON text of one message object in UTF-8.

#include "config/constants.h"
#include "network/socket.h"
#include "protocol/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorrin {

inline constexpr std::size_t HEADER = 4;

// Message type names.
inline constexpr std::string_view T_JOIN = "join";
inline constexpr std::string_view T_JOINED = "joined";
inline constexpr std::string_view T_CHAT = "chat";
inline constexpr std::string_view T_IMAGE = "image";
inline constexpr std::string_view T_SYSTEM = "system";
inline constexpr std::string_view T_MESSAGE = "message";
inline constexpr std::string_view T_AVATAR = "avatar";

// Header and body of one frame.
std::string encode(const Json& msg);

// Validates and parses one frame body: UTF-8, JSON, top-level object.
std::optional<Json> decode_body(std::string_view body);

// Writes encode(msg) with one whole-buffer write; false on failure. Takes
// no lock: callers serialise writes to one connection.
bool send_msg(net::socket_t sock, const Json& msg);

// Reads one whole frame and returns its object, or nullopt when the peer
// closed, the read failed or the frame was refused; the connection is then
// over. A length of 0 or above MAX_FRAME is refused before any body byte
// is read or allocated.
std::optional<Json> recv_msg(net::socket_t sock);

// The "type" member when it is a string, else empty.
std::string_view message_type(const Json& msg);

} // namespace quorrin
