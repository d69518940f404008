/*
 * Drains one queue onto a socket from a single thread, which sleeps until there is an entry or the
 * writer is ending. An entry with text is written as it stands; an empty one sends the thread to
 * the outbox for items up to its id. A failed write sets a flag that makes later calls queue
 * nothing, shuts the socket down and ends the thread, which finish() still has to join.
 */
#include "network/client_writer.h"

#include "network/client_outbox.h"
#include "protocol/frame.h"

#ifdef __linux__
#include <pthread.h>
#endif

namespace quorrin {

std::chrono::milliseconds ClientWriter::frame_deadline(std::size_t bytes, std::chrono::milliseconds base)
{
    // Whole seconds and the remainder are scaled apart, so bytes * 1000 is never formed and cannot
    // overflow. For 49152 bytes: 1 * 1000 + 16384 * 1000 / 32768 = 1500 ms on top of the base.
    return base + std::chrono::milliseconds(static_cast<long long>(bytes / MIN_BYTES_PER_SECOND * 1000
                                                                  + bytes % MIN_BYTES_PER_SECOND * 1000
                                                                          / MIN_BYTES_PER_SECOND));
}

ClientWriter::ClientWriter(net::socket_t fd, std::chrono::milliseconds base, std::mutex& lock,
                           std::shared_ptr<ClientOutbox> outbox, std::uint64_t connection)
    : _fd(fd), _base(base), _lock(lock), _outbox(std::move(outbox)), _connection(connection)
{
}

ClientWriter::~ClientWriter()
{
    finish();
}

bool ClientWriter::start()
{
    try {
        _thread = std::thread([this] { _run(); });
    } catch (...) {
        return false;
    }
    return true;
}

void ClientWriter::enqueue_locked(std::string frame)
{
    // An empty frame must not get in: _run would read it as a mark.
    if (frame.empty() || _ending_locked || _failed.load())
        return;
    _queue.push_back({std::move(frame), 0});
    _wake.notify_one();
}

void ClientWriter::set_joined_locked(const Json& cid, std::uint64_t last_id)
{
    _joined = true;
    _cid = cid;
    if (_ending_locked || _failed.load())
        return;
    // Whatever waited for "joined": items of an earlier connection or run,
    // and those sent before this one joined.
    _queue.push_back({std::string(), last_id});
    _wake.notify_one();
}

void ClientWriter::poke_locked(std::uint64_t id)
{
    if (_ending_locked || _failed.load())
        return;
    // Before "joined" nothing is marked: set_joined_locked takes them all.
    if (!_joined)
        return;
    // Marks in a row merge: a last mark up to 5 poked with 6 becomes one up to 6. Behind a control
    // frame a new mark is needed to keep the order.
    if (!_queue.empty() && _queue.back().frame.empty())
        _queue.back().up_to = std::max(_queue.back().up_to, id);
    else
        _queue.push_back({std::string(), id});
    _wake.notify_one();
}

void ClientWriter::finish()
{
    {
        // Set under the mutex so that the waiting thread cannot miss the wake-up; released before
        // the join, because _run needs the mutex to see the flag.
        std::lock_guard guard(_lock);
        _ending_locked = true;
        _ending.store(true);
        _queue.clear();
        _wake.notify_one();
    }
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id())
        _thread.join();
}

bool ClientWriter::_write(const std::string& frame)
{
    const auto deadline = std::chrono::steady_clock::now() + frame_deadline(frame.size(), _base);
    if (net::send_all_by(_fd, frame.data(), frame.size(), deadline, _base))
        return true;
    _failed.store(true);
    // Part of a frame may be on the wire, after which the server can read
    // nothing sensible: end the connection.
    net::shutdown_both(_fd);
    return false;
}

void ClientWriter::_run()
{
#ifdef __linux__
    pthread_setname_np(pthread_self(), "client-send");
#endif
    while (true) {
        Entry entry;
        Json cid;
        {
            std::unique_lock guard(_lock);
            _wake.wait(guard, [this] { return _ending_locked || !_queue.empty(); });
            if (_ending_locked)
                return;
            entry = std::move(_queue.front());
            _queue.pop_front();
            // Copied under the mutex, since set_joined_locked may write it while the items go out
            // unlocked.
            cid = _cid;
        }
        if (!entry.frame.empty()) {
            if (!_write(entry.frame))
                return;
            continue;
        }
        // The outbox items added up to this point, oldest first.
        while (!_ending.load()) {
            const std::optional<ClientOutbox::Item> item = _outbox->take_next(cid, _connection, entry.up_to);
            if (!item)
                break;
            if (!_write(encode(ClientOutbox::to_frame(*item))))
                return;
        }
    }
}

} // namespace quorrin
