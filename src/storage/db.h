#pragma once

// ChatDB: one chat log in one SQLite file, one connection shared by every
// thread under the store's own mutex.

#include "config/constants.h"
#include "protocol/json.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace quorrin {

// Values for one new row. A null Json means "not given" (stored as NULL);
// strings, numbers and booleans are stored as they are; an array or an
// object bound to any column but `avatar` makes `add` fail.
struct NewRow {
    std::string room;
    std::string kind;
    Json nickname;
    Json text;
    Json image;
    Json ts;       // null: the store stamps the current time
    Json cid;
    Json avatar;   // null stays null; a string is stored as is; anything else as its JSON text
};

class ChatDB {
public:
    // Opens (creating parent directories and the file when missing) and
    // prepares the store. nullptr on failure, with a one-line reason.
    static std::shared_ptr<ChatDB> open(const std::string& path, std::string* error = nullptr);
    ~ChatDB();
    ChatDB(const ChatDB&) = delete;
    ChatDB& operator=(const ChatDB&) = delete;

    // Appends one row; returns it as a log row (members id, room, cid,
    // nickname, kind, text, image, avatar as stored, ts), or nullopt.
    std::optional<Json> add(const NewRow& row);
    // The newest `limit` rows of `room`, oldest first, as a JSON array.
    std::optional<Json> recent(const std::string& room, int limit = HISTORY_LIMIT);
    bool clear_room(const std::string& room);
    void close();

    const std::string& path() const { return _path; }

private:
    explicit ChatDB(std::string path);

    const std::string _path;
    std::mutex _lock;            // guards _conn and every statement on it
    sqlite3* _conn = nullptr;    // written under _lock (open, close)
};

// Current wall-clock time in seconds since the epoch.
double now_seconds();

} // namespace quorrin
