#pragma once

// ClientOutbox: what the member has sent and the group has not yet
// confirmed, kept in a file beside the member's chat log so that it
// survives a restart of the program.
//
// Every text and picture the user sends becomes an item here first. An
// item is "pending" until a writer hands it to a joined connection, then
// "in flight" on that connection (the member id that "joined" gave it is
// kept with the item). It leaves the outbox when the server relays it back
// (the oldest in-flight item of the same content on that connection), or,
// after the connection died, when the next "joined" history holds it under
// that member id: the host stored it before the connection went. Any other
// in-flight item is pending again and is sent once more, in order.
//
// File: one JSON object {"version": 1, "next_id": n, "items": [...]},
// replaced whole through a temporary file. A file that does not read as
// such (damaged, or from a later version) is renamed aside and the outbox
// starts empty; nothing of it is deleted.

#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/messages.h"

#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorrin {

class ClientOutbox {
public:
    static constexpr int FILE_VERSION = 1;

    struct Item {
        std::uint64_t id = 0;
        std::string kind;   // KIND_TEXT or KIND_IMAGE
        std::string text;   // text items
        std::string data;   // picture items: Base64 PNG
        std::string name;   // picture items: file name
        double ts = 0;      // when the user sent it
        bool in_flight = false;
        Json cid;           // in flight: the member id of that connection
        // In flight: which connection of this program run took it (0: one
        // of an earlier run). Not stored.
        std::uint64_t connection = 0;
    };

    // The outbox file that belongs to the chat log at `db_path`.
    static QString path_for_log(const QString& db_path);

    // Reads the file at `path` (missing: empty). A file that cannot be
    // used is renamed aside; `note` then says so in one line.
    explicit ClientOutbox(QString path, QString* note = nullptr);

    // GUI thread. Adds a pending item and saves; returns it.
    Item add_text(const std::string& text);
    Item add_image(const std::string& data, const std::string& name);
    // Every item, oldest first.
    std::vector<Item> items() const;
    std::size_t size() const;
    // Drops every item (the user left the group) and saves.
    void clear();

    // Writer thread: the oldest pending item, now in flight on connection
    // `connection`, whose member id is `cid`; saved. nullopt: none pending,
    // or the oldest pending one is newer than `up_to`.
    std::optional<Item> take_next(const Json& cid, std::uint64_t connection,
                                  std::uint64_t up_to = UINT64_MAX);

    // Receive worker. A message that the server relayed on the connection
    // whose member id is `own_cid`: the id of the oldest in-flight item of
    // that connection with the same content, now removed; else nullopt.
    std::optional<std::uint64_t> settle_relayed(const Json& msg, const Json& own_cid);
    // A "joined" history on connection `connection`: in-flight items of
    // earlier connections that it holds (same member id of their
    // connection, same content) are removed and their ids returned; every
    // other in-flight item of an earlier connection is pending again.
    std::vector<std::uint64_t> settle_history(const Json& history, std::uint64_t connection);

    // An item as the window draws it while pending: a text, or a picture
    // with its name, stamped when the user sent it; it has no member id.
    static ChatItem to_chat_item(const Item& item);
    // The frame body that sends `item`: "chat" or "image", as always.
    static Json to_frame(const Item& item);

    const QString& path() const { return _path; }

private:
    Item _add(Item item);          // stores it and saves the file
    Item _add_locked(Item item);   // caller holds _lock; returns the stored copy
    // Writes snapshot `text` numbered `seq` (empty: removes the file); a
    // snapshot older than the last one written is skipped.
    void _save(std::string text, std::uint64_t seq);
    std::pair<std::string, std::uint64_t> _snapshot_locked();   // the file's text (empty when no items); caller holds _lock

    const QString _path;
    bool _can_save = true;   // false when a file to keep could not be moved aside; set before sharing

    // Guards _items, _next_id and _seq. Written by the GUI thread
    // (add_*, clear), the writer (take_next) and the receive worker
    // (settle_*). Never held while the file is written.
    mutable std::mutex _lock;
    std::vector<Item> _items;
    std::uint64_t _next_id = 1;
    std::uint64_t _seq = 0;   // numbers the snapshots

    // Guards the file and _saved_seq: whoever saves holds it, alone.
    std::mutex _file_lock;
    std::uint64_t _saved_seq = 0;
};

} // namespace quorrin
