// Frames on a real stream socket: how the reader copes with split, joined,
// oversized, truncated and broken frames, and the exact bytes the writer
// produces.

#include "network/frame_io.h"
#include "protocol/frame.h"
#include "support/frame_support.h"
#include "support/net_support.h"

#include <QtTest>

#include <chrono>
#include <future>
#include <thread>

using namespace quorrin;
using quorrin::test::frame_bytes;
using quorrin::test::frame_header;
using quorrin::test::SocketPair;

namespace {

// Runs recv_msg on its own thread so that the test can feed it slowly.
std::future<std::optional<Json>> read_async(int fd)
{
    // The launch policy is needed: the default one may defer the call, and wait_for() in ready()
    // would then never report ready. The lambda copies only the descriptor, so the SocketPair has
    // to outlive the read.
    return std::async(std::launch::async, [fd] { return recv_msg(fd); });
}

// Only waits on the future, so the caller can still call get() once afterwards. False means that
// recv_msg() has not returned in time.
bool ready(std::future<std::optional<Json>>& f)
{
    // Generous: sanitizer builds parse 64 MiB slowly.
    return f.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
}

// `size` must be at least 28, the 26 bytes of head plus the 2 of tail; below that the unsigned
// subtraction wraps round. A size of 30 gives the text "aa".
QByteArray body_of_size(std::size_t size)
{
    // {"type": "chat", "text": "aaa…"} padded to exactly `size` bytes.
    const std::string head = R"({"type": "chat", "text": ")";
    const std::string tail = R"("})";
    std::string s = head + std::string(size - head.size() - tail.size(), 'a') + tail;
    return QByteArray::fromStdString(s);
}

} // namespace

// Qt Test does not run a slot ending in _data as a test: it calls it first to fill the rows for
// the slot of the same name without the suffix.
class TestFrame : public QObject {
    Q_OBJECT
private slots:
    void worked_example();
    void line_break_and_quote_survive();
    void split_header_and_body();
    void two_frames_in_one_write();
    void zero_length_is_refused();
    void max_frame_is_accepted();
    void one_above_max_is_refused_unread();
    void close_before_frame_is_complete_data();
    void close_before_frame_is_complete();
    void refused_bodies_data();
    void refused_bodies();
    void accepted_bodies_data();
    void accepted_bodies();
    void writer_does_not_cap_length();
    void send_to_closed_peer_fails_quietly();
};

void TestFrame::worked_example()
{
    // The body is 34 bytes, 0x22: 28 for the JSON around the text, with a blank after the colons
    // and the comma, plus two characters of three UTF-8 bytes. Without those blanks it would be
    // 31.
    const QByteArray frame = QByteArray::fromStdString(encode(Json {{"type", "chat"}, {"text", "你好"}}));
    // The length is passed because the header starts with NUL bytes, where a plain C string would
    // end.
    QCOMPARE(frame.left(4), QByteArray("\x00\x00\x00\x22", 4));
    QCOMPARE(frame.size(), 4 + 34);
    QVERIFY(frame.contains("\xE4\xBD\xA0\xE5\xA5\xBD"));
    QVERIFY(!frame.contains("\\u"));
}

void TestFrame::line_break_and_quote_survive()
{
    SocketPair p;
    const Json msg {{"type", "chat"}, {"text", "第一行\n说 \"好\""}};
    const std::string frame = encode(msg);
    // In the raw literal the backslashes are real bytes: the line break travels as a backslash and
    // an n.
    QVERIFY(QByteArray::fromStdString(frame).contains(R"(\n说 \"好\")"));
    QVERIFY(p.write(QByteArray::fromStdString(frame)));
    const auto got = recv_msg(p.fd);
    QVERIFY(got.has_value());
    QCOMPARE(*got, msg);
}

void TestFrame::split_header_and_body()
{
    SocketPair p;
    const QByteArray frame = QByteArray::fromStdString(encode(Json {{"type", "chat"}, {"text", "分开🐱到达"}}));
    // Reading starts before the frame is complete, so recv_msg() has to carry on across short
    // reads.
    auto reader = read_async(p.fd);
    // One header byte, then three, then the body a few bytes at a time; the
    // pauses only make the pieces arrive separately.
    QVERIFY(p.write(frame.left(1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QVERIFY(p.write(frame.mid(1, 3)));
    // Starts behind the 4 header bytes; mid() shortens the last piece to what is left. Steps of 5
    // also cut inside multi-byte characters, so a piece is not valid UTF-8 by itself.
    for (qsizetype i = 4; i < frame.size(); i += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        QVERIFY(p.write(frame.mid(i, 5)));
    }
    QVERIFY(ready(reader));
    const auto got = reader.get();
    QVERIFY(got.has_value());
    QCOMPARE(QString::fromStdString(got->at("text").get<std::string>()), QStringLiteral("分开🐱到达"));
}

void TestFrame::two_frames_in_one_write()
{
    SocketPair p;
    const Json first {{"type", "chat"}, {"text", "1"}};
    const Json second {{"type", "chat"}, {"text", "2"}};
    // The first call must take its own header and body and not a byte more, or the second would
    // start in the wrong place.
    QVERIFY(p.write(QByteArray::fromStdString(encode(first) + encode(second))));
    QCOMPARE(recv_msg(p.fd), std::optional<Json>(first));
    QCOMPARE(recv_msg(p.fd), std::optional<Json>(second));
}

void TestFrame::zero_length_is_refused()
{
    SocketPair p;
    // The two bytes behind the header are valid JSON, so the refusal has to come from the length.
    QVERIFY(p.write(frame_header(0) + frame_bytes("{}")));
    QVERIFY(!recv_msg(p.fd).has_value());
    // Nothing after the header was taken.
    QCOMPARE(p.pending(), frame_bytes("{}"));
}

void TestFrame::max_frame_is_accepted()
{
    SocketPair p;
    const QByteArray body = body_of_size(MAX_FRAME);
    // A body this large normally exceeds the socket's buffers, so another thread has to drain them
    // while write() runs.
    auto reader = read_async(p.fd);
    QVERIFY(p.write(frame_bytes(body)));
    QVERIFY(ready(reader));
    const auto got = reader.get();
    QVERIFY(got.has_value());
    QCOMPARE(got->at("text").get_ref<const std::string&>().size(), std::size_t(body.size() - 28));
}

void TestFrame::one_above_max_is_refused_unread()
{
    SocketPair p;
    const QByteArray after("the body is never read");
    // The smallest length over the limit. Only the 4 header bytes may be consumed, which pending()
    // shows below.
    QVERIFY(p.write(frame_header(MAX_FRAME + 1) + after));
    QVERIFY(!recv_msg(p.fd).has_value());
    QCOMPARE(p.pending(), after);
    QVERIFY(p.write(frame_header(0xFFFFFFFFu)));
    QVERIFY(!recv_msg(p.fd).has_value());
}

void TestFrame::close_before_frame_is_complete_data()
{
    QTest::addColumn<QByteArray>("sent");
    const QByteArray frame = frame_bytes(R"({"type": "chat", "text": "x"})");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("three header bytes") << frame.left(3);
    QTest::newRow("header only") << frame.left(4);
    // The frame has 33 bytes, so this sends 33 / 2 + 2 = 18: the header and 14 of the 29 body
    // bytes.
    QTest::newRow("half the body") << frame.left(frame.size() / 2 + 2);
    QTest::newRow("all but one byte") << frame.left(frame.size() - 1);
}

void TestFrame::close_before_frame_is_complete()
{
    QFETCH(QByteArray, sent);
    SocketPair p;
    auto reader = read_async(p.fd);
    QVERIFY(p.write(sent));
    // The bytes already sent stay readable and end of stream follows them. With the peer still
    // open, recv_msg() would wait for the rest instead of returning.
    p.close_peer();
    QVERIFY(ready(reader));
    QVERIFY(!reader.get().has_value());
}

void TestFrame::refused_bodies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("array") << QByteArray(R"([{"type": "chat"}])");
    QTest::newRow("string") << QByteArray(R"("chat")");
    QTest::newRow("number") << QByteArray("42");
    // Must give an empty optional, not one that holds a null Json.
    QTest::newRow("null") << QByteArray("null");
    QTest::newRow("true") << QByteArray("true");
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{\"type\": \"chat\"}");
    QTest::newRow("0xFF in a string") << QByteArray("{\"type\": \"chat\", \"text\": \"\xFF\"}");
    QTest::newRow("0xFF alone") << QByteArray("\xFF");
    // 0xE9 opens a three-byte sequence in UTF-8, but a quote follows it.
    QTest::newRow("latin-1 text") << QByteArray("{\"text\": \"caf\xE9\"}");
    QTest::newRow("unpaired surrogate escape") << QByteArray(R"({"text": "\ud83d"})");
    QTest::newRow("truncated object") << QByteArray(R"({"type": "chat")");
    QTest::newRow("object and garbage") << QByteArray(R"({"type": "chat"} x)");
    // Without the explicit length the array would stop at the NUL and become "{}", which is an
    // accepted body.
    QTest::newRow("NUL after object") << QByteArray("{}\0", 3);
    // The brackets balance, so only the depth can be the reason for refusal.
    QTest::newRow("too deep") << QByteArray::fromStdString("{\"a\": " + std::string(600, '[')
                                                           + std::string(600, ']') + "}");
    QTest::newRow("blank") << QByteArray("   ");
}

void TestFrame::refused_bodies()
{
    QFETCH(QByteArray, body);
    SocketPair p;
    QVERIFY(p.write(frame_bytes(body)));
    QVERIFY(!recv_msg(p.fd).has_value());
    // decode_body() must refuse the same bytes without a socket, which ties the refusal to the
    // content and not to the transport.
    QVERIFY(!decode_body(std::string_view(body.constData(), std::size_t(body.size()))).has_value());
}

void TestFrame::accepted_bodies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("type");
    QTest::newRow("compact") << QByteArray(R"({"type":"chat","text":"x"})") << QByteArray("chat");
    QTest::newRow("blanks around") << QByteArray("\r\n {\"type\": \"join\"}\t") << QByteArray("join");
    QTest::newRow("unknown type") << QByteArray(R"({"type": "dance"})") << QByteArray("dance");
    // An empty type stands for both a missing "type" and one that is not a string; the message
    // itself is still accepted.
    QTest::newRow("no type") << QByteArray(R"({"text": "x"})") << QByteArray();
    QTest::newRow("type not a string") << QByteArray(R"({"type": 7})") << QByteArray();
    QTest::newRow("later type wins") << QByteArray(R"({"type": "join", "type": "chat"})") << QByteArray("chat");
    QTest::newRow("empty object") << QByteArray("{}") << QByteArray();
}

void TestFrame::accepted_bodies()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, type);
    SocketPair p;
    QVERIFY(p.write(frame_bytes(body)));
    const auto got = recv_msg(p.fd);
    QVERIFY(got.has_value());
    QVERIFY(got->is_object());
    const std::string_view t = message_type(*got);
    QCOMPARE(QByteArray(t.data(), qsizetype(t.size())), type);
}

void TestFrame::writer_does_not_cap_length()
{
    // The data alone fills MAX_FRAME, so the JSON around it pushes the body over the limit.
    const std::string frame = encode(Json {{"type", "image"}, {"data", std::string(MAX_FRAME, 'A')}});
    QVERIFY(frame.size() > HEADER + MAX_FRAME);
    // Read as unsigned, since a plain char may be signed and a byte from 0x80 up would then spread
    // its sign bit over the length.
    const auto* h = reinterpret_cast<const unsigned char*>(frame.data());
    const std::uint32_t length = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16)
            | (std::uint32_t(h[2]) << 8) | h[3];
    QCOMPARE(std::size_t(length), frame.size() - HEADER);
    // And a reader refuses it.
    SocketPair p;
    // The header and 60 body bytes are enough. The peer stays open, so a reader that did not
    // refuse on the length would block here.
    QVERIFY(p.write(QByteArray::fromStdString(frame.substr(0, 64))));
    QVERIFY(!recv_msg(p.fd).has_value());
}

void TestFrame::send_to_closed_peer_fails_quietly()
{
    // Reaching the end of this test proves no SIGPIPE ended the process.
    SocketPair p;
    p.close_peer();
#ifdef Q_OS_WIN
    // The pair is a TCP connection there: the first write after the peer
    // closed may still be taken; the peer's reset fails the ones after it.
    send_msg(p.fd, Json {{"type", "chat"}, {"text", "x"}});
    QTest::qWait(200);
#endif
    // Both sends must report failure by their return value, so an earlier failure does not change
    // the outcome of the next.
    QVERIFY(!send_msg(p.fd, Json {{"type", "chat"}, {"text", "x"}}));
    QVERIFY(!send_msg(p.fd, Json {{"type", "chat"}, {"text", "x"}}));
}

QTEST_GUILESS_MAIN(TestFrame)
#include "tst_frame.moc"
