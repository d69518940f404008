#pragma once

// ChatClient: one member's connection to a group. A receive worker
// ("client-recv") connects, joins, hands everything received to the GUI
// thread as queued signals and to the member's chat log, which a thread of
// its own ("client-log") writes behind the window; it reconnects
// RECONNECT_INTERVAL seconds after every loss while running.
// Each connection has a writer of its own ("client-send", ClientWriter);
// texts and pictures go through the member's outbox (ClientOutbox), so
// nothing the user sends is lost when a connection is not there or dies.

#include "config/constants.h"
#include "network/member_list.h"
#include "protocol/json.h"
#include "protocol/messages.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace quorrin {

class ChatDB;

namespace platform {
class WorkerSet;
}

class ChatClient : public QObject {
    Q_OBJECT
public:
    // Opens the member's chat log at `db_path`. nullptr on failure, with a
    // one-line reason in `error`. `avatar` that is not an object becomes a
    // copy of DEFAULT_AVATAR. The client's workers (receiving, writing the
    // log) belong to `workers`, which joins them; without one the client
    // has a set of its own, and its destruction waits for the last worker
    // (a connect attempt or a write of the log in progress).
    static std::unique_ptr<ChatClient> create(const QString& nickname, const QString& host,
                                              const QString& db_path, int port = DEFAULT_PORT,
                                              const QString& room = QString::fromUtf8(DEFAULT_ROOM),
                                              const Json& avatar = nullptr,
                                              QString* error = nullptr,
                                              std::shared_ptr<platform::WorkerSet> workers = nullptr);
    // Stops the run; a finishing worker emits nothing into us.
    ~ChatClient() override;

    void start();
    void stop();

    // How long a write to the server may make no progress, and the base
    // of each frame's whole deadline (ClientWriter::frame_deadline),
    // before the connection is given up (default WRITE_TIMEOUT). Applies
    // to connections opened afterwards; tests shorten it.
    static constexpr std::chrono::milliseconds WRITE_TIMEOUT {10000};
    void set_write_timeout(std::chrono::milliseconds timeout);
    // How long a frame that has begun to arrive may make no progress
    // before the connection is given up (default READ_STALL_TIMEOUT); an
    // idle connection never times out. Tests shorten it.
    static constexpr std::chrono::milliseconds READ_STALL_TIMEOUT {30000};
    void set_read_stall_timeout(std::chrono::milliseconds timeout);

    // Texts and pictures go to the outbox and are shown as pending at once
    // (pending_added, emitted before these return); the writer of a joined
    // connection sends them in order.
    void send_text(const QString& text);
    void send_image(const QString& data_b64, const QString& name = QStringLiteral("image"));
    void update_avatar(const Json& avatar);
    // Takes `nickname` (cut as at construction) for every later join and,
    // when connected, announces it in a "nickname" message. A host that
    // does not know the message ignores it; the next join carries it.
    void update_nickname(const QString& nickname);
    // Asks the server, now and after every reconnection, for the list of
    // who is here (members_received). A host without lists ignores it.
    void watch_members();

    // Asks the host for the rows before `before_id`, the smallest row id
    // the member shows; older_received brings them. Nothing is sent before
    // the connection has joined, for an id that is not positive, or while
    // the same request is unanswered on this connection. A host that does
    // not know the request ignores it: then nothing comes.
    void request_older(std::int64_t before_id);

    // An item of the outbox as the window shows it while pending.
    struct PendingItem {
        std::uint64_t outbox_id = 0;
        ChatItem item;
    };
    // What the outbox holds, oldest first, each as pending_added hands it.
    std::vector<PendingItem> pending_items() const;
    std::size_t pending_count() const;
    // Forgets every pending item (the user chose to leave without them).
    void drop_pending();
    // One line when the outbox file could not be read at start and was set
    // aside; else empty.
    QString outbox_note() const;

    QString nickname() const;
    QString host() const;
    int port() const;
    QString room() const;
    Json avatar() const;
    std::shared_ptr<ChatDB> db() const;

    // Kept here for the chat window; the client never reads it.
    bool sound_enabled = true;

    struct State;   // shared with the receive workers; defined in client.cpp
    // One thing a worker received live, for the GUI thread: a "message", a
    // "system" notice, or the outbox item its relayed message delivered.
    struct LiveEvent {
        enum class Kind { message, system, delivered };
        Kind kind = Kind::message;
        ChatItem item;
        std::uint64_t delivered = 0;
    };

signals:
    // Emitted on the GUI thread (the client's own), where _status_waiting
    // hands each status over from the worker in order.
    void status_changed(quorrin::ConnStatus status);
    // The "joined" message without its "history", which history_received
    // brings.
    void joined(const quorrin::Json& msg);
    // Its "history", oldest first. Emitted on the GUI thread (the client's
    // own), where _history_waiting hands it over from the worker; the
    // log's thread rewrites the member's log from it meanwhile: the log is
    // a mirror and may trail.
    void history_received(const quorrin::SharedChatItems& items);
    void _history_waiting();
    void message_received(const quorrin::ChatItem& item);   // a "message"
    // The "message"s of one hand-over, oldest first, emitted right after
    // message_received for each of them: what arrived since the last
    // hand-over with nothing else in between, so that a burst is taken in
    // one go. Connect to one of the two.
    void messages_received(const std::vector<quorrin::ChatItem>& items);
    void system_received(const quorrin::ChatItem& item);    // a "system" notice
    // The host's answer to request_older(before_id): its rows below
    // `before_id`, oldest first, as "joined" history rows are read; empty
    // when there are none. Rows without an id, not below `before_id` or
    // repeated are left out. They are added to the member's log after
    // this is emitted, keeping what is there. Emitted on the GUI thread
    // (the client's own), where _older_waiting hands the answers over
    // from the worker.
    void older_received(qint64 before_id, const std::vector<quorrin::ChatItem>& items);
    void _older_waiting();
    // Item `outbox_id` of the outbox, to show as pending
    // (ClientOutbox::to_chat_item). Emitted on the GUI thread by the send
    // operations.
    void pending_added(qulonglong outbox_id, const quorrin::ChatItem& item);
    // The outbox item `id` reached the group: its relayed message follows
    // (message_received), or the history that holds it (history_received).
    void pending_delivered(qulonglong id);
    // The member's chat log could not be written. Emitted once; again only
    // after a later "joined" has written it successfully.
    void log_failed();
    // A well-formed "members" list; emitted on the GUI thread (the client's
    // own), where _members_waiting hands it over from the worker.
    void members_received(const quorrin::MemberList& members);
    void _members_waiting();
    void _status_waiting();
    void _live_waiting();

private:
    ChatClient(std::shared_ptr<State> state, std::shared_ptr<platform::WorkerSet> workers);
    std::shared_ptr<State> _state;
    // Statuses a worker reached, in order, each with one _status_waiting;
    // taken on the client's thread. They live here, not in the shared
    // state: a worker touches them only while the client exists (under
    // the state's emit lock), and the GUI thread never reads memory that
    // the last worker frees. The status is handed over through this lock,
    // not as a queued signal's argument.
    std::mutex _status_lock;
    std::deque<ConnStatus> _statuses;

    // What the workers received live ("message", "system" and an outbox
    // item delivered by its relayed message), kept like the statuses and
    // handed over in batches, one _live_waiting each. A batch takes
    // events until anything else is emitted, so the order of all signals
    // stays the order things came in.
    std::mutex _live_lock;
    std::deque<std::vector<LiveEvent>> _live;
    bool _live_open = false;   // the last batch may take more
    void _hand_over_live();

    // The items of each "joined", handed over like the statuses, and shared,
    // not copied: the worker still reads them for the log while the
    // window draws them.
    std::mutex _history_lock;
    std::deque<std::shared_ptr<const std::vector<ChatItem>>> _histories;

    // Owns the receive workers. Last, so that when this client holds the
    // set alone, its workers are joined before anything else of it goes
    // (with the target cleared, they no longer touch it).
    std::shared_ptr<platform::WorkerSet> _workers;
};

} // namespace quorrin

Q_DECLARE_METATYPE(quorrin::Json)
Q_DECLARE_METATYPE(quorrin::ChatItem)
Q_DECLARE_METATYPE(std::vector<quorrin::ChatItem>)
Q_DECLARE_METATYPE(quorrin::SharedChatItems)
Q_DECLARE_METATYPE(quorrin::ConnStatus)
