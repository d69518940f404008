// The program's rules for JSON values: what is empty, a member by name,
// the default avatar.

#include "protocol/json.h"

#include <cstdint>

namespace quorrin {

bool is_empty_value(const Json* value)
{
    if (!value)
        return true;
    switch (value->type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return true;
    case Json::value_t::boolean:
        return !value->get<bool>();
    case Json::value_t::number_integer:
        // Code that stores a plain int lands here even for 0, while the parser keeps non-negative
        // numbers unsigned.
        return value->get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
        return value->get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
        // -0.0 compares equal to 0.0 and is empty too; 0.001 is not.
        return value->get<double>() == 0.0;
    case Json::value_t::string:
        return value->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
        // Only the outer container counts: [] is empty, [null] is not.
        return value->empty();
    case Json::value_t::binary:
        return value->get_binary().empty();
    }
    return false;
}

const Json* find_member(const Json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    // The pointer leads into `object` itself, so it must not outlive it or a change to its
    // members.
    return it == object.end() ? nullptr : &*it;
}

Json default_avatar()
{
    Json avatar = Json::object();
    // Insertion order is the written order.
    avatar["mode"] = "auto";
    avatar["color"] = "#1565C0";
    avatar["image"] = "";
    return avatar;
}

} // namespace quorrin
