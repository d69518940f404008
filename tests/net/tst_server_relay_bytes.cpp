// The bytes a text takes through the host: the "message" every member gets
// and the row a later "joined" carries are exactly what writing the message
// object and reading the stored row back give, whatever form the sender's
// frame had.

#include "config/constants.h"
#include "network/history_frame.h"
#include "protocol/frame.h"
#include "support/reference_rows.h"
#include "support/net_support.h"
#include "tst_server_fixture.h"

#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// The next body whose "type" is `type`, as it came.
std::optional<QByteArray> read_body_of_type(RawFrameConn& conn, std::string_view type)
{
    // The bound of 16 bodies keeps a chatty connection from holding the test for good. Bodies of
    // another type, such as notices about joins, are read and dropped, so a later call can't find
    // them again.
    for (int i = 0; i < 16; ++i) {
        const std::optional<QByteArray> body = conn.read_body();
        // No body ends the search at once, while a body that does not parse is merely passed over.
        if (!body)
            return std::nullopt;
        // Parsing serves only to look at the type. The caller gets the untouched bytes, since
        // writing the parsed object again could hide a difference in spacing or escapes.
        const std::optional<Json> msg = parse_json(body->toStdString());
        if (msg && message_type(*msg) == type)
            return body;
    }
    return std::nullopt;
}

} // namespace

// Each data row runs against a ServerFixture of its own, so the stored history starts empty every
// time.
class TestServerRelayBytes : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds the data for a test slot by the "_data" suffix, so the two names must change
    // together.
    void relayed_and_stored_bytes_data();
    void relayed_and_stored_bytes();
};

void TestServerRelayBytes::relayed_and_stored_bytes_data()
{
    QTest::addColumn<QByteArray>("body");       // what the sender sends
    QTest::addColumn<QByteArray>("text");       // the text members get
    QTest::addColumn<QByteArray>("avatar");     // JSON text of the sender's "join" avatar; empty: none
    QTest::addColumn<QByteArray>("carried");    // JSON text of the avatar its messages carry

    // The avatar expected when the sender gives none or an empty one. It ends up in a byte
    // comparison, so its key order and spaces count.
    const QByteArray plain = R"({"mode": "auto", "color": "#1565C0", "image": ""})";
    QTest::newRow("plain") << QByteArray(R"({"type": "chat", "text": "hello"})") << QByteArray("hello")
                           << QByteArray() << plain;
    QTest::newRow("escapes") << QByteArray(R"({"type": "chat", "text": "a\"b\\c\/d\n\t\u0001\u00e9\ud83d\ude00"})")
                             << QByteArray("a\"b\\c/d\n\t\x01\xC3\xA9\xF0\x9F\x98\x80") << QByteArray() << plain;
    QTest::newRow("raw non-ASCII") << QByteArray(R"({"type": "chat", "text": "你好，世界"})")
                                   << QByteArray("你好，世界") << QByteArray() << plain;
    QTest::newRow("trimmed") << QByteArray(R"({"type": "chat", "text": "  hi  \n"})") << QByteArray("hi")
                             << QByteArray() << plain;
    // The frame's own cid 99 and nickname "other" must lose to the values the host holds for the
    // sender, and the unknown keys must not be passed on.
    QTest::newRow("unknown keys and odd numbers")
            << QByteArray(R"({"n": 1E2, "type": "chat", "z": -0.0, "text": "x", "big": 123456789012345678901234567890, )"
                          R"("arr": [1, {"a": null}], "t": true, "cid": 99, "ts": 5, "nickname": "other"})")
            << QByteArray("x") << QByteArray() << plain;
    // With a key given twice the last value counts, here "second".
    QTest::newRow("repeated text") << QByteArray(R"({"type": "chat", "text": "first", "text": "second"})")
                                   << QByteArray("second") << QByteArray() << plain;
    // An ordinary literal, so \n, \t and \r are real white space between the tokens and not
    // escapes.
    QTest::newRow("white space") << QByteArray("{ \"type\" : \"chat\" ,\n\t\"text\" : \"ws\" }\r\n")
                                 << QByteArray("ws") << QByteArray() << plain;
    QTest::newRow("colour avatar with extra key")
            << QByteArray(R"({"type": "chat", "text": "c"})") << QByteArray("c")
            << QByteArray(R"({"mode": "color", "color": "#ABCDEF", "image": "", "x": [1, 2.5]})")
            << QByteArray(R"({"mode": "color", "color": "#ABCDEF", "image": "", "x": [1, 2.5]})");
    // The avatar is a JSON string that holds object text, and it must be carried as that string,
    // not unwrapped into an object.
    QTest::newRow("avatar given as object text")
            << QByteArray(R"({"type": "chat", "text": "s"})") << QByteArray("s")
            << QByteArray(R"("{\"mode\": \"color\", \"color\": \"#000000\"}")")
            << QByteArray(R"("{\"mode\": \"color\", \"color\": \"#000000\"}")");
    QTest::newRow("empty avatar") << QByteArray(R"({"type": "chat", "text": "e"})") << QByteArray("e")
                                  << QByteArray("{}") << plain;
}

void TestServerRelayBytes::relayed_and_stored_bytes()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, avatar);
    QFETCH(QByteArray, carried);

    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    // Stays null for an empty column. The "{}" row is two bytes long, so it is sent as an empty
    // object instead.
    Json avatar_value = nullptr;
    if (!avatar.isEmpty()) {
        const std::optional<Json> parsed = parse_json(avatar.toStdString());
        QVERIFY(parsed);
        avatar_value = *parsed;
    }
    Json joined;
    auto sender = f.join("寄件人", &joined, avatar_value);
    QVERIFY(sender);
    // The reader has to be a member before the message is sent, or it would meet the text only as
    // history.
    auto reader = f.join("reader");
    QVERIFY(reader);

    // The body goes out as text, because a Json object would already have merged the repeated key
    // and lost the white space.
    QVERIFY(sender->send_json(body.toStdString()));
    const std::optional<QByteArray> relayed = read_body_of_type(*reader, T_MESSAGE);
    QVERIFY(relayed);
    // Parsed for its "ts", the one value the test cannot know beforehand.
    const std::optional<Json> msg = parse_json(relayed->toStdString());
    QVERIFY(msg);

    // The message object as the host builds it, written and spliced.
    const Json expected_msg {{"type", T_MESSAGE},       {"cid", joined.at("cid")}, {"nickname", "寄件人"},
                             {"kind", KIND_TEXT},       {"text", text.toStdString()},
                             {"ts", msg->at("ts")}};
    const std::optional<std::string> expected = frame_with_avatar(expected_msg, carried.toStdString());
    QVERIFY(expected);
    // The built frame has HEADER bytes in front of the body, which the body read from the
    // connection lacks.
    QCOMPARE(*relayed, QByteArray::fromStdString(expected->substr(HEADER)));

    // A newcomer's "joined" carries the row as a read of the file gives it.
    const Json rows = f.history();
    // Joining leaves no row behind, so the two members and one message make exactly one.
    QCOMPARE(rows.size(), std::size_t(1));
    // Connects without joining, since the raw bytes of the "joined" reply are wanted and f.join()
    // would read that reply itself.
    auto newcomer = f.connect();
    QVERIFY(newcomer);
    QVERIFY(newcomer->send_msg(Json {{"type", "join"}, {"nickname", "late"}, {"room", "default"}}));
    const std::optional<QByteArray> history = read_body_of_type(*newcomer, T_JOINED);
    QVERIFY(history);
    // The brackets make the search match only an array holding this single row, with nothing
    // before or after it.
    const QByteArray row = QByteArray::fromStdString("[" + history_row_line(rows.at(0)) + "]");
    QVERIFY2(history->contains(row), history->constData());
}

QTEST_GUILESS_MAIN(TestServerRelayBytes)
#include "tst_server_relay_bytes.moc"
