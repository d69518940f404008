#include "network/server_outbox.h"
#include "platform/thread_name.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace quorrin {

namespace {

// Items a writer's vectors keep room for between bursts.
constexpr std::size_t MAX_KEPT_ITEMS = 4096;

} // namespace

std::size_t PieceFrame::size() const
{
    std::size_t total = head.size() + tail.size();
    for (const SharedFrame& row : rows)
        total += row->size();
    if (rows.size() > 1)
        total += (rows.size() - 1) * SEPARATOR.size();
    return total;
}

SharedFrameList frame_list(std::vector<SharedFrame> frames)
{
    auto list = std::make_shared<FrameList>();
    std::erase_if(frames, [](const SharedFrame& frame) { return !frame; });
    for (const SharedFrame& frame : frames)
        list->bytes += frame->size();
    list->frames = std::move(frames);
    return list;
}

ServerOutbox::ServerOutbox(net::socket_t fd, const ServerLimits& limits, std::shared_ptr<SharedBudget> queues)
    : _fd(fd), _limits(limits), _queues(std::move(queues)), _account(_queues->open(fd))
{
}

ServerOutbox::~ServerOutbox()
{
    // Only reached when handler, writer and every broadcaster are done.
    _queues->close(*_account);
    net::close_socket(_fd);
}

bool ServerOutbox::start_writer(platform::WorkerSet& workers)
{
    {
        std::lock_guard guard(_lock);
        if (_writer_started)
            return true;
    }
    if (!workers.start("client-writer", [self = shared_from_this()] { self->_run(); }))
        return false;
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

bool ServerOutbox::deliver_first(SharedPieces frame)
{
    auto written = std::make_shared<std::promise<bool>>();
    std::future<bool> result = written->get_future();
    {
        std::lock_guard guard(_lock);
        if (_failed || _finishing || !_writer_started)
            return false;
        const std::size_t at = std::min(_held_from, _queue.size());
        _queue.insert(_queue.begin() + std::ptrdiff_t(at),
                      {nullptr, std::move(frame), nullptr, std::move(written), Clock::now()});
        _pieces_pending = true;
        _held = false;
    }
    _wake.notify_one();
    return result.get();
}

bool ServerOutbox::deliver(SharedPieces frame)
{
    const auto bytes = static_cast<long long>(frame->size());
    auto written = std::make_shared<std::promise<bool>>();
    std::future<bool> result = written->get_future();
    {
        std::lock_guard guard(_lock);
        if (_failed || _finishing || !_writer_started || _held)
            return false;
        _queue.push_back({nullptr, std::move(frame), nullptr, std::move(written), Clock::now()});
        _pieces_pending = true;
    }
    _queues->adjust(*_account, bytes);
    _wake.notify_one();
    const bool ok = result.get();
    _queues->adjust(*_account, -bytes);
    return ok;
}

bool ServerOutbox::_admit_locked(std::size_t bytes, Clock::time_point now)
{
    if (_queued_bytes + _inflight_bytes + bytes > _limits.max_member_queue)
        return false;
    // The oldest frame still waiting for this member, the batch being
    // written included. Frames behind a "joined" age only once it is out: a
    // big history on a slow line is no sign of a member that stopped.
    if (!_pieces_pending) {
        std::optional<Clock::time_point> oldest;
        if (_inflight_frames > 0) {
            oldest = _inflight_oldest;
        } else {
            for (const Item& item : _queue)
                if (item.frames() > 0) {
                    oldest = item.queued_at;
                    break;
                }
        }
        if (oldest && now - std::max(*oldest, _age_base) > _limits.max_queue_age)
            return false;
    }
    _queued_bytes += bytes;
    return true;
}

template <class Push>
void ServerOutbox::_enqueue(std::size_t bytes, Push push)
{
    const Clock::time_point now = Clock::now();
    bool overflow = false;
    std::size_t released = 0;
    {
        std::lock_guard guard(_lock);
        if (_failed || _finishing)
            return;
        if (_admit_locked(bytes, now)) {
            push(now);
        } else {
            released = _queued_bytes + _inflight_bytes;
            _fail_locked();
            overflow = true;
            bytes = 0;
        }
    }
    if (bytes)
        _queues->adjust(*_account, static_cast<long long>(bytes));
    if (released)
        _queues->adjust(*_account, -static_cast<long long>(released));
    _wake.notify_one();
    if (overflow)
        net::shutdown_both(_fd);   // the member's handler read ends: normal clean-up
}

void ServerOutbox::enqueue(std::span<const SharedFrame> frames)
{
    if (frames.empty())
        return;
    std::size_t bytes = 0;
    for (const SharedFrame& frame : frames)
        bytes += frame->size();
    _enqueue(bytes, [&](Clock::time_point now) {
        for (const SharedFrame& frame : frames)
            _queue.push_back({frame, nullptr, nullptr, nullptr, now});
    });
}

void ServerOutbox::enqueue(const SharedFrameList& list)
{
    if (!list || list->frames.empty())
        return;
    _enqueue(list->bytes, [&](Clock::time_point now) { _queue.push_back({nullptr, nullptr, list, nullptr, now}); });
}

void ServerOutbox::finish()
{
    {
        std::lock_guard guard(_lock);
        _finishing = true;
    }
    _wake.notify_one();
}

std::size_t ServerOutbox::pending_bytes()
{
    std::lock_guard guard(_lock);
    return _queued_bytes + _inflight_bytes;
}

void ServerOutbox::_fail_locked()
{
    _failed = true;
    for (Item& item : _queue)
        if (item.written)
            item.written->set_value(false);
    _queue.clear();
    _queued_bytes = 0;
    _inflight_bytes = 0;
    _inflight_frames = 0;
    _pieces_pending = false;
}

void ServerOutbox::_run()
{
    platform::name_this_thread("client-writer");
    std::vector<Item> batch;
    while (true) {
        {
            std::unique_lock lock(_lock);
            _wake.wait(lock, [this] { return _failed || _finishing || (!_held && !_queue.empty()); });
            if (_failed)
                return;
            if (_held || _queue.empty()) {
                // Finishing: nothing left, or a join that never got its
                // "joined" out, whose held-back frames nobody should see.
                const std::size_t released = _queued_bytes + _inflight_bytes;
                _fail_locked();
                lock.unlock();
                if (released)
                    _queues->adjust(*_account, -static_cast<long long>(released));
                return;
            }
            // The two vectors trade places, so that in a steady flow neither
            // side allocates and the items' storage is never freed on
            // another thread than the one that made it.
            batch.swap(_queue);
            _inflight_bytes += _queued_bytes;
            _queued_bytes = 0;
            _inflight_frames = 0;
            for (const Item& item : batch) {
                if (item.frames() > 0 && _inflight_frames == 0)
                    _inflight_oldest = item.queued_at;
                _inflight_frames += item.frames();
            }
        }
        const bool ok = _send_batch(batch);
        if (!ok) {
            std::size_t released = 0;
            {
                std::lock_guard guard(_lock);
                if (!_failed)
                    released = _queued_bytes + _inflight_bytes;
                _fail_locked();
            }
            if (released)
                _queues->adjust(*_account, -static_cast<long long>(released));
            for (Item& item : batch)
                if (item.written)
                    item.written->set_value(false);   // those not yet out (the others were reset)
            batch.clear();
            // The member stopped taking data (or is gone): end its
            // connection so that its handler cleans up.
            net::shutdown_both(_fd);
            return;
        }
        batch.clear();
        if (batch.capacity() > MAX_KEPT_ITEMS)
            std::vector<Item>().swap(batch);   // a burst past; give its memory back
    }
}

} // namespace quorrin
