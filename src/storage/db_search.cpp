#include "storage/db.h"
#include "storage/db_sql.h"
#include "protocol/frame.h"

#include <sqlite3.h>

#include <vector>

// Searching the texts of a room.

namespace quorrin {

using namespace sql;

namespace {

// lower() folds ASCII letters only, which is what the search promises;
// instr() takes the needle as it is, so '%', '_' and quotes are plain
// characters.
constexpr const char* SEARCH_TEXTS =
        "SELECT id, cid, ts, text FROM messages WHERE room=?1 AND kind=?2 AND typeof(text)='text' "
        "AND instr(lower(text), lower(?3)) > 0 ORDER BY ts, id";

} // namespace

std::optional<std::vector<TextMatch>> ChatDB::search_texts(const std::string& room, const std::string& needle)
{
    std::vector<TextMatch> found;
    if (needle.empty())
        return found;
    std::lock_guard guard(_lock);
    sqlite3* conn = _conn.get();
    StmtPtr stmt(conn ? prepare(conn, SEARCH_TEXTS) : nullptr);
    sqlite3_stmt* s = stmt.get();
    if (!s || !bind_text(s, 1, room) || !bind_text(s, 2, std::string(KIND_TEXT)) || !bind_text(s, 3, needle)) {
        _set_error(describe(conn, "cannot search the chat log"));
        return std::nullopt;
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        TextMatch match;
        match.id = sqlite3_column_int64(s, 0);
        match.cid = column_value(s, 1);
        match.ts = sqlite3_column_double(s, 2);
        const Json text = column_value(s, 3);
        match.text = text.is_string() ? text.get<std::string>() : std::string();
        found.push_back(std::move(match));
    }
    if (rc != SQLITE_DONE) {
        _set_error(describe(conn, "cannot search the chat log"));
        return std::nullopt;
    }
    return found;
}

} // namespace quorrin
