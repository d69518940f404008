// ChatDB: what is kept beside the messages in the same file, written
// through the store's own connection.

#include "storage/db.h"

#include <sqlite3.h>

namespace quorrin {

bool ChatDB::keep_beside(const std::function<bool(sqlite3*)>& work)
{
    std::lock_guard guard(_lock);
    sqlite3* conn = _conn.get();
    // Commits of this connection leave its data version as it was, and
    // _own_writes counts only writes of messages.
    if (!conn || sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    if (work(conn) && sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    _set_error(std::string("cannot keep the group's record: ") + sqlite3_errmsg(conn));
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

} // namespace quorrin
