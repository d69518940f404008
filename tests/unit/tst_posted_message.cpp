// The host's direct reader of texts and pictures: it takes only what the
// full parse takes, and gives what the full parse gives. Each row names
// whether the direct reader takes the body and what the full parse makes
// of it; where the direct reader takes it, it must make the same.

#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/posted_message.h"

#include <QtTest>

#include <string>

using namespace quorrin;

namespace {

// Passes each body through two routes and compares the outcomes as short strings. full_parse()
// goes through decode_body() and posted_message_from_json(), while read_posted_message() fills a
// PostedMessage straight from the bytes; describe() turns either result into a line such as "image
// - QUJD a.png". A false from the direct reader says only that it does not take the body, which
// may still be valid. The last test passes one PostedMessage to several calls, since leftovers
// show only when the object is used again.
QString field_text(const PostedField& field)
{
    switch (field.state) {
    case PostedField::State::empty:
        return "-";
    case PostedField::State::not_text:
        return "!";
    case PostedField::State::text:
        // Escaping turns a quotation mark into &quot;, which is why the "escapes" row expects that
        // spelling.
        return QString::fromStdString(field.text).toHtmlEscaped();
    }
    return "?";
}

// "chat"/"image", then text, data and name: "-" empty, "!" not text.
QString describe(const PostedMessage& msg)
{
    // One arg() call with all four values fills the places in a single pass, so a text that itself
    // contains "%2" is not filled in again.
    return QString("%1 %2 %3 %4")
            .arg(msg.picture ? "image" : "chat", field_text(msg.text), field_text(msg.data), field_text(msg.name));
}

QString full_parse(const QByteArray& body)
{
    // The size is passed along, so a NUL byte in the body is seen and does not end it. No value
    // means "refused"; "other" below is an object that decodes but is neither a chat nor an image.
    const std::optional<Json> msg = decode_body(std::string_view(body.constData(), std::size_t(body.size())));
    PostedMessage out;
    if (!msg)
        return "refused";
    if (!posted_message_from_json(*msg, out))
        return "other";
    return describe(out);
}

} // namespace

class TestPostedMessage : public QObject {
    Q_OBJECT

private slots:
    void reads_as_the_full_parse_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QString>("what");

        QTest::newRow("chat") << QByteArray("{\"type\": \"chat\", \"text\": \"hello\"}") << true << "chat hello - -";
        QTest::newRow("image") << QByteArray("{\"type\": \"image\", \"data\": \"QUJD\", \"name\": \"a.png\"}") << true
                               << "image - QUJD a.png";
        QTest::newRow("image without name") << QByteArray("{\"type\": \"image\", \"data\": \"QUJD\"}") << true
                                            << "image - QUJD -";
        QTest::newRow("compact") << QByteArray("{\"type\":\"chat\",\"text\":\"x\"}") << true << "chat x - -";
        // All four JSON white space characters appear, before, between and after the tokens.
        QTest::newRow("white space") << QByteArray(" \t\r\n{ \"type\" :\n\"chat\" , \"text\"\t: \"x\" }\r\n")
                                     << true << "chat x - -";
        // The text comes before the type, so it has to be held until the kind of message is known.
        QTest::newRow("type last") << QByteArray("{\"text\": \"x\", \"type\": \"chat\"}") << true << "chat x - -";
        QTest::newRow("escapes") << QByteArray("{\"type\": \"chat\", \"text\": \"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t|\\u00e9\\u4E2D\"}")
                                 << true << QString("chat a&quot;b\\c/d\b\f\n\r\t|\u00e9\u4e2d - -");
        // Control characters are allowed when escaped; the "raw control in text" row shows the
        // same kind of character refused when it stands bare.
        QTest::newRow("escaped control") << QByteArray("{\"type\": \"chat\", \"text\": \"\\u0001\\u001f\"}") << true
                                         << QString("chat \u0001\u001f - -");
        QTest::newRow("escaped name of a member")
                << QByteArray("{\"\\u0074ype\": \"chat\", \"te\\u0078t\": \"x\"}") << true << "chat x - -";
        // The two halves join to U+1F600 in the full parse. The direct reader takes no surrogate
        // escapes, paired or alone, and so needs no pairing rule of its own.
        QTest::newRow("surrogate pair") << QByteArray("{\"type\": \"chat\", \"text\": \"\\ud83d\\ude00\"}") << false
                                        << QString("chat %1 - -").arg(QString::fromUcs4(U"\U0001F600"));
        QTest::newRow("lone surrogate") << QByteArray("{\"type\": \"chat\", \"text\": \"\\ud800\"}") << false
                                        << "refused";
        // The same character as raw four-byte UTF-8 is taken directly; only its escaped form is
        // left to the full parse.
        QTest::newRow("astral raw") << QByteArray("{\"type\": \"chat\", \"text\": \"\xf0\x9f\x98\x80 \xe4\xb8\xad\"}")
                                    << true << QString("chat %1 \u4e2d - -").arg(QString::fromUcs4(U"\U0001F600"));
        QTest::newRow("later text wins") << QByteArray("{\"type\": \"chat\", \"text\": \"first\", \"text\": \"later\"}")
                                         << true << "chat later - -";
        // The later value must clear the earlier one: skipping an empty string would leave "first"
        // standing.
        QTest::newRow("later empty text wins") << QByteArray("{\"type\": \"chat\", \"text\": \"first\", \"text\": \"\"}")
                                               << true << "chat - - -";
        QTest::newRow("later true wins") << QByteArray("{\"type\": \"chat\", \"text\": \"first\", \"text\": true}")
                                         << true << "chat ! - -";
        // A type that is not chat or image is no reason to stop at once, because a later "type"
        // may replace it. The decision has to wait for the closing brace.
        QTest::newRow("later type wins") << QByteArray("{\"type\": \"join\", \"text\": \"x\", \"type\": \"chat\"}")
                                         << true << "chat x - -";
        QTest::newRow("later type loses") << QByteArray("{\"type\": \"chat\", \"text\": \"x\", \"type\": \"join\"}")
                                          << false << "other";
        // A null type replaces the earlier "chat" as well, and the message is then of no known
        // kind.
        QTest::newRow("type null") << QByteArray("{\"type\": \"chat\", \"type\": null, \"text\": \"x\"}") << false
                                   << "other";
        QTest::newRow("empty text") << QByteArray("{\"type\": \"chat\", \"text\": \"\"}") << true << "chat - - -";
        QTest::newRow("no text") << QByteArray("{\"type\": \"chat\"}") << true << "chat - - -";
        QTest::newRow("null text") << QByteArray("{\"type\": \"chat\", \"text\": null}") << true << "chat - - -";
        // False, null, zero, an empty string and an empty array all count as an empty field, while
        // true, 5 and a filled array or object are present but not text. The direct reader follows
        // this for strings and the three literals.
        QTest::newRow("false text") << QByteArray("{\"type\": \"chat\", \"text\": false}") << true << "chat - - -";
        QTest::newRow("true text") << QByteArray("{\"type\": \"chat\", \"text\": true}") << true << "chat ! - -";
        // Numbers in a text field are left to the full parse, even where the result would be
        // plain.
        QTest::newRow("zero text") << QByteArray("{\"type\": \"chat\", \"text\": 0}") << false << "chat - - -";
        QTest::newRow("number text") << QByteArray("{\"type\": \"chat\", \"text\": 5}") << false << "chat ! - -";
        QTest::newRow("array text") << QByteArray("{\"type\": \"chat\", \"text\": [\"x\"]}") << false << "chat ! - -";
        QTest::newRow("empty array text") << QByteArray("{\"type\": \"chat\", \"text\": []}") << false
                                          << "chat - - -";
        QTest::newRow("object text") << QByteArray("{\"type\": \"chat\", \"text\": {\"a\": 1}}") << false
                                     << "chat ! - -";
        QTest::newRow("image name true") << QByteArray("{\"type\": \"image\", \"data\": \"QUJD\", \"name\": true}")
                                         << true << "image - QUJD !";
        QTest::newRow("image name number") << QByteArray("{\"type\": \"image\", \"data\": \"QUJD\", \"name\": 3}")
                                           << false << "image - QUJD !";
        QTest::newRow("image data empty") << QByteArray("{\"type\": \"image\", \"data\": \"\", \"name\": \"a\"}") << true
                                          << "image - - a";
        // Fields the message does not use are passed over, yet their values must still be read
        // correctly to find where each one ends: fractions, signs, literals and escapes.
        QTest::newRow("extra fields")
                << QByteArray("{\"type\": \"chat\", \"ts\": 1.5, \"n\": -12, \"z\": 0, \"ok\": true, \"no\": false, "
                              "\"nil\": null, \"s\": \"\\u00e9\", \"text\": \"x\"}")
                                      << true << "chat x - -";
        // Arrays and objects are not passed over directly, even in a field that plays no part in
        // the message.
        QTest::newRow("extra nested field") << QByteArray("{\"type\": \"chat\", \"text\": \"x\", \"more\": [1, {}]}")
                                            << false << "chat x - -";
        // Nineteen digits still fit a signed 64-bit integer and the full parse accepts them, but
        // the direct reader leaves so long a number alone.
        QTest::newRow("extra long number") << QByteArray("{\"type\": \"chat\", \"n\": 1234567890123456789, \"text\": \"x\"}")
                                           << false << "chat x - -";
        QTest::newRow("extra exponent") << QByteArray("{\"type\": \"chat\", \"n\": 1e3, \"text\": \"x\"}") << false
                                        << "chat x - -";
        // The number is too large for a double, and the full parse refuses the whole body for it
        // although the field is not used. Passing over exponents unread would accept what the full
        // parse rejects.
        QTest::newRow("overflowing number") << QByteArray("{\"type\": \"chat\", \"n\": 1e999, \"text\": \"x\"}") << false
                                            << "refused";
        // JSON allows no digit after a leading zero, so 01 must not pass as 1.
        QTest::newRow("leading zero") << QByteArray("{\"type\": \"chat\", \"n\": 01, \"text\": \"x\"}") << false
                                      << "refused";
        QTest::newRow("unknown type") << QByteArray("{\"type\": \"wave\", \"text\": \"x\"}") << false << "other";
        QTest::newRow("no type") << QByteArray("{\"text\": \"x\"}") << false << "other";
        QTest::newRow("empty object") << QByteArray("{}") << false << "other";
        QTest::newRow("not an object") << QByteArray("[\"chat\"]") << false << "refused";
        QTest::newRow("invalid UTF-8") << QByteArray("{\"type\": \"chat\", \"text\": \"\xff\"}") << false
                                       << "refused";
        // C0 AF is a two-byte spelling of "/", which UTF-8 allows only as one byte.
        QTest::newRow("overlong UTF-8") << QByteArray("{\"type\": \"chat\", \"text\": \"\xc0\xaf\"}") << false
                                        << "refused";
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"type\": \"chat\", \"text\": \"x\"}") << false
                                         << "refused";
        QTest::newRow("raw control in text") << QByteArray("{\"type\": \"chat\", \"text\": \"a\nb\"}") << false
                                             << "refused";
        // The object is 29 bytes long, so the explicit length of 30 takes in the NUL; without a
        // length QByteArray would stop before it.
        QTest::newRow("raw NUL after the object") << QByteArray("{\"type\": \"chat\", \"text\": \"x\"}\0", 30)
                                                  << false << "refused";
        QTest::newRow("bad escape") << QByteArray("{\"type\": \"chat\", \"text\": \"\\x\"}") << false << "refused";
        // Only three hex digits stand before the quotation mark, which must not be taken as the
        // fourth.
        QTest::newRow("short unicode escape") << QByteArray("{\"type\": \"chat\", \"text\": \"\\u00e\"}") << false
                                              << "refused";
        QTest::newRow("trailing comma") << QByteArray("{\"type\": \"chat\", \"text\": \"x\",}") << false << "refused";
        QTest::newRow("missing colon") << QByteArray("{\"type\" \"chat\", \"text\": \"x\"}") << false << "refused";
        QTest::newRow("unclosed") << QByteArray("{\"type\": \"chat\", \"text\": \"x\"") << false << "refused";
        QTest::newRow("unclosed string") << QByteArray("{\"type\": \"chat\", \"text\": \"x") << false << "refused";
        // The first object is complete and valid, so this is caught only by checking that nothing
        // but white space follows it.
        QTest::newRow("two values") << QByteArray("{\"type\": \"chat\", \"text\": \"x\"}{}") << false << "refused";
        QTest::newRow("truncated literal") << QByteArray("{\"type\": \"chat\", \"text\": tru}") << false
                                           << "refused";
        // Begins with a correct "true", so the literal must be checked for what comes after it
        // too.
        QTest::newRow("literal run on") << QByteArray("{\"type\": \"chat\", \"text\": truex}") << false
                                        << "refused";
    }

    void reads_as_the_full_parse()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, direct);
        QFETCH(QString, what);
        PostedMessage msg;
        const bool read = read_posted_message(std::string_view(body.constData(), std::size_t(body.size())), msg);
        // The row's expectation is first proved against the full parse and only then used to
        // measure the direct reader.
        QCOMPARE(full_parse(body), what);
        QCOMPARE(read, direct);
        // After a false return the contents of msg are not looked at.
        if (read)
            QCOMPARE(describe(msg), what);
    }

    // The reader keeps its buffers from one message to the next: nothing
    // of the one before may show in the next.
    void keeps_nothing_of_the_message_before()
    {
        PostedMessage msg;
        QVERIFY(read_posted_message("{\"type\": \"image\", \"data\": \"QUJDRA==\", \"name\": \"long name.png\"}", msg));
        // The image has filled data and name, and this chat has neither, so both must be emptied
        // by the call and not just left unassigned.
        QVERIFY(read_posted_message("{\"type\": \"chat\", \"text\": \"x\"}", msg));
        QCOMPARE(describe(msg), QString("chat x - -"));
        // With no "text" member at all, the "x" of the call before must not remain.
        QVERIFY(read_posted_message("{\"type\": \"chat\"}", msg));
        QCOMPARE(describe(msg), QString("chat - - -"));
    }
};

QTEST_GUILESS_MAIN(TestPostedMessage)
#include "tst_posted_message.moc"
