#include "storage/stored_avatar.h"

#include <optional>

namespace quorrin {

Json stored_avatar(const Json& given)
{
    if (given.is_string() || given.is_null())
        return given;
    return to_line(given);
}

Json read_back_avatar(Json stored)
{
    if (!stored.is_string())
        return stored;
    const std::string& text = stored.get_ref<const std::string&>();
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
        if (std::optional<Json> parsed = parse_json(text))
            return std::move(*parsed);
    }
    return stored;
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

} // namespace quorrin
