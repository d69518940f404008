#pragma once

// The member list as a member reads it from a "members" message.

#include "protocol/json.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

namespace quorrin {

struct MemberInfo {
    qint64 cid = 0;
    QString nickname;
    Json avatar;   // as received; avatar readers take a non-object as the default
    bool operator==(const MemberInfo& other) const = default;
};
using MemberList = QList<MemberInfo>;

// The list of a "members" message, or nullopt when it is malformed as a
// whole: "members" not an array, more than MAX_MEMBER_LIST entries, an
// entry that is not an object, a "cid" that is not an integer or a
// "nickname" that is not text. An avatar of any kind is taken (one
// member's odd avatar must not hide the list from everyone).
std::optional<MemberList> parse_member_list(const Json& msg);

} // namespace quorrin

Q_DECLARE_METATYPE(quorrin::MemberInfo)
Q_DECLARE_METATYPE(quorrin::MemberList)
