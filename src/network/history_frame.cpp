#include "network/history_frame.h"

#include "network/relayed_row_line.h"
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
    const std::optional<RelayedRowLine> writer = RelayedRowLine::for_columns(columns);
    if (!writer)
        return std::nullopt;
    return writer->line(id, room_line, message, avatar_line);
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
