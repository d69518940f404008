#pragma once

// What the chat log's files share: preparing and running statements,
// binding values and reading columns as JSON.

#include "protocol/json.h"

#include <sqlite3.h>

#include <string>

namespace quorrin::sql {

// The prepared statement, or nullptr; the caller owns it.
sqlite3_stmt* prepare(sqlite3* conn, const char* sql);
bool exec(sqlite3* conn, const char* sql);
bool bind_text(sqlite3_stmt* stmt, int index, const std::string& text);
// Binds a JSON scalar as the matching SQLite value. Arrays and objects have
// no column form and fail, as does an integer beyond 64 signed bits.
bool bind_value(sqlite3_stmt* stmt, int index, const Json& value);
// A column as JSON: numbers as numbers, text (made UTF-8) as strings, NULL as null.
Json column_value(sqlite3_stmt* stmt, int col);
// "what: " and the connection's last error.
std::string describe(sqlite3* conn, const char* what);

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

} // namespace quorrin::sql
