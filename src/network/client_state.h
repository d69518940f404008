#pragma once

// What ChatClient shares with its receive workers (ChatClient::State), what
// a worker knows of the connection it reads, and the worker-side calls that
// the client's source files make of one another. Only those files include
// this.

#include "network/client.h"
#include "network/client_live_log.h"
#include "network/client_outbox.h"
#include "network/client_writer.h"
#include "platform/serial_worker.h"
#include "platform/socket.h"
#include "storage/db.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorrin {

// Everything a receive worker touches. Workers hold it by shared_ptr, so it
// outlives both the client and the workers, whichever ends last; so does
// every write of the log not yet done.
struct ChatClient::State : std::enable_shared_from_this<ChatClient::State> {
    ~State() { log_writes->finish(); }

    // Set by create on the GUI thread before any worker exists; read-only.
    std::string host;
    int port = DEFAULT_PORT;
    std::string room;
    std::shared_ptr<ChatDB> db;
    // Locks itself; shared by the GUI thread, the writers and the workers.
    std::shared_ptr<ClientOutbox> outbox;
    QString outbox_note;

    // The current run. Written by start/stop/~ChatClient on the GUI thread
    // under `lock`; read by workers with or without it (atomic).
    std::atomic<std::uint64_t> run {0};
    std::atomic<bool> running {false};
    // Written by set_write_timeout / set_read_stall_timeout (GUI thread),
    // read by workers.
    std::atomic<long long> write_timeout_ms {ChatClient::WRITE_TIMEOUT.count()};
    std::atomic<long long> read_stall_ms {ChatClient::READ_STALL_TIMEOUT.count()};
    // Numbers the connections of this program run; workers only.
    std::atomic<std::uint64_t> connections {0};
    // Writes the member's log on a thread of its own ("client-log"), in
    // the order the receive workers hand the writes over: a log that
    // another program holds locked delays the log, never the window.
    // Started by create.
    const std::shared_ptr<platform::SerialWorker> log_writes = std::make_shared<platform::SerialWorker>();
    // Whether the member's log takes writes, and whether its failure was
    // reported. Written by whoever writes the log: its thread, or the
    // receive worker when no thread could be had.
    std::atomic<bool> log_ok {true};
    std::atomic<bool> log_failure_reported {false};

    // The client's mutex. Guards `sock` and `writer` (stored by the worker
    // of the current run, cleared by the worker whose connection they
    // hold, read by the GUI thread's senders, start, stop and
    // ~ChatClient), `avatar` and `nickname`
    // (written by update_avatar and update_nickname on the GUI thread, read
    // by the worker for the join frame), `older_asked` (request_older on
    // the GUI thread, the worker at answers and connections) and the queue and joined
    // state of every writer (ClientWriter's *_locked calls), so that the
    // join frame is queued first on a connection. Never held while a
    // frame is written or the outbox is touched.
    std::mutex lock;
    net::socket_t sock = net::INVALID_SOCKET_FD;
    std::shared_ptr<ClientWriter> writer;
    Json avatar;
    std::string nickname;   // like avatar: update_nickname writes, the join frame reads
    bool wants_members = false;   // written by watch_members, read for each join
    // The id of the newest outbox item the GUI thread has added (or found
    // in the file at start): a connection that joins sends the items up to
    // it at once, and each later item at its own place in the queue.
    std::uint64_t last_item_id = 0;
    // The "before" of every request for older rows sent on the current
    // connection and not yet answered: request_older adds one, the worker
    // takes one off per answer and clears them for each new connection.
    std::set<std::int64_t> older_asked;

    // Guards `target`: cleared by ~ChatClient on the GUI thread, read by
    // workers, which emit only while holding it and only for the current
    // run. stop takes it once after ending the run, so nothing of an ended
    // run is emitted after stop returns. Never held together with `lock`
    // or `wait_lock`.
    std::mutex emit_lock;
    ChatClient* target = nullptr;

    // Guards `members`: the latest member list, put there by a worker and
    // taken by the GUI thread. The list is handed over through this lock
    // rather than as a queued signal's argument, so that the hand-over is
    // ordered by a lock that the thread checker sees. Never held together
    // with another lock.
    std::mutex members_lock;
    std::optional<MemberList> members;

    // Guards `older`: answers for older rows put there by a worker and
    // taken by the GUI thread, handed over like the member list. Never
    // held together with another lock.
    std::mutex older_lock;
    std::deque<std::pair<std::int64_t, std::vector<ChatItem>>> older;

    // Wakes a worker pausing between attempts when its run ends. Guards no
    // data; the run values it waits on are atomic.
    std::mutex wait_lock;
    std::condition_variable wake;

    // Queues a status for the GUI thread; only while `emit_lock` is held
    // and `target` is set, so that the client still exists.
    void queue_status(ConnStatus status)
    {
        std::lock_guard guard(target->_status_lock);
        target->_statuses.push_back(status);
    }

    // Queues a live event for the GUI thread, under the same condition;
    // true when it opened a batch, which needs its _live_waiting.
    bool queue_live(ChatClient::LiveEvent event)
    {
        std::lock_guard guard(target->_live_lock);
        const bool opens = target->_live.empty() || !target->_live_open;
        if (opens)
            target->_live.emplace_back();
        target->_live.back().push_back(std::move(event));
        target->_live_open = true;
        return opens;
    }

    // Something else is emitted: live events after it go in a new batch.
    void close_live()
    {
        std::lock_guard guard(target->_live_lock);
        target->_live_open = false;
    }

    // Queues the items of a "joined" for the GUI thread, like a status.
    void queue_history(std::shared_ptr<const std::vector<ChatItem>> items)
    {
        std::lock_guard guard(target->_history_lock);
        target->_histories.push_back(std::move(items));
    }

    bool is_current(std::uint64_t my_run) const
    {
        return running.load() && run.load() == my_run;
    }
};

// What the worker knows of the connection it reads.
struct Connection {
    std::uint64_t number = 0;   // within this program run
    std::shared_ptr<ClientWriter> writer;
    std::optional<Json> own_cid;   // from this connection's "joined"
    // Rows of live messages the window has and the log not yet: handed to
    // the log's writer before the reader would wait, before a message that
    // writes the log itself, at the group's bound and when reading ends.
    LiveLogRows live_rows;
};

// Emits a status of run `my_run`, unless that run has ended or the client
// is gone.
void _emit_status(ChatClient::State& st, std::uint64_t my_run, ConnStatus status);

// Emits a received event of run `my_run`. A worker whose run has ended
// still writes the message it was acting on into the chat log, but hands
// nothing on: after stop returns the window hears nothing from that run.
template <typename Emit>
void _emit_event(ChatClient::State& st, std::uint64_t my_run, Emit&& emit_fn)
{
    std::lock_guard guard(st.emit_lock);
    if (st.target && st.is_current(my_run)) {
        st.close_live();
        emit_fn(st.target);
    }
}

// Queues a live event of run `my_run` like _emit_event; one wake-up takes
// every event queued before it is handled.
void _emit_live(ChatClient::State& st, std::uint64_t my_run, ChatClient::LiveEvent event);

// Whether the log can hold a received message or history item: every
// field it keeps has a column form, and "kind", when not empty, too.
bool _loggable(const Json& msg);
// The log row of one received message or history item; nullopt when the
// message is malformed for the log (not _loggable).
std::optional<NewRow> _row_of(ChatClient::State& st, const Json& msg);
// Reports a failure to write the member's log, once. On the log's thread.
void _log_failed(ChatClient::State& st, std::uint64_t my_run);
// Takes the log row of one live "message" or "system" into the
// connection's live rows. False when the message is malformed for the log.
bool _gather_row(ChatClient::State& st, Connection& conn, const Json& msg);
// Hands the connection's live rows to the log's writer, which writes them
// in one transaction unless the log is failing (also for a run that has
// ended: they were received).
void _write_live_rows(ChatClient::State& st, std::uint64_t my_run, Connection& conn);

// Acts on the host's answer for older rows.
void _on_older(ChatClient::State& st, std::uint64_t my_run, const Json& msg);
// Acts on one received message. False when the connection must end.
bool _on_message(ChatClient::State& st, std::uint64_t my_run, Connection& conn, Json& msg);

// The receive worker of run `my_run`.
void _loop(std::shared_ptr<ChatClient::State> state, std::uint64_t my_run);
// Ends the current run; the caller holds `st.lock`.
void _end_run_locked(ChatClient::State& st);
// Wakes a worker pausing between attempts.
void _wake_workers(ChatClient::State& st);

} // namespace quorrin
