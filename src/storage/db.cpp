#include "storage/db.h"
#include "storage/db_sql.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quorrin {

using namespace sql;

namespace {

constexpr const char* CREATE_TABLE =
        "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, room TEXT NOT NULL, "
        "cid INTEGER, nickname TEXT, kind TEXT NOT NULL, text TEXT, image TEXT, avatar TEXT, "
        "ts REAL NOT NULL)";
// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a table made without this
// column gets it here.
constexpr const char* ADD_AVATAR_COLUMN = "ALTER TABLE messages ADD COLUMN avatar TEXT";

} // namespace

void ChatDB::ConnCloser::operator()(sqlite3* conn) const
{
    // With a statement still unfinalised, the v2 call puts off the real close until the last one
    // is gone.
    sqlite3_close_v2(conn);
}

double now_seconds()
{
    using namespace std::chrono;
    // The system clock can be set back, so a later row may carry a smaller stamp than an earlier
    // one.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

ChatDB::ChatDB(std::string path) : _path(std::move(path)) {}

ChatDB::~ChatDB() = default;

std::shared_ptr<ChatDB> ChatDB::open(const std::string& path, std::string* error)
{
    const auto fail = [&](const std::string& why) -> std::shared_ptr<ChatDB> {
        if (error)
            *error = "cannot open chat log " + path + ": " + why;
        return nullptr;
    };
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name such as chat.db has an empty parent path and needs no directory.
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return fail(ec.message());
    }

    sqlite3* raw = nullptr;
    // FULLMUTEX: the one connection is used by every thread; our own mutex
    // additionally keeps each statement and its fetch together.
    const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // Owned before rc is looked at: a failed open usually still hands back a handle, which holds
    // the error text and must be closed.
    ConnPtr conn(raw);
    if (rc != SQLITE_OK)
        return fail(raw ? sqlite3_errmsg(raw) : "out of memory");

    // Set first, so that the statements after it wait up to 5000 ms for another connection's lock.
    if (!exec(conn.get(), "PRAGMA busy_timeout=5000"))
        return fail(sqlite3_errmsg(conn.get()));
    exec(conn.get(), "PRAGMA journal_mode=WAL");   // a failure keeps the previous journal mode
    // With WAL, NORMAL keeps every commit across a crash of the program and
    // spares an fsync per message.
    exec(conn.get(), "PRAGMA synchronous=NORMAL");
    if (!exec(conn.get(), CREATE_TABLE))
        return fail(sqlite3_errmsg(conn.get()));
    exec(conn.get(), ADD_AVATAR_COLUMN);   // fails on every table that already has it

    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<ChatDB> db(new ChatDB(path));
    db->_conn = std::move(conn);
    return db;
}

void ChatDB::_set_error(std::string text)
{
    _error = std::move(text);
    sqlite3* conn = _conn.get();
    // These codes belong to the connection's latest failure, so a caller records its error before
    // it runs ROLLBACK.
    _error_full = conn && (sqlite3_errcode(conn) == SQLITE_FULL || sqlite3_system_errno(conn) == ENOSPC);
}

bool ChatDB::last_error_was_full() const
{
    std::lock_guard guard(_lock);
    return _error_full;
}

bool ChatDB::is_open() const
{
    std::lock_guard guard(_lock);
    return _conn != nullptr;
}

int ChatDB::synchronous()
{
    std::lock_guard guard(_lock);
    sqlite3_stmt* raw = nullptr;
    if (!_conn || sqlite3_prepare_v2(_conn.get(), "PRAGMA synchronous", -1, &raw, nullptr) != SQLITE_OK)
        return -1;
    StmtPtr stmt(raw);
    return sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int(raw, 0) : -1;
}

bool ChatDB::set_full_sync()
{
    std::lock_guard guard(_lock);
    return _conn && exec(_conn.get(), "PRAGMA synchronous=FULL");
}

std::string ChatDB::last_error() const
{
    std::lock_guard guard(_lock);
    return _error;
}

void ChatDB::StmtFinalizer::operator()(sqlite3_stmt* stmt) const
{
    sqlite3_finalize(stmt);
}

sqlite3_stmt* ChatDB::_statement(StmtPtr& slot, const char* sql)
{
    if (!_conn)
        return nullptr;
    // A failed prepare leaves the slot empty, so the next call tries again. The slot keeps
    // ownership: callers reset the statement but must not finalise it.
    if (!slot)
        slot.reset(prepare(_conn.get(), sql));
    return slot.get();
}

bool ChatDB::_version_locked(Version* out)
{
    sqlite3_stmt* s = _statement(_data_version, "PRAGMA data_version");
    ResetOnExit reset {s};
    if (!s || sqlite3_step(s) != SQLITE_ROW)
        return false;
    out->data = sqlite3_column_int64(s, 0);
    // SQLite moves data_version only for commits of other connections, so this store's writes are
    // counted apart. After one add, data may stay 7 while own goes from 3 to 4, and the versions
    // differ.
    out->own = _own_writes;
    return true;
}

std::optional<ChatDB::Version> ChatDB::version()
{
    std::lock_guard guard(_lock);
    Version v;
    if (!_version_locked(&v)) {
        _set_error(describe(_conn.get(), "cannot read the chat log's version"));
        return std::nullopt;
    }
    return v;
}

std::optional<std::vector<std::string>> ChatDB::columns()
{
    std::lock_guard guard(_lock);
    if (!_conn)
        return std::nullopt;
    // Never stepped: the column names are known once the statement is prepared.
    StmtPtr stmt(prepare(_conn.get(), "SELECT * FROM messages LIMIT 0"));
    if (!stmt)
        return std::nullopt;
    std::vector<std::string> names;
    for (int c = 0; c < sqlite3_column_count(stmt.get()); ++c)
        names.emplace_back(sqlite3_column_name(stmt.get(), c));
    return names;
}
void ChatDB::close()
{
    _select_before.reset();
    std::lock_guard guard(_lock);
    _insert.reset();
    _select_recent.reset();
    _data_version.reset();
    _conn.reset();
}

} // namespace quorrin
