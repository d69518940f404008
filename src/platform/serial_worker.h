#pragma once

// SerialWorker: runs the work handed to it on one thread of its own, one
// piece after another in the order it was handed over. Whoever hands work
// over goes on at once. The thread belongs to a WorkerSet, which joins it;
// it ends once finish() was called and the work handed over before is done.

#include "platform/worker_set.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quorrin::platform {

class SerialWorker : public std::enable_shared_from_this<SerialWorker> {
public:
    using Work = std::function<void()>;

    // Starts the thread (once), named `name`. False when no thread could
    // be made: work is then run by whoever hands it over.
    bool start(WorkerSet& workers, const char* name);
    void post(Work work);
    // The thread ends once the work already handed over is done; work
    // handed over after this runs on the caller.
    void finish();

private:
    void _run();

    // Guards the queue and the flags. Written by post (any thread), finish
    // and the worker; never held while work runs.
    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<Work> _queue;
    bool _started = false;
    bool _finished = false;
};

} // namespace quorrin::platform
