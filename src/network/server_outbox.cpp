#include "network/server_outbox.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

namespace quorrin {

ServerOutbox::ServerOutbox(net::socket_t fd) : _fd(fd) {}

ServerOutbox::~ServerOutbox()
{
    // Only reached when handler, writer and every broadcaster are done.
    net::close_socket(_fd);
}

bool ServerOutbox::start_writer()
{
    {
        std::lock_guard guard(_lock);
        if (_writer_started)
            return true;
    }
    try {
        std::thread([self = shared_from_this()] { self->_run(); }).detach();
    } catch (...) {
        return false;   // no thread could be made
    }
    std::lock_guard guard(_lock);
    _writer_started = true;
    return true;
}

void ServerOutbox::hold()
{
    std::lock_guard guard(_lock);
    _held = true;
    // Frames queued before this point were stored before the history is
    // read: they go out before "joined", not after it (the writer takes
    // nothing while held, so the position stays valid).
    _held_from = _queue.size();
}

bool ServerOutbox::deliver_first(SharedFrame frame)
{
    auto written = std::make_shared<std::promise<bool>>();
    std::future<bool> result = written->get_future();
    {
        std::lock_guard guard(_lock);
        if (_failed || _finishing || !_writer_started)
            return false;
        _queued_bytes += frame->size();
        const std::size_t at = std::min(_held_from, _queue.size());
        _queue.insert(_queue.begin() + std::ptrdiff_t(at), {std::move(frame), std::move(written)});
        _held = false;
    }
    _wake.notify_one();
    return result.get();
}

void ServerOutbox::enqueue(SharedFrame frame)
{
    bool overflow = false;
    {
        std::lock_guard guard(_lock);
        if (_failed || _finishing)
            return;
        if (_queued_bytes + frame->size() > MAX_QUEUED_BYTES) {
            _fail_locked();
            overflow = true;
        } else {
            _queued_bytes += frame->size();
            _queue.push_back({std::move(frame), nullptr});
        }
    }
    _wake.notify_one();
    if (overflow)
        net::shutdown_both(_fd);   // the member's handler read ends: normal clean-up
}

void ServerOutbox::enqueue_many(const std::vector<SharedFrame>& frames)
{
    if (frames.empty())
        return;
    bool overflow = false;
    {
        std::lock_guard guard(_lock);
        if (_failed || _finishing)
            return;
        std::size_t bytes = 0;
        for (const SharedFrame& frame : frames)
            bytes += frame->size();
        if (_queued_bytes + bytes > MAX_QUEUED_BYTES) {
            _fail_locked();
            overflow = true;
        } else {
            _queued_bytes += bytes;
            for (const SharedFrame& frame : frames)
                _queue.push_back({frame, nullptr});
        }
    }
    _wake.notify_one();
    if (overflow)
        net::shutdown_both(_fd);   // the member's handler read ends: normal clean-up
}

void ServerOutbox::finish()
{
    {
        std::lock_guard guard(_lock);
        _finishing = true;
    }
    _wake.notify_one();
}

void ServerOutbox::_fail_locked()
{
    _failed = true;
    for (Item& item : _queue)
        if (item.written)
            item.written->set_value(false);
    _queue.clear();
    _queued_bytes = 0;
}

void ServerOutbox::_run()
{
    pthread_setname_np(pthread_self(), "client-writer");
    std::vector<Item> batch;
    std::vector<std::string_view> views;
    while (true) {
        {
            std::unique_lock lock(_lock);
            _wake.wait(lock, [this] { return _failed || _finishing || (!_held && !_queue.empty()); });
            if (_failed)
                return;
            if (_held || _queue.empty()) {
                // Finishing: nothing left, or a join that never got its
                // "joined" out, whose held-back frames nobody should see.
                _fail_locked();
                return;
            }
            batch.assign(std::make_move_iterator(_queue.begin()), std::make_move_iterator(_queue.end()));
            _queue.clear();
            _queued_bytes = 0;
        }
        views.clear();
        for (const Item& item : batch)
            views.emplace_back(*item.frame);
        const bool ok = net::send_all_vectored(_fd, views.data(), views.size());
        for (Item& item : batch)
            if (item.written)
                item.written->set_value(ok);
        batch.clear();
        if (!ok) {
            {
                std::lock_guard guard(_lock);
                _fail_locked();
            }
            // The member stopped taking data (or is gone): end its
            // connection so that its handler cleans up.
            net::shutdown_both(_fd);
            return;
        }
    }
}

} // namespace quorrin
