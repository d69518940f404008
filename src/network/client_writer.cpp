#include "network/client_writer.h"

#include "network/client_outbox.h"
#include "protocol/frame.h"

#ifdef __linux__
#include <pthread.h>
#endif

namespace quorrin {

std::chrono::milliseconds ClientWriter::frame_deadline(std::size_t bytes, std::chrono::milliseconds base)
{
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
    if (frame.empty() || _ending_locked || _failed.load())
        return;
    _queue.push_back(std::move(frame));
    _wake.notify_one();
}

void ClientWriter::set_joined_locked(const Json& cid)
{
    _joined = true;
    _cid = cid;
    _items_waiting = true;
    _wake.notify_one();
}

void ClientWriter::poke_locked()
{
    _items_waiting = true;
    _wake.notify_one();
}

void ClientWriter::finish()
{
    {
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
        std::string frame;
        Json cid;
        {
            std::unique_lock guard(_lock);
            _wake.wait(guard, [this] { return _ending_locked || !_queue.empty() || (_joined && _items_waiting); });
            if (_ending_locked)
                return;
            if (!_queue.empty()) {
                frame = std::move(_queue.front());
                _queue.pop_front();
            } else {
                _items_waiting = false;
                cid = _cid;
            }
        }
        if (!frame.empty()) {
            if (!_write(frame))
                return;
            continue;
        }
        // Outbox items, oldest first, until none is pending; a control
        // frame queued meanwhile waits for the next round.
        while (!_ending.load()) {
            const std::optional<ClientOutbox::Item> item = _outbox->take_next(cid, _connection);
            if (!item)
                break;
            if (!_write(encode(ClientOutbox::to_frame(*item))))
                return;
        }
    }
}

} // namespace quorrin
