#include "protocol/frame_writer.h"

#include "protocol/frame.h"

namespace quorrin {

namespace {

// What to_line() writes between an object's members and before a value.
constexpr std::string_view AVATAR_MEMBER = ", \"avatar\": ";
constexpr char OBJECT_END = '}';

} // namespace

std::optional<std::string> frame_within_limit(const Json& msg)
{
    std::string frame = encode(msg);
    if (frame.empty() || frame.size() - HEADER > MAX_FRAME)
        return std::nullopt;
    return frame;
}

std::optional<std::string> frame_with_avatar(const Json& msg, std::string_view avatar_text)
{
    std::string line = to_line(msg);   // an object: ends with its closing brace
    line.pop_back();
    const std::size_t length = line.size() + AVATAR_MEMBER.size() + avatar_text.size() + 1;
    if (length > MAX_FRAME)
        return std::nullopt;
    std::string frame;
    frame.reserve(HEADER + length);
    append_header(frame, static_cast<std::uint32_t>(length));
    frame += line;
    frame += AVATAR_MEMBER;
    frame += avatar_text;
    frame.push_back(OBJECT_END);
    return frame;
}

} // namespace quorrin
