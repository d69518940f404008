#pragma once

// The program's local files: profile.json and session.json in the base
// directory, and the chat log files in its "data" folder. Every reader
// reads the file afresh; nothing is cached.

#include "protocol/json.h"

#include <QString>

#include <optional>
#include <string_view>

namespace quorrin {

// The line end of the program's own text files: the platform's, so that
// its editors show them as written.
constexpr std::string_view line_separator()
{
#ifdef Q_OS_WIN
    return "\r\n";
#else
    return "\n";
#endif
}

// Application data folder (…/Quorrin/), fixed at first use, with a
// trailing separator. Not created here.
QString base_dir();
QString profile_path();
QString session_path();

// {"nickname": "", "avatar": DEFAULT_AVATAR, "settings": {"sound": true, "auto_scroll": true}}
Json default_profile();

// Never fail: missing or unreadable files read as the defaults.
Json load_profile();
Json load_session();   // empty object: no remembered group

// Write the whole file (two-space indent, raw UTF-8, platform line ends)
// through a temporary file that replaces the old one. False with a
// one-line reason in `error` on failure.
bool save_profile(const Json& profile, QString* error = nullptr);
bool save_session(const Json& session, QString* error = nullptr);
bool clear_session(QString* error = nullptr);

// The data folder, created with its parents when missing.
std::optional<QString> app_data_dir(QString* error = nullptr);
// "chatlog_" + safe key + ".db" in the data folder (created on demand).
std::optional<QString> chat_db_path(const QString& room_key, QString* error = nullptr);
// The file name alone, without creating anything.
QString chat_db_file_name(const QString& room_key);

// The own chat log of a member who joined `address`: chat_db_file_name of
// the address, unless that names the same file as this copy's server log
// (key "host") or a hosting member's own log (key "host_self"), also where
// the file system ignores case. Such an address gets "chatlog_" + safe key
// + ".member.db" instead, a name that no room key gives, so a member never
// writes or clears the group's history kept by this copy.
QString joined_db_file_name(const QString& address);
std::optional<QString> joined_db_path(const QString& address, QString* error = nullptr);

// The "settings" member's boolean `key` (true when absent), by the
// program's empty-value rule.
bool profile_setting(const Json& profile, std::string_view key);
// The same with `fallback` when the key is absent (or "settings" is not
// an object).
bool profile_setting(const Json& profile, std::string_view key, bool fallback);

} // namespace quorrin
