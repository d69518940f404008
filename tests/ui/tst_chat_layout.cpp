// The conversation's layout with text that does not wrap by itself: one
// long word (a pasted link or hash) beside an own message and a notice
// must leave every item inside the message area, own bubbles at its right
// edge and notices in its middle, at the window's default and minimum
// sizes and after resizing between them.

#include "app/style_sheet.h"
#include "support/window_support.h"

#include <QApplication>
#include <QScrollBar>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

inline constexpr double TS = 1.7e9;

Json message(int cid, const char* nickname, const QString& text, double ts)
{
    return Json{{"type", "message"}, {"kind", "text"},     {"cid", cid},
                {"nickname", nickname}, {"text", text.toStdString()}, {"ts", ts}};
}

// The item's outline in the message area's viewport.
QRect in_viewport(const ShownItem& item)
{
    const MessageView* view = message_view_of(*item.window);
    return view->visualRect(view->messages()->index(item.index()));
}

} // namespace

class TestChatLayout : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void long_word_stays_in_view_data();
    void long_word_stays_in_view();

private:
    std::unique_ptr<TempDataHome> _home;
    std::unique_ptr<QTemporaryDir> _dir;
};

void TestChatLayout::initTestCase()
{
    _home = std::make_unique<TempDataHome>();
    QVERIFY(_home->is_valid());
    qApp->setStyleSheet(app_style_sheet());
}

void TestChatLayout::init()
{
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
}

void TestChatLayout::cleanup()
{
    _dir.reset();
}

void TestChatLayout::long_word_stays_in_view_data()
{
    QTest::addColumn<bool>("start_small");   // else at the default size first
    QTest::addColumn<bool>("own_long");      // the long word is the member's own
    QTest::newRow("default size, then minimum") << false << false;
    QTest::newRow("minimum size, then default") << true << false;
    QTest::newRow("own long word") << false << true;
    QTest::newRow("resizing step by step") << false << false;
}

void TestChatLayout::long_word_stays_in_view()
{
    QFETCH(bool, start_small);
    QFETCH(bool, own_long);
    WindowRig rig;
    // Never started: the items are handed to the window directly.
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), 1));
    ChatWindow& window = *rig.window;
    const QSize default_size = window.size();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QSize minimum = window.minimumSizeHint();
    QVERIFY(minimum.width() < default_size.width());

    const QString word = QString(400, QLatin1Char('f')).replace(7, 1, QLatin1Char('7'));
    window.on_joined(Json{{"type", "joined"}, {"cid", 1}});
    window.on_message(ChatItem::from_json(message(2, "小红", own_long ? QStringLiteral("你好") : word, TS)));
    window.on_message(ChatItem::from_json(message(1, "小明", own_long ? word : QStringLiteral("好的"), TS + 1)));
    window.on_system(ChatItem::from_json(Json{{"type", "system"}, {"text", "小刚 加入了群聊"}}));
    QCOMPARE(shown_count(window), 3);
    // The long word does not raise the window's least size.
    QCOMPARE(window.minimumSizeHint().width(), minimum.width());

    QList<QSize> sizes = start_small ? QList<QSize>{minimum, default_size} : QList<QSize>{default_size, minimum};
    if (QByteArray(QTest::currentDataTag()) == "resizing step by step") {
        sizes.clear();
        for (int width = default_size.width(); width > minimum.width(); width -= 37)
            sizes << QSize(width, default_size.height());
        sizes << minimum << default_size;
    }
    for (const QSize& size : sizes) {
        window.resize(size);
        QTRY_COMPARE(window.size(), size);
        MessageView* area = message_view_of(window);
        QApplication::processEvents();
        const QString where = QStringLiteral("at %1x%2").arg(size.width()).arg(size.height());
        QVERIFY2(area->horizontalScrollBar()->maximum() == 0, qPrintable(where));
        const QRect view = area->viewport()->rect();
        const std::vector<ShownItem> items = shown_items(window);
        for (const ShownItem& item : items) {
            const QRect box = in_viewport(item);
            QVERIFY2(box.left() >= 0 && box.right() <= view.right(),
                     qPrintable(where + QStringLiteral(": item %1 spans %2..%3 of %4")
                                            .arg(item_text(item).left(10))
                                            .arg(box.left())
                                            .arg(box.right())
                                            .arg(view.width())));
            const RowGeometry g = item_geometry(item);
            QVERIFY2(g.height == box.height(), qPrintable(where));
            if (!is_notice(item)) {
                QVERIFY2(g.bubble.left() >= box.left() && g.bubble.right() <= box.right(), qPrintable(where));
                QVERIFY2(g.text.right() <= g.bubble.right(), qPrintable(where));
                // Nothing of the text is cut: the bubble holds every line.
                QTextLayout layout;
                const int needed = lay_out_text(layout, item_text(item), area->fonts().text, g.text.width());
                QVERIFY2(g.text.height() >= needed, qPrintable(where));
                QVERIFY2(g.bubble.bottom() <= box.bottom(), qPrintable(where));
            }
        }
        // The long word broke into lines inside its bubble.
        const ShownItem& long_item = items[own_long ? 1 : 0];
        QVERIFY(item_geometry(long_item).text.height() > 3 * QFontMetrics(area->fonts().text).height());

        // The own bubble sits at the right edge, the other at the left.
        const QRect own_box = item_geometry(items[1]).avatar;
        const QRect other_box = item_geometry(items[0]).avatar;
        QCOMPARE(own_box.size(), QSize(36, 36));
        // The column's margin of 12 and the row's of 4 lie beyond the avatar.
        QVERIFY2(own_box.right() == view.right() - 12 - 4, qPrintable(where));
        QVERIFY2(other_box.left() == 12 + 4, qPrintable(where));
        QVERIFY(laid_out_as_own(items[1]));

        // The notice keeps its one centred line.
        QVERIFY(is_notice(items[2]));
        const QRect notice_box = in_viewport(items[2]);
        QVERIFY(notice_box.left() >= 0 && notice_box.right() <= view.right());
        // The view follows the end, so the last item is in sight; the
        // content is no taller than its items.
        QVERIFY2(view.contains(notice_box), qPrintable(where));
        QVERIFY(std::abs(notice_box.center().x() - view.center().x()) <= 1);
        QTextLayout notice_layout;
        lay_out_text(notice_layout, item_text(items[2]), area->fonts().notice, item_geometry(items[2]).text.width(), true);
        QCOMPARE(notice_layout.lineCount(), 1);
        QVERIFY(notice_box.height() < 2 * QFontMetrics(area->fonts().notice).height() + 8);
    }
}

QTEST_MAIN(TestChatLayout)
#include "tst_chat_layout.moc"
