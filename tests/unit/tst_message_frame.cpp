// The relayed "message" written from its parts, and the history row put
// together from its bytes: both must be byte for byte what building the
// message object and the stored row as JSON and writing them gives.

#include "config/constants.h"
#include "network/history_frame.h"
#include "protocol/frame.h"
#include "support/reference_rows.h"
#include "protocol/json.h"
#include "protocol/message_frame.h"
#include "storage/stored_avatar.h"

#include <QtTest>

#include <string>
#include <vector>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// An avatar nested `depth` levels deep ({"a": {"a": ... {}}}).
QByteArray nested_avatar(int depth)
{
    // Opens depth - 1 objects, puts {} in the innermost and closes them again, so depth 3 gives
    // {"a": {"a": {}}} and depth 1 just {}.
    QByteArray text;
    for (int i = 1; i < depth; ++i)
        text += "{\"a\": ";
    text += "{}";
    text += QByteArray(depth - 1, '}');
    return text;
}

std::vector<std::string> to_names(const QStringList& names)
{
    std::vector<std::string> out;
    for (const QString& name : names)
        out.push_back(name.toStdString());
    return out;
}

// The usual column order of a stored row. Both ways of building the history row get the same list,
// so a test that needs another layout passes its own list.
const QStringList COLUMNS = {"id", "room", "cid", "nickname", "kind", "text", "image", "avatar", "ts"};

} // namespace

// Compares two ways to the same bytes. The slow way builds Json objects and writes them; the fast
// way goes through message_frame() and then history_row_line(), which reuses the finished frame.
// The table test runs both for each row, and the other two tests cover input for which the fast
// way must return nothing.
class TestMessageFrame : public QObject {
    Q_OBJECT
private slots:
    void same_bytes_as_the_message_object_data();
    void same_bytes_as_the_message_object();
    void unknown_column_is_left_to_the_file();
    void frame_over_the_limit_is_refused();
};

// Each row describes one message. The value column holds the text or the Base64 picture, depending
// on picture, and name matters only for pictures. Texts are QByteArray so that the UTF-8 bytes
// reach both builders unchanged.
void TestMessageFrame::same_bytes_as_the_message_object_data()
{
    QTest::addColumn<int>("cid");
    QTest::addColumn<QByteArray>("nickname");
    QTest::addColumn<bool>("picture");
    QTest::addColumn<QByteArray>("value");   // the text, or the picture's Base64
    QTest::addColumn<QByteArray>("name");    // pictures only
    QTest::addColumn<double>("ts");
    QTest::addColumn<QByteArray>("avatar");   // JSON text of the avatar value
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QByteArray>("room");

    const QByteArray plain_avatar = R"({"mode": "auto", "color": "#1565C0", "image": ""})";
    QTest::newRow("plain text") << 1 << QByteArray("m0") << false << QByteArray("hello") << QByteArray()
                                << 1766275200.123456 << plain_avatar << COLUMNS << QByteArray("default");
    // The text is a raw literal, so its backslashes are real characters: one alone, then two
    // before an "n", and no newline. Each quote and backslash has to be escaped in the output.
    QTest::newRow("quotes and backslashes")
            << 7 << QByteArray("a\"b\\c") << false << QByteArray(R"(say "hi" \ \\n)") << QByteArray() << 1.5
            << plain_avatar << COLUMNS << QByteArray("default");
    QTest::newRow("controls") << 2 << QByteArray("tab\there") << false
                              << QByteArray("\b\f\n\r\t \x01 \x1f \x7f end") << QByteArray() << 0.1 << plain_avatar
                              << COLUMNS << QByteArray("default");
    QTest::newRow("non-ASCII") << 3 << QByteArray("小明") << false << QByteArray("你好，世界 😀 é") << QByteArray()
                               << 1766275200.5 << plain_avatar << COLUMNS << QByteArray("群聊");
    QTest::newRow("one character") << 4 << QByteArray("x") << false << QByteArray("a") << QByteArray() << 2.0
                                   << plain_avatar << COLUMNS << QByteArray("default");
    QTest::newRow("whole-number time") << 5 << QByteArray("m") << false << QByteArray("t") << QByteArray()
                                       << 1766275200.0 << plain_avatar << COLUMNS << QByteArray("default");
    // Very large and very small doubles are where number writers tend to change to exponent form,
    // so here the two ways could drift apart although ordinary times agree.
    QTest::newRow("large time") << 6 << QByteArray("m") << false << QByteArray("t") << QByteArray() << 1e16
                                << plain_avatar << COLUMNS << QByteArray("default");
    QTest::newRow("tiny time") << 6 << QByteArray("m") << false << QByteArray("t") << QByteArray() << 1.5e-5
                               << plain_avatar << COLUMNS << QByteArray("default");
    QTest::newRow("negative time") << 6 << QByteArray("m") << false << QByteArray("t") << QByteArray() << -2.25
                                   << plain_avatar << COLUMNS << QByteArray("default");
    // The largest value of a 32-bit int, which must be written with all its digits and without a
    // sign.
    QTest::newRow("big member id") << 2147483647 << QByteArray("m") << false << QByteArray("t") << QByteArray()
                                   << 1.0 << plain_avatar << COLUMNS << QByteArray("default");
    QTest::newRow("picture") << 8 << QByteArray("pic") << true << QByteArray("iVBORw0KGgo=") << QByteArray("猫.png")
                             << 1766275201.25 << plain_avatar << COLUMNS << QByteArray("default");
    QTest::newRow("picture with odd name") << 8 << QByteArray("pic") << true << QByteArray("QQ==")
                                           << QByteArray("a\"b\n.png") << 3.0 << plain_avatar << COLUMNS
                                           << QByteArray("default");
    QTest::newRow("picture with empty name") << 8 << QByteArray("pic") << true << QByteArray("QQ==") << QByteArray()
                                             << 3.0 << plain_avatar << COLUMNS << QByteArray("default");
    QTest::newRow("avatar with picture and unknown keys")
            << 9 << QByteArray("m") << false << QByteArray("t") << QByteArray() << 1.0
            << QByteArray(R"({"mode": "image", "color": "#ABCDEF", "image": "iVBORw0KGgo=", "extra": [1, 2.5, null], "z": {"k": "中"}})")
            << COLUMNS << QByteArray("default");
    // The avatar is a JSON string whose characters themselves spell an object. The next two rows
    // are strings that do not, so together they pin how a string avatar is treated in a history
    // row.
    QTest::newRow("avatar as object text") << 9 << QByteArray("m") << false << QByteArray("t") << QByteArray()
                                           << 1.0 << QByteArray(R"("{\"mode\":\"color\",\"color\":\"#000000\"}")")
                                           << COLUMNS << QByteArray("default");
    QTest::newRow("avatar as broken object text")
            << 9 << QByteArray("m") << false << QByteArray("t") << QByteArray() << 1.0 << QByteArray(R"("{not json")")
            << COLUMNS << QByteArray("default");
    QTest::newRow("avatar as plain text") << 9 << QByteArray("m") << false << QByteArray("t") << QByteArray() << 1.0
                                          << QByteArray(R"("auto")") << COLUMNS << QByteArray("default");
    QTest::newRow("avatar null") << 9 << QByteArray("m") << false << QByteArray("t") << QByteArray() << 1.0
                                 << QByteArray("null") << COLUMNS << QByteArray("default");
    QTest::newRow("avatar array") << 9 << QByteArray("m") << false << QByteArray("t") << QByteArray() << 1.0
                                  << QByteArray(R"([1, "two", {"three": 3}])") << COLUMNS << QByteArray("default");
    QTest::newRow("avatar number") << 9 << QByteArray("m") << false << QByteArray("t") << QByteArray() << 1.0
                                   << QByteArray("12.5") << COLUMNS << QByteArray("default");
    // A history row is one level above its avatar: at this depth it still
    // travels as itself, one deeper as its text.
    QTest::newRow("avatar deepest kept") << 9 << QByteArray("m") << false << QByteArray("t") << QByteArray() << 1.0
                                         << nested_avatar(MAX_JSON_DEPTH - 3) << COLUMNS << QByteArray("default");
    // One level more than the row above. read_back_row() and history_avatar_line() must change to
    // text at the same depth, while the message frame still has to accept the avatar.
    QTest::newRow("avatar too deep for a row") << 9 << QByteArray("m") << false << QByteArray("t") << QByteArray()
                                               << 1.0 << nested_avatar(MAX_JSON_DEPTH - 2) << COLUMNS
                                               << QByteArray("default");
    // Files of earlier versions: the avatar column was added last.
    QTest::newRow("avatar column last") << 1 << QByteArray("m") << false << QByteArray("t") << QByteArray() << 1.0
                                        << plain_avatar
                                        << QStringList({"id", "room", "cid", "nickname", "kind", "text", "image",
                                                        "ts", "avatar"})
                                        << QByteArray("default");
    // Without the column the row must leave the avatar out, although the frame it is built from
    // carries one. The same goes for the picture's name, which no column list here has.
    QTest::newRow("no avatar column") << 1 << QByteArray("m") << true << QByteArray("QQ==") << QByteArray("n")
                                      << 1.0 << plain_avatar
                                      << QStringList({"id", "room", "cid", "nickname", "kind", "text", "image", "ts"})
                                      << QByteArray("default");
}

void TestMessageFrame::same_bytes_as_the_message_object()
{
    QFETCH(int, cid);
    QFETCH(QByteArray, nickname);
    QFETCH(bool, picture);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, name);
    QFETCH(double, ts);
    QFETCH(QByteArray, avatar);
    QFETCH(QStringList, columns);
    QFETCH(QByteArray, room);

    const std::optional<Json> avatar_value = parse_json(avatar.toStdString());
    QVERIFY(avatar_value);
    // Writing the parsed value again brings the table's avatar into the writer's own spacing and
    // escapes. Both ways then get this same text, so a difference in the result cannot come from
    // the input.
    const std::string avatar_text = to_line(*avatar_value);
    const std::string value_text = value.toStdString();
    const std::string name_text = name.toStdString();

    // The message as a JSON object, written and spliced.
    Json msg {{"type", T_MESSAGE}, {"cid", cid}, {"nickname", nickname.toStdString()}};
    if (picture) {
        msg["kind"] = KIND_IMAGE;
        msg["image"] = value_text;
        msg["name"] = name_text;
    } else {
        msg["kind"] = KIND_TEXT;
        msg["text"] = value_text;
    }
    // Set after the branch because the keys are written in the order they were added, and ts has
    // to follow the body. The avatar is not added to msg at all: frame_with_avatar() splices its
    // text in.
    msg["ts"] = ts;
    const std::optional<std::string> expected_frame = frame_with_avatar(msg, avatar_text);
    QVERIFY(expected_frame);

    MessageParts parts;
    parts.cid = cid;
    const std::string nickname_text = nickname.toStdString();
    parts.nickname = nickname_text;
    parts.picture = picture;
    (picture ? parts.image : parts.text) = value_text;
    parts.name = name_text;
    parts.ts = ts;
    const std::optional<MessageFrame> frame = message_frame(parts, avatar_text);
    QVERIFY(frame);
    // The conversion goes by length, so a zero byte in the binary header does not cut the
    // comparison short.
    QCOMPARE(QByteArray::fromStdString(frame->bytes), QByteArray::fromStdString(*expected_frame));

    // The stored row as the store reads it back, written as history.
    NewRow row;
    row.room = room.toStdString();
    row.kind = picture ? KIND_IMAGE : KIND_TEXT;
    row.nickname = nickname_text;
    // The column that does not apply is null, not an empty string. A text message therefore gives
    // "image": null in the history row, and a picture gives "text": null.
    row.text = picture ? Json() : Json(value_text);
    row.image = picture ? Json(value_text) : Json();
    row.ts = ts;
    row.cid = cid;
    const std::int64_t id = 4242;
    const std::vector<std::string> names = to_names(columns);
    // Takes the avatar as a parsed value, the way the store has it, while the fast way below gets
    // it as finished text.
    const Json read_back = read_back_row(id, row, *avatar_value, names);
    QVERIFY(read_back.is_object());
    const std::string expected_row = history_row_line(read_back);

    // The room is not among the message parts, so it is passed along as JSON text, already quoted
    // and escaped. The avatar is passed separately too, because a row may have to carry it in
    // another form than the frame does.
    const std::optional<std::string> line = history_row_line(id, names, to_line(Json(row.room)), *frame,
                                                             history_avatar_line(*avatar_value));
    QVERIFY(line);
    QCOMPARE(QByteArray::fromStdString(*line), QByteArray::fromStdString(expected_row));
}

// A column the message has no value for must give no line at all. A row with the column silently
// dropped would differ from what the database file returns.
void TestMessageFrame::unknown_column_is_left_to_the_file()
{
    MessageParts parts;
    parts.cid = 1;
    parts.nickname = "m";
    parts.text = "t";
    parts.ts = 1.0;
    const std::optional<MessageFrame> frame = message_frame(parts, to_line(default_avatar()));
    QVERIFY(frame);
    // Works on a copy, since COLUMNS is shared by the tests. Index 3 puts "mood" between "cid" and
    // "nickname", so the refusal must also work after known columns have already been handled.
    QStringList columns = COLUMNS;
    columns.insert(3, "mood");
    const std::optional<std::string> line = history_row_line(1, to_names(columns), "\"default\"", *frame,
                                                             history_avatar_line(default_avatar()));
    QVERIFY(!line);
}

void TestMessageFrame::frame_over_the_limit_is_refused()
{
    // The body with an image of `size` Base64 bytes is this much longer.
    MessageParts parts;
    parts.cid = 1;
    parts.nickname = "m";
    parts.picture = true;
    parts.name = "n";
    parts.ts = 1.0;
    const std::string avatar = to_line(default_avatar());
    // Measures the body with an empty image. HEADER is subtracted because the limit counts the
    // body alone. Nickname, name, time and avatar must stay the same in the later calls, or this
    // number no longer fits.
    const std::size_t overhead = message_frame(parts, avatar)->bytes.size() - HEADER;
    // "A" needs no escape, so each one adds exactly one byte. With an overhead of 200 and a limit
    // of 1000, 800 of them would fill the body to exactly 1000.
    std::string image(MAX_FRAME - overhead, 'A');
    parts.image = image;
    const std::optional<MessageFrame> fits = message_frame(parts, avatar);
    QVERIFY(fits);
    QCOMPARE(fits->bytes.size(), std::size_t(HEADER) + MAX_FRAME);
    // The length stored in the header counts the body without the header itself, so it equals the
    // limit here although the whole frame is longer.
    QCOMPARE(frame_length_of(fits->bytes.data()), MAX_FRAME);
    image.push_back('A');
    // The part has to be assigned again, as growing the string does not change the length parts
    // already holds. The body is now one byte over the limit.
    parts.image = image;
    QVERIFY(!message_frame(parts, avatar));
}

QTEST_GUILESS_MAIN(TestMessageFrame)
#include "tst_message_frame.moc"
