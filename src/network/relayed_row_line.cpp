/*
 * Splits the work on a row's text in two. for_columns() runs once per column order and turns each
 * name into a finished key text with a tag for its value; line() then walks those columns for each
 * row and puts the matching value text after each key. line() changes no member and takes the
 * value texts as they are, so they must already be valid JSON.
 */
#include "network/relayed_row_line.h"

#include "protocol/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace quorrin {

std::optional<RelayedRowLine> RelayedRowLine::for_columns(const std::vector<std::string>& columns)
{
    static constexpr std::array<std::pair<std::string_view, Value>, 9> KNOWN {{
            {"id", Value::id},
            {"room", Value::room},
            {"cid", Value::cid},
            {"nickname", Value::nickname},
            {"kind", Value::kind},
            {"text", Value::text},
            {"image", Value::image},
            {"ts", Value::ts},
            {"avatar", Value::avatar},
    }};
    RelayedRowLine out;
    for (const std::string& name : columns) {
        const auto known = std::find_if(KNOWN.begin(), KNOWN.end(), [&name](const auto& k) { return k.first == name; });
        if (known == KNOWN.end())
            return std::nullopt;
        // The separator depends on _columns still being empty, so it is chosen before the push:
        // columns id and ts give the keys "id": and , "ts": in that order.
        Column column {out._columns.empty() ? "" : ", ", known->second};
        append_string_line(column.key, name);
        column.key += ": ";
        out._columns.push_back(std::move(column));
    }
    return out;
}

std::string RelayedRowLine::line(std::int64_t id, std::string_view room_line, const MessageFrame& message,
                                 std::string_view avatar_line) const
{
    constexpr std::string_view NULL_LINE = "null";
    // The longest id, -9223372036854775808, takes 20 characters, so to_chars() cannot run out of
    // room. id_line points into this array, which must outlive the joining below.
    std::array<char, 24> id_text {};
    const std::string_view id_line(id_text.data(),
                                   std::size_t(std::to_chars(id_text.begin(), id_text.end(), id).ptr - id_text.data()));
    // A text or image whose place has size 0 is written as null, so the row keeps all its columns.
    const auto or_null = [&](MessageFrame::Place place) { return place.size ? message.value(place) : NULL_LINE; };
    const auto value_of = [&](Value value) -> std::string_view {
        switch (value) {
        case Value::id: return id_line;
        case Value::room: return room_line;
        case Value::cid: return message.value(message.cid);
        case Value::nickname: return message.value(message.nickname);
        case Value::kind: return message.value(message.kind);
        case Value::text: return or_null(message.text);
        case Value::image: return or_null(message.image);
        case Value::ts: return message.value(message.ts);
        case Value::avatar: return avatar_line;
        }
        return NULL_LINE;
    };
    // The cache keeps these texts: the buffer holds the text and no more.
    std::size_t size = 2;
    // Must count what the second loop appends; the 2 is for the braces. {"id": 7, "ts": 5} needs 2
    // + 6 + 1 + 8 + 1 = 18.
    for (const Column& column : _columns)
        size += column.key.size() + value_of(column.value).size();
    std::string out;
    out.reserve(size);
    out.push_back('{');
    for (const Column& column : _columns) {
        out += column.key;
        out += value_of(column.value);
    }
    out.push_back('}');
    return out;
}

} // namespace quorrin
