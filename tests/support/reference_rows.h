#pragma once

// The slow ways of writing what the host writes fast: a relayed message
// built as JSON with its avatar spliced on, and the row a read of the log
// gives back. Tests hold the host's own writers to these bytes.

#include "protocol/json.h"
#include "storage/db.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::test {

// The frame of `msg` with "avatar" added as its last member, given as its
// JSON text: the same bytes encode() writes for the message with that
// member appended. nullopt when the body exceeds MAX_FRAME.
std::optional<std::string> frame_with_avatar(const Json& msg, std::string_view avatar_text);

// The row that ChatDB::recent() reads back for `row`, stored with `id` and
// the avatar value `given`: members in the table's column order `columns`.
// Null when a column is one this version does not write.
Json read_back_row(std::int64_t id, const NewRow& row, const Json& given, const std::vector<std::string>& columns);

} // namespace quorrin::test
