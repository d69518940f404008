#include "network/history_frame.h"

#include "protocol/frame.h"
#include "storage/stored_avatar.h"

#include <cstdint>
#include <memory>

namespace quorrin {

std::string history_row_line(const Json& row)
{
    std::string text = to_line(row);
    if (nesting_depth(text, MAX_JSON_DEPTH - 2) > MAX_JSON_DEPTH - 2) {
        Json copy = row;
        if (copy.contains("avatar") && !copy["avatar"].is_string())
            copy["avatar"] = to_line(copy["avatar"]);
        text = to_line(copy);
    }
    return text;
}

std::string history_avatar_line(const Json& given)
{
    // As ChatDB::recent() reads it back: an object's or array's stored text
    // is the writer's own and parses back to the same value.
    const Json value = given.is_object() || given.is_array() ? given : read_back_avatar(stored_avatar(given));
    std::string text = to_line(value);
    // The row is one level above its avatar, and its other values are
    // scalars: the rule of history_row_line() for the whole row.
    if (!value.is_string() && nesting_depth(text, MAX_JSON_DEPTH - 3) > MAX_JSON_DEPTH - 3)
        text = to_line(Json(text));
    return text;
}

std::optional<std::string> history_row_line(std::int64_t id, const std::vector<std::string>& columns,
                                            std::string_view room_line, const MessageFrame& message,
                                            std::string_view avatar_line)
{
    constexpr std::string_view NULL_LINE = "null";
    const auto or_null = [&](MessageFrame::Place place) {
        return place.size ? message.value(place) : NULL_LINE;
    };
    const std::string id_line = std::to_string(id);
    // The value text of each column, in order; nullopt for one unknown.
    std::vector<std::string_view> values;
    values.reserve(columns.size());
    for (const std::string& name : columns) {
        if (name == "id")
            values.push_back(id_line);
        else if (name == "room")
            values.push_back(room_line);
        else if (name == "cid")
            values.push_back(message.value(message.cid));
        else if (name == "nickname")
            values.push_back(message.value(message.nickname));
        else if (name == "kind")
            values.push_back(message.value(message.kind));
        else if (name == "text")
            values.push_back(or_null(message.text));
        else if (name == "image")
            values.push_back(or_null(message.image));
        else if (name == "ts")
            values.push_back(message.value(message.ts));
        else if (name == "avatar")
            values.push_back(avatar_line);
        else
            return std::nullopt;
    }
    // The cache keeps these texts: the buffer holds the text and no more.
    std::size_t size = 2;
    for (std::size_t i = 0; i < columns.size(); ++i)
        size += columns[i].size() + values[i].size() + 8;
    std::string out;
    out.reserve(size);
    out.push_back('{');
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0)
            out += ", ";
        append_string_line(out, columns[i]);
        out += ": ";
        out += values[i];
    }
    out.push_back('}');
    return out;
}

SharedPieces frame_with_rows(const Json& head, const std::vector<SharedFrame>& rows, std::string_view after_rows)
{
    std::string prefix = to_line(head);   // ends with "[]}"
    prefix.resize(prefix.size() - 2);

    std::size_t total = prefix.size() + 1 + after_rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i)
        total += rows[i]->size() + (i > 0 ? 2 : 0);
    std::size_t first = 0;
    while (first < rows.size() && total > MAX_FRAME) {
        total -= rows[first]->size() + (rows.size() - first > 1 ? 2 : 0);
        ++first;
    }
    if (total > MAX_FRAME)
        return nullptr;

    auto frame = std::make_shared<PieceFrame>();
    frame->head.reserve(HEADER + prefix.size());
    append_header(frame->head, std::uint32_t(total));
    frame->head += prefix;
    frame->rows.assign(rows.begin() + std::ptrdiff_t(first), rows.end());
    frame->tail.assign(1, ']');
    frame->tail.append(after_rows);
    return frame;
}

} // namespace quorrin
