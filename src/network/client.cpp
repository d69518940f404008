#include "network/client.h"

#include "config/text_rules.h"
#include "network/socket.h"
#include "protocol/frame.h"
#include "storage/db.h"

#include <QMetaType>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>


namespace quorrin {

namespace {

constexpr std::chrono::milliseconds CONNECT_ATTEMPT_TIMEOUT(5000);
constexpr std::chrono::milliseconds RECONNECT_PAUSE(
        static_cast<long long>(RECONNECT_INTERVAL * 1000));

} // namespace

// Everything a receive worker touches. Workers hold it by shared_ptr, so it
// outlives both the client and the workers, whichever ends last.
struct ChatClient::State {
    // Set by create on the GUI thread before any worker exists; read-only.
    std::string nickname;
    std::string host;
    int port = DEFAULT_PORT;
    std::string room;
    std::shared_ptr<ChatDB> db;

    // The current run. Written by start/stop/~ChatClient on the GUI thread
    // under `lock`; read by workers with or without it (atomic).
    std::atomic<std::uint64_t> run {0};
    std::atomic<bool> running {false};
    // Written by set_write_timeout (GUI thread), read by workers.
    std::atomic<long long> write_timeout_ms {ChatClient::WRITE_TIMEOUT.count()};

    // The client's mutex. Guards `sock` (stored by the worker of the current
    // run, cleared by the worker whose connection it holds, read by the GUI
    // thread's senders, start, stop and ~ChatClient), `avatar`
    // (written by update_avatar on the GUI thread, read by the worker for
    // the join frame) and every frame written to `sock`, so that frames
    // never interleave and the join frame is the first on a connection.
    std::mutex lock;
    net::socket_t sock = net::INVALID_SOCKET_FD;
    Json avatar;

    // Guards `target`: cleared by ~ChatClient on the GUI thread, read by
    // workers, which emit only while holding it and only for the current
    // run. stop takes it once after ending the run, so nothing of an ended
    // run is emitted after stop returns. Never held together with `lock`
    // or `wait_lock`.
    std::mutex emit_lock;
    ChatClient* target = nullptr;

    // Wakes a worker pausing between attempts when its run ends. Guards no
    // data; the run values it waits on are atomic.
    std::mutex wait_lock;
    std::condition_variable wake;

    bool is_current(std::uint64_t my_run) const
    {
        return running.load() && run.load() == my_run;
    }
};

namespace {

using State = ChatClient::State;

// Emits a status of run `my_run`, unless that run has ended or the client
// is gone.
void _emit_status(State& st, std::uint64_t my_run, const char* word)
{
    std::lock_guard guard(st.emit_lock);
    if (st.target && st.is_current(my_run))
        emit st.target->status_changed(QString::fromLatin1(word));
}

// Emits a received event of run `my_run`. A worker whose run has ended
// still writes the message it was acting on into the chat log, but hands
// nothing on: after stop returns the window hears nothing from that run.
template <typename Emit>
void _emit_event(State& st, std::uint64_t my_run, Emit&& emit_fn)
{
    std::lock_guard guard(st.emit_lock);
    if (st.target && st.is_current(my_run))
        emit_fn(st.target);
}

// A field of a received message as a column value: null when absent,
// strings and numbers as they are, booleans as 1 and 0; arrays and
// objects have no column form (nullopt: the message is malformed).
std::optional<Json> _column(const Json& msg, std::string_view key)
{
    const Json* value = find_member(msg, key);
    if (!value)
        return Json(nullptr);
    if (value->is_array() || value->is_object())
        return std::nullopt;
    if (value->is_boolean())
        return Json(value->get<bool>() ? 1 : 0);
    return *value;
}

// The log row of one received message or history item; nullopt when the
// message is malformed for the log (a field without column form).
std::optional<NewRow> _row_of(State& st, const Json& msg)
{
    NewRow row;
    row.room = st.room;

    const Json* kind = find_member(msg, "kind");
    if (kind && (kind->is_array() || kind->is_object()) && !is_empty_value(kind))
        return std::nullopt;
    if (!is_empty_value(kind)) {
        if (kind->is_string())
            row.kind = kind->get<std::string>();
        else if (kind->is_boolean())
            row.kind = kind->get<bool>() ? "1" : "0";
        else
            row.kind = to_line(*kind);   // a number, as the text column would hold it
    } else if (message_type(msg) == T_SYSTEM) {
        row.kind = KIND_SYSTEM;
    } else {
        row.kind = KIND_TEXT;
    }

    const std::optional<Json> nickname = _column(msg, "nickname");
    const std::optional<Json> text = _column(msg, "text");
    const std::optional<Json> image = _column(msg, "image");
    const std::optional<Json> ts = _column(msg, "ts");
    const std::optional<Json> cid = _column(msg, "cid");
    if (!nickname || !text || !image || !ts || !cid)
        return std::nullopt;
    row.nickname = *nickname;
    row.text = *text;
    row.image = *image;
    row.ts = ts->is_null() ? Json(now_seconds()) : *ts;
    row.cid = *cid;
    // row.avatar stays null: the member's log keeps no avatars.
    return row;
}

// Writes one received message into the member's log.
bool _store(State& st, const Json& msg)
{
    const std::optional<NewRow> row = _row_of(st, msg);
    return row && st.db->add(*row).has_value();
}

// Acts on one received message. False when the connection must end: a
// malformed message, a failure of the chat log, or a "joined" whose run
// ended while its history was being written.
bool _on_message(State& st, std::uint64_t my_run, const Json& msg)
{
    const std::string_view type = message_type(msg);
    if (type == T_JOINED) {
        _emit_event(st, my_run, [&](ChatClient* c) { emit c->joined(msg); });
        const Json* given = find_member(msg, "history");
        const Json history = is_empty_value(given) ? Json::array() : *given;
        if (!history.is_array())
            return false;
        // Items are taken in order up to the first one the log cannot
        // hold; the room is cleared and the valid ones are written in one
        // transaction (one commit instead of one per row: a history of
        // pictures is tens of MB), and a bad item then ends the connection.
        std::vector<NewRow> rows;
        rows.reserve(history.size());
        bool malformed = false;
        for (const Json& item : history) {
            std::optional<NewRow> row = item.is_object() ? _row_of(st, item) : std::nullopt;
            if (!row) {
                malformed = true;
                break;
            }
            rows.push_back(std::move(*row));
        }
        // A later run clears and rewrites the log itself; writing now
        // would mix this old history into it.
        if (!st.is_current(my_run))
            return false;
        if (!st.db->replace_room(st.room, rows) || malformed)
            return false;
        _emit_event(st, my_run, [&](ChatClient* c) { emit c->history_received(history); });
    } else if (type == T_MESSAGE) {
        if (!_store(st, msg))
            return false;
        _emit_event(st, my_run, [&](ChatClient* c) { emit c->message_received(msg); });
    } else if (type == T_SYSTEM) {
        if (!_store(st, msg))
            return false;
        _emit_event(st, my_run, [&](ChatClient* c) { emit c->system_received(msg); });
    }
    // "avatar", unknown types and messages without a type: nothing to do.
    return true;
}

// Waits out the pause between attempts; false when the run ended meanwhile.
bool _pause(State& st, std::uint64_t my_run)
{
    std::unique_lock guard(st.wait_lock);
    st.wake.wait_for(guard, RECONNECT_PAUSE, [&] { return !st.is_current(my_run); });
    return st.is_current(my_run);
}

void _wake_workers(State& st)
{
    // Taking the lock orders this wake-up after a worker's check of its
    // run, so the wake-up cannot slip in between check and sleep.
    { std::lock_guard guard(st.wait_lock); }
    st.wake.notify_all();
}

// The receive worker of run `my_run`.
void _loop(std::shared_ptr<State> state, std::uint64_t my_run)
{
    net::name_this_thread("client-recv");
    State& st = *state;
    while (st.is_current(my_run)) {
        _emit_status(st, my_run, "connecting");
        net::socket_t fd = net::INVALID_SOCKET_FD;
        if (st.port > 0 && st.port <= 65535)
            fd = net::connect_tcp(st.host, std::uint16_t(st.port), CONNECT_ATTEMPT_TIMEOUT);
        if (fd == net::INVALID_SOCKET_FD) {
            if (!st.is_current(my_run))
                return;
            _emit_status(st, my_run, "disconnected");
            if (!_pause(st, my_run))
                return;
            continue;
        }

        bool joined_ok;
        {
            std::lock_guard guard(st.lock);
            if (!st.is_current(my_run)) {
                net::close_socket(fd);
                return;
            }
            st.sock = fd;
            net::set_send_timeout(fd, std::chrono::milliseconds(st.write_timeout_ms.load()));
            Json join = Json::object();
            join["type"] = T_JOIN;
            join["nickname"] = st.nickname;
            join["room"] = st.room;
            join["avatar"] = st.avatar;
            joined_ok = send_msg(fd, join);
        }
        // Emitted outside the client's mutex (which is never held with the
        // emit lock); nothing has been read yet, so it still precedes every
        // event of this connection.
        _emit_status(st, my_run, "connected");

        if (joined_ok) {
            while (st.is_current(my_run)) {
                std::optional<Json> msg = recv_msg(fd);
                if (!msg || !_on_message(st, my_run, *msg))
                    break;
            }
        }

        {
            std::lock_guard guard(st.lock);
            if (st.sock == fd)
                st.sock = net::INVALID_SOCKET_FD;
        }
        net::close_socket(fd);
        if (!st.is_current(my_run))
            return;
        _emit_status(st, my_run, "disconnected");
        if (!_pause(st, my_run))
            return;
    }
}

// Ends the current run: a blocked read on its connection returns at once.
// The caller holds `st.lock`.
void _end_run_locked(State& st)
{
    st.running.store(false);
    st.run.fetch_add(1);
    if (st.sock != net::INVALID_SOCKET_FD)
        net::shutdown_both(st.sock);
}

// Writes one frame built beforehand, if there is a connection; the caller
// holds `st.lock`. A failed write may have left part of a frame on the
// wire, after which the server can read nothing sensible: the connection
// is shut down, the worker's read returns and it connects anew.
void _write_locked(State& st, const std::string& frame)
{
    if (frame.empty() || st.sock == net::INVALID_SOCKET_FD)
        return;
    if (!net::send_all(st.sock, frame.data(), frame.size()))
        net::shutdown_both(st.sock);
}

void _send_frame(State& st, const std::string& frame)
{
    std::lock_guard guard(st.lock);
    _write_locked(st, frame);
}

} // namespace

std::unique_ptr<ChatClient> ChatClient::create(const QString& nickname, const QString& host,
                                               const QString& db_path, int port, const QString& room,
                                               const Json& avatar, QString* error)
{
    qRegisterMetaType<quorrin::Json>("quorrin::Json");

    std::string db_error;
    std::shared_ptr<ChatDB> db = ChatDB::open(db_path.toStdString(), &db_error);
    if (!db) {
        if (error)
            *error = QString::fromStdString(db_error);
        return nullptr;
    }
    auto state = std::make_shared<State>();
    const QString nick = nickname.isEmpty() ? QStringLiteral("匿名") : nickname;
    state->nickname = cut_chars(nick, MAX_NICKNAME_CHARS).toStdString();
    state->host = host.toStdString();
    state->port = port;
    state->room = room.toStdString();
    state->db = std::move(db);
    state->avatar = avatar.is_object() ? avatar : default_avatar();
    return std::unique_ptr<ChatClient>(new ChatClient(std::move(state)));
}

ChatClient::ChatClient(std::shared_ptr<State> state) : _state(std::move(state))
{
    _state->target = this;   // no worker exists yet
}

ChatClient::~ChatClient()
{
    {
        std::lock_guard guard(_state->lock);
        _end_run_locked(*_state);
    }
    {
        // Waits for an emission in progress; none follows.
        std::lock_guard guard(_state->emit_lock);
        _state->target = nullptr;
    }
    _wake_workers(*_state);
}

void ChatClient::start()
{
    std::uint64_t my_run;
    {
        std::lock_guard guard(_state->lock);
        // A start without stop still leaves a single acting worker.
        _end_run_locked(*_state);
        _state->running.store(true);
        my_run = _state->run.load();
    }
    _wake_workers(*_state);
    try {
        std::thread(_loop, _state, my_run).detach();
    } catch (...) {
        // No thread to be had: the client stays without connection.
        std::lock_guard guard(_state->lock);
        if (_state->run.load() == my_run)
            _state->running.store(false);
    }
}

void ChatClient::stop()
{
    {
        std::lock_guard guard(_state->lock);
        _end_run_locked(*_state);
    }
    // A worker that checked its run before it ended finishes its emission
    // before we return; after this, the ended run emits no status.
    { std::lock_guard guard(_state->emit_lock); }
    _wake_workers(*_state);
}

void ChatClient::send_text(const QString& text)
{
    const QString trimmed = trim_text(text);
    if (trimmed.isEmpty())
        return;
    Json msg = Json::object();
    msg["type"] = T_CHAT;
    msg["text"] = trimmed.toStdString();
    _send_frame(*_state, encode(msg));
}

void ChatClient::send_image(const QString& data_b64, const QString& name)
{
    if (data_b64.isEmpty())
        return;
    Json msg = Json::object();
    msg["type"] = T_IMAGE;
    msg["data"] = data_b64.toStdString();
    msg["name"] = name.toStdString();
    _send_frame(*_state, encode(msg));
}

void ChatClient::update_avatar(const Json& avatar)
{
    const Json value = avatar.is_object() ? avatar : default_avatar();
    Json msg = Json::object();
    msg["type"] = T_AVATAR;
    msg["avatar"] = value;
    const std::string frame = encode(msg);
    std::lock_guard guard(_state->lock);
    _state->avatar = value;
    _write_locked(*_state, frame);
}

void ChatClient::set_write_timeout(std::chrono::milliseconds timeout)
{
    _state->write_timeout_ms.store(timeout.count());
}

QString ChatClient::nickname() const
{
    return QString::fromStdString(_state->nickname);
}

QString ChatClient::host() const
{
    return QString::fromStdString(_state->host);
}

int ChatClient::port() const
{
    return _state->port;
}

QString ChatClient::room() const
{
    return QString::fromStdString(_state->room);
}

Json ChatClient::avatar() const
{
    std::lock_guard guard(_state->lock);
    return _state->avatar;
}

std::shared_ptr<ChatDB> ChatClient::db() const
{
    return _state->db;
}

} // namespace quorrin
