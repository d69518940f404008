#pragma once

// The server's answer to a member that asks for the rows before its
// oldest one: {"type": "history", "before": ID, "history": [rows]}.

#include "network/server_outbox.h"
#include "storage/db.h"

#include <cstdint>
#include <string>

namespace quorrin {

// The newest HISTORY_LIMIT rows of `room` with an id below `before_id`
// that fit into one frame, oldest first, each as "joined" carries its
// rows; an empty array when there are none. nullptr when the log cannot
// be read.
SharedPieces older_history_frame(ChatDB& db, const std::string& room, std::int64_t before_id);

} // namespace quorrin
