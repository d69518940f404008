// The chat window hands its conversation what clicking and hovering need:
// each row's send time (for the date separators and the full time over a
// bubble) and a status line for what the picture actions did.

#include "support/net_support.h"
#include "support/window_support.h"
#include "ui/day_label.h"
#include "ui/message_view.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// Whole seconds since the epoch, the form a row's "ts" takes. Any milliseconds are dropped, so a
// test that compares the stamp read back must start from a time without them.
double seconds(const QDateTime& local)
{
    return static_cast<double>(local.toSecsSinceEpoch());
}

Json text_item(const QDateTime& at, const char* text)
{
    return Json{{"cid", 2}, {"nickname", "小红"}, {"kind", "text"}, {"text", text}, {"ts", seconds(at)}};
}

} // namespace

class TestChatWindowInteraction : public QObject, private ScriptedWindowFixture {
    Q_OBJECT
private slots:
    void initTestCase() { _start_case(); }
    void init() { QVERIFY(_start_test()); }

    void history_rows_are_parted_by_day();
    void picture_menu_reports_on_the_status_line();
};

// Three rows cover the cases: the first of the conversation, one after midnight, and one with no
// time at all.
void TestChatWindowInteraction::history_rows_are_parted_by_day()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    // Only four minutes lie between 23:58 and 00:02, so the break expected on the second row can
    // come only from the change of local date, not from a long gap.
    const QDateTime late(QDate(2026, 12, 18), QTime(23, 58), Qt::LocalTime);
    const QDateTime early(QDate(2026, 12, 19), QTime(0, 2), Qt::LocalTime);
    // The last row leaves out "ts" on purpose; it must still be shown, but with no stamp, no day
    // break and an empty tooltip.
    Json history = Json::array({text_item(late, "睡了"), text_item(early, "还没睡"),
                                Json{{"cid", 2}, {"nickname", "小红"}, {"kind", "text"}, {"text", "没有时间"}}});
    QVERIFY(_conn->send_msg(Json{{"type", "joined"}, {"cid", 1}, {"nickname", "小明"}, {"history", history}}));
    MessageModel* model = message_model_of(*rig.window);
    QTRY_COMPARE(model->rowCount(), 3);

    QCOMPARE(model->row(0)->stamp, late);
    // The first row has a valid stamp but no row before it to differ from, so it carries no break.
    QVERIFY(!model->row(0)->day_break.isValid());
    QCOMPARE(model->row(1)->day_break, QDate(2026, 12, 19));
    QVERIFY(!model->row(2)->stamp.isValid());
    QVERIFY(!model->row(2)->day_break.isValid());
    MessageView* view = message_view_of(*rig.window);
    QVERIFY(!view->row_geometry(1).day_band.isNull());
    QCOMPARE(view->tooltip_at(view->row_geometry(1).time.center()), stamp_tooltip(early));
    QCOMPARE(view->tooltip_at(view->row_geometry(2).meta.center()), QString());
}

void TestChatWindowInteraction::picture_menu_reports_on_the_status_line()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    const QString b64 = png_b64(solid_image(80, 50, Qt::magenta));
    Json history = Json::array({Json{{"cid", 2}, {"nickname", "小红"}, {"kind", "image"},
                                     {"image", b64.toStdString()}, {"ts", 1000.0}}});
    QVERIFY(_conn->send_msg(Json{{"type", "joined"}, {"cid", 1}, {"nickname", "小明"}, {"history", history}}));
    MessageView* view = message_view_of(*rig.window);
    QTRY_COMPARE(view->messages()->rowCount(), 1);
    // The row can exist before its picture bytes do, so wait for them before opening the menu that
    // copies the picture.
    QTRY_VERIFY(view->messages()->row(0)->picture_bytes);

    // The bubble's centre is in viewport coordinates, hence the event goes to the viewport and
    // only the global position is mapped.
    const QPoint centre = view->row_geometry(0).bubble.center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, centre, view->viewport()->mapToGlobal(centre));
    QApplication::sendEvent(view->viewport(), &event);
    // The menu is looked up after sendEvent returns, so it has to open without blocking; a nested
    // menu loop would hang the test here.
    QMenu* menu = view->findChild<QMenu*>(QStringLiteral("picture-menu"));
    QVERIFY(menu);
    QAction* copy = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("复制图片"))
            copy = action;
    QVERIFY(copy);
    copy->trigger();
    menu->close();
    // Checked without waiting: triggering the action must set both the status line and the
    // clipboard before it returns.
    QCOMPARE(rig.page()->status_label->text(), QStringLiteral("已复制图片"));
    QCOMPARE(QApplication::clipboard()->image().size(), QSize(80, 50));
}

QTEST_MAIN(TestChatWindowInteraction)
#include "tst_chat_window_interaction.moc"
