// Work handed to one thread of its own, run in the order it came.

#include "platform/serial_worker.h"

#include <QtTest>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

using namespace quorrin;

// Posts small closures to a platform::SerialWorker and records which thread ran each of them. The
// worker gets its thread from a WorkerSet, and the order of calls is start(), post(), finish(),
// then join_all(), after which the results may be read. When the set gives no thread, the same
// post() runs the closure itself.
class TestSerialWorker : public QObject {
    Q_OBJECT
private slots:
    void work_runs_in_order_off_the_caller_and_before_the_end();
    void without_a_thread_the_caller_runs_it();
};

void TestSerialWorker::work_runs_in_order_off_the_caller_and_before_the_end()
{
    constexpr int N = 500;
    std::vector<int> done;   // written on the worker only; read after the join
    std::vector<std::thread::id> ran_on;
    {
        platform::WorkerSet workers;
        auto worker = std::make_shared<platform::SerialWorker>();
        QVERIFY(worker->start(workers, "test-serial"));
        for (int i = 0; i < N; ++i)
            worker->post([&done, &ran_on, i] {
                done.push_back(i);
                ran_on.push_back(std::this_thread::get_id());
            });
        // Many closures may still be waiting at this point; the count below shows that finish()
        // drops none of them.
        worker->finish();
        workers.join_all();
    }
    QCOMPARE(done.size(), std::size_t(N));
    for (int i = 0; i < N; ++i)
        QCOMPARE(done[std::size_t(i)], i);
    QVERIFY(ran_on.front() != std::this_thread::get_id());
    // Every recorded id equals the first one, so a single thread ran all 500.
    QCOMPARE(std::count(ran_on.begin(), ran_on.end(), ran_on.front()), qsizetype(N));
}

void TestSerialWorker::without_a_thread_the_caller_runs_it()
{
    platform::WorkerSet workers;
    workers.join_all();   // takes no more threads
    auto worker = std::make_shared<platform::SerialWorker>();
    QVERIFY(!worker->start(workers, "test-serial"));
    std::thread::id ran_on;
    worker->post([&ran_on] { ran_on = std::this_thread::get_id(); });
    // Nothing is joined between post() and this check, so the closure must have run before post()
    // returned.
    QCOMPARE(ran_on, std::this_thread::get_id());
}

QTEST_APPLESS_MAIN(TestSerialWorker)
#include "tst_serial_worker.moc"
