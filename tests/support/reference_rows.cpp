#include "support/reference_rows.h"

#include "protocol/frame.h"
#include "storage/stored_avatar.h"

namespace quorrin::test {

std::optional<std::string> frame_with_avatar(const Json& msg, std::string_view avatar_text)
{
    // What to_line() writes between an object's members and before a value.
    constexpr std::string_view AVATAR_MEMBER = ", \"avatar\": ";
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
    frame.push_back('}');
    return frame;
}

Json read_back_row(std::int64_t id, const NewRow& row, const Json& given, const std::vector<std::string>& columns)
{
    Json out = Json::object();
    for (const std::string& name : columns) {
        if (name == "id") {
            out[name] = id;
        } else if (name == "room") {
            out[name] = row.room;
        } else if (name == "cid") {
            out[name] = row.cid;
        } else if (name == "nickname") {
            out[name] = row.nickname;
        } else if (name == "kind") {
            out[name] = row.kind;
        } else if (name == "text") {
            out[name] = row.text;
        } else if (name == "image") {
            out[name] = row.image;
        } else if (name == "ts") {
            out[name] = row.ts;
        } else if (name == "avatar") {
            // An object's or array's stored text is the writer's own and
            // parses back to the same value: no need to parse it.
            out[name] = given.is_object() || given.is_array() ? given : read_back_avatar(stored_avatar(given));
        } else {
            return nullptr;
        }
    }
    return out;
}

} // namespace quorrin::test
