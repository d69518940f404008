#include "storage/db.h"
#include "storage/db_sql.h"
#include "storage/stored_avatar.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

// Reading rows: the newest of a room and those before a given row.

namespace quorrin {

using namespace sql;

namespace {

constexpr const char* SELECT_RECENT = "SELECT * FROM messages WHERE room=? ORDER BY id DESC LIMIT ?";
constexpr const char* SELECT_BEFORE = "SELECT * FROM messages WHERE room=? AND id<? ORDER BY id DESC LIMIT ?";

// Rows read newest first, turned oldest first, each avatar stored as JSON
// text given back as the value it was.
Json oldest_first(std::vector<Json> rows)
{
    Json out = Json::array();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        Json& row = *it;
        const auto avatar = row.find("avatar");
        if (avatar != row.end())
            *avatar = read_back_avatar(std::move(*avatar));
        out.push_back(std::move(row));
    }
    return out;
}

} // namespace

std::optional<Json> ChatDB::recent(const std::string& room, int limit, std::size_t max_bytes)
{
    return recent(room, limit, max_bytes, nullptr);
}

std::optional<Json> ChatDB::recent(const std::string& room, int limit, std::size_t max_bytes, Version* version)
{
    std::vector<Json> rows;
    {
        std::lock_guard guard(_lock);
        sqlite3* conn = _conn.get();
        if (version && !_version_locked(version)) {
            _set_error(describe(conn, "cannot read the history"));
            return std::nullopt;
        }
        sqlite3_stmt* s = _statement(_select_recent, SELECT_RECENT);
        ResetOnExit reset {s};
        if (!s || !bind_text(s, 1, room) || sqlite3_bind_int64(s, 2, limit) != SQLITE_OK) {
            _set_error(describe(conn, "cannot read the history"));
            return std::nullopt;
        }
        if (!_read_rows_locked(s, max_bytes, &rows)) {
            _set_error(describe(conn, "cannot read the history"));
            return std::nullopt;
        }
    }
    return oldest_first(std::move(rows));
}

bool ChatDB::_read_rows_locked(sqlite3_stmt* s, std::size_t max_bytes, std::vector<Json>* rows)
{
    std::size_t taken = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // Counted after the first step: a statement prepared before
        // another connection changed the table is prepared again then.
        const int columns = sqlite3_column_count(s);
        std::size_t size = 0;
        for (int c = 0; c < columns; ++c) {
            // Asking a number for its byte count would convert it, so
            // numbers count as the most a number can take.
            const int type = sqlite3_column_type(s, c);
            size += type == SQLITE_TEXT || type == SQLITE_BLOB ? std::size_t(sqlite3_column_bytes(s, c)) : 24;
        }
        if (size > max_bytes - taken) {
            rc = SQLITE_DONE;
            break;
        }
        taken += size;
        Json row = Json::object();
        for (int c = 0; c < columns; ++c)
            row[sqlite3_column_name(s, c)] = column_value(s, c);
        rows->push_back(std::move(row));
    }
    return rc == SQLITE_DONE;
}

std::optional<Json> ChatDB::before(const std::string& room, std::int64_t before_id, int limit,
                                   std::size_t max_bytes)
{
    // A negative LIMIT would mean no limit at all.
    limit = std::max(limit, 0);
    std::vector<Json> rows;
    {
        std::lock_guard guard(_lock);
        sqlite3* conn = _conn.get();
        sqlite3_stmt* s = _statement(_select_before, SELECT_BEFORE);
        ResetOnExit reset {s};
        if (!s || !bind_text(s, 1, room) || sqlite3_bind_int64(s, 2, before_id) != SQLITE_OK
            || sqlite3_bind_int64(s, 3, limit) != SQLITE_OK || !_read_rows_locked(s, max_bytes, &rows)) {
            _set_error(describe(conn, "cannot read the older history"));
            return std::nullopt;
        }
    }
    return oldest_first(std::move(rows));
}

} // namespace quorrin
