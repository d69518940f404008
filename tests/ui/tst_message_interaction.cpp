// What the user does with the conversation's rows: selecting text with the
// mouse and copying it, the context menus of text and pictures, following
// links (only web links, only through the guard), opening a picture, the
// date separators between days and the full time over a bubble's time.

#include "support/message_view_fixture.h"
#include "ui/day_label.h"
#include "ui/message_view.h"
#include "ui/picture_viewer.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>

using namespace quorrin;
using quorrin::test::notice_row;
using quorrin::test::picture_row;

// Lets a MessageRow be a column of a test table. It has to stand outside any namespace and before
// the first addColumn<MessageRow>().
Q_DECLARE_METATYPE(quorrin::MessageRow)

namespace {

// Local time, so that the date of a stamp is exactly the one written in the test, whatever the
// time zone of the machine.
QDateTime at(int year, int month, int day, int hour, int minute)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime);
}

// Without a stamp the row has no date and shows the fixed time "09:05"; with one, the shown time
// is derived from it, so 14:05 reads "14:05".
MessageRow text_row(const QString& text, const QDateTime& stamp = {}, bool own = false)
{
    MessageRow row;
    row.nickname = QStringLiteral("小红");
    row.stamp = stamp;
    row.time = stamp.isValid() ? stamp.toString(QStringLiteral("HH:mm")) : QStringLiteral("09:05");
    row.text = text;
    row.own = own;
    return row;
}

// `button` is the one that caused the event, `buttons` those held down after it: a release names
// the left button and holds none, a move names none. sendEvent() returns when the widget has
// handled the event, so callers can check at once.
void send_mouse(QWidget* widget, QEvent::Type type, const QPoint& pos, Qt::MouseButton button,
                Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(pos), QPointF(widget->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

void click(QWidget* widget, const QPoint& pos)
{
    send_mouse(widget, QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton);
    send_mouse(widget, QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton);
}

// The moves carry the held left button; without it they would be plain hovering. Dragging to a
// smaller position than `from` is allowed and selects backwards.
void drag(QWidget* widget, const QPoint& from, const QPoint& to)
{
    send_mouse(widget, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    // Through a point between, as a hand moves.
    send_mouse(widget, QEvent::MouseMove, (from + to) / 2 + QPoint(0, 1), Qt::NoButton, Qt::LeftButton);
    send_mouse(widget, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    send_mouse(widget, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

// The viewport point at text position `position` of the row, on its line.
QPoint point_of(const MessageView& view, int row, int position)
{
    // Lays the row out again with the view's own width and fonts, so the lines break where the
    // view breaks them. `laid` must live as long as `line`, which only refers to the layout. The
    // height is the middle of the line, away from its neighbours.
    const MessageRow* r = view.messages()->row(row);
    const LaidOutRow laid = LaidOutRow::of(*r, view.row_rect(row).width(), view.fonts());
    const QTextLine line = laid.text->lineForTextPosition(position);
    const QRect text = view.row_geometry(row).text;
    return text.topLeft() + QPoint(qRound(line.cursorToX(position)), qRound(line.y() + line.height() / 2));
}

// The middle of the character at `position`.
QPoint inside_character(const MessageView& view, int row, int position)
{
    // Taken from the positions before and after the character. If the next position is already on
    // another line, the middle of the two would lie in neither, so the point is two pixels right
    // of the character's left edge instead.
    const QPoint left = point_of(view, row, position);
    const QPoint right = point_of(view, row, position + 1);
    return right.y() == left.y() ? QPoint((left.x() + right.x()) / 2, left.y()) : left + QPoint(2, 0);
}

// Finds a visible window by object name and type, and gives null if there is none. Hidden ones are
// passed over, so a window that is closed but not yet deleted does not count as open.
template <typename T>
T* top_level(const QString& name)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible())
            if (auto* found = qobject_cast<T*>(w))
                return found;
    return nullptr;
}

// Relies on the event returning while the menu is still open; a menu with an event loop of its own
// would hold sendEvent() until it closed. The menu is searched among the children of the
// viewport's window. Null means that none opened.
QMenu* context_menu(QWidget* viewport, const QPoint& pos)
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, viewport->mapToGlobal(pos));
    QApplication::sendEvent(viewport, &event);
    for (QMenu* menu : viewport->window()->findChildren<QMenu*>())
        if (menu->isVisible())
            return menu;
    return nullptr;
}

// The text must match exactly. Null is a useful answer here: text_menu_copies() reads it as "not
// offered".
QAction* action_named(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Mixes Chinese, which can break between characters, with a Latin word and a blank. The 30 rounds
// give 410 characters (10 of 13 and 20 of 14), enough for the drag that ends at position 300.
QString long_text()
{
    QString text;
    for (int i = 0; i < 30; ++i)
        text += QStringLiteral("第%1句话说完了，").arg(i) + QStringLiteral("word ");
    return text;
}

} // namespace

// Each test, and each row of a test table, gets a new view with an empty conversation from init().
// The tests send events to the view's viewport, since that is the widget a mouse meets, and read
// the result from the view, the clipboard or _opened.
class TestMessageInteraction : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void dragging_selects_and_ctrl_c_copies_data();
    void dragging_selects_and_ctrl_c_copies();
    void double_click_selects_a_word();
    void text_menu_copies_data();
    void text_menu_copies();
    void clicking_a_link_opens_only_web_links_data();
    void clicking_a_link_opens_only_web_links();
    void dragging_over_a_link_does_not_open_it();
    void clicking_a_picture_opens_the_viewer();
    void picture_menu_actions_data();
    void picture_menu_actions();
    void day_separators_data();
    void day_separators();
    void day_separators_follow_prepends_and_removals();
    void prepend_opening_a_day_leaves_the_view_in_place();
    void time_tooltip_reads_the_full_date();

private:
    // Made anew in init() and destroyed in cleanup(), so no rows or selection pass from one test
    // to the next.
    std::unique_ptr<MessageView> _view;
    // The addresses the view asked to open, in order. An empty list means that no link was
    // followed.
    std::vector<QUrl> _opened;
};

void TestMessageInteraction::init()
{
    _opened.clear();
    _view = std::make_unique<MessageView>();
    // Records the address and reports success, so no browser starts during the tests.
    _view->set_link_opener([this](const QUrl& url) {
        _opened.push_back(url);
        return true;
    });
    _view->resize(600, 500);
    _view->show();
    // The tests compute points from the row geometry, so the view must be laid out and on the
    // screen before they begin.
    QVERIFY(QTest::qWaitForWindowExposed(_view.get()));
    // The clipboard belongs to the whole desktop, not to the view: text left by an earlier test
    // could otherwise satisfy a check on copying.
    QApplication::clipboard()->clear();
}

// Runs after a failed test as well. A viewer such a test left open has to go, or top_level() would
// find it in the next one.
void TestMessageInteraction::cleanup()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("picture-viewer"))
            w->close();
    _view.reset();
    // Handles what the closing left in the queue before the next test starts.
    QApplication::processEvents();
}

// `from` and `to` are positions between characters, counted in UTF-16 units, and the copied text
// runs from the smaller to the larger without the latter: 6 to 11 in "hello world" is "world".
void TestMessageInteraction::dragging_selects_and_ctrl_c_copies_data()
{
    QTest::addColumn<MessageRow>("row");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("copied");
    QTest::newRow("latin word") << text_row(QStringLiteral("hello world")) << 6 << 11 << QStringLiteral("world");
    QTest::newRow("chinese") << text_row(QStringLiteral("你好，世界和平")) << 3 << 5 << QStringLiteral("世界");
    // The drag begins at the end, position 7, and goes back to 3; the text is still copied in
    // reading order.
    QTest::newRow("backwards") << text_row(QStringLiteral("你好，世界和平")) << 7 << 3 << QStringLiteral("世界和平");
    // Each emoji is two UTF-16 units: a pair is never split.
    QTest::newRow("astral plane") << text_row(QStringLiteral("a\U0001F600b\U0001F680c")) << 1 << 6
                                  << QStringLiteral("\U0001F600b\U0001F680");
    const QString wrapped = long_text();
    // From 4 to 300 is 296 characters. The line ends made by wrapping are not part of the text and
    // must not show up in the copy.
    QTest::newRow("across wrapped lines") << text_row(wrapped) << 4 << 300 << wrapped.mid(4, 296);
    // A line break that was typed is part of the text: 1 to 6 takes "一行", the break and "第二".
    QTest::newRow("line break kept") << text_row(QStringLiteral("第一行\n第二行")) << 1 << 6
                                     << QStringLiteral("一行\n第二");
    // The markup counts as ordinary characters, eight in all: three for the opening tag, one for
    // the word, four for the closing tag.
    QTest::newRow("markup as typed") << text_row(QStringLiteral("<b>粗</b>")) << 0 << 8 << QStringLiteral("<b>粗</b>");
    QTest::newRow("notice") << notice_row(QStringLiteral("小刚 加入了群聊")) << 3 << 8 << QStringLiteral("加入了群聊");
}

void TestMessageInteraction::dragging_selects_and_ctrl_c_copies()
{
    QFETCH(MessageRow, row);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QString, copied);
    _view->messages()->append(row);
    QApplication::processEvents();
    // Only the long text has more than 200 characters. If it did not wrap, its table row would
    // pass without testing what it is named for.
    if (row.text.size() > 200)
        QVERIFY(LaidOutRow::of(row, _view->row_rect(0).width(), _view->fonts()).text->lineCount() > 2);

    drag(_view->viewport(), point_of(*_view, 0, from), point_of(*_view, 0, to));
    // The view names the selected row by its id, not by its index, so the id is looked up for the
    // comparison.
    QCOMPARE(_view->selected_row(), _view->messages()->row(0)->id);
    QCOMPARE(_view->selected_text(), copied);
    QTest::keyClick(_view.get(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), copied);

    // The selection is painted in the palette's highlight colour.
    const QImage shot = _view->viewport()->grab().toImage();
    const QColor highlight = _view->palette().color(QPalette::Active, QPalette::Highlight);
    const QRect text = _view->row_geometry(0).text;
    // One pixel of exactly the highlight colour is enough, and the loops stop at it. The picture
    // may have more pixels than the viewport has units, so the place is scaled: at double density,
    // x = 10 reads pixel 20.
    bool painted = false;
    for (int y = text.top(); y <= text.bottom() && !painted; ++y)
        for (int x = text.left(); x <= text.right() && !painted; ++x)
            painted = shot.pixelColor(x * shot.width() / _view->viewport()->width(),
                                      y * shot.height() / _view->viewport()->height()) == highlight;
    QVERIFY(painted);

    // A click elsewhere takes it away; Ctrl+C then leaves the clipboard alone.
    click(_view->viewport(), QPoint(2, _view->viewport()->height() - 2));
    QCOMPARE(_view->selected_text(), QString());
    // A known text is put in first, so that an unwanted copy, even of an empty selection, would be
    // noticed.
    QApplication::clipboard()->setText(QStringLiteral("之前的"));
    QTest::keyClick(_view.get(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("之前的"));
}

void TestMessageInteraction::double_click_selects_a_word()
{
    _view->messages()->append(text_row(QStringLiteral("hello brave world")));
    QApplication::processEvents();
    const QPoint in_brave = inside_character(*_view, 0, 8);
    // A double click arrives as press, release, double click, release; click() supplies the first
    // two and the lines below the others.
    click(_view->viewport(), in_brave);
    send_mouse(_view->viewport(), QEvent::MouseButtonDblClick, in_brave, Qt::LeftButton, Qt::LeftButton);
    send_mouse(_view->viewport(), QEvent::MouseButtonRelease, in_brave, Qt::LeftButton, Qt::NoButton);
    QCOMPARE(_view->selected_text(), QStringLiteral("brave"));
}

// The rows with -1 copy without a selection. `pointed` decides whether a link is under the mouse,
// and `offers_link` whether the menu must have the entry for it.
void TestMessageInteraction::text_menu_copies_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("select_from");   // -1: nothing selected
    QTest::addColumn<int>("select_to");
    QTest::addColumn<int>("pointed");       // the character right-clicked
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("copied");
    QTest::addColumn<bool>("offers_link");
    const QString linked = QStringLiteral("看这个 https://example.org/a?b=1 好玩");
    QTest::newRow("whole text") << QStringLiteral("整条消息 😀") << -1 << -1 << 1 << QStringLiteral("复制")
                                << QStringLiteral("整条消息 😀") << false;
    // The selection is 2 to 4, "消息", while the right click falls on character 1, outside it. The
    // selection must survive that click and be what is copied.
    QTest::newRow("the selection") << QStringLiteral("整条消息的一部分") << 2 << 4 << 1 << QStringLiteral("复制")
                                   << QStringLiteral("消息") << false;
    // The link begins at position 4, so character 10 lies inside it. Only the address is copied,
    // without the words around it.
    QTest::newRow("link") << linked << -1 << -1 << 10 << QStringLiteral("复制链接")
                          << QStringLiteral("https://example.org/a?b=1") << true;
    // The same message clicked on its second character: the link further on must not be offered.
    QTest::newRow("text beside a link") << linked << -1 << -1 << 1 << QStringLiteral("复制") << linked << false;
    QTest::newRow("not a web link") << QStringLiteral("javascript:alert(1) 别点") << -1 << -1 << 3
                                    << QStringLiteral("复制") << QStringLiteral("javascript:alert(1) 别点") << false;
}

void TestMessageInteraction::text_menu_copies()
{
    QFETCH(QString, text);
    QFETCH(int, select_from);
    QFETCH(int, select_to);
    QFETCH(int, pointed);
    QFETCH(QString, action);
    QFETCH(QString, copied);
    QFETCH(bool, offers_link);
    _view->messages()->append(text_row(text));
    QApplication::processEvents();
    if (select_from >= 0)
        drag(_view->viewport(), point_of(*_view, 0, select_from), point_of(*_view, 0, select_to));

    QMenu* menu = context_menu(_view->viewport(), inside_character(*_view, 0, pointed));
    QVERIFY(menu);
    QCOMPARE(menu->objectName(), QStringLiteral("text-menu"));
    // Checked both ways: the entry must be there over a web link and missing everywhere else.
    QCOMPARE(action_named(menu, QStringLiteral("复制链接")) != nullptr, offers_link);
    QAction* chosen = action_named(menu, action);
    QVERIFY(chosen);
    // Triggering the action does what choosing the entry would, without moving the mouse to it.
    chosen->trigger();
    QCOMPARE(QApplication::clipboard()->text(), copied);
    menu->close();
    // Copying an address must not open it, and neither may the right click itself.
    QVERIFY(_opened.empty());
}

void TestMessageInteraction::clicking_a_link_opens_only_web_links_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("clicked");   // the part of the text clicked
    QTest::addColumn<QString>("opened");    // empty: nothing opens
    // The address ends at the blank, and the Chinese path and the query belong to it.
    QTest::newRow("https") << QStringLiteral("去 https://example.org/路径?q=1 看") << QStringLiteral("example")
                           << QStringLiteral("https://example.org/路径?q=1");
    // The address follows a Chinese character directly and is followed by a full stop "。", and
    // neither of them may become part of it.
    QTest::newRow("http, end of sentence") << QStringLiteral("见http://example.net/x。") << QStringLiteral("net")
                                           << QStringLiteral("http://example.net/x");
    // The click must open the link under the mouse, not the first one in the message.
    QTest::newRow("second of two") << QStringLiteral("http://a.example/ 和 https://b.example/y")
                                   << QStringLiteral("b.ex") << QStringLiteral("https://b.example/y");
    QTest::newRow("javascript") << QStringLiteral("点 javascript:alert(1) 试试") << QStringLiteral("alert")
                                << QString();
    QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << QStringLiteral("passwd") << QString();
    QTest::newRow("custom scheme") << QStringLiteral("quorrin://join/1.2.3.4") << QStringLiteral("join")
                                   << QString();
    // The text is shown as typed, so "点我" is plain text and the address inside the tag leads
    // nowhere.
    QTest::newRow("markup is not a link") << QStringLiteral("<a href=\"file:///x\">点我</a>")
                                          << QStringLiteral("点我") << QString();
    QTest::newRow("text beside a link") << QStringLiteral("前面的字 https://example.org")
                                        << QStringLiteral("前面") << QString();
}

void TestMessageInteraction::clicking_a_link_opens_only_web_links()
{
    QFETCH(QString, text);
    QFETCH(QString, clicked);
    QFETCH(QString, opened);
    _view->messages()->append(text_row(text));
    QApplication::processEvents();
    const QPoint point = inside_character(*_view, 0, static_cast<int>(text.indexOf(clicked)) + 1);

    send_mouse(_view->viewport(), QEvent::MouseMove, point, Qt::NoButton, Qt::NoButton);
    // The cursor must promise just what the click then does: a hand over a link that opens, a text
    // cursor over everything else.
    QCOMPARE(_view->viewport()->cursor().shape(), opened.isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
    click(_view->viewport(), point);
    if (opened.isEmpty()) {
        QVERIFY(_opened.empty());
    } else {
        // Exactly one: press and release together make a single opening.
        QCOMPARE(_opened.size(), size_t(1));
        QCOMPARE(_opened.front(), QUrl(opened));
    }
}

void TestMessageInteraction::dragging_over_a_link_does_not_open_it()
{
    const QString text = QStringLiteral("https://example.org/long/path");
    _view->messages()->append(text_row(text));
    QApplication::processEvents();
    // Press and release both fall on the same link, at characters 3 and 20. What tells this from a
    // click is the movement between them, which must select and not open.
    drag(_view->viewport(), inside_character(*_view, 0, 3), inside_character(*_view, 0, 20));
    QVERIFY(_opened.empty());
    QCOMPARE(_view->selected_text(), text.mid(3, 17));
}

void TestMessageInteraction::clicking_a_picture_opens_the_viewer()
{
    const QImage image = test::solid_image(300, 200, Qt::red);
    // The picture has 300 by 200 pixels, the bubble shows it at 90 by 60. The sizes differ so that
    // the check on the viewer can tell which of the two it got.
    _view->messages()->append(picture_row(QSize(90, 60), test::encoded(image)));
    QApplication::processEvents();
    // No viewer may be open yet, so that the one found after the click is the one the click
    // opened.
    QVERIFY(!top_level<PictureViewer>(QStringLiteral("picture-viewer")));
    const QPoint centre = _view->row_geometry(0).bubble.center();
    send_mouse(_view->viewport(), QEvent::MouseMove, centre, Qt::NoButton, Qt::NoButton);
    QCOMPARE(_view->viewport()->cursor().shape(), Qt::PointingHandCursor);

    click(_view->viewport(), centre);
    QPointer<PictureViewer> viewer = top_level<PictureViewer>(QStringLiteral("picture-viewer"));
    QVERIFY(viewer);
    // The original picture, not the bubble's small one.
    QCOMPARE(viewer->image().size(), QSize(300, 200));
    QCOMPARE(viewer->image().pixelColor(10, 10), QColor(Qt::red));
    viewer->close();
    // The QPointer turns null only when the viewer is deleted, so this checks that closing frees
    // the window and does not merely hide it.
    QTRY_VERIFY(!viewer);

    // A click beside the picture opens nothing.
    click(_view->viewport(), _view->row_geometry(0).bubble.topRight() + QPoint(30, 10));
    QVERIFY(!top_level<PictureViewer>(QStringLiteral("picture-viewer")));
}

void TestMessageInteraction::picture_menu_actions_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("open") << QStringLiteral("查看图片");
    QTest::newRow("save") << QStringLiteral("保存图片…");
    QTest::newRow("copy") << QStringLiteral("复制图片");
}

// Runs once for each menu entry and checks the viewer and the save question every time, so an
// entry that also did another one's work would fail.
void TestMessageInteraction::picture_menu_actions()
{
    QFETCH(QString, action);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("saved.png"));
    int asked = 0;
    // Takes the place of the file dialog, which would wait for a user. It counts the questions and
    // answers with a path in the temporary folder.
    _view->set_save_path_asker([&](QWidget*, const QString&, const QString&) {
        ++asked;
        return path;
    });
    const QByteArray bytes = test::encoded(test::solid_image(64, 48, Qt::blue));
    _view->messages()->append(picture_row(QSize(64, 48), bytes));
    QApplication::processEvents();

    QMenu* menu = context_menu(_view->viewport(), _view->row_geometry(0).bubble.center());
    QVERIFY(menu);
    QCOMPARE(menu->objectName(), QStringLiteral("picture-menu"));
    QAction* chosen = action_named(menu, action);
    QVERIFY(chosen);
    chosen->trigger();
    menu->close();
    QApplication::processEvents();

    PictureViewer* viewer = top_level<PictureViewer>(QStringLiteral("picture-viewer"));
    // Compares in both directions: the viewer is open after "查看图片" and must be missing after the
    // other two.
    QCOMPARE(viewer != nullptr, action == QStringLiteral("查看图片"));
    QCOMPARE(asked, action == QStringLiteral("保存图片…") ? 1 : 0);
    if (action == QStringLiteral("保存图片…")) {
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The file must hold the very bytes of the message, not the picture encoded again.
        QCOMPARE(saved.readAll(), bytes);
    }
    if (action == QStringLiteral("复制图片")) {
        const QImage copied = QApplication::clipboard()->image();
        QCOMPARE(copied.size(), QSize(64, 48));
    }
}

void TestMessageInteraction::day_separators_data()
{
    QTest::addColumn<QList<QDateTime>>("stamps");   // invalid: a notice
    QTest::addColumn<QList<int>>("breaks");          // rows with a separator above them
    // Nearly sixteen hours apart but on one date, so no separator. The first row never has one in
    // this table, as there is no row before it to part from.
    QTest::newRow("same day") << QList<QDateTime>{at(2026, 12, 18, 8, 0), at(2026, 12, 18, 23, 59)} << QList<int>{};
    // Two minutes apart on two dates: the date decides, not the time that has passed.
    QTest::newRow("across midnight") << QList<QDateTime>{at(2026, 12, 18, 23, 59), at(2026, 12, 19, 0, 1)}
                                     << QList<int>{1};
    QTest::newRow("across years") << QList<QDateTime>{at(2025, 12, 31, 23, 58), at(2026, 1, 1, 0, 0),
                                                      at(2026, 1, 1, 0, 5)}
                                  << QList<int>{1};
    // The notice has no date. It gets no separator itself and does not hide the change of day: row
    // 2 is compared with row 0.
    QTest::newRow("a notice between") << QList<QDateTime>{at(2026, 12, 18, 22, 0), QDateTime(),
                                                          at(2026, 12, 19, 7, 0)}
                                      << QList<int>{2};
    // Each change gets a single separator, however many days lie between: one for the two years
    // after row 0, one for the next day.
    QTest::newRow("days apart") << QList<QDateTime>{at(2024, 2, 29, 12, 0), at(2026, 3, 1, 12, 0),
                                                    at(2026, 3, 2, 12, 0)}
                                << QList<int>{1, 2};
}

// Looks at each separator in three places that have to agree: the date kept in the model, the band
// in the row's geometry and the name a screen reader gets.
void TestMessageInteraction::day_separators()
{
    QFETCH(QList<QDateTime>, stamps);
    QFETCH(QList<int>, breaks);
    std::vector<MessageRow> rows;
    for (const QDateTime& stamp : stamps)
        rows.push_back(stamp.isValid() ? text_row(QStringLiteral("消息"), stamp) : notice_row(QStringLiteral("通知")));
    // All rows go in with one call, so the changes of day inside a batch have to be found as well.
    _view->messages()->append(std::move(rows));
    QApplication::processEvents();

    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(_view.get());
    QVERIFY(list);
    // Read once, so that all labels in the loop are compared against the same day.
    const QDate today = QDate::currentDate();
    for (int i = 0; i < stamps.size(); ++i) {
        const MessageRow* row = _view->messages()->row(i);
        const RowGeometry g = _view->row_geometry(i);
        const bool breaks_here = breaks.contains(i);
        QCOMPARE(row->day_break.isValid(), breaks_here);
        QCOMPARE(g.day_band.isNull(), !breaks_here);
        // The height the geometry computes and the height the view gives the row must be equal,
        // with and without a band, or drawing and layout would drift apart.
        QCOMPARE(g.height, _view->row_rect(i).height());
        const QString spoken = list->child(i)->text(QAccessible::Name);
        if (breaks_here) {
            QCOMPARE(row->day_break, stamps[i].date());
            // The band sits above the row's own parts, as tall as it adds.
            QCOMPARE(g.day_band.height(), MessageDelegate::DAY_BAND);
            QCOMPARE(g.day_band.top(), _view->visualRect(_view->messages()->index(i)).top());
            QVERIFY(g.avatar.top() >= g.day_band.bottom());
            QVERIFY(g.bubble.top() > g.day_band.bottom());
            const QString label = day_label(stamps[i].date(), today);
            QVERIFY(spoken.startsWith(label + QLatin1Char(' ')));
            // A date of another year has to name its year: 29 February 2024 starts with "2024年"
            // when today is not in 2024.
            if (stamps[i].date().year() != today.year())
                QVERIFY(label.startsWith(QString::number(stamps[i].date().year()) + QStringLiteral("年")));
        } else {
            // Without a separator the spoken name begins directly with the sender or, for a
            // notice, with its text.
            QVERIFY(spoken.startsWith(stamps[i].isValid() ? QStringLiteral("小红") : QStringLiteral("通知")));
        }
    }
}

void TestMessageInteraction::day_separators_follow_prepends_and_removals()
{
    MessageModel* model = _view->messages();
    const quint64 first = model->append(text_row(QStringLiteral("今早"), at(2026, 12, 19, 8, 0)));
    model->append(text_row(QStringLiteral("今午"), at(2026, 12, 19, 12, 0)));
    QApplication::processEvents();
    // The height of the first row without a band, used below to show that the band is added and
    // later taken away completely.
    const int plain = _view->row_rect(0).height();
    QVERIFY(!model->row(0)->day_break.isValid());

    // Older history from the day before: the first row of today now opens its day.
    std::vector<MessageRow> older;
    older.push_back(text_row(QStringLiteral("昨晚"), at(2026, 12, 18, 21, 0)));
    older.push_back(text_row(QStringLiteral("更晚"), at(2026, 12, 18, 23, 30)));
    model->prepend(std::move(older));
    QApplication::processEvents();
    // The id stays with the row while its index moves from 0 to 2.
    QCOMPARE(model->index_of(first), 2);
    QCOMPARE(model->row(2)->day_break, QDate(2026, 12, 19));
    QCOMPARE(_view->row_rect(2).height(), plain + MessageDelegate::DAY_BAND);
    QVERIFY(!model->row(1)->day_break.isValid());
    QVERIFY(!_view->row_geometry(2).day_band.isNull());
    // QRect::bottom() is the last line inside the rectangle, so the next row begins one further
    // down plus the spacing. Row 3 must have moved down with the grown row 2.
    QCOMPARE(_view->row_rect(3).top(), _view->row_rect(2).bottom() + 1 + MessageView::SPACING);

    // Older history from the same day leaves no separator where none belongs.
    std::vector<MessageRow> same_day;
    same_day.push_back(text_row(QStringLiteral("更早"), at(2026, 12, 18, 6, 0)));
    model->prepend(std::move(same_day));
    QApplication::processEvents();
    QCOMPARE(model->row(3)->day_break, QDate(2026, 12, 19));
    // Rows 0 to 2 are now all of 18 December and row 4 shares its day with row 3, so row 3 is the
    // only one with a separator.
    for (int i : {0, 1, 2, 4})
        QVERIFY(!model->row(i)->day_break.isValid());

    // The rows of the day before go: nothing left to part from.
    while (model->row(0)->id != first)
        QVERIFY(model->remove(model->row(0)->id));
    QApplication::processEvents();
    QVERIFY(!model->row(0)->day_break.isValid());
    // The band's height must go together with the date, not just the date.
    QCOMPARE(_view->row_rect(0).height(), plain);

    // After a clear, the first row has none either.
    model->clear();
    model->append(text_row(QStringLiteral("重来"), at(2026, 12, 20, 9, 0)));
    QApplication::processEvents();
    QVERIFY(!model->row(0)->day_break.isValid());
}

void TestMessageInteraction::prepend_opening_a_day_leaves_the_view_in_place()
{
    std::vector<MessageRow> rows;
    // Eighty rows are far more than fit in 500 pixels, so the view can scroll. The minutes are
    // taken modulo 60 to stay valid, and all rows fall on one day, so none has a separator yet.
    for (int i = 0; i < 80; ++i)
        rows.push_back(text_row(QStringLiteral("今天第%1条").arg(i), at(2026, 12, 19, 8, i % 60)));
    _view->messages()->append(std::move(rows));
    QApplication::processEvents();
    QScrollBar* bar = _view->verticalScrollBar();
    // Only triggerAction() emits actionTriggered(); the setValue() below then places the bar
    // halfway without it.
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);   // the user, not the program
    bar->setValue(bar->maximum() / 2);
    // The row near the top of the view is the reference. It is remembered by id, since its index
    // changes with the prepend.
    const QModelIndex top = _view->indexAt(QPoint(50, 40));
    QVERIFY(top.isValid());
    const quint64 id = _view->messages()->row(top.row())->id;
    const int y_before = _view->visualRect(top).top();

    // The day before: the separator that now goes above the old first row
    // must not push what the user reads down.
    std::vector<MessageRow> older;
    for (int i = 0; i < 10; ++i)
        older.push_back(text_row(QStringLiteral("昨天第%1条").arg(i), at(2026, 12, 18, 20, i)));
    _view->messages()->prepend(std::move(older));
    QApplication::processEvents();
    QVERIFY(_view->messages()->row(10)->day_break.isValid());
    const int now = _view->messages()->index_of(id);
    QCOMPARE(now, top.row() + 10);
    // Equal to the pixel: the scroll position has to take up the ten new rows, their spacing and
    // the band that row 10 gained.
    QCOMPARE(_view->visualRect(_view->messages()->index(now)).top(), y_before);
}

void TestMessageInteraction::time_tooltip_reads_the_full_date()
{
    const QDateTime stamp = at(2026, 12, 18, 14, 5);
    _view->messages()->append(text_row(QStringLiteral("几点了"), stamp));
    QApplication::processEvents();
    const RowGeometry g = _view->row_geometry(0);
    // The time is only a part of the line that holds it, and it must have an area of its own, or
    // the point taken from its centre would mean nothing.
    QVERIFY(g.meta.contains(g.time));
    QVERIFY(!g.time.isEmpty());
    QCOMPARE(_view->tooltip_at(g.time.center()), stamp_tooltip(stamp));
    // The bubble and the avatar give an empty text, so the full date appears over the time alone.
    QCOMPARE(_view->tooltip_at(g.bubble.center()), QString());
    QCOMPARE(_view->tooltip_at(g.avatar.center()), QString());

    QHelpEvent help(QEvent::ToolTip, g.time.center(), _view->viewport()->mapToGlobal(g.time.center()));
    // The first checks ask the view directly; this one sends the event a resting mouse causes and
    // looks at the tooltip really shown.
    QApplication::sendEvent(_view->viewport(), &help);
    QTRY_COMPARE(QToolTip::text(), stamp_tooltip(stamp));
    // The tooltip is shared by the whole application, so it is hidden before the next test can
    // meet it.
    QToolTip::hideText();
}

// The slots need a QApplication for the widgets and the clipboard, which this main() creates
// before it runs them.
QTEST_MAIN(TestMessageInteraction)
#include "tst_message_interaction.moc"
