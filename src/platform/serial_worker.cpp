/*
 * Passes work through a locked queue to one thread, which runs it outside the lock so that a piece
 * of work may itself post more.
 */
#include "platform/serial_worker.h"

#include <utility>

namespace quorrin::platform {

bool SerialWorker::start(WorkerSet& workers, const char* name)
{
    {
        std::lock_guard guard(_lock);
        if (_started || _finished)
            return _started;
        _started = true;
    }
    // The captured shared pointer keeps this object alive for as long as the thread runs.
    if (workers.start(name, [self = shared_from_this()] { self->_run(); }))
        return true;
    std::lock_guard guard(_lock);
    _started = false;
    return false;
}

void SerialWorker::post(Work work)
{
    {
        std::lock_guard guard(_lock);
        if (_started && !_finished) {
            _queue.push_back(std::move(work));
            _wake.notify_one();
            return;
        }
    }
    work();
}

void SerialWorker::finish()
{
    std::lock_guard guard(_lock);
    _finished = true;
    _wake.notify_one();
}

void SerialWorker::_run()
{
    for (;;) {
        Work work;
        {
            std::unique_lock guard(_lock);
            _wake.wait(guard, [this] { return !_queue.empty() || _finished; });
            // Empty after the wait means finish() was called; work still queued at that moment is
            // run first.
            if (_queue.empty())
                return;
            work = std::move(_queue.front());
            _queue.pop_front();
        }
        work();
    }
}

} // namespace quorrin::platform
