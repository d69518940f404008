/*
 * Builds the request for rows older than a given id and reads that id back, letting through only
 * values a row can have.
 */
#include "protocol/older_history.h"

#include "protocol/member_messages.h"

#include <limits>

namespace quorrin {

Json older_history_request(std::int64_t before_id)
{
    return Json {{"type", T_HISTORY}, {"before", before_id}};
}

std::optional<std::int64_t> positive_id(const Json* value)
{
    if (!value || !value->is_number_integer())
        return std::nullopt;
    // Checked while still unsigned: 9223372036854775808 would become negative if converted first.
    if (value->is_number_unsigned()) {
        const auto id = value->get<std::uint64_t>();
        if (id == 0 || id > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(id);
    }
    const auto id = value->get<std::int64_t>();
    if (id <= 0)
        return std::nullopt;
    return id;
}

std::optional<std::int64_t> older_history_before(const Json& msg)
{
    return positive_id(find_member(msg, "before"));
}

} // namespace quorrin
