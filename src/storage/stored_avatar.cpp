/*
 * Converts avatars to their stored form and back; a given string that itself holds an object's or
 * array's JSON comes back parsed, not as text.
 */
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
    // Bare numbers and quoted words are valid JSON too; testing the first character keeps them as
    // text.
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
        if (std::optional<Json> parsed = parse_json(text))
            return std::move(*parsed);
    }
    return stored;
}

} // namespace quorrin
