// Work spread over a few short-lived threads.

#include "platform/parallel_for.h"

#include <QtTest>

#include <atomic>
#include <stdexcept>
#include <vector>

using namespace quorrin;

// Runs platform::parallel_for() with one atomic counter per index, so that an index left out or
// run twice shows as a count other than 1. The data rows vary the amount of work against the
// number of threads, and the last test checks that an exception reaches the caller without costing
// the other indexes their run.
class TestParallelFor : public QObject {
    Q_OBJECT
private slots:
    void every_index_runs_once_data();
    void every_index_runs_once();
    void a_failure_comes_back_after_the_rest();
};

void TestParallelFor::every_index_runs_once_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("threads");
    QTest::newRow("nothing") << 0 << 4;
    QTest::newRow("one thread") << 50 << 1;
    // Asking for zero threads must still run all five indexes.
    QTest::newRow("no thread asked for") << 5 << 0;
    QTest::newRow("more threads than work") << 3 << 8;
    QTest::newRow("many") << 1000 << 4;
}

void TestParallelFor::every_index_runs_once()
{
    QFETCH(int, n);
    QFETCH(int, threads);
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n));
    platform::parallel_for(std::size_t(n), std::size_t(threads), [&](std::size_t i) { runs[i].fetch_add(1); });
    for (const auto& count : runs)
        QCOMPARE(count.load(), 1);
}

void TestParallelFor::a_failure_comes_back_after_the_rest()
{
    std::vector<std::atomic<int>> runs(100);
    bool thrown = false;
    try {
        platform::parallel_for(runs.size(), 4, [&](std::size_t i) {
            runs[i].fetch_add(1);
            // Ten of the 100 indexes throw: 3, 13 and so on up to 93. Each counts itself first, so
            // the check below can expect 1 everywhere, also for the indexes after a failure.
            if (i % 10 == 3)
                throw std::runtime_error("index " + std::to_string(i));
        });
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    QVERIFY(thrown);
    for (const auto& count : runs)
        QCOMPARE(count.load(), 1);
}

QTEST_GUILESS_MAIN(TestParallelFor)
#include "tst_parallel_for.moc"
