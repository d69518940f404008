#pragma once

// Frames that carry log rows ("joined", the answer for older rows): the
// rows' texts are shared pieces, not copied, and the oldest are left out
// until the body fits into MAX_FRAME, so that every member can read it.

#include "network/server_outbox.h"
#include "protocol/json.h"

#include <string_view>
#include <vector>

namespace quorrin {

// The text of one row as these frames carry it, two levels deep. A stored
// avatar nested so deep that the frame would pass the readers' limit
// travels as its text instead: members read a non-object avatar as the
// default one, and nobody is locked out.
std::string history_row_line(const Json& row);

// `head` is the message with its row array, empty, as its last member;
// `rows` are the texts of the rows, oldest first; `after_rows` is what
// follows the array's "]" (a closing "}" at the least). nullptr when even
// without rows the body would not fit.
SharedPieces frame_with_rows(const Json& head, const std::vector<SharedFrame>& rows, std::string_view after_rows);

} // namespace quorrin
