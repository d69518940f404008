#pragma once

// GroupRecord: what a group server keeps about its group in its chat log
// file, beside the messages: a random identity of the group, fixed when the
// file first meets this version, and the member ids handed out so far, so
// that no id is ever handed out twice for one chat log, also across
// restarts of the server and by two servers on one file.
//
// Table "group_info" (key TEXT PRIMARY KEY, value), created when missing;
// programs that know only "messages" leave it alone:
//   "group_id"  TEXT     32 lower-case hexadecimal digits
//   "next_cid"  INTEGER  every member id below it may have been handed out

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>


namespace quorrin {

class ChatDB;

class GroupRecord {
public:
    // Keeps the record in the chat log `db` (through its connection, so
    // that the record's writes are no change of the messages to anyone who
    // keeps rows of it in memory), creates it when missing and takes the
    // id floor: above every id the record holds and every member id in the
    // rows (a file written by an earlier version has rows but no record).
    // Makes every commit of `db` wait for the disk. nullptr when the file
    // cannot be written; the caller then serves as earlier versions did,
    // without a group identity.
    static std::unique_ptr<GroupRecord> open(std::shared_ptr<ChatDB> db, std::string* error = nullptr);
    ~GroupRecord();
    GroupRecord(const GroupRecord&) = delete;
    GroupRecord& operator=(const GroupRecord&) = delete;

    const std::string& group_id() const { return _group_id; }

    // A member id that was never handed out for this chat log. Ids are
    // reserved in the file a block at a time, each reservation committed
    // to disk before its first id is used. nullopt when no block can be
    // reserved (file locked, disk full, closed); try again later.
    std::optional<int> take_member_id();

    void close();

    // Ids reserved per write of the file.
    static constexpr int BLOCK = 32;

private:
    GroupRecord(std::shared_ptr<ChatDB> db, std::string group_id, std::int64_t floor);

    const std::string _group_id;
    // Guards _db, _next and _end; taken by whoever asks for an id (the
    // accept worker) and by close. Held while a block is reserved in the
    // file, which only the asking thread waits for (with the store's own
    // lock taken inside it).
    std::mutex _lock;
    std::shared_ptr<ChatDB> _db;
    std::int64_t _next;   // the next id to hand out
    std::int64_t _end;    // ids below it are reserved for this object
};

} // namespace quorrin
