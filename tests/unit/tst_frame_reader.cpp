// The buffered frame reader of the server's handlers: it must hand out
// exactly the frames recv_msg would, in order, refuse the same frames, and
// say truthfully whether another whole frame is already waiting (the
// handler stores a group of waiting messages in one go only then).

#include "network/frame_io.h"
#include "protocol/frame.h"
#include "support/frame_support.h"
#include "support/net_support.h"

#include <QtTest>

#include <chrono>
#include <future>
#include <string>

using namespace quorrin;
using quorrin::test::frame_bytes;
using quorrin::test::frame_header;
using quorrin::test::SocketPair;

namespace {

// Goes through the program's own encode, so the bytes are those a real sender writes; bodies that
// encode would not produce are built with frame_bytes instead.
QByteArray frame_of(const Json& msg)
{
    return QByteArray::fromStdString(encode(msg));
}

Json chat(const std::string& text)
{
    return Json {{"type", "chat"}, {"text", text}};
}

// Gives up after 120 seconds and returns false, so the caller's QVERIFY fails before it reaches a
// get() that would block.
bool wait(std::future<std::optional<Json>>& f)
{
    return f.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data is not a test
// itself: it fills the table from which the slot of the same name is run once per row.
class TestFrameReader : public QObject {
    Q_OBJECT
private slots:
    void frames_of_one_write_come_out_in_order();
    void pieces_make_one_frame();
    void refusals_after_a_good_frame_data();
    void refusals_after_a_good_frame();
    void close_in_the_middle_data();
    void close_in_the_middle();
    void max_frame_then_a_small_one();
};

void TestFrameReader::frames_of_one_write_come_out_in_order()
{
    SocketPair p;
    QByteArray all;
    // Each text carries its index, so a lost, repeated or swapped frame fails the comparison
    // below.
    for (int i = 0; i < 300; ++i)
        all += frame_of(chat("第" + std::to_string(i) + "条 \U0001F600"));
    const QByteArray last = frame_of(chat("last"));
    all += last.left(last.size() - 3);   // a frame that is not whole yet
    QVERIFY(p.write(all));
    FrameReader reader(p.fd);
    for (int i = 0; i < 300; ++i) {
        // The first call reads everything (about 12 KB, one read); the
        // rest is handed out from the buffer.
        if (i > 0)
            QVERIFY(reader.ready());
        const auto msg = reader.next();
        QVERIFY(msg);
        QCOMPARE(*msg, chat("第" + std::to_string(i) + "条 \U0001F600"));
    }
    QVERIFY(!reader.ready());   // the partial frame needs the network
    // The missing three bytes arrive alone: next() has to join them to the part it kept from the
    // first read.
    QVERIFY(p.write(last.right(3)));
    QCOMPARE(reader.next(), std::optional<Json>(chat("last")));
    QCOMPARE(reader.buffered(), std::size_t(0));
}

void TestFrameReader::pieces_make_one_frame()
{
    SocketPair p;
    const QByteArray frame = frame_of(chat("分开🐱到达")) + frame_of(chat("second"));
    FrameReader reader(p.fd);
    // next() blocks until a frame is whole, so it runs on its own thread while this one feeds the
    // socket.
    auto first = std::async(std::launch::async, [&reader] { return reader.next(); });
    QVERIFY(p.write(frame.left(1)));
    QVERIFY(first.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout);
    // With the first byte these three complete the four-byte length; the body starts at offset 4,
    // where the loop begins.
    QVERIFY(p.write(frame.mid(1, 3)));
    // Pieces of five bytes follow neither characters nor frames, so one may hold the end of the
    // first frame and the start of the second. The surplus must be kept for the next call.
    for (qsizetype i = 4; i < frame.size(); i += 5)
        QVERIFY(p.write(frame.mid(i, 5)));
    QVERIFY(wait(first));
    // The result being ready means the other thread has finished with the reader; only then may
    // this thread call next() on it.
    QCOMPARE(first.get(), std::optional<Json>(chat("分开🐱到达")));
    QCOMPARE(reader.next(), std::optional<Json>(chat("second")));
}

void TestFrameReader::refusals_after_a_good_frame_data()
{
    QTest::addColumn<QByteArray>("bad");
    // A whole "{}" frame follows the zero length, so a reader that merely skipped the empty frame
    // would hand out an object here.
    QTest::newRow("length 0") << frame_header(0) + frame_bytes("{}");
    QTest::newRow("one above MAX_FRAME") << frame_header(MAX_FRAME + 1) + QByteArray("never read");
    // Read as a signed 32-bit number this length would be -1 and pass a check against the upper
    // limit alone.
    QTest::newRow("length 2^32-1") << frame_header(0xFFFFFFFFu);
    // Valid JSON with a correct length: it is refused because a message has to be an object.
    QTest::newRow("array") << frame_bytes("[1, 2]");
    QTest::newRow("byte order mark") << frame_bytes("\xEF\xBB\xBF{}");
    QTest::newRow("byte 0xFF") << frame_bytes("{\"text\": \"\xFF\"}");
    QTest::newRow("unpaired surrogate") << frame_bytes(R"({"text": "\ud800"})");
    QTest::newRow("not JSON") << frame_bytes("{\"type\": ");
}

void TestFrameReader::refusals_after_a_good_frame()
{
    QFETCH(QByteArray, bad);
    SocketPair p;
    // A good frame after the bad one must never come out: the reader
    // neither skips nor resynchronises.
    QVERIFY(p.write(frame_of(chat("before")) + bad + frame_of(chat("after"))));
    FrameReader reader(p.fd);
    QCOMPARE(reader.next(), std::optional<Json>(chat("before")));
    QVERIFY(reader.ready());   // refused without waiting for more bytes
    QVERIFY(!reader.next());
    // ready() promises an answer without the network, not a good frame. The refused bytes stay in
    // front, so asking again gives the same refusal.
    QVERIFY(reader.ready());
    QVERIFY(!reader.next());
}

void TestFrameReader::close_in_the_middle_data()
{
    QTest::addColumn<QByteArray>("sent");
    const QByteArray frame = frame_bytes(R"({"type": "chat", "text": "x"})");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("three header bytes") << frame.left(3);
    // The body has 29 bytes and the frame 33, so 33 / 2 + 2 = 18 bytes are sent: the header and 14
    // bytes of body.
    QTest::newRow("half the body") << frame.left(frame.size() / 2 + 2);
    QTest::newRow("all but one byte") << frame.left(frame.size() - 1);
    QTest::newRow("MAX_FRAME announced, a little sent") << frame_header(MAX_FRAME) + QByteArray(100000, 'a');
}

void TestFrameReader::close_in_the_middle()
{
    QFETCH(QByteArray, sent);
    SocketPair p;
    FrameReader reader(p.fd);
    // The reader is already started when the peer closes, so the close itself has to end a next()
    // that waits for more.
    auto got = std::async(std::launch::async, [&reader] { return reader.next(); });
    QVERIFY(p.write(sent));
    p.close_peer();
    QVERIFY(wait(got));
    QVERIFY(!got.get());
}

void TestFrameReader::max_frame_then_a_small_one()
{
    SocketPair p;
    const std::string head = R"({"type": "chat", "text": ")";
    const std::string tail = R"("})";
    // The filler makes the body exactly MAX_FRAME bytes long, the largest length that is still
    // accepted.
    const std::string body = head + std::string(MAX_FRAME - head.size() - tail.size(), 'a') + tail;
    FrameReader reader(p.fd);
    // Reading has to go on during the write: a frame this large need not fit into the socket's
    // buffers, and the write would then wait for a reader.
    auto got = std::async(std::launch::async, [&reader] { return reader.next(); });
    QVERIFY(p.write(frame_bytes(QByteArray::fromStdString(body)) + frame_of(chat("small"))));
    QVERIFY(wait(got));
    const auto big = got.get();
    QVERIFY(big);
    QCOMPARE(big->at("text").get_ref<const std::string&>().size(), body.size() - head.size() - tail.size());
    QCOMPARE(reader.next(), std::optional<Json>(chat("small")));
}

QTEST_GUILESS_MAIN(TestFrameReader)
#include "tst_frame_reader.moc"
