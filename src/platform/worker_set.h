#pragma once

// WorkerSet: threads that one owner starts over time and joins at the end.
// A worker that is done is joined at the next start, so a long-running
// owner holds only the threads still at work.

#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace quorrin::platform {

class WorkerSet {
public:
    WorkerSet() = default;
    ~WorkerSet();   // joins every worker
    WorkerSet(const WorkerSet&) = delete;
    WorkerSet& operator=(const WorkerSet&) = delete;

    // Runs `work` on a new thread named `name`. False when no thread could
    // be made or join_all() has begun (the work is then not run).
    bool start(const char* name, std::function<void()> work);

    // Waits for every worker, those started meanwhile included, and
    // refuses new ones from then on. A worker that calls it does not wait
    // for itself: its thread is left to end on its own, and the set must
    // outlive it.
    void join_all();

private:
    struct Worker {
        std::thread thread;
        bool done = false;
        bool detached = false;   // join_all() was called on this worker's own thread
    };
    // Caller holds _lock; returns the threads of the workers that are done.
    std::vector<std::thread> _take_done_locked();

    // Guards _workers and _closed. Written by start() (any thread), by
    // each worker when it is done, and by join_all().
    std::mutex _lock;
    std::list<Worker> _workers;
    bool _closed = false;
};

} // namespace quorrin::platform
