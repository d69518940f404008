// Frame layout, both directions:
//
//   offset 0  4 bytes  body length L, unsigned, big-endian
//   offset 4  L bytes  body: one JSON object on one line, UTF-8
//
// Frames follow each other with nothing between them. A reader accepts L
// from 1 to MAX_FRAME and compares it before reading or allocating the
// body, so a hostile header costs nothing. Any refusal ends the connection:
// the reader never skips or resynchronises.

#include "protocol/frame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quorrin {

namespace {

// First piece of a body that is read; later pieces double it.
constexpr std::size_t FIRST_BODY_CHUNK = 64 * 1024;

} // namespace

std::string encode(const Json& msg)
{
    const std::string body = to_line(msg);
    if (body.size() > UINT32_MAX)
        return {};   // cannot be framed; send_msg reports the failure
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(HEADER + body.size());
    frame.push_back(char((n >> 24) & 0xFF));
    frame.push_back(char((n >> 16) & 0xFF));
    frame.push_back(char((n >> 8) & 0xFF));
    frame.push_back(char(n & 0xFF));
    frame += body;
    return frame;
}

std::optional<Json> decode_body(std::string_view body)
{
    // parse_json checks the UTF-8 of the whole text first.
    auto value = parse_json(body);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

bool send_msg(net::socket_t sock, const Json& msg)
{
    const std::string frame = encode(msg);
    if (frame.empty())
        return false;
    return net::send_all(sock, frame.data(), frame.size());
}

std::optional<Json> recv_msg(net::socket_t sock)
{
    unsigned char header[HEADER];
    if (!net::recv_exact(sock, reinterpret_cast<char*>(header), HEADER))
        return std::nullopt;
    const std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16)
            | (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    if (length == 0 || length > MAX_FRAME)
        return std::nullopt;
    // The body grows as its bytes arrive (doubling from FIRST_BODY_CHUNK)
    // instead of being allocated at the announced length: a peer that
    // announces MAX_FRAME and then sends a few bytes, or nothing, holds a
    // few bytes of ours rather than 64 MiB per connection.
    std::string body;
    try {
        std::size_t want = std::min<std::size_t>(length, FIRST_BODY_CHUNK);
        while (body.size() < length) {
            const std::size_t have = body.size();
            body.resize(have + want);
            if (!net::recv_exact(sock, body.data() + have, want))
                return std::nullopt;
            want = std::min<std::size_t>(length - body.size(), body.size());
        }
    } catch (...) {
        return std::nullopt;
    }
    return decode_body(body);
}

std::string_view message_type(const Json& msg)
{
    const Json* type = find_member(msg, "type");
    if (!type || !type->is_string())
        return {};
    return type->get_ref<const std::string&>();
}

} // namespace quorrin
