// The strict JSON reader and the two writers whose exact bytes the wire and
// the local files depend on.

#include "protocol/json.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace quorrin;

namespace {

// Both conversions pass the length along. Built from a bare char pointer, a text with a NUL inside
// would be cut there and the NUL cases would test nothing.
QByteArray bytes(const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); }
std::string str(const QByteArray& b) { return std::string(b.constData(), std::size_t(b.size())); }

// The reader's rules spelled out one check at a time: no byte order mark,
// no raw NUL, valid UTF-8, bounded nesting, then the library itself.
std::optional<Json> strict_reference(const std::string& text)
{
    // rfind with position 0 looks only at the start of the text. The depth is counted before the
    // library parses, and nesting_depth may stop as soon as the limit is passed.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0 || text.find('\0') != std::string::npos || !is_valid_utf8(text)
        || nesting_depth(text, MAX_JSON_DEPTH) > MAX_JSON_DEPTH)
        return std::nullopt;
    // No callback and no exceptions: a syntax error gives a discarded value, which becomes nullopt
    // below.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// Nine pictures of 700 KB, each of its own letters, among short rows, as
// a "joined" carries them: past the size from which the reader copies its
// set-aside strings back on several threads.
std::string big_history()
{
    std::string text = R"({"type": "joined", "history": [)";
    for (int i = 0; i < 9; ++i) {
        // A letter of its own and a '+' at another offset in each picture make a text copied to
        // the wrong place, or shifted, differ from the library's result. Together the nine come to
        // 6.3 MB.
        std::string b64(700000, char('A' + i));
        b64[std::size_t(i) * 1000] = '+';
        text += R"({"id": )" + std::to_string(i) + R"(, "text": "row", "image": ")" + b64 + R"("}, )";
    }
    // Every object above ends with a comma, so a last plain string is needed to make the array
    // valid.
    return text + R"("short"]})";
}

// For depth 3 and square brackets this gives [[[]]]. With braces the text is not valid JSON beyond
// depth 1, so it serves only where a refusal is expected.
std::string nested(int depth, char open, char close)
{
    return std::string(std::size_t(depth), open) + std::string(std::size_t(depth), close);
}

} // namespace

class TestJson : public QObject {
    Q_OBJECT
private slots:
    void suite_data();
    void suite();
    void refuses_data();
    void refuses();
    void accepts_data();
    void accepts();
    void long_strings_read_as_the_library_reads_them_data();
    void long_strings_read_as_the_library_reads_them();
    void every_byte_of_a_long_string_is_checked_data();
    void every_byte_of_a_long_string_is_checked();
    void deep_text_is_refused_quickly();
    void later_duplicate_wins();
    void nesting_depth_counts_outside_strings();
    void body_of_the_worked_example();
    void string_escapes_data();
    void string_escapes();
    void doubles_data();
    void doubles();
    void integers();
    void round_trip();
    void indented();
    void empty_values_data();
    void empty_values();
    void find_member_only_in_objects();
    void default_avatar_text();
};

// The i_ cases of the standard suite that our rules accept: numbers that
// fit a double after rounding (huge integers, underflow to zero) and 500
// nested arrays (within MAX_JSON_DEPTH). Every other i_ case (overflowing
// numbers, unpaired surrogates, invalid UTF-8, UTF-16, byte order marks) is
// refused.
static const QSet<QString> ACCEPTED_IMPLEMENTATION_CASES = {
    "i_number_double_huge_neg_exp.json", "i_number_real_underflow.json",
    "i_number_too_big_neg_int.json",     "i_number_too_big_pos_int.json",
    "i_number_very_big_negative_int.json", "i_structure_500_nested_arrays.json",
};

void TestJson::suite_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("accept");
    const QDir dir(QStringLiteral(QUORRIN_TEST_DATA_DIR "/json-test-suite/test_parsing"));
    const QStringList files = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    // A wrong directory would leave the table without rows and nothing would be checked, so an
    // empty list is a failure.
    QVERIFY(!files.isEmpty());
    for (const QString& name : files) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Refusal is the default: it holds for the n files and for each i file that is not in the
        // accepted list.
        bool accept = false;
        if (name.startsWith('y'))
            accept = true;
        else if (name.startsWith('i'))
            accept = ACCEPTED_IMPLEMENTATION_CASES.contains(name);
        QTest::newRow(qPrintable(name)) << f.readAll() << accept;
    }
}

void TestJson::suite()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, accept);
    // Only acceptance is compared here; the values read are checked by the tests further down.
    QCOMPARE(parse_json(str(text)).has_value(), accept);
}

void TestJson::refuses_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{}");
    QTest::newRow("byte order mark after blank") << QByteArray(" \xEF\xBB\xBF{}");
    QTest::newRow("0xFF in a string") << QByteArray("{\"a\": \"\xFF\"}");
    QTest::newRow("overlong NUL") << QByteArray("[\"\xC0\x80\"]");
    // E0 80 AF spells "/" in three bytes where one is enough. A reader that let this through would
    // know several spellings of one character.
    QTest::newRow("overlong slash 3 bytes") << QByteArray("[\"\xE0\x80\xAF\"]");
    // ED A0 80 is U+D800 written directly in UTF-8; surrogates are refused in this form as well as
    // in lone escapes.
    QTest::newRow("encoded surrogate") << QByteArray("[\"\xED\xA0\x80\"]");
    // F4 90 80 80 would be U+110000, one above the last code point; the accepted rows hold its
    // neighbour F4 8F BF BF.
    QTest::newRow("above U+10FFFF") << QByteArray("[\"\xF4\x90\x80\x80\"]");
    QTest::newRow("truncated sequence") << QByteArray("[\"\xE4\xBD\"]");
    QTest::newRow("lone high escape") << QByteArray(R"(["\ud800"])");
    QTest::newRow("lone low escape") << QByteArray(R"(["\udc00"])");
    QTest::newRow("high then letter") << QByteArray(R"(["\ud800\u0041"])");
    QTest::newRow("inverted pair") << QByteArray(R"(["\ude00\ud83d"])");
    // The largest double is about 1.8e308. A number beyond it is refused and not turned into
    // infinity, while one too small becomes zero, as the accepted rows show.
    QTest::newRow("number overflow") << QByteArray("[1e400]");
    QTest::newRow("negative overflow") << QByteArray("[-1.5e309]");
    QTest::newRow("depth 513 arrays") << bytes(nested(MAX_JSON_DEPTH + 1, '[', ']'));
    QTest::newRow("empty text") << QByteArray("");
    QTest::newRow("blank text") << QByteArray(" \n");
    QTest::newRow("two values") << QByteArray("{} {}");
    // The length 3 is given because the constructor would otherwise stop at the NUL and leave a
    // valid "{}".
    QTest::newRow("NUL after value") << QByteArray("{}\0", 3);
    QTest::newRow("comment") << QByteArray("{} // x");
    QTest::newRow("trailing comma") << QByteArray("[1,]");
    QTest::newRow("raw control in string") << QByteArray("[\"a\tb\"]");
}

void TestJson::refuses()
{
    QFETCH(QByteArray, text);
    QVERIFY(!parse_json(str(text)).has_value());
}

void TestJson::accepts_data()
{
    QTest::addColumn<QByteArray>("text");
    // Comparing the text written back checks the value itself, and not only that something was
    // accepted.
    QTest::addColumn<QByteArray>("line");   // the value written back by to_line
    QTest::newRow("blanks around") << QByteArray(" \t\r\n{\"a\":1}\n ") << QByteArray("{\"a\": 1}");
    QTest::newRow("depth 512 arrays") << bytes(nested(MAX_JSON_DEPTH, '[', ']'))
                                      << bytes(nested(MAX_JSON_DEPTH, '[', ']'));
    // A thousand brackets would be far past the limit of 512 if they were counted. The escaped
    // quote after them must not end the string either, or the brace behind it would count.
    QTest::newRow("brackets inside strings do not nest")
            << bytes("[\"" + std::string(1000, '[') + "\\\"{\"]")
            << bytes("[\"" + std::string(1000, '[') + "\\\"{\"]");
    // The pair joins to 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, which the writer puts out as raw
    // UTF-8 and not as escapes.
    QTest::newRow("surrogate pair escape") << QByteArray(R"(["\ud83d\ude00"])")
                                           << QByteArray("[\"\xF0\x9F\x98\x80\"]");
    QTest::newRow("raw astral") << QByteArray("[\"\xF0\x9F\x98\x80\"]") << QByteArray("[\"\xF0\x9F\x98\x80\"]");
    QTest::newRow("largest code point") << QByteArray("[\"\xF4\x8F\xBF\xBF\"]") << QByteArray("[\"\xF4\x8F\xBF\xBF\"]");
    // The number lies above 2^64 - 1, about 1.8e19, so no integer type holds it and it is read as
    // a double.
    QTest::newRow("huge integer becomes a double") << QByteArray("[100000000000000000000]")
                                                   << QByteArray("[1e+20]");
    QTest::newRow("underflow becomes zero") << QByteArray("[1e-400]") << QByteArray("[0.0]");
    QTest::newRow("largest double") << QByteArray("[1.7976931348623157e308]")
                                    << QByteArray("[1.7976931348623157e+308]");
    QTest::newRow("escaped solidus reads as solidus") << QByteArray(R"(["a\/b"])") << QByteArray("[\"a/b\"]");
}

void TestJson::accepts()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, line);
    const auto value = parse_json(str(text));
    QVERIFY(value.has_value());
    QCOMPARE(bytes(to_line(*value)), line);
}

void TestJson::long_strings_read_as_the_library_reads_them_data()
{
    // Long strings are read past the library in one step; whatever the
    // text, the result must be the library's own (or a refusal where the
    // library refuses).
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("accepted");
    const std::string b64(3000, 'Q');
    const std::string other = std::string(700, 'x') + "/+=";
    auto row = [](const std::string& text, bool ok) { return std::make_pair(bytes(text), ok); };
    // The accepted cases put long strings in every role: value, whole text, array element, member
    // name, and both sides of a duplicate name. The refused ones break the text inside a long
    // string or right behind it, because the rules for commas, colons and the end of the text must
    // still hold after the string was taken in one step.
    const std::vector<std::pair<const char*, std::pair<QByteArray, bool>>> cases = {
        {"value", row(R"({"type": "joined", "image": ")" + b64 + R"("})", true)},
        {"top level", row("\"" + b64 + "\"", true)},
        {"several in arrays",
         row(R"({"history": [{"image": ")" + b64 + R"("}, {"image": ")" + other + R"("}, "short", ")" + b64 + "\"]}",
             true)},
        {"as a name", row(R"({")" + b64 + R"(": 1, "b": ")" + other + R"("})", true)},
        {"name before blanks", row(R"({")" + b64 + "\" \r\n\t: \"" + other + R"("})", true)},
        {"with escapes", row(R"(["a)" + b64 + R"(\"\n\u00e9)" + b64 + R"("])", true)},
        {"raw multi-byte", row("[\"" + std::string(300, 'a') + "\xE4\xBD\xA0" + b64 + "\"]", true)},
        {"escaped NUL elsewhere", row(R"(["\u0000", ")" + b64 + R"("])", true)},
        {"escaped backslash before u0000", row(R"(["\\u00000", ")" + b64 + R"("])", true)},
        {"text of a stand-in", row(R"(["\\u0000", ")" + b64 + R"(", "\\u00001"])", true)},
        {"later duplicate wins", row(R"({"image": ")" + b64 + R"(", "image": ")" + other + R"("})", true)},
        {"earlier duplicate wins nothing", row(R"({"a": ")" + other + R"(", "b": 2, "a": 3})", true)},
        {"raw tab", row("[\"" + b64 + "\t" + b64 + "\"]", false)},
        {"raw line break", row("[\"" + b64 + "\n\"]", false)},
        {"unterminated", row("[\"" + b64, false)},
        {"missing comma after", row(R"({"a": ")" + b64 + R"(" "b": 1})", false)},
        {"colon in an array", row("[\"" + b64 + "\": 1]", false)},
        {"trailing garbage", row("[\"" + b64 + "\"] x", false)},
        {"invalid UTF-8 inside", row("[\"" + b64 + "\xC0\xAF" + b64 + "\"]", false)},
        {"just under the step", row("[\"" + std::string(255, 'z') + "\", \"" + std::string(256, 'y') + "\"]", true)},
        {"a history whose texts are copied back on several threads", row(big_history(), true)},
    };
    for (const auto& [name, c] : cases)
        QTest::newRow(name) << c.first << c.second;
    // A long string is checked for raw control characters a word at a
    // time: one at any place in a word, beside multi-byte text, is found;
    // the least and the largest byte that are not controls pass.
    for (const int at : {0, 1, 7, 8, 9, 15, 298, 299}) {
        for (const unsigned char c : {0x01, 0x1F, 0x20, 0x7F}) {
            std::string text(300, 'Q');
            text[std::size_t(at)] = char(c);
            // Puts a three-byte character directly behind the tested byte, so that both fall into
            // the same word. Three letters are replaced by three bytes and the length stays 300.
            if (at == 9)
                text.replace(10, 3, "\xE4\xBD\xA0");
            // The border runs between 0x1F, which is refused raw, and 0x20; 0x7F is no control
            // character to JSON and passes.
            const bool control = c < 0x20;
            const QByteArray name = QByteArray("byte ") + QByteArray::number(c, 16) + " at " + QByteArray::number(at);
            QTest::newRow(name.constData()) << bytes("[\"" + text + "\"]") << !control;
        }
    }
}

void TestJson::long_strings_read_as_the_library_reads_them()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, accepted);
    const std::string source = str(text);
    const auto value = parse_json(source);
    QCOMPARE(value.has_value(), accepted);
    // A refused text has no value, so there is nothing left to compare.
    if (!accepted)
        return;
    const Json library = Json::parse(source, nullptr, false);
    QVERIFY(!library.is_discarded());
    QVERIFY(*value == library);
    // The equality above treats the numbers 1 and 1.0 as the same; the written text tells them
    // apart.
    QCOMPARE(bytes(to_line(*value)), bytes(to_line(library)));
}

void TestJson::every_byte_of_a_long_string_is_checked_data()
{
    // Long strings are crossed many bytes at a time: a byte of each kind
    // that stops the step, at every place in and around a step (the first,
    // the last, either side of a step's edge, the end of the string), alone
    // and escaped, must be met exactly as the byte-at-a-time rules meet it.
    QTest::addColumn<QByteArray>("text");
    // No expected result is listed, since some kinds are valid and others become so or not by
    // their place. The test asks strict_reference for each text. Twenty kinds at fifteen places
    // make 300 rows.
    const std::vector<std::pair<const char*, std::string>> kinds = {
        {"quote", "\""},           {"backslash n", "\\n"},      {"escaped quote", "\\\""},
        {"escaped NUL", "\\u0000"}, {"lone backslash", "\\"},    {"NUL", std::string(1, '\0')},
        {"01", "\x01"},            {"1F", "\x1F"},               {"space", " "},
        {"7F", "\x7F"},            {"e acute", "\xC3\xA9"},    {"ni", "\xE4\xBD\xA0"},
        {"emoji", "\xF0\x9F\x98\x80"}, {"lone 80", "\x80"},   {"overlong", "\xC0\xAF"},
        {"surrogate", "\xED\xA0\x80"}, {"cut ni", "\xE4\xBD"}, {"FF", "\xFF"},
        {"escaped high byte", "\\\xC3\xA9"}, {"escaped raw NUL", std::string("\\\0", 2)},
    };
    for (const auto& [kind, bytes_of_kind] : kinds) {
        for (const int at : {0, 1, 7, 8, 14, 15, 16, 17, 31, 32, 33, 296, 297, 298, 299}) {
            std::string body(300, 'Q');
            // Near the end the inserted bytes can make the body longer than 300, and the resize
            // then cuts them. At 299 an escaped NUL shrinks to a lone backslash, which escapes the
            // closing quote. Cut sequences of this sort are wanted here.
            body.replace(std::size_t(at), bytes_of_kind.size(), bytes_of_kind);
            body.resize(300, 'Q');
            const QByteArray name = QByteArray(kind) + " at " + QByteArray::number(at);
            // The member after the string shows that reading goes on at the right place once the
            // long string has ended.
            QTest::newRow(name.constData()) << bytes(R"({"image": ")" + body + R"(", "n": [1]})");
        }
    }
    // Outside strings: a NUL or a byte above ASCII after a long string.
    const std::string b64(300, 'Q');
    QTest::newRow("NUL after the value") << bytes("[\"" + b64 + "\"]" + std::string(1, '\0'));
    QTest::newRow("high byte between values") << bytes("[\"" + b64 + "\", \xC3\xA9 1]");
    QTest::newRow("string ends the text") << bytes("\"" + b64 + "\"");
    // The text stops right after a backslash: a reader that skips the escaped byte unseen would
    // step past the end.
    QTest::newRow("escape ends the text") << bytes("[\"" + b64 + "\\");
}

void TestJson::every_byte_of_a_long_string_is_checked()
{
    QFETCH(QByteArray, text);
    const std::string source = str(text);
    const auto value = parse_json(source);
    // The reference applies the rules one after another over the whole text, so any difference
    // comes from the way parse_json combines them with its fast steps.
    const auto reference = strict_reference(source);
    QCOMPARE(value.has_value(), reference.has_value());
    if (value) {
        QVERIFY(*value == *reference);
        QCOMPARE(bytes(to_line(*value)), bytes(to_line(*reference)));
    }
}

void TestJson::deep_text_is_refused_quickly()
{
    // A megabyte of opening brackets must be refused without recursing.
    QVERIFY(!parse_json(std::string(1 << 20, '[')).has_value());
    // Braces without names are bad syntax as well, but the depth of 100000 already has to refuse
    // them.
    QVERIFY(!parse_json(nested(100000, '{', '}')).has_value());
    std::string objects;
    // Objects count towards the same limit as arrays: exactly MAX_JSON_DEPTH of them, around a
    // single number, are still accepted.
    for (int i = 0; i < MAX_JSON_DEPTH; ++i)
        objects += "{\"k\":";
    objects += "1" + std::string(std::size_t(MAX_JSON_DEPTH), '}');
    QVERIFY(parse_json(objects).has_value());
}

void TestJson::nesting_depth_counts_outside_strings()
{
    QCOMPARE(nesting_depth("1"), 0);
    QCOMPARE(nesting_depth("{}"), 1);
    // (moc cannot read raw strings inside macro arguments)
    const std::string_view mixed = R"({"a": [1, {"b": []}], "c": {}})";
    // The deepest place is the empty array in "b": object, array, object, array give 4. The later
    // "c" reaches only 2 and must not lower the result.
    QCOMPARE(nesting_depth(mixed), 4);
    // An escaped quote does not end a string, while the quote after an escaped backslash does.
    // Confusing the two would count the brackets inside the strings.
    const std::string_view quoted = R"(["[[[", "\"[{", "\\"])";
    QCOMPARE(nesting_depth(quoted), 1);
    // With a limit of 10 the count ends at 11, one past it, which is enough for a caller that asks
    // whether the limit was exceeded.
    QCOMPARE(nesting_depth(std::string(100000, '['), 10), 11);   // stops early
}

void TestJson::later_duplicate_wins()
{
    const auto value = parse_json(R"({"type": "chat", "text": "a", "text": "b"})");
    QVERIFY(value.has_value());
    // The repeated name replaces the first value in place and leaves two members, not three.
    QCOMPARE(value->size(), std::size_t(2));
    QCOMPARE(QByteArray::fromStdString(value->at("text").get<std::string>()), QByteArray("b"));
}

void TestJson::body_of_the_worked_example()
{
    Json msg = Json::object();
    // Members are written in the order they were added. Sorted by name, "text" would come before
    // "type" and the bytes would differ.
    msg["type"] = "chat";
    msg["text"] = "你好";
    const std::string body = to_line(msg);
    QCOMPARE(bytes(body), QByteArray("{\"type\": \"chat\", \"text\": \"\xE4\xBD\xA0\xE5\xA5\xBD\"}"));
    // The length is counted in bytes: 28 for the ASCII part and three for each of the two Chinese
    // characters.
    QCOMPARE(body.size(), std::size_t(34));
}

void TestJson::string_escapes_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("quote and backslash") << QByteArray("a\"b\\c") << QByteArray(R"("a\"b\\c")");
    QTest::newRow("named controls") << QByteArray("\b\f\n\r\t") << QByteArray(R"("\b\f\n\r\t")");
    QTest::newRow("other controls lower hex") << QByteArray("\x01\x1f\x0b", 3) << QByteArray(R"("\u0001\u001f\u000b")");
    QTest::newRow("NUL") << QByteArray("\0", 1) << QByteArray(R"("\u0000")");
    // The solidus may be escaped in JSON but need not be, and 0x7F is no control character by its
    // rules, so the writer leaves both as they are.
    QTest::newRow("solidus and delete stay") << QByteArray("/\x7f") << QByteArray("\"/\x7f\"");
    QTest::newRow("non-ASCII raw") << QByteArray("你好\xF0\x9F\x98\x80") << QByteArray("\"你好\xF0\x9F\x98\x80\"");
    QTest::newRow("line break and quote") << QByteArray("第一行\n\"引号\"")
                                          << QByteArray("\"第一行\\n\\\"引号\\\"\"");
    // The writer copies runs between escapes in one go: escapes at both
    // ends, side by side, and after a long run must all land in place.
    QTest::newRow("escapes at both ends") << QByteArray("\tab\"") << QByteArray(R"("\tab\"")");
    QTest::newRow("escapes side by side") << QByteArray("x\\\n\x1f\"y") << QByteArray(R"("x\\\n\u001f\"y")");
    QTest::newRow("escape after a long run")
            << QByteArray(5000, 'A') + QByteArray("\x02") + QByteArray(3, 'B')
            << QByteArray("\"") + QByteArray(5000, 'A') + QByteArray(R"(\u0002BBB")");
    QTest::newRow("empty") << QByteArray() << QByteArray(R"("")");
}

void TestJson::string_escapes()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, written);
    const Json value = str(raw);
    QCOMPARE(bytes(to_line(value)), written);
    // Reading the written text back must give the raw bytes again, the NUL included.
    const auto back = parse_json(str(written));
    QVERIFY(back.has_value());
    QCOMPARE(bytes(back->get<std::string>()), raw);
}

void TestJson::doubles_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("whole") << 1.0 << QByteArray("1.0");
    QTest::newRow("zero") << 0.0 << QByteArray("0.0");
    QTest::newRow("negative zero") << -0.0 << QByteArray("-0.0");
    QTest::newRow("tenth") << 0.1 << QByteArray("0.1");
    QTest::newRow("time stamp") << 1766275200.123456 << QByteArray("1766275200.123456");
    QTest::newRow("whole time stamp") << 1766275200.0 << QByteArray("1766275200.0");
    // Fixed notation is used for decimal exponents from -4 to 15 and scientific notation outside.
    // The rows sit on both sides of each border: 0.0001 against 1.5e-05, and 1234567890123456.0
    // against 1e+16. An exponent has a sign and at least two digits.
    QTest::newRow("exponent -4 fixed") << 0.0001 << QByteArray("0.0001");
    QTest::newRow("exponent -5 scientific") << 1.5e-5 << QByteArray("1.5e-05");
    QTest::newRow("exponent 15 fixed") << 1234567890123456.0 << QByteArray("1234567890123456.0");
    QTest::newRow("exponent 16 scientific") << 1e16 << QByteArray("1e+16");
    QTest::newRow("many digits scientific") << 12345678901234567890.0 << QByteArray("1.2345678901234567e+19");
    QTest::newRow("negative") << -123.5 << QByteArray("-123.5");
    QTest::newRow("smallest subnormal") << 5e-324 << QByteArray("5e-324");
    QTest::newRow("shortest round trip") << 0.30000000000000004 << QByteArray("0.30000000000000004");
    // JSON has no spelling for NaN or infinity, so null is written and the number is lost.
    QTest::newRow("nan") << std::nan("") << QByteArray("null");
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << QByteArray("null");
}

void TestJson::doubles()
{
    QFETCH(double, value);
    QFETCH(QByteArray, written);
    QCOMPARE(bytes(to_line(Json(value))), written);
    // The values written as null are left out, since they cannot come back as numbers.
    if (std::isfinite(value)) {
        const auto back = parse_json(str(written));
        QVERIFY(back.has_value());
        // The ".0" of whole values exists for this: without it 1.0 would come back as an integer.
        QVERIFY(back->is_number_float());
        // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
        QCOMPARE(std::signbit(back->get<double>()), std::signbit(value));
        QCOMPARE(back->get<double>(), value);
    }
}

void TestJson::integers()
{
    // The ends of both 64-bit ranges must come out digit for digit; a detour through a double
    // would round them.
    QCOMPARE(bytes(to_line(Json(std::numeric_limits<std::int64_t>::min()))),
             QByteArray("-9223372036854775808"));
    QCOMPARE(bytes(to_line(Json(std::numeric_limits<std::uint64_t>::max()))),
             QByteArray("18446744073709551615"));
    const auto value = parse_json("[0, -7, 42]");
    QVERIFY(value.has_value());
    QCOMPARE(bytes(to_line(*value)), QByteArray("[0, -7, 42]"));
    QCOMPARE(bytes(to_line(parse_json("[true, false, null]").value())), QByteArray("[true, false, null]"));
}

void TestJson::round_trip()
{
    // The text is already in the writer's own form, with a blank after each comma and colon and
    // non-ASCII characters raw. The writer must therefore give back exactly the same bytes,
    // members in the order read.
    const std::string text =
            R"({"type": "message", "cid": 3, "nickname": "小明 🐱", "kind": "text", "text": "a\nb", )"
            R"("ts": 1766275200.5, "avatar": {"mode": "auto", "color": "#1565C0", "image": ""}, "x": [[], {}, [1, 2.5]]})";
    const auto value = parse_json(text);
    QVERIFY(value.has_value());
    QCOMPARE(bytes(to_line(*value)), bytes(text));
}

void TestJson::indented()
{
    const auto value = parse_json(R"({"nickname": "小明", "avatar": {"mode": "auto"}, "list": [1, []], "empty": {}})");
    QVERIFY(value.has_value());
    // Each level is indented by two blanks, empty arrays and objects stay on one line, and no line
    // break follows the last brace.
    const QByteArray expected = "{\n"
                                "  \"nickname\": \"小明\",\n"
                                "  \"avatar\": {\n"
                                "    \"mode\": \"auto\"\n"
                                "  },\n"
                                "  \"list\": [\n"
                                "    1,\n"
                                "    []\n"
                                "  ],\n"
                                "  \"empty\": {}\n"
                                "}";
    QCOMPARE(bytes(to_indented(*value, "\n")), expected);
    QByteArray crlf = expected;
    // The line break given is used throughout, so the two forms differ in nothing but their line
    // ends.
    crlf.replace("\n", "\r\n");
    QCOMPARE(bytes(to_indented(*value, "\r\n")), crlf);
    // A value with nothing to indent is written without any line break.
    QCOMPARE(bytes(to_indented(Json::object(), "\n")), QByteArray("{}"));
    QCOMPARE(bytes(to_indented(Json("x"), "\n")), QByteArray("\"x\""));
}

void TestJson::empty_values_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("empty");
    QTest::newRow("null") << QByteArray("null") << true;
    QTest::newRow("false") << QByteArray("false") << true;
    QTest::newRow("true") << QByteArray("true") << false;
    QTest::newRow("integer 0") << QByteArray("0") << true;
    QTest::newRow("float 0") << QByteArray("0.0") << true;
    QTest::newRow("negative float 0") << QByteArray("-0.0") << true;
    QTest::newRow("1") << QByteArray("1") << false;
    QTest::newRow("-1") << QByteArray("-1") << false;
    QTest::newRow("0.5") << QByteArray("0.5") << false;
    QTest::newRow("empty string") << QByteArray("\"\"") << true;
    // Strings are judged by length and arrays and objects by their count of members, never by
    // content: a blank, "0" and [null] are all non-empty.
    QTest::newRow("blank string") << QByteArray("\" \"") << false;
    QTest::newRow("string 0") << QByteArray("\"0\"") << false;
    QTest::newRow("empty array") << QByteArray("[]") << true;
    QTest::newRow("array of null") << QByteArray("[null]") << false;
    QTest::newRow("empty object") << QByteArray("{}") << true;
    QTest::newRow("object") << QByteArray("{\"a\": null}") << false;
}

void TestJson::empty_values()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, empty);
    const auto value = parse_json(str(text));
    QVERIFY(value.has_value());
    QCOMPARE(is_empty_value(*value), empty);
    QCOMPARE(is_truthy(&*value), !empty);
    // A missing member arrives as a null pointer, and it counts as empty like a JSON null.
    QVERIFY(is_empty_value(nullptr));
}

void TestJson::find_member_only_in_objects()
{
    const Json obj = parse_json(R"({"a": 0, "b": null})").value();
    // The member is found although its value 0 is empty: the pointer tells presence only. A null
    // pointer means that the name is absent, while a JSON null gives a valid pointer to a null
    // value.
    QVERIFY(find_member(obj, "a") != nullptr);
    QVERIFY(find_member(obj, "b") != nullptr);
    QVERIFY(find_member(obj, "b")->is_null());
    QVERIFY(find_member(obj, "c") == nullptr);
    // Asking an array, a string or a null value for a member gives a null pointer, so a caller
    // need not check for an object first.
    QVERIFY(find_member(Json::array({1, 2}), "a") == nullptr);
    QVERIFY(find_member(Json("a"), "a") == nullptr);
    QVERIFY(find_member(Json(), "a") == nullptr);
}

void TestJson::default_avatar_text()
{
    // The whole text is compared, so a change in the order of the members fails here just as a
    // changed value does.
    QCOMPARE(bytes(to_line(default_avatar())),
             QByteArray(R"({"mode": "auto", "color": "#1565C0", "image": ""})"));
}

// Runs the tests with a QCoreApplication and needs no display. The .moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
