/*
 * Reads the entries in one pass into a list of its own, so a bad entry anywhere gives no list
 * rather than a shortened one.
 */
#include "network/member_list.h"

#include "protocol/member_messages.h"

#include <cstdint>

namespace quorrin {

std::optional<MemberList> parse_member_list(const Json& msg)
{
    const Json* members = find_member(msg, "members");
    if (!members || !members->is_array() || members->size() > MAX_MEMBER_LIST)
        return std::nullopt;
    MemberList out;
    out.reserve(qsizetype(members->size()));
    for (const Json& item : *members) {
        if (!item.is_object())
            return std::nullopt;
        const Json* cid = find_member(item, "cid");
        const Json* nickname = find_member(item, "nickname");
        if (!cid || !nickname || !nickname->is_string())
            return std::nullopt;
        MemberInfo info;
        // An unsigned number also passes is_number_integer(), so this test must come first:
        // 9223372036854775808 is refused here, where get<qint64>() would turn it into a negative
        // cid.
        if (cid->is_number_unsigned()) {
            if (cid->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
                return std::nullopt;
            info.cid = qint64(cid->get<std::uint64_t>());
        } else if (cid->is_number_integer()) {
            info.cid = cid->get<qint64>();
        } else {
            return std::nullopt;
        }
        info.nickname = QString::fromStdString(nickname->get<std::string>());
        // Without an "avatar" member the field keeps the null value it was built with.
        if (const Json* avatar = find_member(item, "avatar"))
            info.avatar = *avatar;
        out.push_back(std::move(info));
    }
    return out;
}

} // namespace quorrin
