#pragma once

// OwnIds: which member ids are this member's own, so that exactly the
// messages this member sent are drawn as its own.
//
// A host that names its group in "joined" ("group_id") never hands out a
// member id twice for that group, so every id it ever gave this member
// stays the member's own, across reconnections and restarts of either
// side. They are kept in "own_ids.json" in the data folder:
//   {"groups": {"<group_id>": [3, 17, 42], ...}}
// ids ascending, the group joined last at the end. A host that does not
// name its group counts from 1 again when it restarts: there only the
// current connection's id is own, and nothing is kept.

#include "protocol/json.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace quorrin {

class OwnIds {
public:
    // `path` of the file; empty: the data folder's own_ids.json, found at
    // the first "joined" (nothing is kept when the folder cannot be made).
    explicit OwnIds(QString path = QString());

    // After each "joined": its "cid" is the current connection's id, its
    // "group_id", when present, names the group whose ids are kept.
    void joined(const Json& msg);
    // Whether a message's "cid" is one of this member's.
    bool contains(const Json& cid) const;

    // Bounds on what a host can make the file hold.
    static constexpr std::size_t MAX_IDS_PER_GROUP = 10000;   // oldest dropped
    static constexpr std::size_t MAX_GROUPS = 256;            // least recently joined dropped
    static constexpr std::size_t MAX_GROUP_ID_BYTES = 128;

private:
    QString _file();
    std::set<std::int64_t> _load(const std::string& group);
    void _save(const std::string& group, const std::set<std::int64_t>& ids);

    QString _path;
    Json _current;                  // the current connection's "cid", as sent
    std::optional<std::string> _group;   // the named group joined last
    std::set<std::int64_t> _ids;    // the group's ids kept for this member
};

// The data folder's own_ids.json; nullopt when the folder cannot be made.
std::optional<QString> own_ids_path();

} // namespace quorrin
