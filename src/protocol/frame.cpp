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

namespace quorrin {

std::uint32_t frame_length_of(const char* header)
{
    const auto* h = reinterpret_cast<const unsigned char*>(header);
    return (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8)
            | std::uint32_t(h[3]);
}

void append_header(std::string& out, std::uint32_t length)
{
    out.push_back(char((length >> 24) & 0xFF));
    out.push_back(char((length >> 16) & 0xFF));
    out.push_back(char((length >> 8) & 0xFF));
    out.push_back(char(length & 0xFF));
}

std::string encode(const Json& msg)
{
    const std::string body = to_line(msg);
    if (body.size() > UINT32_MAX)
        return {};   // cannot be framed; the writer reports the failure
    std::string frame;
    frame.reserve(HEADER + body.size());
    append_header(frame, static_cast<std::uint32_t>(body.size()));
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

std::string_view message_type(const Json& msg)
{
    const Json* type = find_member(msg, "type");
    if (!type || !type->is_string())
        return {};
    return type->get_ref<const std::string&>();
}

} // namespace quorrin
