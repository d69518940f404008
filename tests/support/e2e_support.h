#pragma once

// Runs the real program for end-to-end tests: its own data home in a
// temporary folder, a hand-written session file, "-platform offscreen",
// and every wait bounded. Only the process started here is ever ended.

#include "protocol/json.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>

namespace quorrin::test {

// Time the program may take to get past its splash into a group.
inline constexpr int PROGRAM_START_MS = 20000;

class ProgramRun {
public:
    ProgramRun();
    ~ProgramRun();   // kills the process if it still runs
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    bool is_valid() const { return _home.isValid(); }
    // The program's base folder inside the data home (".../Quorrin/").
    QString base_dir() const;
    QString chat_log_path(const QString& file_name) const;

    // Writes session.json (and profile.json when given) before the start.
    bool write_session(const Json& session);
    bool write_profile(const Json& profile);

    // Starts QUORRIN_BIN_DIR/quorrin; false when it does not start.
    bool start();
    bool is_running() const;
    // Ends the process from outside (as a shutdown or a task manager would).
    void kill();
    QProcess& process() { return _process; }

    // Polls the chat log `file_name` until a row whose "text" is `text`
    // appears; false after `timeout_ms`.
    bool wait_for_text(const QString& file_name, const QString& text, int timeout_ms);
    // The rows of `file_name`'s default room, or an empty array.
    Json rows(const QString& file_name) const;

private:
    QTemporaryDir _home;
    QProcess _process;
};

// {"in_group": true, "mode", "nickname", "host", "port"} as the program writes it.
Json session_object(const QString& mode, const QString& nickname, const QString& host, int port);
Json session_object(const char* mode, const char* nickname, const char* host, int port);

// The port a started quorrin-host says it listens on ("listening on
// <address>:<port>" in its first output); 0 when no such line comes within
// 10 s.
std::uint16_t host_listening_port(QProcess& host);

// Connects a raw member to 127.0.0.1:port, retrying while the program is
// still starting; true once a "joined" came back.
class RawFrameConn;
bool join_when_listening(RawFrameConn& conn, std::uint16_t port, const char* nickname,
                         int timeout_ms = PROGRAM_START_MS);

} // namespace quorrin::test
