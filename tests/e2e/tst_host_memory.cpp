// quorrin-host gives memory back after a burst of big frames: once the
// connections that sent them are gone, its resident size is back within
// twice what it was before.

#include "support/e2e_support.h"
#include "support/net_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// Resident size of `pid` in KiB, from /proc; 0 when unreadable.
long resident_kib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QRegularExpression rss(QStringLiteral("^VmRSS:\\s+(\\d+) kB"), QRegularExpression::MultilineOption);
    const auto m = rss.match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? m.captured(1).toLong() : 0;
}

} // namespace

class TestHostMemory : public QObject {
    Q_OBJECT
private slots:
    void memory_returns_after_big_unfinished_frames();
};

void TestHostMemory::memory_returns_after_big_unfinished_frames()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("a sanitizer's allocator keeps freed memory by design");
#endif
    const QString bin = qEnvironmentVariable("QUORRIN_BIN_DIR") + QStringLiteral("/quorrin-host");
    QVERIFY2(QFile::exists(bin), qPrintable(bin));
    QTemporaryDir dir;
    QProcess host;
    host.start(bin, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"),
                     dir.filePath(QStringLiteral("chatlog_host.db"))});
    QVERIFY(host.waitForStarted(10000));
    const std::uint16_t port = host_listening_port(host);
    QVERIFY(port != 0);

    RawFrameConn member;
    QVERIFY(member.connect_to(port));
    QVERIFY(member.send_msg(Json {{"type", "join"}, {"nickname", "m"}}));
    QVERIFY(member.read_type("joined"));
    const long before = resident_kib(host.processId());
    QVERIFY(before > 0);

    // Twelve connections each send most of a 16 MiB frame, in pieces of
    // varied size, and then go.
    constexpr int SENDERS = 12;
    const QByteArray start = frame_header(16 << 20) + QByteArray("{\"type\": \"chat\", \"text\": \"");
    std::vector<std::unique_ptr<RawFrameConn>> senders;
    for (int i = 0; i < SENDERS; ++i) {
        senders.push_back(std::make_unique<RawFrameConn>());
        QVERIFY(senders.back()->connect_to(port));
        QVERIFY(senders.back()->send_raw(start));
    }
    for (int round = 0; round < 12; ++round)
        for (int i = 0; i < SENDERS; ++i)
            QVERIFY(senders[std::size_t(i)]->send_raw(QByteArray((1 << 20) + 4096 * (i + round), 'x')));
    const long peak = resident_kib(host.processId());
    senders.clear();
    // The member is still served, and by then the senders' handlers ended.
    QVERIFY(member.send_msg(Json {{"type", "chat"}, {"text", "after"}}));
    QVERIFY(member.read_type("message"));
    // Give the handlers a moment to take in what was still on its way.
    long after = resident_kib(host.processId());
    for (int i = 0; i < 30 && after > 2 * before; ++i) {
        QTest::qWait(100);
        after = resident_kib(host.processId());
    }
    qInfo("resident KiB: before %ld, peak %ld, after %ld", before, peak, after);
    QVERIFY2(after <= 2 * before, qPrintable(QStringLiteral("%1 KiB after, %2 KiB before").arg(after).arg(before)));
    host.kill();
    host.waitForFinished(5000);
}

QTEST_GUILESS_MAIN(TestHostMemory)
#include "tst_host_memory.moc"
