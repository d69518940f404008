// FrameDecoder on its own: bytes in, messages out, with no connection.

#include "protocol/frame.h"
#include "protocol/frame_decoder.h"
#include "support/net_support.h"

#include <QtTest>

#include <algorithm>
#include <string>
#include <vector>

using namespace quorrin;

namespace {

// Frames a raw string, so unlike encode() it can wrap a body that is not valid JSON.
std::string frame_of(const std::string& body)
{
    std::string out;
    append_header(out, std::uint32_t(body.size()));
    return out + body;
}

} // namespace

class TestFrameDecoder : public QObject {
    Q_OBJECT
private slots:
    void frames_come_out_however_bytes_are_cut_data();
    void frames_come_out_however_bytes_are_cut();
    void refused_frames_end_the_stream_data();
    void refused_frames_end_the_stream();
    void big_header_holds_only_what_came();
    void whole_frame_is_received_in_one_place();
};

void TestFrameDecoder::frames_come_out_however_bytes_are_cut_data()
{
    QTest::addColumn<int>("piece");
    QTest::addColumn<bool>("whole");
    // Sixteen rows. Pieces of 1 to 3 cut the header, 4 ends exactly on the first one, and 100000
    // holds the whole stream of about 40 KB in one feed.
    for (bool whole : {false, true})
        for (int piece : {1, 2, 3, 4, 5, 7, 64, 100000})
            QTest::newRow(qPrintable(QStringLiteral("pieces of %1%2").arg(piece).arg(whole ? ", whole frames" : "")))
                    << piece << whole;
}

void TestFrameDecoder::frames_come_out_however_bytes_are_cut()
{
    QFETCH(int, piece);
    QFETCH(bool, whole);
    const std::vector<Json> sent {Json {{"type", "chat"}, {"text", "一"}}, Json::object(),
                                  Json {{"type", "image"}, {"data", std::string(40000, 'A')}}};
    std::string stream;
    for (const Json& msg : sent)
        stream += encode(msg);
    FrameDecoder frames;
    frames.set_whole_frames(whole);
    std::vector<Json> got;
    for (std::size_t at = 0; at < stream.size(); at += std::size_t(piece)) {
        QVERIFY(frames.feed(std::string_view(stream).substr(at, std::size_t(piece))));
        // A loop, because one piece can complete several frames: the first two take 35 and 6
        // bytes, so a piece of 64 brings both and the start of the third. The over() check stops
        // the loop once a frame has been refused.
        while (frames.ready() && !frames.over()) {
            auto msg = frames.take();
            QVERIFY(msg);
            got.push_back(*msg);
        }
    }
    QVERIFY(!frames.over());
    QCOMPARE(frames.buffered(), std::size_t(0));
    // Has to come before the loop, since a mismatch returns here and keeps got[i] in range.
    QCOMPARE(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        QCOMPARE(got[i], sent[i]);
    // Between frames the decoder wants a full header again.
    QCOMPARE(frames.missing(), HEADER);
}

void TestFrameDecoder::refused_frames_end_the_stream_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("missing_before");   // what it still wanted one byte short
    QTest::newRow("length 0") << quorrin::test::frame_header(0) << 1;
    QTest::newRow("above the limit") << quorrin::test::frame_header(MAX_FRAME + 1) << 1;
    QTest::newRow("largest length") << quorrin::test::frame_header(0xFFFFFFFFu) << 1;
    QTest::newRow("not JSON") << QByteArray::fromStdString(frame_of("{nope")) << 1;
    QTest::newRow("an array") << QByteArray::fromStdString(frame_of("[1]")) << 1;
    QTest::newRow("not UTF-8") << QByteArray::fromStdString(frame_of("{\"a\": \"\xff\"}")) << 1;
}

void TestFrameDecoder::refused_frames_end_the_stream()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, missing_before);
    FrameDecoder frames;
    // Holds back the last byte: a frame is not judged early, even when its body is already broken,
    // as with "{nope".
    QVERIFY(frames.feed(std::string_view(bytes.constData(), std::size_t(bytes.size() - 1))));
    QCOMPARE(frames.missing(), std::size_t(missing_before));
    QVERIFY(!frames.ready());
    QVERIFY(frames.feed(std::string_view(bytes.constData() + bytes.size() - 1, 1)));
    // ready() means complete, not valid. The refusal shows only in take(), which returns nothing
    // and sets over(); feed() returns true before and after it.
    QVERIFY(frames.ready());
    QVERIFY(!frames.take());
    QVERIFY(frames.over());
    // Nothing after a refusal is ever handed out.
    QVERIFY(frames.feed(encode(Json::object())));
    QVERIFY(!frames.take());
}

void TestFrameDecoder::big_header_holds_only_what_came()
{
    FrameDecoder frames;
    const QByteArray header = quorrin::test::frame_header(MAX_FRAME);
    QVERIFY(frames.feed(std::string_view(header.constData(), std::size_t(header.size()))));
    // These bytes are not JSON, but the body is incomplete, so they are only stored.
    QVERIFY(frames.feed(std::string(1000, 'x')));
    QCOMPARE(frames.missing(), std::size_t(MAX_FRAME) - 1000);
    // The buffer must grow with the bytes received and not with the announced length; 1 MiB is the
    // bound for these 1000 bytes.
    QVERIFY(frames.capacity() < std::size_t(1) << 20);
}

void TestFrameDecoder::whole_frame_is_received_in_one_place()
{
    const Json sent {{"type", "joined"}, {"history", std::string(3 << 20, 'A')}};
    const std::string frame = encode(sent);
    FrameDecoder frames;
    // Set before the first byte arrives, so it already applies when the header announces the
    // length.
    frames.set_whole_frames(true);
    // With the header complete the decoder knows the frame's length and can make room for all of
    // it at once.
    QVERIFY(frames.feed(std::string_view(frame).substr(0, HEADER + 10)));
    // Every later read lands right behind the one before: nothing moves.
    const char* next = nullptr;
    for (std::size_t at = HEADER + 10; at < frame.size();) {
        const std::span<char> room = frames.space();
        QVERIFY(room.size() >= frame.size() - at);
        // There is no earlier position on the first pass. The casts make QCOMPARE compare
        // addresses; given char pointers it would compare text.
        if (next)
            QCOMPARE(static_cast<const void*>(room.data()), static_cast<const void*>(next));
        // At most 64 KiB a pass, so the 3 MiB take 49 passes, the last with only a few bytes.
        const std::size_t n = std::min<std::size_t>(64 * 1024, frame.size() - at);
        std::copy_n(frame.data() + at, n, room.data());
        // Follows the copy, because commit() counts the n bytes written into space() as received;
        // n stays within room.size() by the check above.
        frames.commit(n);
        next = room.data() + n;
        at += n;
    }
    QVERIFY(frames.ready());
    const std::optional<Json> got = frames.take();
    QVERIFY(got);
    QCOMPARE(*got, sent);
}

QTEST_GUILESS_MAIN(TestFrameDecoder)
#include "tst_frame_decoder.moc"
