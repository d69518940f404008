#pragma once

// ChatDB: one chat log in one SQLite file, one connection shared by every
// thread under the store's own mutex.

#include "config/constants.h"
#include "protocol/json.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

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

// One text message whose text holds what was searched for.
struct TextMatch {
    std::int64_t id = 0;
    Json cid;          // as stored: the sender's member id, or null
    double ts = 0;
    std::string text;
    bool operator==(const TextMatch&) const = default;
};

class ChatDB {
public:
    // What a caller who keeps rows of this store in memory compares to see
    // whether the file changed: `data` moves when another connection (also
    // in another process) committed, `own` with every write of this one.
    struct Version {
        std::int64_t data = -1;
        std::uint64_t own = 0;
        bool operator==(const Version&) const = default;
    };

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
    // With `max_bytes`, fetching (newest first) stops before the row that
    // would bring the stored bytes of the rows taken above it, so that a
    // caller who can send only so much never loads hundreds of pictures.
    std::optional<Json> recent(const std::string& room, int limit = HISTORY_LIMIT,
                               std::size_t max_bytes = SIZE_MAX);
    // Appends every row in one transaction, each as `add` would (its own
    // time stamp when none is given), and returns the new row ids in order.
    // On any failure nothing of them is stored and nullopt is returned.
    // `before` and `after`, when given, receive the version just before and
    // just after the transaction (both read under the store's mutex, while
    // the transaction holds the file's write lock).
    std::optional<std::vector<std::int64_t>> add_many_ids(const std::vector<NewRow>& rows, Version* before,
                                                          Version* after);
    // The current version; nullopt when the store is closed or failed.
    std::optional<Version> version();
    // recent() with the version read before its rows (a commit in between
    // only makes the version look older than the rows, never newer).
    std::optional<Json> recent(const std::string& room, int limit, std::size_t max_bytes, Version* version);
    // The table's column names in their order (avatar last in a file
    // upgraded from the version without avatars).
    std::optional<std::vector<std::string>> columns();
    // The rows of `room` with an id below `before_id`: the newest `limit`
    // of them, oldest first, as recent() reads them (with its `max_bytes`).
    std::optional<Json> before(const std::string& room, std::int64_t before_id, int limit = HISTORY_LIMIT,
                               std::size_t max_bytes = SIZE_MAX);
    // Every text message of `room` whose text contains `needle` (ASCII
    // letters in either case), oldest first (by time stamp, then row id).
    // An empty needle finds nothing. nullopt when the log cannot be read.
    std::optional<std::vector<TextMatch>> search_texts(const std::string& room, const std::string& needle);
    // Adds `rows` (older history) to `room` in one transaction, keeping
    // every row already there, and leaving out each row that is already
    // stored (same kind, member id, time stamp, text and picture) or that
    // comes twice, and each row without a numeric time stamp. Returns how
    // many were added; on failure nothing is added and nullopt is returned.
    std::optional<std::size_t> add_older(const std::string& room, const std::vector<NewRow>& rows);
    bool clear_room(const std::string& room);
    // Deletes every row of `room` and appends `rows` (as `add` would) in one
    // transaction. When a row cannot be stored, the deletion and the rows
    // before it are still committed and false is returned; when the
    // deletion or the commit fails, nothing changes and false is returned.
    bool replace_room(const std::string& room, const std::vector<NewRow>& rows);
    void close();

    // Makes every commit wait until it is on the disk (synchronous=FULL),
    // not only safe from a crash of the program: for a log whose messages
    // are relayed to others once committed. False when it cannot be set.
    bool set_full_sync();
    // The connection's synchronous level (0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA);
    // -1 when closed or unreadable.
    int synchronous();

    // Runs `work` on this store's connection inside one immediate
    // transaction, committed when it returns true and rolled back when it
    // returns false. For what is kept beside the messages in the same file
    // (the group's record): it is no change of the messages, so version()
    // does not move. False when the store is closed or the commit fails.
    bool keep_beside(const std::function<bool(sqlite3*)>& work);

    const std::string& path() const { return _path; }
    // One line describing the latest failure of this store.
    std::string last_error() const;
    // Whether the latest failure was for want of space (a full disk).
    bool last_error_was_full() const;
    // False once closed.
    bool is_open() const;

private:
    struct ConnCloser {
        void operator()(sqlite3* conn) const;
    };
    using ConnPtr = std::unique_ptr<sqlite3, ConnCloser>;
    struct StmtFinalizer {
        void operator()(sqlite3_stmt* stmt) const;
    };
    using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

    explicit ChatDB(std::string path);
    void _set_error(std::string text);   // caller holds _lock
    // The statement kept prepared in `slot`, prepared on first use; nullptr
    // when the store is closed or preparing failed. Caller holds _lock.
    sqlite3_stmt* _statement(StmtPtr& slot, const char* sql);
    // Runs the INSERT for one row; its row id, or 0 on failure. Caller holds _lock.
    std::int64_t _insert_locked(const NewRow& row, const Json& avatar, const Json& ts);
    bool _version_locked(Version* out);   // caller holds _lock
    // Steps `s` to its end, taking each row (newest first) until one would
    // pass `max_bytes`. False on a failed step. Caller holds _lock.
    bool _read_rows_locked(sqlite3_stmt* s, std::size_t max_bytes, std::vector<Json>* rows);

    const std::string _path;
    // Guards _conn, the kept statements, _own_writes, _error and every statement on the
    // connection. Written by the opening thread (open), any caller of
    // add/add_many_ids/recent/clear_room (_error, the statements when first
    // prepared) and the thread that calls close (_conn, the statements).
    mutable std::mutex _lock;
    ConnPtr _conn;
    // Prepared once and kept for the life of the connection: preparing the
    // INSERT again for every message cost as much as storing it. Declared
    // after _conn so that they are finalised before it is closed.
    StmtPtr _insert;
    StmtPtr _select_recent;
    StmtPtr _select_before;
    StmtPtr _data_version;
    std::uint64_t _own_writes = 0;   // every write attempt of this connection
    std::string _error;
    bool _error_full = false;
};

// Current wall-clock time in seconds since the epoch.
double now_seconds();

} // namespace quorrin
