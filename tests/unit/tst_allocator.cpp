// The allocator settings the programs make at start-up: large blocks get
// pages of their own, and many threads share a few heaps instead of each
// keeping one.

#include "config/allocator.h"

#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace quorrin;

namespace {

#if defined(__GLIBC__)
// Heaps the C library's allocator has made so far (one <heap> element each
// in malloc_info's report), or -1.
int heap_count()
{
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out)
        return -1;
    const bool ok = malloc_info(0, out) == 0;
    std::fclose(out);
    const QByteArray report(text, qsizetype(size));
    std::free(text);
    return ok ? int(report.count("<heap nr=")) : -1;
}
#endif

} // namespace

class TestAllocator : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void threads_share_few_heaps_data();
    void threads_share_few_heaps();
};

void TestAllocator::initTestCase()
{
#if !defined(__GLIBC__)
    QSKIP("the settings are glibc's");
#else
    return_large_blocks_to_system();
#endif
}

void TestAllocator::threads_share_few_heaps_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("block");
    QTest::newRow("small blocks") << 48 << 200;
    QTest::newRow("blocks below the page threshold") << 48 << 100 * 1024;
}

void TestAllocator::threads_share_few_heaps()
{
#if defined(__GLIBC__)
    QFETCH(int, threads);
    QFETCH(int, block);
    // Every thread allocates while all the others are alive and holding
    // theirs, the way connection handlers do; glibc would give each one a
    // heap of its own.
    std::atomic<int> holding {0};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            std::vector<void*> blocks;
            for (int k = 0; k < 8; ++k)
                blocks.push_back(std::malloc(std::size_t(block)));
            ++holding;
            released.wait();
            for (void* p : blocks)
                std::free(p);
        });
    QTRY_COMPARE(holding.load(), threads);
    const int heaps = heap_count();
    release.set_value();
    for (std::thread& t : workers)
        t.join();
    QVERIFY(heaps > 0);
    // The main heap counts as one of them.
    QVERIFY2(heaps <= MAX_HEAPS, qPrintable(QString("%1 heaps").arg(heaps)));
#endif
}

QTEST_GUILESS_MAIN(TestAllocator)
#include "tst_allocator.moc"
