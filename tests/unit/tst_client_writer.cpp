// The member's writer: how long a frame may take in all, a peer that takes
// nothing, and a peer that takes bytes too slowly for the whole frame's
// deadline although every single write makes progress.

#include "network/client_outbox.h"
#include "network/client_writer.h"
#include "support/frame_support.h"
#include "support/net_support.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quorrin;
using namespace quorrin::test;
using std::chrono::milliseconds;

namespace {

// Reads `fd` at about `bytes_per_second` until end of stream or `limit_ms`;
// returns what it got and when the stream ended (-1: it did not).
std::pair<qint64, qint64> trickle_read(int fd, int bytes_per_second, int limit_ms)
{
    QElapsedTimer clock;
    clock.start();
    qint64 got = 0;
    char buf[1024];
    const int step_ms = 1000 * int(sizeof buf) / bytes_per_second;
    while (clock.elapsed() < limit_ms) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, step_ms) == 1) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return {got, clock.elapsed()};
            got += n;
        }
        QThread::msleep(step_ms);
    }
    return {got, -1};
}

// A loopback connection with small buffers, so that what the peer has
// not read cannot hide in them: `fd` writes, `peer` reads. The reader's
// buffer is fixed before connecting, the only moment it bounds the window.
struct SmallPipe {
    net::socket_t listener = net::INVALID_SOCKET_FD;
    RawFrameConn reader;
    int fd = -1;
    int peer = -1;
    bool open()
    {
        listener = net::listen_tcp("127.0.0.1", 0, 1, nullptr);
        if (listener == net::INVALID_SOCKET_FD || !reader.connect_to(net::local_port(listener), 2000, 4096))
            return false;
        fd = net::accept_conn(listener, nullptr);
        if (fd < 0)
            return false;
        peer = reader.fd();
        const int size = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        return true;
    }
    ~SmallPipe()
    {
        net::close_socket(fd);
        net::close_socket(listener);
    }
};

// A writer over a SmallPipe that gives up after `stall` without progress,
// started with one frame of `bytes` queued.
struct QueuedWriter {
    QTemporaryDir dir;
    SmallPipe pair;
    std::mutex lock;
    std::unique_ptr<ClientWriter> writer;
    bool start(milliseconds stall, std::size_t bytes)
    {
        if (!pair.open())
            return false;
        writer = std::make_unique<ClientWriter>(pair.fd, stall, lock,
                                                std::make_shared<ClientOutbox>(dir.filePath("o.json")), 1);
        if (!writer->start())
            return false;
        std::lock_guard guard(lock);
        writer->enqueue_locked(std::string(bytes, 'x'));
        return true;
    }
};

} // namespace

class TestClientWriter : public QObject {
    Q_OBJECT
private slots:
    void frame_deadline_data();
    void frame_deadline();
    void peer_that_takes_nothing_is_given_up();
    void whole_frame_has_one_deadline();
    void frames_go_whole_and_in_order();
    void an_item_goes_after_frames_queued_before_it();
};

void TestClientWriter::frame_deadline_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("at_least_ms");
    QTest::addColumn<qint64>("at_most_ms");
    QTest::newRow("empty") << qint64(0) << qint64(10000) << qint64(10000);
    QTest::newRow("one rate-second") << qint64(32 * 1024) << qint64(11000) << qint64(11000);
    // The largest picture the window sends, to a host that reads 64 KiB/s
    // (about 90 s): it must fit, with room to spare.
    QTest::newRow("largest picture") << qint64(5600 * 1024) << qint64(120000) << qint64(200000);
}

void TestClientWriter::frame_deadline()
{
    QFETCH(qint64, bytes);
    QFETCH(qint64, at_least_ms);
    QFETCH(qint64, at_most_ms);
    const qint64 ms = ClientWriter::frame_deadline(std::size_t(bytes), milliseconds(10000)).count();
    QVERIFY2(ms >= at_least_ms && ms <= at_most_ms, qPrintable(QString::number(ms)));
}

void TestClientWriter::peer_that_takes_nothing_is_given_up()
{
    QueuedWriter w;
    QVERIFY(w.start(milliseconds(300), 1 << 20));
    // The writer shuts the connection down: the peer's end sees it closed
    // once it reads what came.
    QTest::qWait(1000);
    const auto [got, ended] = trickle_read(w.pair.peer, 1 << 30, 3000);
    QVERIFY(ended >= 0);
    QVERIFY(got < (1 << 20));
    w.writer->finish();
}

void TestClientWriter::whole_frame_has_one_deadline()
{
    // 64 KiB at 8 KiB/s would take 8 s. The reader takes a little every
    // eighth of a second, so no write goes a whole second without
    // progress, but the frame's deadline is 1 s + 2 s.
    QueuedWriter w;
    QVERIFY(w.start(milliseconds(1000), 64 * 1024));
    // Without that deadline the whole frame would arrive after about 8 s
    // and the connection would stay open.
    const auto [got, ended] = trickle_read(w.pair.peer, 8 * 1024, 9500);
    QVERIFY2(ended >= 0, "the writer never gave up");
    QVERIFY2(got < 64 * 1024, qPrintable(QString::number(got)));
    w.writer->finish();
}

void TestClientWriter::frames_go_whole_and_in_order()
{
    QTemporaryDir dir;
    SocketPair pair;
    std::mutex lock;
    auto outbox = std::make_shared<ClientOutbox>(dir.filePath("o.json"));
    ClientWriter writer(pair.peer, milliseconds(2000), lock, outbox, 1);
    QVERIFY(writer.start());
    const std::uint64_t waiting = outbox->add_text("waits for joined").id;
    {
        std::lock_guard guard(lock);
        writer.enqueue_locked("J");
        writer.poke_locked(waiting);
        writer.enqueue_locked("A");
    }
    QByteArray first;
    QTRY_COMPARE((first += pair.pending()), QByteArray("JA"));
    QVERIFY(outbox->items()[0].in_flight == false);
    {
        std::lock_guard guard(lock);
        writer.set_joined_locked(Json(3), waiting);
        writer.enqueue_locked("B");
    }
    QByteArray got;
    QTRY_VERIFY((got += pair.pending()).endsWith("B"));
    QCOMPARE(got.right(1), QByteArray("B"));
    QVERIFY(got.contains("waits for joined"));
    QVERIFY(outbox->items()[0].in_flight);
    QCOMPARE(outbox->items()[0].cid, Json(3));
    writer.finish();
}

// The mark that "joined" leaves is taken only when the writer gets to it.
// An item the user sends after an avatar change that is already queued
// must still go after that change, although it is in the outbox by then.
void TestClientWriter::an_item_goes_after_frames_queued_before_it()
{
    QTemporaryDir dir;
    SocketPair pair;
    std::mutex lock;
    auto outbox = std::make_shared<ClientOutbox>(dir.filePath("o.json"));
    const std::uint64_t before_join = outbox->add_text("before join").id;
    ClientWriter writer(pair.peer, milliseconds(2000), lock, outbox, 1);
    {
        std::lock_guard guard(lock);
        writer.set_joined_locked(Json(3), before_join);
        writer.enqueue_locked("<avatar>");
    }
    const std::uint64_t after = outbox->add_text("after the avatar").id;
    {
        std::lock_guard guard(lock);
        writer.poke_locked(after);
        writer.enqueue_locked("<end>");
    }
    // Started only now, so that every mark is taken after the item is in.
    QVERIFY(writer.start());
    QByteArray got;
    QTRY_VERIFY((got += pair.pending()).endsWith("<end>"));
    const qsizetype first = got.indexOf("before join"), avatar = got.indexOf("<avatar>"),
                    second = got.indexOf("after the avatar");
    QVERIFY2(first >= 0 && avatar > first && second > avatar, got.constData());
    writer.finish();
}

QTEST_GUILESS_MAIN(TestClientWriter)
#include "tst_client_writer.moc"
