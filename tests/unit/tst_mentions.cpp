// Which texts mention a member: "@" and the nickname as a word of its own.

#include "config/mentions.h"

#include <QtTest>

using namespace quorrin;

// Checks where a mention starts and ends by running quorrin::mentions() over a table of texts.
// mentions_data() fills the rows and Qt Test calls mentions() once for each, so a new case needs
// only a new row. A Latin letter, digit, underscore or combining mark right after the nickname
// makes it a different word. Chinese text after it does not, unless others holds a longer name
// that fits.
class TestMentions : public QObject {
    Q_OBJECT
private slots:
    void mentions_data();
    void mentions();
};

void TestMentions::mentions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QStringList>("others");
    QTest::addColumn<bool>("mentioned");

    const QStringList none;
    QTest::newRow("alone") << "@Ann" << "Ann" << none << true;
    QTest::newRow("with a space after") << "@Ann hi" << "Ann" << none << true;
    QTest::newRow("punctuation after") << "hi @Ann, look" << "Ann" << none << true;
    QTest::newRow("prefix of a longer name") << "@Anna hi" << "Ann" << QStringList {"Anna"} << false;
    QTest::newRow("prefix, no member list") << "@Annabel" << "Ann" << none << false;
    QTest::newRow("the longer name itself") << "@Anna hi" << "Anna" << QStringList {"Ann"} << true;
    QTest::newRow("digit after") << "@Ann2" << "Ann" << none << false;
    QTest::newRow("underscore after") << "@Ann_x" << "Ann" << none << false;
    QTest::newRow("case differs") << "@ann" << "Ann" << none << false;
    QTest::newRow("no at sign") << "Ann, hi" << "Ann" << none << false;
    QTest::newRow("address") << "mail bob@Ann.example" << "Ann" << none << false;
    // The first "@Ann" is only the start of "@Anna", so the search has to go on past a failed hit.
    QTest::newRow("second occurrence counts") << "@Anna and @Ann" << "Ann" << QStringList {"Anna"} << true;
    QTest::newRow("chinese followed by text") << "@小明你好" << "小明" << none << true;
    QTest::newRow("chinese before the at") << "你好@小明" << "小明" << none << true;
    QTest::newRow("chinese longer member") << "@小明明 你好" << "小明" << QStringList {"小明明"} << false;
    QTest::newRow("chinese longer, no list") << "@小明明" << "小明" << none << true;
    QTest::newRow("ideographic space after") << "@小明\u3000来" << "小明" << none << true;
    QTest::newRow("latin name then chinese") << "@Ann你好" << "Ann" << none << true;
    QTest::newRow("astral nickname") << "hey @😀猫 ok" << "😀猫" << none << true;
    // U+1D400 is a letter stored as two UTF-16 units, so looking at the single QChar after the
    // name would see a surrogate and miss it.
    QTest::newRow("astral letter after") << "@Ann\U0001D400" << "Ann" << none << false;
    QTest::newRow("combining mark after") << "@Ann\u0301" << "Ann" << none << false;
    QTest::newRow("empty nickname") << "@" << "" << none << false;
    QTest::newRow("nickname with a space") << "@Big Ann!" << "Big Ann" << none << true;
    QTest::newRow("at sign only") << "@ Ann" << "Ann" << none << false;
}

void TestMentions::mentions()
{
    QFETCH(QString, text);
    QFETCH(QString, nickname);
    QFETCH(QStringList, others);
    QFETCH(bool, mentioned);
    // The qualified name is needed: inside the class, plain mentions finds this slot, which takes
    // no arguments.
    QCOMPARE(quorrin::mentions(text, nickname, others), mentioned);
}

QTEST_GUILESS_MAIN(TestMentions)
#include "tst_mentions.moc"
