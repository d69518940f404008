#pragma once

// Asking the host for older rows, and reading which rows an answer is for.

#include "protocol/json.h"

#include <cstdint>
#include <optional>

namespace quorrin {

// {"type": "history", "before": before_id}
Json older_history_request(std::int64_t before_id);

// `value` when it is a positive integer that fits a row id, else nullopt.
std::optional<std::int64_t> positive_id(const Json* value);

// The "before" of a request or an answer: a positive integer that fits a
// row id. nullopt for anything else (missing, text, fraction, zero or
// below, beyond 64 bits): such a message is ignored.
std::optional<std::int64_t> older_history_before(const Json& msg);

} // namespace quorrin
