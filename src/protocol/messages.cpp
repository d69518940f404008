/*
 * Turns loosely typed JSON into chat items, avatars and connection words, and back. Readers check
 * a value's type before using it and fall back to a default or an absent field, so a malformed
 * member does not spoil the rest of its item. Both ChatItem::from_json overloads share one
 * template, which copies or moves the picture text depending on whether its argument is const. The
 * list readers pass their rows through the matching overload. The writers set members in a fixed
 * order, which the bytes sent depend on.
 */
#include "protocol/messages.h"

#include "protocol/frame.h"

#include <type_traits>

namespace quorrin {

namespace {

// The type is tested first because get_ref throws when the value is not a string.
bool _is_word(const Json& object, std::string_view key, std::string_view word)
{
    const Json* value = find_member(object, key);
    return value && value->is_string() && value->get_ref<const std::string&>() == word;
}

std::optional<std::string> _string_of(const Json& object, std::string_view key)
{
    const Json* value = find_member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

} // namespace

// ---- Avatar ----

Avatar Avatar::from_json(const Json& value)
{
    // Starts from the defaults of the struct, so each key that is not found leaves its default
    // standing.
    Avatar avatar;
    if (!value.is_object())
        return avatar;
    if (const Json* mode = find_member(value, "mode"))
        avatar.mode = *mode;
    if (const Json* color = find_member(value, "color"))
        avatar.color = *color;
    if (const Json* image = find_member(value, "image"))
        avatar.image = *image;
    return avatar;
}

Json Avatar::to_json() const
{
    Json out = Json::object();
    out["mode"] = mode;
    out["color"] = color;
    out["image"] = image;
    return out;
}

// `mode` and `image` hold whatever a peer sent, so both are checked to be strings before they are
// read as such.
bool Avatar::is_image() const
{
    return mode.is_string() && mode.get_ref<const std::string&>() == "image" && image.is_string()
        && !image.get_ref<const std::string&>().empty();
}

// ---- ChatItem ----

namespace {

// The "image" member when it is a non-empty string.
const std::string* _picture_text(const Json& value)
{
    const Json* image = find_member(value, "image");
    if (!image || !image->is_string() || image->get_ref<const std::string&>().empty())
        return nullptr;
    return &image->get_ref<const std::string&>();
}

// The reader of ChatItem::from_json; a non-const `value` gives up the
// picture's text instead of having it copied.
template <typename Value>
ChatItem _item_from(Value& value)
{
    ChatItem item;
    // Tested before the picture case, so an item with type "system" and kind "image" is a notice
    // and its picture is not read.
    if (_is_word(value, "kind", KIND_SYSTEM) || _is_word(value, "type", T_SYSTEM)) {
        item.kind = ChatItem::Kind::notice;
    } else if (_is_word(value, "kind", KIND_IMAGE)) {
        // An "image" kind without usable picture text stays a text item, which keeps the rule that
        // a picture's `image` is never empty.
        if (const std::string* image = _picture_text(value)) {
            item.kind = ChatItem::Kind::picture;
            // The const reader must copy. The other moves the string out, leaving the member in
            // place with unspecified content; find() cannot miss, since _picture_text() has just
            // found the key.
            if constexpr (std::is_const_v<Value>)
                item.image = *image;
            else
                item.image = std::move(value.find("image")->template get_ref<std::string&>());
        }
    }
    item.nickname = _string_of(value, "nickname").value_or(std::string());
    item.text = _string_of(value, "text");
    if (item.is_picture())
        item.name = _string_of(value, "name").value_or(std::string());
    if (const Json* cid = find_member(value, "cid"))
        item.cid = *cid;
    if (const Json* ts = find_member(value, "ts"); ts && ts->is_number())
        item.ts = ts->get<double>();
    // An unsigned value also counts as an integer, and one above INT64_MAX would turn negative
    // when converted: 9223372036854775808 therefore leaves `id` absent.
    if (const Json* id = find_member(value, "id"); id && id->is_number_integer()
        && !(id->is_number_unsigned() && id->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
        item.id = id->get<std::int64_t>();
    // Avatar::from_json would turn a non-object into the default avatar; the check keeps "no
    // avatar" distinct from it.
    if (const Json* avatar = find_member(value, "avatar"); avatar && avatar->is_object())
        item.avatar = Avatar::from_json(*avatar);
    return item;
}

} // namespace

ChatItem ChatItem::from_json(const Json& value)
{
    return _item_from(value);
}

// `value` has a name and so is an lvalue here: the template deduces plain Json, not const, and
// takes the moving branch.
ChatItem ChatItem::from_json(Json&& value)
{
    return _item_from(value);
}

// The order of the assignments is the order of the members on the wire, and message_frame() writes
// the same sequence by hand. `id` is not written.
Json ChatItem::to_json() const
{
    Json out = Json::object();
    if (is_notice()) {
        out["type"] = T_SYSTEM;
        out["text"] = text.value_or(std::string());
        if (ts)
            out["ts"] = *ts;
        return out;
    }
    out["type"] = T_MESSAGE;
    out["cid"] = cid;
    out["nickname"] = nickname;
    if (is_picture()) {
        out["kind"] = KIND_IMAGE;
        out["image"] = image;
        out["name"] = name;
    } else {
        out["kind"] = KIND_TEXT;
        out["text"] = text.value_or(std::string());
    }
    if (ts)
        out["ts"] = *ts;
    // An absent avatar is written as null rather than left out; from_json reads that back as
    // absent.
    out["avatar"] = avatar ? avatar->to_json() : Json();
    return out;
}

// Both numbers become doubles, so a sender id of 3 and 3.0 give the same key.
std::optional<std::pair<double, double>> ChatItem::key() const
{
    if (is_notice() || !cid.is_number() || !ts)
        return std::nullopt;
    return std::make_pair(cid.get<double>(), *ts);
}

std::vector<ChatItem> chat_items_from_json(const Json& rows)
{
    std::vector<ChatItem> items;
    if (!rows.is_array())
        return items;
    items.reserve(rows.size());
    // Rows that are not objects are skipped, so the result can be shorter than `rows`.
    for (const Json& row : rows)
        if (row.is_object())
            items.push_back(ChatItem::from_json(row));
    return items;
}

std::vector<ChatItem> chat_items_from_json(Json&& rows)
{
    std::vector<ChatItem> items;
    if (!rows.is_array())
        return items;
    items.reserve(rows.size());
    // The rows themselves stay in the array; only their picture texts are moved out.
    for (Json& row : rows)
        if (row.is_object())
            items.push_back(ChatItem::from_json(std::move(row)));
    return items;
}

// ---- ConnStatus, ConnMode ----

std::string_view to_word(ConnStatus status)
{
    switch (status) {
    case ConnStatus::connecting:
        return "connecting";
    case ConnStatus::connected:
        return "connected";
    case ConnStatus::disconnected:
        break;
    }
    return "disconnected";
}

// Compares against to_word(), so the spellings are kept in one place. A new status must be added
// to this list or its word will not be recognized.
std::optional<ConnStatus> conn_status_from_word(std::string_view word)
{
    for (const ConnStatus status : {ConnStatus::connecting, ConnStatus::connected, ConnStatus::disconnected})
        if (word == to_word(status))
            return status;
    return std::nullopt;
}

std::string_view to_word(ConnMode mode)
{
    return mode == ConnMode::host ? "host" : "client";
}

// `join` is stored as "client", not "join". The match is exact, including case.
std::optional<ConnMode> conn_mode_from_word(std::string_view word)
{
    if (word == "host")
        return ConnMode::host;
    if (word == "client")
        return ConnMode::join;
    return std::nullopt;
}

} // namespace quorrin
