// Regression: the frame reader allocated the whole announced body before
// reading any of it, so every header announcing MAX_FRAME cost 64 MiB of
// zero-filled memory, however few bytes followed (found by fuzzing: such
// inputs ran sixty times slower than the rest). A hostile member could
// hold 64 MiB of the server per idle connection. The body now grows as
// its bytes arrive.

#include "network/frame_io.h"
#include "protocol/frame.h"
#include "support/frame_support.h"
#include "support/memory_support.h"
#include "support/net_support.h"

#include <QtTest>

#include <string>
#include <thread>

using namespace quorrin;
using quorrin::test::frame_bytes;
using quorrin::test::frame_header;
using quorrin::test::peak_rss_kib;
using quorrin::test::reset_peak_rss;
using quorrin::test::SocketPair;

class TestRegressFrameAlloc : public QObject {
    Q_OBJECT
private slots:
    void announced_body_is_not_allocated_up_front();
    void body_across_piece_boundaries_data();
    void body_across_piece_boundaries();
};

void TestRegressFrameAlloc::announced_body_is_not_allocated_up_front()
{
    if (!reset_peak_rss() || peak_rss_kib() < 0)
        QSKIP("this kernel cannot reset the peak resident size");
    const long before = peak_rss_kib();
    for (int round = 0; round < 4; ++round) {
        SocketPair p;
        QVERIFY(p.fd >= 0);
        const QByteArray bytes = frame_header(MAX_FRAME) + QByteArray(100, 'x');
        QVERIFY(p.write(bytes));
        p.close_peer();
        QVERIFY(!recv_msg(p.fd).has_value());
    }
    const long grown_kib = peak_rss_kib() - before;
    // The old reader grew the peak by MAX_FRAME (65536 KiB); now it is
    // the size of the first piece.
    QVERIFY2(grown_kib < 16 * 1024, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(grown_kib)));
}

void TestRegressFrameAlloc::body_across_piece_boundaries_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("one below the first piece") << 64 * 1024 - 1;
    QTest::newRow("the first piece") << 64 * 1024;
    QTest::newRow("one above the first piece") << 64 * 1024 + 1;
    QTest::newRow("one above two pieces") << 128 * 1024 + 1;
    QTest::newRow("several doublings") << 5 * 1024 * 1024 + 3;
}

void TestRegressFrameAlloc::body_across_piece_boundaries()
{
    QFETCH(int, size);
    // {"type": "chat", "text": "…"} of exactly `size` bytes, with a
    // three-byte character across every piece boundary it can cross.
    const QByteArray head = R"({"type": "chat", "text": ")";
    const QByteArray tail = R"("})";
    QByteArray text;
    const int fill = size - int(head.size() + tail.size());
    while (text.size() + 3 <= fill)
        text += "你";
    text += QByteArray(fill - text.size(), 'a');
    const QByteArray body = head + text + tail;
    QCOMPARE(body.size(), size);

    SocketPair p;
    QVERIFY(p.fd >= 0);
    const QByteArray bytes = frame_bytes(body) + frame_bytes(R"({"type": "chat", "text": "next"})");
    std::thread writer([&] {
        // Odd-sized pieces so that reads end anywhere.
        for (qsizetype at = 0; at < bytes.size(); at += 7919)
            net::send_all(p.peer, bytes.constData() + at, std::size_t(qMin<qsizetype>(7919, bytes.size() - at)));
    });
    const auto first = recv_msg(p.fd);
    const auto second = recv_msg(p.fd);
    writer.join();
    QVERIFY(first.has_value());
    QCOMPARE(QByteArray::fromStdString(first->at("text").get<std::string>()), text);
    QVERIFY(second.has_value());
    QCOMPARE(second->at("text").get<std::string>(), std::string("next"));
}

QTEST_GUILESS_MAIN(TestRegressFrameAlloc)
#include "tst_regress_frame_alloc.moc"
