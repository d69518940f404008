/*
 * Stores messages singly or in a batch, and clears or replaces a room. Rows go in through
 * _insert_locked, which runs one kept INSERT under the mutex its caller holds. The public methods
 * raise _own_writes before they touch the database, so a version read earlier stops matching even
 * if the write fails. Those that store several rows open a transaction and end it before they let
 * go of _lock.
 */
#include "storage/db.h"
#include "storage/db_sql.h"
#include "storage/stored_avatar.h"

#include <sqlite3.h>

#include <vector>

// Writing rows: one message, a group of them in one transaction, and
// clearing or replacing a room's rows.

namespace quorrin {

using namespace sql;

namespace {

// _insert_locked fills the placeholders by position, from 1 for room to 8 for ts, so both must
// change together. The id is left out for SQLite to assign.
constexpr const char* INSERT_ROW =
        "INSERT INTO messages(room,cid,nickname,kind,text,image,avatar,ts) VALUES (?,?,?,?,?,?,?,?)";
constexpr const char* DELETE_ROOM = "DELETE FROM messages WHERE room=?";

// Built from the values given, not read back: a ts of 5 stays an integer here, while a later read
// of the REAL column gives 5.0.
Json row_out(std::int64_t id, const NewRow& row, Json avatar, Json ts)
{
    Json out = Json::object();
    out["id"] = id;
    out["room"] = row.room;
    out["cid"] = row.cid;
    out["nickname"] = row.nickname;
    out["kind"] = row.kind;
    out["text"] = row.text;
    out["image"] = row.image;
    out["avatar"] = std::move(avatar);
    out["ts"] = std::move(ts);
    return out;
}

} // namespace

std::int64_t ChatDB::_insert_locked(const NewRow& row, const Json& avatar, const Json& ts)
{
    sqlite3* conn = _conn.get();
    sqlite3_stmt* s = _statement(_insert, INSERT_ROW);
    if (!s) {
        _set_error(describe(conn, "cannot store the message"));
        return 0;
    }
    ResetOnExit reset {s};
    const bool bound = bind_text(s, 1, row.room) && bind_value(s, 2, row.cid) && bind_value(s, 3, row.nickname)
            && bind_text(s, 4, row.kind) && bind_value(s, 5, row.text) && bind_value(s, 6, row.image)
            && bind_value(s, 7, avatar) && bind_value(s, 8, ts);
    if (!bound) {
        _set_error("cannot store the message: a value has no column form");
        return 0;
    }
    if (sqlite3_step(s) != SQLITE_DONE) {
        _set_error(describe(conn, "cannot store the message"));
        return 0;
    }
    // The caller's lock keeps other inserts out, so this id belongs to the row just stored.
    // Assigned ids start at 1, which leaves 0 free to mean failure.
    return sqlite3_last_insert_rowid(conn);
}

std::optional<Json> ChatDB::add(const NewRow& row)
{
    // Stamp and avatar are made before the lock is taken, which keeps the locked part short. Two
    // threads adding at once may therefore get ids in the opposite order of their stamps.
    const Json ts = row.ts.is_null() ? Json(now_seconds()) : row.ts;
    Json avatar = stored_avatar(row.avatar);
    std::int64_t id = 0;
    {
        std::lock_guard guard(_lock);
        ++_own_writes;
        id = _insert_locked(row, avatar, ts);
    }
    if (id == 0)
        return std::nullopt;
    return row_out(id, row, std::move(avatar), ts);
}
std::optional<std::vector<std::int64_t>> ChatDB::add_many_ids(const std::vector<NewRow>& rows, Version* before,
                                                              Version* after)
{
    // Only values the store writes as their JSON text need a copy; null and
    // strings are bound as they are.
    std::vector<Json> written(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (!rows[k].avatar.is_string() && !rows[k].avatar.is_null())
            written[k] = stored_avatar(rows[k].avatar);
    std::vector<std::int64_t> ids(rows.size(), 0);
    {
        std::lock_guard guard(_lock);
        sqlite3* conn = _conn.get();
        ++_own_writes;   // also a failed attempt: whoever keeps rows reads afresh
        // IMMEDIATE takes the file's write lock now, so any wait for another writer happens here
        // and not halfway through the rows.
        if (!conn || !exec(conn, "BEGIN IMMEDIATE")) {
            _set_error(describe(conn, "cannot store the messages"));
            return std::nullopt;
        }
        // Inside the write transaction no other connection can commit, so
        // this is the state the rows are added to.
        Version start;
        bool ok = _version_locked(&start);
        if (!ok)
            _set_error(describe(conn, "cannot store the messages"));
        // The counter was already raised for this batch. If it stood at 4, before gets 4 and after
        // gets 5, both with the same data value, since this connection's own commit does not move
        // it.
        start.own = _own_writes - 1;
        for (std::size_t i = 0; ok && i < rows.size(); ++i) {
            const Json ts = rows[i].ts.is_null() ? Json(now_seconds()) : rows[i].ts;
            // A null in written means the row's own avatar is bound in place, which spares copying
            // a long string.
            const Json& avatar = written[i].is_null() ? rows[i].avatar : written[i];
            ids[i] = _insert_locked(rows[i], avatar, ts);
            ok = ids[i] != 0;
        }
        if (ok && !exec(conn, "COMMIT")) {
            _set_error(describe(conn, "cannot store the messages"));
            ok = false;
        }
        if (!ok) {
            // A failed COMMIT may leave the transaction open; a ROLLBACK
            // without one fails harmlessly.
            exec(conn, "ROLLBACK");
            return std::nullopt;
        }
        // A caller whose kept version equals before knows that nothing else came in between, so it
        // can append these rows and take over after. On failure neither is written.
        if (before)
            *before = start;
        if (after)
            *after = {start.data, _own_writes};
    }
    return ids;
}

bool ChatDB::clear_room(const std::string& room)
{
    std::lock_guard guard(_lock);
    ++_own_writes;
    sqlite3* conn = _conn.get();
    StmtPtr stmt(conn ? prepare(conn, DELETE_ROOM) : nullptr);
    // With no BEGIN, the DELETE is its own transaction: the room's rows go together or not at all.
    // A room without rows also gives true.
    if (!stmt || !bind_text(stmt.get(), 1, room) || sqlite3_step(stmt.get()) != SQLITE_DONE) {
        _set_error(describe(conn, "cannot clear the chat log"));
        return false;
    }
    return true;
}

bool ChatDB::replace_room(const std::string& room, const std::vector<NewRow>& rows)
{
    // Converted before the lock, so that neither it nor the write transaction is held during this
    // work.
    std::vector<Json> avatars;
    avatars.reserve(rows.size());
    for (const NewRow& row : rows)
        avatars.push_back(stored_avatar(row.avatar));
    std::lock_guard guard(_lock);
    ++_own_writes;
    sqlite3* conn = _conn.get();
    if (!conn || !exec(conn, "BEGIN IMMEDIATE")) {
        _set_error(describe(conn, "cannot clear the chat log"));
        return false;
    }
    StmtPtr clear(prepare(conn, DELETE_ROOM));
    if (!clear || !bind_text(clear.get(), 1, room) || sqlite3_step(clear.get()) != SQLITE_DONE) {
        // Recorded before the ROLLBACK, which would replace the connection's error message.
        _set_error(describe(conn, "cannot clear the chat log"));
        clear.reset();
        exec(conn, "ROLLBACK");
        return false;
    }
    clear.reset();
    bool all = true;
    for (std::size_t i = 0; all && i < rows.size(); ++i) {
        const Json ts = rows[i].ts.is_null() ? Json(now_seconds()) : rows[i].ts;
        // A failed INSERT undoes only itself; what came before it stays.
        all = _insert_locked(rows[i], avatars[i], ts) != 0;
    }
    if (!exec(conn, "COMMIT")) {
        _set_error(describe(conn, "cannot write the chat log"));
        exec(conn, "ROLLBACK");
        return false;
    }
    // False does not mean that nothing changed. If the second of three rows holds an array as its
    // text, the old rows are gone, the first new row is stored and the third was not tried.
    return all;
}

} // namespace quorrin
