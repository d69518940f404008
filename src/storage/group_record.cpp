/*
 * Keeps a group's random id and its member id counter in the group_info table of the chat log.
 * open settles both in one keep_beside callback: it creates the table, reads or makes the group
 * id, works out the lowest free id and writes it back. The new object holds no ids yet;
 * take_member_id reserves a block in the file when its range in memory is empty and serves the
 * following calls from that range. Ids still unused when the server stops are skipped by the next
 * open, because next_cid already lies beyond their block.
 */
#include "storage/group_record.h"

#include "storage/db.h"

#include <QRandomGenerator>

#include <sqlite3.h>

#include <algorithm>
#include <climits>

namespace quorrin {

namespace {

// The value column has no declared type, so SQLite keeps text as text and integers as integers. A
// numeric column could turn a group id made only of decimal digits into a number, and open's
// SQLITE_TEXT test would then reject it.
constexpr const char* CREATE_TABLE = "CREATE TABLE IF NOT EXISTS group_info (key TEXT PRIMARY KEY, value)";
constexpr const char* SELECT_VALUE = "SELECT value FROM group_info WHERE key=?";
constexpr const char* WRITE_VALUE = "INSERT OR REPLACE INTO group_info(key, value) VALUES (?, ?)";
// Rows of the server carry integers; a hand-edited file may hold others.
constexpr const char* LARGEST_CID =
        "SELECT MAX(CAST(cid AS INTEGER)) FROM messages WHERE typeof(cid) IN ('integer', 'real')";

// Ids stay within what every member reads as an int.
constexpr std::int64_t LAST_ID = INT_MAX;

// The error text is not asked for here, so there is none to free; open's fail reads it from the
// connection.
bool exec(sqlite3* conn, const char* sql)
{
    return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Owns one prepared statement for a scope. After a failed prepare `s` is null, which users must
// test before binding; finalizing null does nothing. Copies are forbidden because both would
// finalize the same statement.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* conn, const char* sql)
    {
        if (sqlite3_prepare_v2(conn, sql, -1, &s, nullptr) != SQLITE_OK) {
            sqlite3_finalize(s);
            s = nullptr;
        }
    }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
};

// The stored value of `key`: false when the statement fails; `found` tells
// whether there was a row.
bool read_value(sqlite3* conn, const char* key, bool* found, int* type, std::int64_t* number, std::string* text)
{
    Stmt q(conn, SELECT_VALUE);
    if (!q.s || sqlite3_bind_text(q.s, 1, key, -1, SQLITE_STATIC) != SQLITE_OK)
        return false;
    const int rc = sqlite3_step(q.s);
    *found = rc == SQLITE_ROW;
    // The type is read before the value, since SQLite leaves sqlite3_column_type undefined once a
    // conversion has taken place.
    if (rc == SQLITE_ROW) {
        *type = sqlite3_column_type(q.s, 0);
        *number = sqlite3_column_int64(q.s, 0);
        // A NULL value gives a null pointer, and `text` then keeps what it held. The characters
        // are copied because the pointer dies with the statement.
        if (const auto* t = sqlite3_column_text(q.s, 0))
            *text = reinterpret_cast<const char*>(t);
        return true;
    }
    return rc == SQLITE_DONE;
}

bool write_text(sqlite3* conn, const char* key, const std::string& value)
{
    Stmt q(conn, WRITE_VALUE);
    return q.s && sqlite3_bind_text(q.s, 1, key, -1, SQLITE_STATIC) == SQLITE_OK
            && sqlite3_bind_text(q.s, 2, value.data(), int(value.size()), SQLITE_TRANSIENT) == SQLITE_OK
            && sqlite3_step(q.s) == SQLITE_DONE;
}

bool write_number(sqlite3* conn, const char* key, std::int64_t value)
{
    Stmt q(conn, WRITE_VALUE);
    return q.s && sqlite3_bind_text(q.s, 1, key, -1, SQLITE_STATIC) == SQLITE_OK
            && sqlite3_bind_int64(q.s, 2, value) == SQLITE_OK && sqlite3_step(q.s) == SQLITE_DONE;
}

// The stored "next_cid", or 1 when there is none (or it is not a number).
std::optional<std::int64_t> stored_next(sqlite3* conn)
{
    bool found = false;
    int type = SQLITE_NULL;
    std::int64_t number = 0;
    std::string text;
    if (!read_value(conn, "next_cid", &found, &type, &number, &text))
        return std::nullopt;
    // A missing or non-numeric entry is no error: only a failed read gives nullopt, so callers can
    // tell a fresh file from an unreadable one.
    if (!found || (type != SQLITE_INTEGER && type != SQLITE_FLOAT))
        return 1;
    // Ids start at 1, so a stored 0 or -5 counts as 1.
    return std::max<std::int64_t>(number, 1);
}

bool is_group_id(const std::string& text)
{
    return text.size() == 32
            && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string random_group_id()
{
    // The system's random source: two hosts must not pick the same one.
    static const char* const DIGITS = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 4; ++i) {
        const quint32 word = QRandomGenerator::system()->generate();
        // Takes the highest four bits first and keeps leading zeros: 0x0A2B3C4D gives "0a2b3c4d".
        // Four words of eight digits make the 32 that is_group_id requires.
        for (int shift = 28; shift >= 0; shift -= 4)
            id.push_back(DIGITS[(word >> shift) & 0xF]);
    }
    return id;
}


} // namespace

// `_next` equals `_end`, an empty range, so the first take_member_id has to reserve a block.
GroupRecord::GroupRecord(std::shared_ptr<ChatDB> db, std::string group_id, std::int64_t floor)
    : _group_id(std::move(group_id)), _db(std::move(db)), _next(floor), _end(floor)
{
}

GroupRecord::~GroupRecord() = default;

std::unique_ptr<GroupRecord> GroupRecord::open(std::shared_ptr<ChatDB> db, std::string* error)
{
    if (!db)
        return nullptr;
    // Each reservation is on disk before its ids go out, even across a
    // power cut: a member remembers the ids it was given.
    if (db->synchronous() < 2)
        db->set_full_sync();
    std::string group_id;
    std::int64_t floor = 0;
    std::string why;
    const bool kept = db->keep_beside([&](sqlite3* conn) {
        // Copies the message at once, as a later call on the connection may replace it.
        const auto fail = [&] {
            why = sqlite3_errmsg(conn);
            return false;
        };
        if (!exec(conn, CREATE_TABLE))
            return fail();
        bool found = false;
        int type = SQLITE_NULL;
        std::int64_t number = 0;
        if (!read_value(conn, "group_id", &found, &type, &number, &group_id))
            return fail();
        // A row of the wrong type or shape is treated like a missing one and overwritten with a
        // new id.
        if (!found || type != SQLITE_TEXT || !is_group_id(group_id)) {
            group_id = random_group_id();
            if (!write_text(conn, "group_id", group_id))
                return fail();
        }
        const std::optional<std::int64_t> next = stored_next(conn);
        if (!next)
            return fail();
        std::int64_t largest = 0;
        {
            Stmt q(conn, LARGEST_CID);
            if (!q.s || sqlite3_step(q.s) != SQLITE_ROW)
                return fail();
            largest = sqlite3_column_int64(q.s, 0);   // 0 for NULL: no rows
        }
        // With next_cid 33 and a largest cid of 70 the floor is 71; with next_cid 97 it stays 97.
        // The comparison with LAST_ID comes before the addition, so a huge cid cannot overflow.
        floor = std::max(*next, largest < LAST_ID ? largest + 1 : LAST_ID);
        // A whole block must fit below LAST_ID, the same condition that take_member_id tests
        // before each reservation.
        if (floor > LAST_ID - BLOCK) {
            why = "its member ids are used up";
            return false;
        }
        // Written even when the number is unchanged, so a file that refuses writes fails here and
        // not at the first id.
        return write_number(conn, "next_cid", floor) || fail();
    });
    // `why` is empty when the callback recorded no reason of its own; the store's last error is
    // reported then.
    if (!kept) {
        if (error)
            *error = "cannot keep the group's record in " + db->path() + ": "
                    + (why.empty() ? db->last_error() : why);
        return nullptr;
    }
    // The constructor is private, out of reach of std::make_unique.
    return std::unique_ptr<GroupRecord>(new GroupRecord(std::move(db), std::move(group_id), floor));
}

std::optional<int> GroupRecord::take_member_id()
{
    std::lock_guard guard(_lock);
    if (!_db)
        return std::nullopt;
    // From a floor of 33, the first call writes 65 to the file and returns 33; the next 31 calls
    // return 34 to 64 from memory.
    if (_next < _end)
        return int(_next++);
    std::int64_t start = 0;
    const bool kept = _db->keep_beside([&](sqlite3* conn) {
        // Another server on the file may have reserved since: start above both.
        const std::optional<std::int64_t> stored = stored_next(conn);
        if (!stored)
            return false;
        // `_end` also counts: should the record be gone, stored_next gives 1, and ids this object
        // has handed out would come round again.
        start = std::max(*stored, _end);
        return start <= LAST_ID - BLOCK && write_number(conn, "next_cid", start + BLOCK);
    });
    // The range is untouched and still empty, so the next call tries to reserve again.
    if (!kept)
        return std::nullopt;
    _next = start;
    _end = start + BLOCK;
    return int(_next++);
}

// Ids left in the range are given up too, since take_member_id tests `_db` before it looks at the
// range.
void GroupRecord::close()
{
    std::lock_guard guard(_lock);
    _db.reset();
}

} // namespace quorrin
