#pragma once

// Frames that carry log rows ("joined", the answer for older rows): the
// rows' texts are shared pieces, not copied, and the oldest are left out
// until the body fits into MAX_FRAME, so that every member can read it.

#include "network/server_outbox.h"
#include "protocol/json.h"
#include "protocol/message_frame.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin {

// The text of one row as these frames carry it, two levels deep. A stored
// avatar nested so deep that the frame would pass the readers' limit
// travels as its text instead: members read a non-object avatar as the
// default one, and nobody is locked out.
std::string history_row_line(const Json& row);

// The text of the avatar `given` inside such a row, as history_row_line()
// writes it for a row stored with that avatar value.
std::string history_avatar_line(const Json& given);

// The same text as history_row_line() gives for the row stored for the
// relayed `message` under `id`, put together from the frame's own value
// texts: members in the table's column order `columns`, `room_line` the
// room's JSON text, `avatar_line` from history_avatar_line(). nullopt when
// a column is one this version does not write (read the file instead).
std::optional<std::string> history_row_line(std::int64_t id, const std::vector<std::string>& columns,
                                            std::string_view room_line, const MessageFrame& message,
                                            std::string_view avatar_line);

// `head` is the message with its row array, empty, as its last member;
// `rows` are the texts of the rows, oldest first; `after_rows` is what
// follows the array's "]" (a closing "}" at the least). nullptr when even
// without rows the body would not fit.
SharedPieces frame_with_rows(const Json& head, const std::vector<SharedFrame>& rows, std::string_view after_rows);

} // namespace quorrin
