#pragma once

// The forms of an avatar in the chat log: what is written to the avatar
// column, and what reading the row gives back. Whoever keeps rows of the
// log in memory (the server's history) uses these, not a rule of its own.

#include "protocol/json.h"

namespace quorrin {

// The avatar as the store keeps it: null stays null, a string is kept as
// it is, any other value becomes its JSON text.
Json stored_avatar(const Json& given);

// A stored avatar as a read of the log returns it: a text that is an
// object's or an array's JSON is parsed again, anything else is unchanged.
Json read_back_avatar(Json stored);

} // namespace quorrin
