#include "storage/db.h"
#include "protocol/frame.h"
#include "storage/stored_avatar.h"

#include <QCryptographicHash>
#include <QString>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <vector>

namespace quorrin {

namespace {

constexpr const char* CREATE_TABLE =
        "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, room TEXT NOT NULL, "
        "cid INTEGER, nickname TEXT, kind TEXT NOT NULL, text TEXT, image TEXT, avatar TEXT, "
        "ts REAL NOT NULL)";
constexpr const char* ADD_AVATAR_COLUMN = "ALTER TABLE messages ADD COLUMN avatar TEXT";
constexpr const char* INSERT_ROW =
        "INSERT INTO messages(room,cid,nickname,kind,text,image,avatar,ts) VALUES (?,?,?,?,?,?,?,?)";
constexpr const char* SELECT_RECENT = "SELECT * FROM messages WHERE room=? ORDER BY id DESC LIMIT ?";
constexpr const char* DELETE_ROOM = "DELETE FROM messages WHERE room=?";

// The prepared statement, or nullptr; the caller owns it.
sqlite3_stmt* prepare(sqlite3* conn, const char* sql)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

bool exec(sqlite3* conn, const char* sql)
{
    return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool bind_text(sqlite3_stmt* stmt, int index, const std::string& text)
{
    return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8)
            == SQLITE_OK;
}

// Binds a JSON scalar as the matching SQLite value. Arrays and objects have
// no column form and fail, as does an integer beyond 64 signed bits.
bool bind_value(sqlite3_stmt* stmt, int index, const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return sqlite3_bind_null(stmt, index) == SQLITE_OK;
    case Json::value_t::boolean:
        return sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0) == SQLITE_OK;
    case Json::value_t::number_integer:
        return sqlite3_bind_int64(stmt, index, value.get<std::int64_t>()) == SQLITE_OK;
    case Json::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return false;
        return sqlite3_bind_int64(stmt, index, std::int64_t(u)) == SQLITE_OK;
    }
    case Json::value_t::number_float:
        return sqlite3_bind_double(stmt, index, value.get<double>()) == SQLITE_OK;
    case Json::value_t::string:
        return bind_text(stmt, index, value.get_ref<const std::string&>());
    default:
        return false;
    }
}

// Text from the file as a JSON string. A file written by another tool may
// hold bytes that are not UTF-8; they are replaced so that history built
// from them still makes a frame every member accepts.
Json text_value(const unsigned char* data, int size)
{
    const std::string_view raw(reinterpret_cast<const char*>(data), std::size_t(std::max(size, 0)));
    if (is_valid_utf8(raw))
        return std::string(raw);
    return QString::fromUtf8(raw.data(), qsizetype(raw.size())).toStdString();
}

Json column_value(sqlite3_stmt* stmt, int col)
{
    switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt, col);
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, col);
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
        const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, col));
        return text_value(data, sqlite3_column_bytes(stmt, col));
    }
    default:
        return nullptr;
    }
}

std::string describe(sqlite3* conn, const char* what)
{
    return std::string(what) + ": " + (conn ? sqlite3_errmsg(conn) : "the chat log is closed");
}

} // namespace

void ChatDB::ConnCloser::operator()(sqlite3* conn) const
{
    sqlite3_close_v2(conn);
}

double now_seconds()
{
    using namespace std::chrono;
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
    ConnPtr conn(raw);
    if (rc != SQLITE_OK)
        return fail(raw ? sqlite3_errmsg(raw) : "out of memory");

    if (!exec(conn.get(), "PRAGMA busy_timeout=5000"))
        return fail(sqlite3_errmsg(conn.get()));
    exec(conn.get(), "PRAGMA journal_mode=WAL");   // a failure keeps the previous journal mode
    // With WAL, NORMAL keeps every commit across a crash of the program and
    // spares an fsync per message.
    exec(conn.get(), "PRAGMA synchronous=NORMAL");
    if (!exec(conn.get(), CREATE_TABLE))
        return fail(sqlite3_errmsg(conn.get()));
    exec(conn.get(), ADD_AVATAR_COLUMN);   // fails on every table that already has it

    std::shared_ptr<ChatDB> db(new ChatDB(path));
    db->_conn = std::move(conn);
    return db;
}

void ChatDB::_set_error(std::string text)
{
    _error = std::move(text);
    sqlite3* conn = _conn.get();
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

namespace {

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

// Leaves a kept statement ready for its next use, whatever happened: a
// SELECT left mid-way would hold its read transaction open.
struct ResetOnExit {
    sqlite3_stmt* stmt;
    ~ResetOnExit()
    {
        if (stmt) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    }
};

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

void ChatDB::StmtFinalizer::operator()(sqlite3_stmt* stmt) const
{
    sqlite3_finalize(stmt);
}

sqlite3_stmt* ChatDB::_statement(StmtPtr& slot, const char* sql)
{
    if (!_conn)
        return nullptr;
    if (!slot)
        slot.reset(prepare(_conn.get(), sql));
    return slot.get();
}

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
    return sqlite3_last_insert_rowid(conn);
}

std::optional<Json> ChatDB::add(const NewRow& row)
{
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


bool ChatDB::_version_locked(Version* out)
{
    sqlite3_stmt* s = _statement(_data_version, "PRAGMA data_version");
    ResetOnExit reset {s};
    if (!s || sqlite3_step(s) != SQLITE_ROW)
        return false;
    out->data = sqlite3_column_int64(s, 0);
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
    StmtPtr stmt(prepare(_conn.get(), "SELECT * FROM messages LIMIT 0"));
    if (!stmt)
        return std::nullopt;
    std::vector<std::string> names;
    for (int c = 0; c < sqlite3_column_count(stmt.get()); ++c)
        names.emplace_back(sqlite3_column_name(stmt.get(), c));
    return names;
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
        start.own = _own_writes - 1;
        for (std::size_t i = 0; ok && i < rows.size(); ++i) {
            const Json ts = rows[i].ts.is_null() ? Json(now_seconds()) : rows[i].ts;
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
        if (before)
            *before = start;
        if (after)
            *after = {start.data, _own_writes};
    }
    return ids;
}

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

bool ChatDB::clear_room(const std::string& room)
{
    std::lock_guard guard(_lock);
    ++_own_writes;
    sqlite3* conn = _conn.get();
    StmtPtr stmt(conn ? prepare(conn, DELETE_ROOM) : nullptr);
    if (!stmt || !bind_text(stmt.get(), 1, room) || sqlite3_step(stmt.get()) != SQLITE_DONE) {
        _set_error(describe(conn, "cannot clear the chat log"));
        return false;
    }
    return true;
}

bool ChatDB::replace_room(const std::string& room, const std::vector<NewRow>& rows)
{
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
    return all;
}

// Older history and search.

namespace {

constexpr const char* SELECT_BEFORE = "SELECT * FROM messages WHERE room=? AND id<? ORDER BY id DESC LIMIT ?";
// lower() folds ASCII letters only, which is what the search promises;
// instr() takes the needle as it is, so '%', '_' and quotes are plain
// characters.
constexpr const char* SEARCH_TEXTS =
        "SELECT id, cid, ts, text FROM messages WHERE room=?1 AND kind=?2 AND typeof(text)='text' "
        "AND instr(lower(text), lower(?3)) > 0 ORDER BY ts, id";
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
