#pragma once

// RelayedRowLine: the history texts of relayed messages for one column
// order of the log's table, put together from the frames' own value texts.
// The column names' texts are written once for every row that follows.

#include "protocol/message_frame.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin {

class RelayedRowLine {
public:
    // nullopt when a column is one this version does not write (the rows
    // are then read from the file instead).
    static std::optional<RelayedRowLine> for_columns(const std::vector<std::string>& columns);

    // The text history_row_line() gives for the row stored for `message`
    // under `id`: `room_line` the room's JSON text, `avatar_line` from
    // history_avatar_line().
    std::string line(std::int64_t id, std::string_view room_line, const MessageFrame& message,
                     std::string_view avatar_line) const;

private:
    enum class Value : std::uint8_t { id, room, cid, nickname, kind, text, image, ts, avatar };
    struct Column {
        std::string key;   // the name's text and ": ", after ", " but for the first
        Value value;
    };
    std::vector<Column> _columns;
};

} // namespace quorrin
