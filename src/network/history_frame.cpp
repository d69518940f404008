#include "network/history_frame.h"

#include "protocol/frame.h"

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
