/*
 * Hands groups from the caller's thread to one commit thread through a single slot, _group.
 * _working says who may touch the slot: take() fills it and sets the flag, _run() empties it and
 * clears the flag. One condition variable serves both directions, so each waiter tests its own
 * condition again.
 */
#include "network/server_committer.h"

#include <system_error>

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

bool GroupCommitter::_ensure_thread_locked()
{
    if (_thread.joinable())
        return true;
    // After a failure _thread stays unjoinable, so the next group tries to start it again.
    try {
        _thread = std::thread([this] { _run(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool GroupCommitter::take(RelayGroup& group)
{
    {
        std::unique_lock guard(_lock);
        // Waiting first also means _closed already holds the outcome of the group before.
        _changed.wait(guard, [this] { return !_working; });
        if (_closed)
            return false;
        if (group.empty())
            return true;
        if (_ensure_thread_locked()) {
            // The emptied group handed back keeps the buffers of the one before.
            _group.swap(group);
            _working = true;
            guard.unlock();
            _changed.notify_all();
            return true;
        }
    }
    // No commit thread (none is running, so nothing is in hand): the order
    // of groups is kept all the same.
    if (group.store_then_relay(_state, _sender))
        return true;
    std::lock_guard guard(_lock);
    _closed = true;
    return false;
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
        // _stop ends the loop only when nothing is in hand: a group taken just before destruction
        // is still stored.
        if (!_working)
            return;
        // The lock is released for the commit so that busy() can answer meanwhile; take() leaves
        // _group alone until _working is false.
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
