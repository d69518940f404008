/*
 * Carries values between JSON and SQLite for the code that stores and reads the chat log. prepare,
 * exec and the two binders report failure only as nullptr or false, and callers use describe to
 * add the connection's message. The way back is not exact: a boolean is bound as 1 or 0 and
 * returns as a number. Locking is left to the callers.
 */
#include "storage/db_sql.h"

#include <QString>

#include <algorithm>
#include <limits>

namespace quorrin::sql {

namespace {

// Text from the file as a JSON string. A file written by another tool may
// hold bytes that are not UTF-8; they are replaced so that history built
// from them still makes a frame every member accepts.
Json text_value(const unsigned char* data, int size)
{
    // An empty blob comes as a null pointer with size 0, which makes a valid empty view.
    const std::string_view raw(reinterpret_cast<const char*>(data), std::size_t(std::max(size, 0)));
    if (is_valid_utf8(raw))
        return std::string(raw);
    return QString::fromUtf8(raw.data(), qsizetype(raw.size())).toStdString();
}

} // namespace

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
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may change or go away before the
    // statement is stepped.
    return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8)
            == SQLITE_OK;
}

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
        // 9223372036854775807 still fits; one more would turn negative in the cast below.
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return false;
        return sqlite3_bind_int64(stmt, index, std::int64_t(u)) == SQLITE_OK;
    }
    case Json::value_t::number_float:
        return sqlite3_bind_double(stmt, index, value.get<double>()) == SQLITE_OK;
    case Json::value_t::string:
        return bind_text(stmt, index, value.get_ref<const std::string&>());
    default:
        // Arrays, objects and binary values end here without any SQLite call, so the connection's
        // error message does not describe this failure.
        return false;
    }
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
        // The pointer is fetched before the size, the order SQLite recommends, so the size matches
        // the form the pointer refers to.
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

} // namespace quorrin::sql
