#include "network/server_committer.h"

namespace quorrin {

GroupCommitter::~GroupCommitter()
{
    {
        std::lock_guard guard(_lock);
        _stop = true;
    }
    _changed.notify_all();
    if (_thread.joinable())
        _thread.join();
}

bool GroupCommitter::busy()
{
    std::lock_guard guard(_lock);
    return _working;
}

void GroupCommitter::_take_locked(RelayGroup& group)
{
    // The emptied group handed back keeps the buffers of the one before.
    _group.swap(group);
    _working = true;
    if (!_thread.joinable())
        _thread = std::thread([this] { _run(); });
}

bool GroupCommitter::try_take(RelayGroup& group)
{
    {
        std::lock_guard guard(_lock);
        if (_working)
            return false;
        _take_locked(group);
    }
    _changed.notify_all();
    return true;
}

bool GroupCommitter::take(RelayGroup& group)
{
    {
        std::unique_lock guard(_lock);
        _changed.wait(guard, [this] { return !_working; });
        if (_closed)
            return false;
        if (group.empty())
            return true;
        _take_locked(group);
    }
    _changed.notify_all();
    return true;
}

bool GroupCommitter::wait_idle()
{
    std::unique_lock guard(_lock);
    _changed.wait(guard, [this] { return !_working; });
    return !_closed;
}

void GroupCommitter::_run()
{
    std::unique_lock guard(_lock);
    for (;;) {
        _changed.wait(guard, [this] { return _working || _stop; });
        if (!_working)
            return;
        guard.unlock();
        const bool open = _group.store_then_relay(_state, _sender);
        guard.lock();
        _working = false;
        if (!open)
            _closed = true;
        _changed.notify_all();
    }
}

} // namespace quorrin
