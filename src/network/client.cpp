// ChatClient's life: creating it with its log and outbox, starting and
// stopping runs of the receive worker, its settings and what it reports of
// itself. The worker, the hand-overs to the GUI thread and sending live in
// the other client_*.cpp files.

#include "network/client.h"

#include "config/text_rules.h"
#include "network/client_state.h"
#include "platform/worker_set.h"

#include <QMetaType>

#include <algorithm>

namespace quorrin {

std::unique_ptr<ChatClient> ChatClient::create(const QString& nickname, const QString& host,
                                               const QString& db_path, int port, const QString& room,
                                               const Json& avatar, QString* error,
                                               std::shared_ptr<platform::WorkerSet> workers)
{
    qRegisterMetaType<quorrin::Json>("quorrin::Json");
    qRegisterMetaType<quorrin::MemberList>("quorrin::MemberList");
    qRegisterMetaType<quorrin::ChatItem>("quorrin::ChatItem");
    qRegisterMetaType<std::vector<quorrin::ChatItem>>("std::vector<quorrin::ChatItem>");
    qRegisterMetaType<quorrin::SharedChatItems>("quorrin::SharedChatItems");
    qRegisterMetaType<quorrin::ConnStatus>("quorrin::ConnStatus");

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
    state->outbox = std::make_shared<ClientOutbox>(ClientOutbox::path_for_log(db_path), &state->outbox_note);
    for (const ClientOutbox::Item& item : state->outbox->items())
        state->last_item_id = std::max(state->last_item_id, item.id);
    state->avatar = avatar.is_object() ? avatar : default_avatar();
    if (!workers)
        workers = std::make_shared<platform::WorkerSet>();
    // Without a thread of its own, the log is written by the receive worker.
    state->log_writes->start(*workers, "client-log");
    return std::unique_ptr<ChatClient>(new ChatClient(std::move(state), std::move(workers)));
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
    // The state goes with the last of the workers and of the log's writes;
    // only then does the log's thread end, which a set of this client's own
    // waits for as it goes.
    _state.reset();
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
    if (!_workers->start("client-recv", [state = _state, my_run] { _loop(state, my_run); })) {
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

void ChatClient::set_read_stall_timeout(std::chrono::milliseconds timeout)
{
    _state->read_stall_ms.store(timeout.count());
}

void ChatClient::set_write_timeout(std::chrono::milliseconds timeout)
{
    _state->write_timeout_ms.store(timeout.count());
}

QString ChatClient::nickname() const
{
    std::lock_guard guard(_state->lock);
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
