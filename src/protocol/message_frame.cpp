#include "protocol/message_frame.h"

#include "protocol/frame.h"
#include "protocol/json.h"

#include <cstdint>

namespace quorrin {

namespace {

// The member names and separators to_line() writes for a relayed message.
constexpr std::string_view HEAD = "{\"type\": \"message\", \"cid\": ";
constexpr std::string_view NICKNAME = ", \"nickname\": ";
constexpr std::string_view KIND = ", \"kind\": ";
constexpr std::string_view TEXT = ", \"text\": ";
constexpr std::string_view IMAGE = ", \"image\": ";
constexpr std::string_view NAME = ", \"name\": ";
constexpr std::string_view TS = ", \"ts\": ";
constexpr std::string_view AVATAR = ", \"avatar\": ";
constexpr char OBJECT_END = '}';

// Room for the member names, quotes and the two numbers' digits.
constexpr std::size_t FIXED = 192;

// Appends what `write` adds to `out` and returns where it lies.
template <typename Write>
MessageFrame::Place placed(std::string& out, Write write)
{
    const std::size_t at = out.size();
    write(out);
    return {at, out.size() - at};
}

} // namespace

std::optional<MessageFrame> message_frame(const MessageParts& parts, std::string_view avatar_text)
{
    MessageFrame frame;
    std::string& out = frame.bytes;
    // Frames wait in every member's queue: the buffer is sized to the text
    // without escapes, and given back below when escapes outgrew it.
    out.reserve(HEADER + FIXED + parts.nickname.size() + parts.text.size() + parts.image.size()
                + parts.name.size() + avatar_text.size());
    out.append(HEADER, '\0');   // the length goes here once it is known
    out += HEAD;
    frame.cid = placed(out, [&](std::string& o) { o += std::to_string(parts.cid); });
    out += NICKNAME;
    frame.nickname = placed(out, [&](std::string& o) { append_string_line(o, parts.nickname); });
    out += KIND;
    frame.kind = placed(out, [&](std::string& o) {
        append_string_line(o, parts.picture ? std::string_view(KIND_IMAGE) : std::string_view(KIND_TEXT));
    });
    if (parts.picture) {
        out += IMAGE;
        frame.image = placed(out, [&](std::string& o) { append_string_line(o, parts.image); });
        out += NAME;
        append_string_line(out, parts.name);
    } else {
        out += TEXT;
        frame.text = placed(out, [&](std::string& o) { append_string_line(o, parts.text); });
    }
    out += TS;
    frame.ts = placed(out, [&](std::string& o) { append_number_line(o, parts.ts); });
    out += AVATAR;
    out += avatar_text;
    out.push_back(OBJECT_END);
    const std::size_t length = out.size() - HEADER;
    if (length > MAX_FRAME)
        return std::nullopt;
    std::string header;
    append_header(header, static_cast<std::uint32_t>(length));
    out.replace(0, HEADER, header);
    if (out.capacity() - out.size() > out.size() / 8 + FIXED)
        out.shrink_to_fit();
    return frame;
}

} // namespace quorrin
