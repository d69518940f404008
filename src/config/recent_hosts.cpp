/*
 * Reading filters whatever the profile holds into a valid list, and remembering a host starts from
 * that reading, so each write also cleans the stored member.
 */
#include "config/recent_hosts.h"

#include "config/text_rules.h"

namespace quorrin {

QStringList recent_hosts(const Json& profile)
{
    QStringList out;
    const Json* list = find_member(profile, "recent_hosts");
    if (!list || !list->is_array())
        return out;
    for (const Json& item : *list) {
        // The limit counts kept entries, so skipped non-strings, blanks and repeats use up no
        // place.
        if (out.size() >= MAX_RECENT_HOSTS)
            break;
        if (!item.is_string())
            continue;
        const QString host = trim_text(QString::fromStdString(item.get<std::string>()));
        if (!host.isEmpty() && !out.contains(host))
            out << host;
    }
    return out;
}

void remember_host(Json& profile, const QString& host)
{
    const QString given = trim_text(host);
    if (given.isEmpty() || !profile.is_object())
        return;
    QStringList hosts = recent_hosts(profile);
    // With ten stored, a known host only moves to the front, while a new one makes eleven and the
    // last goes.
    hosts.removeAll(given);
    hosts.prepend(given);
    while (hosts.size() > MAX_RECENT_HOSTS)
        hosts.removeLast();
    Json list = Json::array();
    for (const QString& h : std::as_const(hosts))
        list.push_back(h.toStdString());
    profile["recent_hosts"] = std::move(list);
}

} // namespace quorrin
