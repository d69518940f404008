// Trimming and cutting to a number of characters, as every part of the
// program applies them to nicknames, texts and picture names.

#include "config/text_rules.h"

#include <QtTest>

using namespace quorrin;

namespace {

// Checks is_trim_char(), trim_text() and cut_chars(). Each row goes through both the QString and
// the UTF-8 std::string form of a function, so the two must agree although one stores UTF-16 units
// and the other bytes. The set of trimmed characters is compared with Qt's own tables over all
// code points, and the rows then try its edges in real strings.
QString from_ucs4(char32_t c)
{
    return QString::fromUcs4(&c, 1);
}

// Characters outside the BMP become surrogate pairs here, two QChars for one character.
QString u8(const char* text)
{
    return QString::fromUtf8(text);
}

std::string utf8(const QString& text)
{
    return text.toStdString();
}

} // namespace

class TestTextRules : public QObject {
    Q_OBJECT

private slots:
    void trim_char_set_is_white_space_plus_separators();
    void trim_data();
    void trim();
    void trim_keeps_bytes_it_does_not_remove();
    void cut_data();
    void cut();
};

void TestTextRules::trim_char_set_is_white_space_plus_separators()
{
    // White_Space is exactly the controls 9..13 and U+0085 plus the
    // categories Zs, Zl and Zp, which is what Qt's tables give for isSpace.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // U+001C to U+001F are the separators Qt does not count as space, so they are added by
        // hand.
        const bool expected = QChar::isSpace(c) || (c >= 0x1C && c <= 0x1F);
        // QFAIL returns from the test, so the first code point that differs ends the loop and is
        // the one named.
        if (is_trim_char(c) != expected)
            QFAIL(qPrintable(QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0'))));
    }
}

void TestTextRules::trim_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("trimmed");

    QTest::newRow("nothing to trim") << "word" << "word";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("blanks only") << " \t\r\n\v\f " << "";
    QTest::newRow("inner blanks stay") << "  a  b \n c  " << "a  b \n c";

    struct Boundary {
        const char* name;
        char32_t c;
        bool trimmed;
    };
    // Several entries sit right at the edge of a range: U+001B is just below U+001C, and U+200B
    // just above U+200A.
    const Boundary boundaries[] = {
        {"U+0085 next line", 0x0085, true},
        {"U+00A0 no-break space", 0x00A0, true},
        {"U+1680 ogham space", 0x1680, true},
        {"U+2000 en quad", 0x2000, true},
        {"U+200A hair space", 0x200A, true},
        {"U+2028 line separator", 0x2028, true},
        {"U+2029 paragraph separator", 0x2029, true},
        {"U+202F narrow no-break space", 0x202F, true},
        {"U+205F math space", 0x205F, true},
        {"U+3000 ideographic space", 0x3000, true},
        {"U+001C file separator", 0x001C, true},
        {"U+001F unit separator", 0x001F, true},
        {"U+001B escape stays", 0x001B, false},
        {"U+0000 stays", 0x0000, false},
        {"U+200B zero width space stays", 0x200B, false},
        {"U+180E Mongolian vowel separator stays", 0x180E, false},
        {"U+FEFF byte order mark stays", 0xFEFF, false},
        {"U+0020 space", 0x0020, true},
    };
    for (const Boundary& b : boundaries) {
        const QString c = from_ucs4(b.c);
        // For a character that stays, the expected text is the whole input, with the character
        // still at both ends.
        QTest::addRow("%s at both ends", b.name) << c + "x" + c << (b.trimmed ? "x" : c + "x" + c);
        QTest::addRow("%s inside", b.name) << "x" + c + "y" << "x" + c + "y";
    }

    QTest::newRow("ideographic spaces around Chinese") << u8("\u3000\u3000你好\u3000") << u8("你好");
    // The plain blanks go, but neither half of the surrogate pairs next to them may be taken for a
    // trimmed character.
    QTest::newRow("astral characters at the ends stay")
            << u8(" \U0001F600x\U0001F600 ") << u8("\U0001F600x\U0001F600");
    QTest::newRow("mixed run") << u8("\u2029\u00A0 \u001E\u3000a\u0085\u2028") << "a";
}

void TestTextRules::trim()
{
    QFETCH(QString, text);
    QFETCH(QString, trimmed);
    QCOMPARE(trim_text(text), trimmed);
    QCOMPARE(trim_text(utf8(text)), utf8(trimmed));
}

void TestTextRules::trim_keeps_bytes_it_does_not_remove()
{
    // A NUL inside or at the end is a character like any other.
    const std::string with_nul("\0a\0", 3);
    QCOMPARE(trim_text(" " + with_nul + " "), with_nul);
    // A default string_view has a null data pointer and length 0, and must give an empty string.
    QCOMPARE(trim_text(std::string_view()), std::string());
}

void TestTextRules::cut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("cut");

    // 23 characters take 23 UTF-16 units but 69 bytes in UTF-8, so a limit counted in bytes would
    // cut far too early.
    const QString han23 = QString(23, QChar(0x5C0F));
    QTest::newRow("23 of 24") << han23 << 24 << han23;
    QTest::newRow("24 of 24") << han23 + "a" << 24 << han23 + "a";
    QTest::newRow("25 to 24") << han23 + "ab" << 24 << han23 + "a";
    QTest::newRow("30 to 24") << QString(30, 'n') << 24 << QString(24, 'n');
    QTest::newRow("empty") << "" << 24 << "";
    QTest::newRow("zero") << "abc" << 0 << "";

    // Characters outside the BMP count once and are never split.
    QString astral;
    for (int i = 0; i < 25; ++i)
        astral += u8("\U0001F600");
    // 24 characters of two UTF-16 units each make 48 units.
    QTest::newRow("astral 25 to 24") << astral << 24 << astral.left(48);
    // The 24th character fills units 23 and 24, counted from 0; cutting after 24 units would keep
    // only its first half.
    QTest::newRow("astral at the cut") << QString(23, 'a') + u8("\U0001D400\U0001D401") << 24
                                       << QString(23, 'a') + u8("\U0001D400");
    QTest::newRow("astral whole") << u8("\U0001F600") << 1 << u8("\U0001F600");
    // The limit counts code points, not what is seen as one letter, so the accent is cut from its
    // "e".
    QTest::newRow("combining mark counts alone") << u8("e\u0301x") << 1 << "e";
    // The leading blanks use up two of the four characters, which leaves room for "ab".
    QTest::newRow("blanks are not trimmed") << "  ab  " << 4 << "  ab";
    QTest::newRow("64 of a longer name") << QString(70, 'p') << 64 << QString(64, 'p');
}

void TestTextRules::cut()
{
    QFETCH(QString, text);
    QFETCH(int, n);
    QFETCH(QString, cut);
    QCOMPARE(cut_chars(text, n), cut);
    QCOMPARE(cut_chars(utf8(text), n), utf8(cut));
}

QTEST_GUILESS_MAIN(TestTextRules)
#include "tst_text_rules.moc"
