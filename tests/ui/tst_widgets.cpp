/*
 * Builds message bubbles and system notices and reads back the text, format, size and position of
 * their labels, along with the time text that goes into a bubble's meta line. Labels are looked up
 * by object name, except the avatar, which is recognised by having none. Tests that compare
 * positions first show a window and wait until it is exposed, because the layout has to run before
 * geometry means anything; the others read the labels of widgets that are not shown. Expected
 * avatars and plain labels are built next to the tested ones and compared with them.
 */
#include "support/ui_support.h"
#include "ui/avatar.h"
#include "ui/widgets.h"

#include <QDateTime>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace quorrin;
using quorrin::test::fully_transparent;
using quorrin::test::solid_image;

namespace {

// Searches all levels below the root and gives null when there is no such label, so callers check
// the result before using it. One test relies on the null to show that a label is absent.
QLabel* find_label(QWidget* root, const char* object_name)
{
    return root->findChild<QLabel*>(QString::fromLatin1(object_name));
}

// The avatar label: the only child label with a fixed square size.
QLabel* avatar_label(QWidget* bubble)
{
    const auto labels = bubble->findChildren<QLabel*>();
    for (QLabel* label : labels) {
        // The first label without an object name is taken for the avatar. Naming the avatar, or
        // adding another unnamed label to the bubble, would break the tests that call this.
        if (label->objectName().isEmpty())
            return label;
    }
    return nullptr;
}

// The time is read in the machine's own time zone, so the expected hours and minutes hold wherever
// the test runs. The fraction is added afterwards because the epoch count is in whole seconds.
double local_stamp(int h, int m, int s, double fraction)
{
    const QDateTime local(QDate(2024, 5, 6), QTime(h, m, s));
    return static_cast<double>(local.toSecsSinceEpoch()) + fraction;
}

} // namespace

// There is no init slot and no member data: each test builds its own widgets, so the tests can run
// singly or in any order.
class TestWidgets : public QObject {
    Q_OBJECT

private slots:
    void time_text_data();
    void time_text();
    void meta_line_data();
    void meta_line();
    void sides_data();
    void sides();
    void picture_sizes_data();
    void picture_sizes();
    void picture_wins_over_text();
    void text_bubble_is_plain_and_wraps();
    void avatar_argument_data();
    void avatar_argument();
    void undecodable_avatar_leaves_transparent_area();
    void notice_short_and_empty_data();
    void notice_short_and_empty();
    void long_notice_wraps_within_column();
};

void TestWidgets::time_text_data()
{
    QTest::addColumn<QString>("json");   // parsed, so "absent" is null
    // JSON has no spelling for NaN or infinity, so those rows leave the text empty and pass the
    // double directly.
    QTest::addColumn<double>("number");  // used when json is empty
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent") << "null" << 0.0 << "";
    QTest::newRow("zero") << "0" << 0.0 << "";
    QTest::newRow("zero double") << "0.0" << 0.0 << "";
    // Digits inside quotes are a string, and a string is not converted to a time.
    QTest::newRow("text") << R"("1715000000")" << 0.0 << "";
    QTest::newRow("true") << "true" << 0.0 << "";
    QTest::newRow("array") << "[1]" << 0.0 << "";
    // This is a finite double but far beyond a 64-bit integer, so it has to be turned away before
    // any conversion to whole seconds.
    QTest::newRow("far future") << "1e300" << 0.0 << "";
    QTest::newRow("far past") << "-1e300" << 0.0 << "";
    QTest::newRow("nan") << "" << std::numeric_limits<double>::quiet_NaN() << "";
    QTest::newRow("infinity") << "" << std::numeric_limits<double>::infinity() << "";
    // 09:05:59.9 must show 09:05; rounding to the nearest minute would give 09:06.
    QTest::newRow("seconds dropped") << "" << local_stamp(9, 5, 59, 0.9) << "09:05";
    QTest::newRow("midnight") << "" << local_stamp(0, 0, 0, 0.0) << "00:00";
    QTest::newRow("last minute") << "" << local_stamp(23, 59, 30, 0.5) << "23:59";
}

void TestWidgets::time_text()
{
    QFETCH(QString, json);
    QFETCH(double, number);
    QFETCH(QString, expected);
    const Json ts = json.isEmpty() ? Json(number) : Json::parse(json.toStdString());
    QCOMPARE(format_time(ts), expected);
}

void TestWidgets::meta_line_data()
{
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<double>("ts");
    QTest::addColumn<QString>("expected");
    // The line is nickname, two spaces, time. Without a time the spaces remain, so the expected
    // text ends in them.
    QTest::newRow("no time keeps two spaces") << QStringLiteral("小明") << 0.0 << QStringLiteral("小明  ");
    QTest::newRow("with time") << QStringLiteral("小明") << local_stamp(14, 3, 0, 0.0)
                               << QStringLiteral("小明  14:03");
    QTest::newRow("markup nickname as typed") << "<i>x</i>" << 0.0 << "<i>x</i>  ";
}

void TestWidgets::meta_line()
{
    QFETCH(QString, nickname);
    QFETCH(double, ts);
    QFETCH(QString, expected);
    // A zero in the row stands for a missing time and is passed as null, not as the number 0.
    MessageBubble bubble(nickname, ts == 0.0 ? Json() : Json(ts), false, QStringLiteral("hi"));
    QLabel* meta = find_label(&bubble, "meta");
    QVERIFY(meta);
    QCOMPARE(meta->text(), expected);
    QCOMPARE(meta->textFormat(), Qt::PlainText);
}

void TestWidgets::sides_data()
{
    QTest::addColumn<bool>("is_self");
    QTest::newRow("own") << true;
    QTest::newRow("other") << false;
}

void TestWidgets::sides()
{
    QFETCH(bool, is_self);
    QWidget page;
    page.resize(500, 200);
    auto* column = new QVBoxLayout(&page);
    // Without margins the bubble spans the full 500 px of the page.
    column->setContentsMargins(0, 0, 0, 0);
    auto* bubble = new MessageBubble(QStringLiteral("小明"), Json(1.7e9), is_self,
                                     QStringLiteral("你好"));
    column->addWidget(bubble);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));

    QLabel* avatar = avatar_label(bubble);
    QLabel* text = find_label(bubble, "bubble");
    QVERIFY(avatar && text);
    QCOMPARE(avatar->size(), QSize(36, 36));
    const QRect a = avatar->geometry();
    const QRect t = text->geometry();
    if (is_self) {
        // QRect::right() is the last pixel inside, hence the ones in these sums. For a 500 px
        // bubble the avatar covers 460 to 495, and the text ends at 451, since 451 + 1 + 8 = 460.
        QCOMPARE(a.right(), bubble->width() - 1 - 4);   // outermost, inside the 4 px margin
        QCOMPARE(t.right() + 1 + 8, a.left());          // bubble just left of it
    } else {
        QCOMPARE(a.left(), 4);
        // Mirrored: the avatar covers 4 to 39, so the text starts at 39 + 1 + 8 = 48.
        QCOMPARE(a.right() + 1 + 8, t.left());
    }
}

void TestWidgets::picture_sizes_data()
{
    QTest::addColumn<QSize>("input");
    QTest::addColumn<QSize>("shown");
    QTest::newRow("400x200") << QSize(400, 200) << QSize(180, 90);
    QTest::newRow("360x90") << QSize(360, 90) << QSize(180, 45);
    // Smaller pictures keep their size: enlarged they would only blur.
    QTest::newRow("60x60 kept") << QSize(60, 60) << QSize(60, 60);
    QTest::newRow("40x30 kept") << QSize(40, 30) << QSize(40, 30);
    QTest::newRow("180x180 kept") << QSize(180, 180) << QSize(180, 180);
    // One pixel over the limit is enough to scale. The height would be 10 * 180 / 181 = 9.94 and
    // is cut to 9, not rounded up.
    QTest::newRow("181x10 fitted") << QSize(181, 10) << QSize(180, 9);
    QTest::newRow("300x400 tall") << QSize(300, 400) << QSize(135, 180);
    QTest::newRow("1280x1280 largest sent") << QSize(1280, 1280) << QSize(180, 180);
    // The width would come to 0.18, and a pixmap of zero width would show nothing, so it is held
    // at 1.
    QTest::newRow("1x1000") << QSize(1, 1000) << QSize(1, 180);   // rounds to a pixel
}

void TestWidgets::picture_sizes()
{
    QFETCH(QSize, input);
    QFETCH(QSize, shown);
    const QPixmap picture = QPixmap::fromImage(solid_image(input.width(), input.height(), Qt::red));
    MessageBubble bubble(QStringLiteral("Bob"), Json(), false, std::nullopt, picture);
    QLabel* label = find_label(&bubble, "bubble-image");
    QVERIFY(label);
    QCOMPARE(label->pixmap().size(), shown);
}

void TestWidgets::picture_wins_over_text()
{
    const QPixmap picture = QPixmap::fromImage(solid_image(10, 10, Qt::blue));
    MessageBubble bubble(QStringLiteral("Bob"), Json(), true, QStringLiteral("caption"), picture);
    QVERIFY(find_label(&bubble, "bubble-image"));
    QVERIFY(!find_label(&bubble, "bubble"));
    // A missing text label does not prove that the caption is gone, so every label in the bubble
    // is searched for it.
    for (QLabel* label : bubble.findChildren<QLabel*>())
        QVERIFY(!label->text().contains(QLatin1String("caption")));
}

void TestWidgets::text_bubble_is_plain_and_wraps()
{
    MessageBubble bubble(QStringLiteral("Bob"), Json(), false, QStringLiteral("<b>bold</b> & co"));
    QLabel* text = find_label(&bubble, "bubble");
    QVERIFY(text);
    QCOMPARE(text->text(), QStringLiteral("<b>bold</b> & co"));
    // text() returns the raw string whatever the format, so this check is what shows that the tags
    // are not rendered. QLabel's default format would take this string for rich text.
    QCOMPARE(text->textFormat(), Qt::PlainText);
    QVERIFY(text->wordWrap());
    // Preferred lets the label become narrower than its hint and wrap; Minimum in height keeps the
    // layout from squeezing it below its hint and cutting lines off.
    QCOMPARE(text->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(text->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);

    // With neither text nor picture the bubble still holds a text label, which is empty.
    MessageBubble empty(QStringLiteral("Bob"), Json());
    QVERIFY(find_label(&empty, "bubble"));
    QCOMPARE(find_label(&empty, "bubble")->text(), QString());
}

// Anything that is not an object, and an object with nothing in it, must give the same picture as
// no avatar at all.
void TestWidgets::avatar_argument_data()
{
    QTest::addColumn<QString>("avatar");
    QTest::addColumn<bool>("like_absent");
    QTest::newRow("empty object") << "{}" << true;
    QTest::newRow("null") << "null" << true;
    QTest::newRow("text") << R"("color")" << true;
    // The array holds a valid colour object, to show that it is not unwrapped.
    QTest::newRow("array") << R"([{"mode":"color","color":"#EF4444"}])" << true;
    // This row has to differ from the default, or the test would also pass if the argument were
    // ignored. It depends on the nickname's default picture not looking the same.
    QTest::newRow("colour object") << R"({"mode":"color","color":"#EF4444"})" << false;
}

void TestWidgets::avatar_argument()
{
    QFETCH(QString, avatar);
    QFETCH(bool, like_absent);
    MessageBubble bubble(QStringLiteral("小明"), Json(), false, QStringLiteral("x"), std::nullopt,
                         Json::parse(avatar.toStdString()));
    QLabel* label = avatar_label(&bubble);
    QVERIFY(label);
    const QImage shown = label->pixmap().toImage();
    // The reference needs the same nickname and the bubble's avatar size of 36, since images of
    // different size never compare equal.
    const QImage absent = avatar_pixmap(QStringLiteral("小明"), 36).toImage();
    QCOMPARE(shown == absent, like_absent);
}

void TestWidgets::undecodable_avatar_leaves_transparent_area()
{
    // A colour is given as well, so the transparent result shows that a broken image does not fall
    // back to it.
    const Json avatar = {{"mode", "image"}, {"color", "#1565C0"}, {"image", "not base64 at all"}};
    MessageBubble bubble(QStringLiteral("Bob"), Json(), false, QStringLiteral("x"), std::nullopt,
                         avatar, 36);
    QLabel* label = avatar_label(&bubble);
    QVERIFY(label);
    QCOMPARE(label->size(), QSize(36, 36));
    QCOMPARE(label->pixmap().size(), QSize(36, 36));
    QVERIFY(fully_transparent(label->pixmap()));
}

void TestWidgets::notice_short_and_empty_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("join") << QStringLiteral("小明 加入了群聊");
    // The entity must stay as its five typed characters and not turn into a single ampersand.
    QTest::newRow("markup") << "<a href='x'>link</a> &amp;";
}

void TestWidgets::notice_short_and_empty()
{
    QFETCH(QString, text);
    SystemNotice notice(text);
    QCOMPARE(notice.objectName(), QStringLiteral("system-notice"));
    QCOMPARE(notice.text(), text);
    QCOMPARE(notice.textFormat(), Qt::PlainText);
    QVERIFY(notice.alignment() & Qt::AlignHCenter);

    // A short notice keeps the size of a centred label that never wraps,
    // also with the padding of the application's style sheet.
    QWidget holder;
    holder.setStyleSheet(QStringLiteral("#system-notice { font-size: 12px; padding: 2px; }"));
    auto* styled = new SystemNotice(text, &holder);
    auto* unwrapped = new QLabel(&holder);
    // The shared object name makes the style rule apply to both labels, so wrapping is the
    // difference left to compare.
    unwrapped->setObjectName(QStringLiteral("system-notice"));
    unwrapped->setTextFormat(Qt::PlainText);
    unwrapped->setText(text);
    unwrapped->setAlignment(Qt::AlignCenter);
    QLabel bare(text);
    bare.setTextFormat(Qt::PlainText);
    bare.setAlignment(Qt::AlignCenter);
    // The holder is not shown, so polishing, which applies the sheet's font size and padding, is
    // requested before the sizes are read.
    holder.ensurePolished();
    styled->ensurePolished();
    unwrapped->ensurePolished();
    QCOMPARE(notice.sizeHint(), bare.sizeHint());
    QCOMPARE(styled->sizeHint(), unwrapped->sizeHint());
    // Given exactly the width of the unwrapped label, the notice must still need only one line. A
    // hint slightly too narrow would push the last word onto a second one.
    if (!text.isEmpty())
        QCOMPARE(styled->heightForWidth(unwrapped->sizeHint().width()), unwrapped->sizeHint().height());
}

void TestWidgets::long_notice_wraps_within_column()
{
    // About seventy characters, like the chat page's connection hint, in
    // a message area built like the chat page's: a widget-resizable
    // scroll area over a column with margins 12, spacing 10 and a stretch.
    const QString hint = QStringLiteral(
        "无法连接到房主 26.123.45.67:9527，请确认房主已创建群聊、双方都已连接蓝盾，"
        "并检查房主电脑的防火墙是否放行了本程序，稍后将自动重试");
    QScrollArea area;
    area.setWidgetResizable(true);
    area.resize(380, 400);
    // Created without a parent: setWidget() hands it to the scroll area, and the layout makes the
    // widgets in the column its children, so all are freed with the area.
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);
    auto* short_notice = new SystemNotice(QStringLiteral("小明 加入了群聊"));
    auto* notice = new SystemNotice(hint);
    column->addWidget(short_notice);
    column->addWidget(notice);
    column->addWidget(new MessageBubble(QStringLiteral("我"), Json(1.7e9), true, QStringLiteral("好")));
    // The stretch takes up the spare height, so the notices are not pulled taller and their
    // heights can be compared below.
    column->addStretch(1);
    area.setWidget(content);
    area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&area));

    const int viewport = area.viewport()->width();
    // The area may resize its content only after the window is exposed, so this is retried. A
    // notice that could not wrap would force the content wider than the viewport.
    QTRY_VERIFY(content->width() <= viewport);
    QVERIFY(!area.horizontalScrollBar()->isVisible());
    QVERIFY(notice->geometry().right() < viewport);
    // The short notice fits on one line and serves as the measure for an unstretched height.
    const int one_line = short_notice->sizeHint().height();
    QCOMPARE(short_notice->height(), one_line);
    QVERIFY(notice->height() >= 2 * notice->fontMetrics().height());
    // The wrapping must come from the label itself, without line breaks inserted into the text.
    QCOMPARE(notice->text(), hint);
    // The own bubble stays in sight at the right edge.
    auto* own = content->findChildren<MessageBubble*>().first();
    // A content widget wider than the viewport would carry this right-aligned bubble out of view,
    // even if the notice itself looked fine.
    QVERIFY(own->geometry().right() < viewport);
}

// Widgets and pixmaps need a QApplication, which this main creates before the first test.
QTEST_MAIN(TestWidgets)
#include "tst_widgets.moc"
