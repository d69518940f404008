// The receive worker ("client-recv"): connects, queues the join frame
// first, starts the connection's writer, reads frames until the connection
// ends, and reconnects after a pause while its run lasts. Also how a run
// is ended and a pausing worker woken.

#include "network/client_state.h"

#include "network/frame_io.h"
#include "protocol/frame.h"
#include "protocol/member_messages.h"

#include <chrono>

namespace quorrin {

namespace {

constexpr std::chrono::milliseconds CONNECT_ATTEMPT_TIMEOUT(5000);
constexpr std::chrono::milliseconds RECONNECT_PAUSE(
        static_cast<long long>(RECONNECT_INTERVAL * 1000));

using State = ChatClient::State;

// Waits out the pause between attempts; false when the run ended meanwhile.
bool _pause(State& st, std::uint64_t my_run)
{
    std::unique_lock guard(st.wait_lock);
    st.wake.wait_for(guard, RECONNECT_PAUSE, [&] { return !st.is_current(my_run); });
    return st.is_current(my_run);
}

} // namespace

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
    State& st = *state;
    while (st.is_current(my_run)) {
        _emit_status(st, my_run, ConnStatus::connecting);
        net::socket_t fd = net::INVALID_SOCKET_FD;
        if (st.port > 0 && st.port <= 65535)
            fd = net::connect_tcp(st.host, std::uint16_t(st.port), CONNECT_ATTEMPT_TIMEOUT);
        if (fd == net::INVALID_SOCKET_FD) {
            if (!st.is_current(my_run))
                return;
            _emit_status(st, my_run, ConnStatus::disconnected);
            if (!_pause(st, my_run))
                return;
            continue;
        }

        // A host that vanishes sends no FIN or RST; keep-alive notices it.
        net::set_keepalive(fd);
        Connection conn;
        conn.number = st.connections.fetch_add(1) + 1;
        conn.writer = std::make_shared<ClientWriter>(
                fd, std::chrono::milliseconds(st.write_timeout_ms.load()), st.lock, st.outbox, conn.number);
        bool current;
        {
            std::lock_guard guard(st.lock);
            current = st.is_current(my_run);
            if (current) {
                // The join frame is queued before any sender can reach the
                // writer, so it is the first frame on the connection.
                Json join = Json::object();
                join["type"] = T_JOIN;
                join["nickname"] = st.nickname;
                join["room"] = st.room;
                join["avatar"] = st.avatar;
                conn.writer->enqueue_locked(encode(join));
                if (st.wants_members)
                    conn.writer->enqueue_locked(encode(Json {{"type", T_MEMBERS}}));
                st.sock = fd;
                st.writer = conn.writer;
                st.older_asked.clear();   // asked on a connection that is gone
            }
        }
        if (!current) {
            conn.writer.reset();   // never started; takes the client's mutex
            net::close_socket(fd);
            return;
        }
        const bool writing = conn.writer->start();
        // Emitted outside the client's mutex (which is never held with the
        // emit lock); nothing has been read yet, so it still precedes every
        // event of this connection.
        _emit_status(st, my_run, ConnStatus::connected);

        if (writing) {
            FrameReader::Limits limits;
            limits.stall = std::chrono::milliseconds(st.read_stall_ms.load());
            // A history of pictures is tens of megabytes: received into one
            // buffer of its size, not grown and moved on the way.
            limits.whole_frames = true;
            FrameReader reader(fd, std::move(limits));
            while (st.is_current(my_run)) {
                // The rows of live messages whose frames are already here
                // go to the log's thread as one group before the read
                // would wait: a burst costs one commit, behind the window.
                if (!reader.ready() && !conn.live_rows.empty())
                    reader.take_waiting();
                if (!reader.ready())
                    _write_live_rows(st, my_run, conn);
                std::optional<Json> msg = reader.next();
                if (!msg || !_on_message(st, my_run, conn, *msg))
                    break;
                if (conn.live_rows.full())
                    _write_live_rows(st, my_run, conn);
            }
            // What was received before the connection or the run ended
            // is written as it would have been one by one.
            _write_live_rows(st, my_run, conn);
        }

        {
            std::lock_guard guard(st.lock);
            if (st.sock == fd)
                st.sock = net::INVALID_SOCKET_FD;
            if (st.writer == conn.writer)
                st.writer.reset();
        }
        // The writer may be in the middle of a frame: shutting the socket
        // down ends its write at once, and it is joined before the socket
        // is closed.
        net::shutdown_both(fd);
        conn.writer->finish();
        conn.writer.reset();
        net::close_socket(fd);
        if (!st.is_current(my_run))
            return;
        _emit_status(st, my_run, ConnStatus::disconnected);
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

} // namespace quorrin
