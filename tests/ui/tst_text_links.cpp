// Links in messages: which addresses become links, where they end, and
// that nothing but http and https is ever opened.

#include "ui/text_links.h"

#include <QtTest>

using namespace quorrin;

// Qt Test runs a slot ending in _data first and then the slot it is named after once per row, so a
// pair must be renamed together.
class TestTextLinks : public QObject {
    Q_OBJECT
private slots:
    void finds_links_data();
    void finds_links();
    void guard_data();
    void guard();
    void opens_only_through_the_guard_data();
    void opens_only_through_the_guard();
    void html_keeps_markup_as_typed_data();
    void html_keeps_markup_as_typed();
};

// The expected parts are spelled as in the message, not as a normalised address, so the uppercase
// row expects uppercase back. An empty list means that no part of the text may become a link.
void TestTextLinks::finds_links_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("links");   // the linked parts of the text, in order
    QTest::newRow("plain text") << QStringLiteral("你好，没有链接") << QStringList();
    QTest::newRow("alone") << QStringLiteral("https://example.com") << QStringList{"https://example.com"};
    QTest::newRow("path, query and fragment")
            << QStringLiteral("看 http://example.com/a/b?x=1&y=2#top 吧")
            << QStringList{"http://example.com/a/b?x=1&y=2#top"};
    QTest::newRow("trailing full stop") << QStringLiteral("see https://example.com.") << QStringList{"https://example.com"};
    QTest::newRow("trailing comma and question")
            << QStringLiteral("https://a.example/x, https://b.example/y?") << QStringList{"https://a.example/x", "https://b.example/y"};
    // The full-width comma ends the link, while the Chinese character before it stays because it
    // belongs to the path.
    QTest::newRow("chinese comma") << QStringLiteral("链接https://example.com/页，请看") << QStringList{"https://example.com/页"};
    // Straight after the host a Chinese character ends the link; the next row keeps such
    // characters once a slash has opened the path.
    QTest::newRow("chinese straight after the host") << QStringLiteral("https://example.com看看") << QStringList{"https://example.com"};
    QTest::newRow("chinese in the path") << QStringLiteral("https://zh.example.org/wiki/中国 好") << QStringList{"https://zh.example.org/wiki/中国"};
    QTest::newRow("chinese full stop") << QStringLiteral("地址是 https://example.com。") << QStringList{"https://example.com"};
    QTest::newRow("chinese parentheses") << QStringLiteral("（https://example.com/x）") << QStringList{"https://example.com/x"};
    // A closing parenthesis is dropped when its opening one lies outside the link, as here before
    // "see". In the next row both stand inside the address, so the link keeps them.
    QTest::newRow("in parentheses") << QStringLiteral("(see https://example.com/x)") << QStringList{"https://example.com/x"};
    QTest::newRow("parentheses that belong to it")
            << QStringLiteral("https://en.example.org/wiki/Foo_(bar)") << QStringList{"https://en.example.org/wiki/Foo_(bar)"};
    QTest::newRow("several") << QStringLiteral("http://a.example https://b.example\nhttp://c.example")
                             << QStringList{"http://a.example", "https://b.example", "http://c.example"};
    QTest::newRow("uppercase scheme") << QStringLiteral("HTTPS://EXAMPLE.COM/X") << QStringList{"HTTPS://EXAMPLE.COM/X"};
    QTest::newRow("mixed case scheme") << QStringLiteral("Http://example.com") << QStringList{"Http://example.com"};
    QTest::newRow("port and user") << QStringLiteral("http://user@example.com:8080/p") << QStringList{"http://user@example.com:8080/p"};
    QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << QStringList();
    // The slashes and host look like a web address, but without http or https in front no part of
    // it may be picked out.
    QTest::newRow("javascript hiding an address")
            << QStringLiteral("javascript://example.com/%0aalert(1)") << QStringList();
    QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << QStringList();
    QTest::newRow("ftp") << QStringLiteral("ftp://example.com/file") << QStringList();
    QTest::newRow("custom scheme") << QStringLiteral("quorrin://join/1.2.3.4") << QStringList();
    QTest::newRow("bare www") << QStringLiteral("www.example.com") << QStringList();
    // The scheme alone is not enough: the first address stops at a space and the second has an
    // empty host.
    QTest::newRow("scheme without host") << QStringLiteral("http:// and https:///path") << QStringList();
    QTest::newRow("scheme glued to a word") << QStringLiteral("xhttp://example.com") << QStringList();
    QTest::newRow("markup around") << QStringLiteral("<b>https://example.com</b>") << QStringList{"https://example.com"};
    QTest::newRow("quoted in markup") << QStringLiteral("<a href=\"http://example.com\">x</a>") << QStringList{"http://example.com"};
    // The emoji takes two UTF-16 units, so the link is 20 + 2 = 22 units long. Counting it as one
    // character would cut the surrogate pair in half.
    QTest::newRow("astral emoji after") << QStringLiteral("https://example.com/😀 ok") << QStringList{"https://example.com/😀"};
}

void TestTextLinks::finds_links()
{
    QFETCH(QString, text);
    QFETCH(QStringList, links);
    QStringList found;
    // Start and length are offsets into the original text in QString units, which is what mid()
    // expects. Comparing the collected parts as a list also checks their order and that none is
    // reported twice.
    for (const TextLink& link : find_links(text)) {
        found << text.mid(link.start, link.length);
        // Whatever the finder returns must also pass the guard, or a message would show a link
        // that does nothing when clicked.
        QVERIFY(is_openable_link(link.url));
    }
    QCOMPARE(found, links);
}

// These rows serve two tests, guard and opens_only_through_the_guard, which both fetch the columns
// by these names.
void TestTextLinks::guard_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<bool>("openable");
    QTest::newRow("http") << QUrl("http://example.com") << true;
    QTest::newRow("https with path") << QUrl("https://example.com/a?b") << true;
    // QUrl lowercases the scheme while parsing, so the guard gets to see "https" here.
    QTest::newRow("uppercase scheme") << QUrl("HTTPS://example.com") << true;
    QTest::newRow("no host") << QUrl("http:///x") << false;
    QTest::newRow("file") << QUrl("file:///etc/passwd") << false;
    QTest::newRow("local file") << QUrl::fromLocalFile("/tmp/x.html") << false;
    QTest::newRow("javascript") << QUrl("javascript:alert(1)") << false;
    QTest::newRow("data") << QUrl("data:text/html,<b>x</b>") << false;
    QTest::newRow("ftp") << QUrl("ftp://example.com") << false;
    QTest::newRow("custom") << QUrl("myapp://example.com") << false;
    // Without a scheme QUrl reads the whole string as a relative path, so there is no host either.
    QTest::newRow("relative") << QUrl("example.com/x") << false;
    QTest::newRow("empty") << QUrl() << false;
}

void TestTextLinks::guard()
{
    QFETCH(QUrl, url);
    QFETCH(bool, openable);
    QCOMPARE(is_openable_link(url), openable);
}

void TestTextLinks::opens_only_through_the_guard_data()
{
    // The columns and rows go into the table of the slot now being prepared, so calling the other
    // data function is enough to share them.
    guard_data();
}

void TestTextLinks::opens_only_through_the_guard()
{
    QFETCH(QUrl, url);
    QFETCH(bool, openable);
    QList<QUrl> opened;
    // The callback takes the place of the real opener, so no browser starts. It reports success
    // each time, which means a false result can come only from the guard.
    const bool result = open_link(url, [&opened](const QUrl& u) {
        opened << u;
        return true;
    });
    QCOMPARE(result, openable);
    // The return value alone would not show whether the opener was called. A refused address must
    // leave the list empty, and an accepted one must arrive exactly once and unchanged.
    QCOMPARE(opened, openable ? QList<QUrl>{url} : QList<QUrl>{});
}

void TestTextLinks::html_keeps_markup_as_typed_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");
    QTest::newRow("markup stays text") << QStringLiteral("<b>粗</b> & <i>")
                                       << QStringLiteral("&lt;b&gt;粗&lt;/b&gt; &amp; &lt;i&gt;");
    // The ampersand is escaped both in the href and in the visible text, and the "<" of the
    // closing tag ends the link before it is escaped itself.
    QTest::newRow("link inside markup")
            << QStringLiteral("<b>https://example.com/?a=1&b=2</b>")
            << QStringLiteral("&lt;b&gt;<a href=\"https://example.com/?a=1&amp;b=2\">https://example.com/?a=1&amp;b=2</a>&lt;/b&gt;");
    // HTML would collapse a bare newline into a space, hence the explicit break.
    QTest::newRow("line breaks kept") << QStringLiteral("a\nb") << QStringLiteral("a<br>b");
    QTest::newRow("javascript stays text") << QStringLiteral("javascript:alert('x')")
                                           << QStringLiteral("javascript:alert('x')");
}

void TestTextLinks::html_keeps_markup_as_typed()
{
    QFETCH(QString, text);
    QFETCH(QString, html);
    QCOMPARE(linked_html(text), html);
}

// This main creates only a QCoreApplication, so the tests run without a display; a test that needs
// widgets or pixmaps could not live here.
QTEST_GUILESS_MAIN(TestTextLinks)
#include "tst_text_links.moc"
