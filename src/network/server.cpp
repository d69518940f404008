#include "network/server.h"

#include "network/server_session.h"
#include "network/server_state.h"
#include "platform/socket.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace quorrin {

namespace {

constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);
// Out of descriptors, the accept worker waits longer each time, up to this.
constexpr auto ACCEPT_LONGEST_PAUSE = std::chrono::milliseconds(1600);
// Descriptors the accept worker leaves to the rest of the program: the chat
// log's and the group record's journals, and whatever a handler opens. A
// connection is accepted only while one more than this is free.
constexpr int DESCRIPTORS_LEFT_FREE = 8;

} // namespace

void ChatServer::State::accept_loop()
{
    const net::socket_t fd = listener.load();
    auto pause = ACCEPT_RETRY_PAUSE;
    while (running.load()) {
        std::string peer;
        // Short of descriptors the pending connections wait in the backlog
        // rather than take the last ones.
        bool out_of_descriptors = !net::descriptors_free(fd, DESCRIPTORS_LEFT_FREE + 1);
        const net::socket_t conn =
                out_of_descriptors ? net::INVALID_SOCKET_FD : net::accept_conn(fd, &peer, &out_of_descriptors);
        if (conn == net::INVALID_SOCKET_FD) {
            if (!running.load())
                break;
            // Aborted connection, too many open files...: the group must
            // stay joinable, so try again; without descriptors, after a
            // pause that grows while the shortage lasts (the pending
            // connection stays in the backlog meanwhile).
            std::this_thread::sleep_for(out_of_descriptors ? pause : ACCEPT_RETRY_PAUSE);
            if (out_of_descriptors)
                pause = std::min(pause * 2, ACCEPT_LONGEST_PAUSE);
            continue;
        }
        pause = ACCEPT_RETRY_PAUSE;
        if (!running.load()) {
            net::close_socket(conn);
            break;
        }
        // Past the limits on connections that have not joined, an older
        // one of them makes room (see admit_unjoined).
        const std::uint64_t ticket = admit_unjoined(address_of(peer), conn);
        if (ticket == 0) {
            net::close_socket(conn);
            continue;
        }
        const std::optional<int> id = take_member_id();
        if (!id) {
            // No id that is surely new (the file cannot be written now):
            // the member tries again after its pause.
            release_unjoined(ticket);
            net::close_socket(conn);
            continue;
        }
        const int cid = *id;
        // A member whose machine vanished sends nothing more, not even a
        // close: keep-alive finds it out, so its departure is announced.
        net::set_keepalive(conn);
        const auto accepted = std::chrono::steady_clock::now();
        ServerLimits taken;
        {
            std::lock_guard guard(lock);
            taken = limits;
        }
        std::shared_ptr<ServerOutbox> out;
        bool started = false;
        try {
            out = std::make_shared<ServerOutbox>(conn, taken, queues);   // closes the socket when released
            bool admitted;
            {
                // Checked under the lock stop() takes to shut connections
                // down: a connection is either shut down by it or never
                // handled.
                std::lock_guard guard(lock);
                admitted = running.load();
                if (admitted)
                    connections[cid] = out;
            }
            started = admitted && workers.start("client-handler",
                                    [self = shared_from_this(), out, cid, peer, taken, accepted, ticket]() mutable {
                                        run_session(std::move(self), std::move(out), cid, std::move(peer), taken,
                                                    accepted, ticket);
                                    });
        } catch (...) {
        }
        if (!started) {
            // Released before the descriptor can be closed: admission may
            // shut it down until then.
            release_unjoined(ticket);
            if (out) {
                std::lock_guard guard(lock);
                connections.erase(cid);
            } else {
                net::close_socket(conn);
            }
            std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
        }
    }
    net::close_socket(fd);
}

ChatServer::ChatServer(std::shared_ptr<State> state) : _state(std::move(state)) {}

ChatServer::~ChatServer()
{
    stop();
}

std::unique_ptr<ChatServer> ChatServer::create(const std::string& db_path, int port, const std::string& room,
                                               const std::string& host, std::string* error)
{
    if (port < 0 || port > 65535) {
        if (error)
            *error = "invalid port " + std::to_string(port);
        return nullptr;
    }
    auto db = ChatDB::open(db_path, error);
    if (!db)
        return nullptr;
    // What is relayed must be on the disk first: members already show a
    // message that a power cut would otherwise take from the log.
    db->set_full_sync();
    // The record is written through the store's connection: taking a block
    // of member ids is then no change of the messages, and the history the
    // server keeps in memory stays valid.
    std::unique_ptr<GroupRecord> record = GroupRecord::open(db);
    auto state = std::make_shared<State>(host, port, room, std::move(db));
    state->record = std::move(record);
    // Weak: the notifier's worker must not keep a server alive that
    // nothing else uses.
    state->roster = std::make_shared<MemberListNotifier>(
        [weak = std::weak_ptr<State>(state)]() -> std::optional<RosterSnapshot> {
            const auto st = weak.lock();
            if (!st)
                return std::nullopt;
            return st->roster_snapshot();
        });
    return std::unique_ptr<ChatServer>(new ChatServer(std::move(state)));
}

bool ChatServer::start(std::string* error)
{
    State& st = *_state;
    if (st.started.exchange(true)) {
        if (error)
            *error = "the server was already started";
        return false;
    }
    const net::socket_t fd = net::listen_tcp(st.host, std::uint16_t(st.port), 128, error);
    if (fd == net::INVALID_SOCKET_FD) {
        st.started = false;   // never listening; a later start may try again
        return false;
    }
    st.listener = fd;
    st.bound_port = net::local_port(fd);
    st.running = true;
    // Without its worker the group still works; members see no list.
    st.roster->start(st.workers);
    // A plain pointer: stop() joins the worker before the state can go.
    if (!st.workers.start("server-accept", [self = _state.get()] { self->accept_loop(); })) {
        st.running = false;
        st.listener = net::INVALID_SOCKET_FD;
        st.bound_port = 0;
        net::close_socket(fd);
        st.started = false;
        if (error)
            *error = "cannot start the server: no thread available";
        return false;
    }
    return true;
}

void ChatServer::stop()
{
    State& st = *_state;
    st.roster->stop();
    if (st.running.exchange(false)) {
        // Shutting the socket down makes the waiting accept return; the
        // accept worker closes it, so the descriptor is never closed under
        // a call that still uses it.
        net::shutdown_both(st.listener.load());
    }
    // Every member's connection ends: its handler's read returns, it
    // stores what it had gathered and cleans up, and its writer lets go.
    std::vector<std::shared_ptr<ServerOutbox>> open;
    {
        std::lock_guard guard(st.lock);
        for (const auto& [cid, out] : st.connections)
            open.push_back(out);
    }
    for (const auto& out : open)
        net::shutdown_both(out->fd());
    open.clear();
    // A connection accepted meanwhile is refused: the accept worker has
    // ended by the time the handlers are waited for.
    st.workers.join_all();
    st.db->close();
    if (st.record)
        st.record->close();
}

std::uint16_t ChatServer::bound_port() const
{
    return _state->bound_port.load();
}

std::shared_ptr<ChatDB> ChatServer::db() const
{
    return _state->db;
}

void ChatServer::set_write_timeout(std::chrono::milliseconds timeout)
{
    std::lock_guard guard(_state->lock);
    _state->limits.write_timeout = timeout;
}

void ChatServer::set_limits(const ServerLimits& limits)
{
    {
        std::lock_guard guard(_state->lock);
        _state->limits = limits;
    }
    _state->queues->set_max(limits.max_all_queues);
    _state->unfinished->set_max(limits.max_unfinished);
}

ServerLimits ChatServer::limits() const
{
    std::lock_guard guard(_state->lock);
    return _state->limits;
}

void ChatServer::set_store_failure_handler(std::function<void(const std::string& reason)> handler)
{
    std::lock_guard guard(_state->report_lock);
    _state->on_store_failure = std::move(handler);
}

ChatServer::Usage ChatServer::usage() const
{
    State& st = *_state;
    Usage u;
    u.queued_bytes = st.queues->total();
    u.unfinished_bytes = st.unfinished->total();
    u.history_bytes = st.history.alive_bytes();
    u.cached_history_bytes = st.history.cached_bytes();
    std::lock_guard guard(st.lock);
    u.unjoined = st.unjoined;
    return u;
}

} // namespace quorrin
