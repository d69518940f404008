#include "platform/worker_set.h"

#include "platform/thread_name.h"

#include <iterator>

namespace quorrin::platform {

WorkerSet::~WorkerSet()
{
    join_all();
}

std::vector<std::thread> WorkerSet::_take_done_locked()
{
    std::vector<std::thread> done;
    for (auto it = _workers.begin(); it != _workers.end();) {
        if (it->done && it->thread.joinable()) {
            done.push_back(std::move(it->thread));
            it = _workers.erase(it);
        } else {
            ++it;
        }
    }
    return done;
}

bool WorkerSet::start(const char* name, std::function<void()> work)
{
    std::vector<std::thread> finished;
    bool started = false;
    {
        std::lock_guard guard(_lock);
        finished = _take_done_locked();
        if (!_closed) {
            _workers.emplace_back();
            const auto me = std::prev(_workers.end());
            try {
                // The thread may run before emplace's caller has stored it:
                // it finds its entry through the iterator, under the lock.
                me->thread = std::thread([this, me, name, work = std::move(work)] {
                    name_this_thread(name);
                    work();
                    std::lock_guard done_guard(_lock);
                    me->done = true;
                });
                started = true;
            } catch (...) {
                _workers.erase(me);
            }
        }
    }
    // Done workers are past their last use of the set: joining them
    // outside the lock waits only for their threads to end.
    for (std::thread& t : finished)
        t.join();
    return started;
}

void WorkerSet::join_all()
{
    const auto self = std::this_thread::get_id();
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(_lock);
            _closed = true;
            for (Worker& w : _workers) {
                if (w.thread.get_id() == self) {
                    w.thread.detach();   // cannot wait for itself; its entry stays for its last write
                    w.detached = true;
                } else if (w.thread.joinable()) {
                    threads.push_back(std::move(w.thread));
                }
            }
            if (threads.empty()) {
                _workers.remove_if([](const Worker& w) { return !w.detached; });
                return;
            }
        }
        for (std::thread& t : threads)
            t.join();
    }
}

} // namespace quorrin::platform
