#pragma once

// The addresses of the groups the user joined, newest first, kept in the
// profile under "recent_hosts" (a member older versions carry along
// unread) for the start dialog to offer.

#include "protocol/json.h"

#include <QString>
#include <QStringList>

namespace quorrin {

inline constexpr int MAX_RECENT_HOSTS = 10;

// The remembered addresses: the texts of "recent_hosts" in order, without
// blanks around them, empty ones and repeats, at most MAX_RECENT_HOSTS; a
// member of another type reads as none.
QStringList recent_hosts(const Json& profile);

// Puts `host` (trimmed) first, drops an earlier copy of it and the oldest
// beyond the limit. An empty address changes nothing.
void remember_host(Json& profile, const QString& host);

} // namespace quorrin
