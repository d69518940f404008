#include "network/server_outbox.h"
#include "platform/thread_name.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace quorrin {

namespace {

constexpr std::string_view ROW_SEPARATOR = ", ";
// Items a writer's vectors keep room for between bursts.
constexpr std::size_t MAX_KEPT_ITEMS = 4096;

} // namespace

std::size_t PieceFrame::size() const
{
    std::size_t total = head.size() + tail.size();
    for (const SharedFrame& row : rows)
        total += row->size();
    if (rows.size() > 1)
        total += (rows.size() - 1) * ROW_SEPARATOR.size();
    return total;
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

bool ServerOutbox::start_writer(platform::WorkerSet* workers)
{
    {
        std::lock_guard guard(_lock);
        if (_writer_started)
            return true;
    }
    if (workers) {
        if (!workers->start("client-writer", [self = shared_from_this()] { self->_run(); }))
            return false;
    } else {
        try {
            std::thread([self = shared_from_this()] { self->_run(); }).detach();
        } catch (...) {
            return false;   // no thread could be made
        }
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

bool ServerOutbox::deliver_first(SharedPieces frame)
{
    auto written = std::make_shared<std::promise<bool>>();
    std::future<bool> result = written->get_future();
    {
        std::lock_guard guard(_lock);
        if (_failed || _finishing || !_writer_started)
            return false;
        const std::size_t at = std::min(_held_from, _queue.size());
        _queue.insert(_queue.begin() + std::ptrdiff_t(at), {nullptr, std::move(frame), std::move(written), Clock::now()});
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
        _queue.push_back({nullptr, std::move(frame), std::move(written), Clock::now()});
        _pieces_pending = true;
    }
    _queues->adjust(*_account, bytes);
    _wake.notify_one();
    const bool ok = result.get();
    _queues->adjust(*_account, -bytes);
    return ok;
}

bool ServerOutbox::_queue_locked(const SharedFrame* frames, std::size_t count, Clock::time_point now)
{
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i)
        bytes += frames[i]->size();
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
                if (item.frame) {
                    oldest = item.queued_at;
                    break;
                }
        }
        if (oldest && now - std::max(*oldest, _age_base) > _limits.max_queue_age)
            return false;
    }
    _queued_bytes += bytes;
    for (std::size_t i = 0; i < count; ++i)
        _queue.push_back({frames[i], nullptr, nullptr, now});
    return true;
}

void ServerOutbox::enqueue(std::span<const SharedFrame> frames)
{
    if (frames.empty())
        return;
    const Clock::time_point now = Clock::now();
    bool overflow = false;
    std::size_t added = 0, released = 0;
    {
        std::lock_guard guard(_lock);
        if (_failed || _finishing)
            return;
        const std::size_t before = _queued_bytes;
        if (_queue_locked(frames.data(), frames.size(), now)) {
            added = _queued_bytes - before;
        } else {
            released = _queued_bytes + _inflight_bytes;
            _fail_locked();
            overflow = true;
        }
    }
    if (added)
        _queues->adjust(*_account, static_cast<long long>(added));
    if (released)
        _queues->adjust(*_account, -static_cast<long long>(released));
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

bool ServerOutbox::_send_batch(std::vector<Item>& batch)
{
    std::vector<std::string_view> views;
    std::vector<std::size_t> ends;   // one past the last view of each frame
    ends.reserve(batch.size());
    for (const Item& item : batch) {
        if (item.frame) {
            views.emplace_back(*item.frame);
        } else {
            views.emplace_back(item.pieces->head);
            for (std::size_t i = 0; i < item.pieces->rows.size(); ++i) {
                if (i > 0)
                    views.push_back(ROW_SEPARATOR);
                views.emplace_back(*item.pieces->rows[i]);
            }
            views.emplace_back(item.pieces->tail);
        }
        ends.push_back(views.size());
    }

    const auto write_timeout = _limits.write_timeout;
    const auto rate = std::max<std::size_t>(_limits.min_send_rate, 1);
    std::size_t view = 0, skip = 0, done = 0;
    Clock::time_point now = Clock::now();
    Clock::time_point frame_start = now, last_progress = now;
    while (true) {
        while (view < views.size() && skip >= views[view].size()) {
            ++view;
            skip = 0;
        }
        // Frames now wholly written: no longer this member's debt.
        std::size_t out_bytes = 0;
        const std::size_t first_done = done;
        while (done < batch.size() && view >= ends[done]) {
            if (batch[done].frame)
                out_bytes += batch[done].frame->size();
            ++done;
        }
        if (done > first_done) {
            frame_start = now;
            bool failed;
            {
                std::lock_guard guard(_lock);
                failed = _failed;
                if (!failed) {
                    for (std::size_t i = first_done; i < done; ++i) {
                        if (batch[i].frame) {
                            --_inflight_frames;
                        } else {
                            _pieces_pending = false;
                            _age_base = now;
                        }
                    }
                    _inflight_bytes -= out_bytes;
                    for (std::size_t i = done; i < batch.size(); ++i)
                        if (batch[i].frame) {
                            _inflight_oldest = batch[i].queued_at;
                            break;
                        }
                }
            }
            if (!failed && out_bytes)
                _queues->adjust(*_account, -static_cast<long long>(out_bytes));
            for (std::size_t i = first_done; i < done; ++i)
                if (batch[i].written) {
                    batch[i].written->set_value(true);
                    batch[i].written.reset();
                }
            if (failed)
                return false;
        }
        if (done == batch.size())
            return true;
        // One deadline per frame: no byte for the write time-out, or the
        // whole frame not out within the time-out plus its size at the
        // least rate, ends the connection.
        const auto frame_bytes = static_cast<long long>(batch[done].size());
        const auto frame_deadline = frame_start + write_timeout
                + std::chrono::milliseconds(frame_bytes * 1000 / static_cast<long long>(rate));
        const auto deadline = std::min(last_progress + write_timeout, frame_deadline);
        now = Clock::now();
        if (now >= deadline)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                + std::chrono::milliseconds(1);
        const long long n = net::send_some_vectored(_fd, views.data() + view, views.size() - view, skip, left);
        if (n < 0)
            return false;
        now = Clock::now();
        if (n == 0)
            continue;
        last_progress = now;
        auto written = std::size_t(n);
        while (written > 0 && view < views.size()) {
            const std::size_t left_here = views[view].size() - skip;
            if (written < left_here) {
                skip += written;
                written = 0;
            } else {
                written -= left_here;
                ++view;
                skip = 0;
            }
        }
    }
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
            for (const Item& item : batch)
                if (item.frame && _inflight_frames++ == 0)
                    _inflight_oldest = item.queued_at;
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
