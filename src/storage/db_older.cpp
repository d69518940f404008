#include "storage/db.h"
#include "storage/db_sql.h"
#include "storage/stored_avatar.h"

#include <QCryptographicHash>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

// Older history a member brings: its rows are added unless the log already
// holds the same message.

namespace quorrin {

using namespace sql;

namespace {

constexpr const char* SELECT_STAMPED_BETWEEN =
        "SELECT kind, cid, ts, text, image FROM messages WHERE room=? AND ts BETWEEN ? AND ?";

// A value as a key part: numbers as doubles (a REAL column gives back 5.0
// for a stored 5), strings as they are, anything else as its JSON text.
std::string key_part(const Json& value)
{
    if (value.is_number())
        return to_line(Json(value.get<double>()));
    if (value.is_string())
        return "s" + value.get<std::string>();
    return to_line(value);
}

// What makes two log rows the same message. The picture counts by its
// digest: a history answer can bring hundreds of megabytes of them.
std::string row_key(const Json& kind, const Json& cid, const Json& ts, const Json& text, const Json& image)
{
    QByteArray digest;
    if (image.is_string()) {
        const std::string& bytes = image.get_ref<const std::string&>();
        digest = QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                          QCryptographicHash::Sha256);
    }
    return to_line(Json::array({key_part(kind), key_part(cid), key_part(ts), key_part(text),
                                image.is_string() ? Json(digest.toHex().toStdString()) : Json(key_part(image))}));
}

} // namespace

std::optional<std::size_t> ChatDB::add_older(const std::string& room, const std::vector<NewRow>& rows)
{
    std::vector<const NewRow*> stamped;
    double first = 0, last = 0;
    for (const NewRow& row : rows) {
        if (!row.ts.is_number())
            continue;
        const double ts = row.ts.get<double>();
        if (!std::isfinite(ts))
            continue;
        first = stamped.empty() ? ts : std::min(first, ts);
        last = stamped.empty() ? ts : std::max(last, ts);
        stamped.push_back(&row);
    }
    std::lock_guard guard(_lock);
    ++_own_writes;
    sqlite3* conn = _conn.get();
    if (stamped.empty())
        return conn ? std::optional<std::size_t>(0) : std::nullopt;
    if (!conn || !exec(conn, "BEGIN IMMEDIATE")) {
        _set_error(describe(conn, "cannot store the older history"));
        return std::nullopt;
    }
    const auto fail = [&]() -> std::optional<std::size_t> {
        _set_error(describe(conn, "cannot store the older history"));
        exec(conn, "ROLLBACK");
        return std::nullopt;
    };
    // Only rows stamped within the new rows' span can be the same messages.
    std::set<std::string> known;
    {
        StmtPtr stmt(prepare(conn, SELECT_STAMPED_BETWEEN));
        sqlite3_stmt* s = stmt.get();
        if (!s || !bind_text(s, 1, room) || sqlite3_bind_double(s, 2, first) != SQLITE_OK
            || sqlite3_bind_double(s, 3, last) != SQLITE_OK)
            return fail();
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            known.insert(row_key(column_value(s, 0), column_value(s, 1), column_value(s, 2), column_value(s, 3),
                                 column_value(s, 4)));
        if (rc != SQLITE_DONE)
            return fail();
    }
    std::size_t added = 0;
    for (const NewRow* row : stamped) {
        if (!known.insert(row_key(Json(row->kind), row->cid, row->ts, row->text, row->image)).second)
            continue;
        if (_insert_locked(*row, stored_avatar(row->avatar), row->ts) == 0)
            return fail();
        ++added;
    }
    if (!exec(conn, "COMMIT"))
        return fail();
    return added;
}

} // namespace quorrin
