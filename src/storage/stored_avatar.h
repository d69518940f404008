#pragma once

// The forms of an avatar in the chat log: what is written to the avatar
// column, and what reading the row gives back. Whoever keeps rows of the
// log in memory (the server's history) uses these, not a rule of its own.

#include "protocol/json.h"
#include "storage/db.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorrin {

// The avatar as the store keeps it: null stays null, a string is kept as
// it is, any other value becomes its JSON text.
Json stored_avatar(const Json& given);

// A stored avatar as a read of the log returns it: a text that is an
// object's or an array's JSON is parsed again, anything else is unchanged.
Json read_back_avatar(Json stored);

// The row that ChatDB::recent() reads back for `row`, stored with `id` and
// the avatar value `given`: members in the table's column order `columns`.
// Null when a column is one this version does not write (read the file
// instead).
Json read_back_row(std::int64_t id, const NewRow& row, const Json& given, const std::vector<std::string>& columns);

} // namespace quorrin
