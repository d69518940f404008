// The conversation's message area on its own: what a screen reader reads
// of each row, rows added above without moving what is in sight, the end
// followed until the user scrolls, highlights, and rows that move or go
// keeping every other row where it belongs.

#include "support/ui_support.h"
#include "ui/message_layout.h"
#include "ui/message_view.h"

#include <QAccessible>
#include <QScrollBar>
#include <QtTest>

using namespace quorrin;

Q_DECLARE_METATYPE(quorrin::MessageRow)

namespace {

MessageRow text_row(const QString& nickname, const QString& time, const QString& text, bool own = false)
{
    MessageRow row;
    row.nickname = nickname;
    row.time = time;
    row.text = text;
    row.own = own;
    return row;
}

MessageRow notice_row(const QString& text)
{
    MessageRow row;
    row.kind = MessageRow::Kind::notice;
    row.text = text;
    return row;
}

MessageRow picture_row(const QString& nickname, const QSize& size)
{
    MessageRow row;
    row.kind = MessageRow::Kind::picture;
    row.nickname = nickname;
    row.time = QStringLiteral("09:30");
    row.picture_size = size;
    row.bubble_picture = test::solid_image(size.width(), size.height(), Qt::darkGreen);
    row.picture_bytes = std::make_shared<const QByteArray>(test::encoded(row.bubble_picture));
    return row;
}

std::vector<MessageRow> many_rows(int count, const QString& prefix)
{
    std::vector<MessageRow> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back(text_row(QStringLiteral("小红"), QStringLiteral("10:%1").arg(i % 60, 2, 10, QLatin1Char('0')),
                                prefix + QString::number(i) + QString(i % 4 * 30, QLatin1Char('x')), i % 3 == 0));
    return rows;
}

// Every row's top follows the one above it by its height and the gap.
bool rows_stacked(const MessageView& view)
{
    const int n = view.messages()->rowCount();
    int y = MessageView::MARGIN;
    for (int i = 0; i < n; ++i) {
        const QRect rect = view.row_rect(i);
        if (rect.top() != y || rect.height() != view.row_geometry(i).height)
            return false;
        y = rect.bottom() + 1 + MessageView::SPACING;
    }
    return true;
}

} // namespace

class TestMessageView : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void screen_reader_reads_each_row_data();
    void screen_reader_reads_each_row();
    void visible_rows_are_read_from_the_view();
    void older_rows_above_leave_the_view_in_place();
    void end_is_followed_until_the_user_scrolls();
    void highlight_is_drawn_and_taken_away();
    void moved_and_removed_rows_keep_the_others_in_place();
    void width_change_keeps_the_top_row();
    void picture_bytes_stay_reachable();
    void hit_testing_finds_the_row();
    void name_and_time_are_shown_whole_data();
    void name_and_time_are_shown_whole();

private:
    std::unique_ptr<MessageView> _view;
};

void TestMessageView::init()
{
    _view = std::make_unique<MessageView>();
    _view->resize(600, 400);
    _view->show();
    QVERIFY(QTest::qWaitForWindowExposed(_view.get()));
}

void TestMessageView::cleanup()
{
    _view.reset();
}

void TestMessageView::screen_reader_reads_each_row_data()
{
    QTest::addColumn<MessageRow>("row");
    QTest::addColumn<QString>("spoken");
    QTest::newRow("text") << text_row(QStringLiteral("小红"), QStringLiteral("09:05"), QStringLiteral("你好"))
                          << QStringLiteral("小红 09:05 你好");
    QTest::newRow("markup as typed") << text_row(QStringLiteral("<i>乙</i>"), QStringLiteral("23:59"),
                                                 QStringLiteral("<b>粗体</b>"))
                                     << QStringLiteral("<i>乙</i> 23:59 <b>粗体</b>");
    QTest::newRow("no name, no time") << text_row(QString(), QString(), QStringLiteral("无名无时"))
                                      << QStringLiteral("无名无时");
    QTest::newRow("picture") << picture_row(QStringLiteral("小刚"), QSize(40, 30)) << QStringLiteral("小刚 09:30 图片");
    QTest::newRow("notice") << notice_row(QStringLiteral("小刚 加入了群聊")) << QStringLiteral("小刚 加入了群聊");
    MessageRow pending = text_row(QStringLiteral("小明"), QStringLiteral("08:00"), QStringLiteral("有人吗"), true);
    pending.pending = true;
    QTest::newRow("pending") << pending << QStringLiteral("小明 08:00 有人吗 发送中…");
}

void TestMessageView::screen_reader_reads_each_row()
{
    QFETCH(MessageRow, row);
    QFETCH(QString, spoken);
    _view->messages()->append(row);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(_view.get());
    QVERIFY(list);
    QCOMPARE(list->childCount(), 1);
    QAccessibleInterface* cell = list->child(0);
    QVERIFY(cell);
    QCOMPARE(cell->text(QAccessible::Name), spoken);
}

void TestMessageView::visible_rows_are_read_from_the_view()
{
    _view->messages()->append(many_rows(200, QStringLiteral("第")));
    _view->scroll_to_end();
    QApplication::processEvents();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(_view.get());
    QVERIFY(list);
    QCOMPARE(list->childCount(), 200);
    // The cells in sight are where the rows are drawn and read their text.
    const QRect shown(_view->viewport()->mapToGlobal(QPoint(0, 0)), _view->viewport()->size());
    int in_sight = 0;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface* cell = list->child(i);
        if (!cell->rect().intersects(shown))
            continue;
        ++in_sight;
        const MessageRow* row = _view->messages()->row(i);
        QVERIFY(cell->text(QAccessible::Name).startsWith(row->nickname + QLatin1Char(' ') + row->time));
        QVERIFY(cell->text(QAccessible::Name).endsWith(row->text));
        QCOMPARE(cell->rect().size(), _view->row_rect(i).size());
    }
    QVERIFY(in_sight >= 3);
    QVERIFY(in_sight < 60);
    // The last row, at the end of the view, is among them.
    QVERIFY(list->child(199)->rect().intersects(shown));
}

void TestMessageView::older_rows_above_leave_the_view_in_place()
{
    _view->messages()->append(many_rows(100, QStringLiteral("新")));
    QApplication::processEvents();
    QScrollBar* bar = _view->verticalScrollBar();
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);   // the user, not the program
    bar->setValue(bar->maximum() / 2);
    const QModelIndex top = _view->indexAt(QPoint(50, 30));
    QVERIFY(top.isValid());
    const quint64 id = _view->messages()->row(top.row())->id;
    const int y_before = _view->visualRect(top).top();

    _view->messages()->prepend(many_rows(50, QStringLiteral("旧")));
    QApplication::processEvents();
    const int at = _view->messages()->index_of(id);
    QCOMPARE(at, top.row() + 50);
    QCOMPARE(_view->visualRect(_view->messages()->index(at)).top(), y_before);
    QCOMPARE(_view->messages()->row(0)->text, QStringLiteral("旧0"));
    QVERIFY(rows_stacked(*_view));
}

void TestMessageView::end_is_followed_until_the_user_scrolls()
{
    QScrollBar* bar = _view->verticalScrollBar();
    _view->scroll_to_end();
    for (int i = 0; i < 60; ++i)
        _view->messages()->append(text_row(QStringLiteral("小红"), QStringLiteral("10:00"), QString::number(i)));
    QApplication::processEvents();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    // A row that grows (its mark below it) keeps the end in sight too.
    MessageRow pending = text_row(QStringLiteral("小明"), QStringLiteral("10:01"), QStringLiteral("待发"), true);
    pending.pending = true;
    const quint64 id = _view->messages()->append(pending);
    const int with_mark = bar->maximum();
    QCOMPARE(bar->value(), with_mark);
    _view->messages()->set_pending(id, false);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(bar->maximum() < with_mark);

    bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    QVERIFY(!_view->sticks_to_end());
    const int left_at = bar->value();
    _view->messages()->append(many_rows(10, QStringLiteral("后")));
    QApplication::processEvents();
    QCOMPARE(bar->value(), left_at);
    QVERIFY(bar->maximum() > left_at);
}

void TestMessageView::highlight_is_drawn_and_taken_away()
{
    const quint64 id = _view->messages()->append(
        text_row(QStringLiteral("小红"), QStringLiteral("10:00"), QStringLiteral("找一找这里的字")));
    QApplication::processEvents();
    const QImage plain = _view->viewport()->grab().toImage();
    _view->messages()->set_highlight(id, 3, 2);
    QApplication::processEvents();
    const QImage marked = _view->viewport()->grab().toImage();
    QVERIFY(plain != marked);
    // Only inside the text's rectangle.
    const QRect text = _view->row_geometry(0).text;
    for (int y = 0; y < plain.height(); y += 3)
        for (int x = 0; x < plain.width(); x += 3)
            if (!text.contains(x, y))
                QVERIFY2(plain.pixel(x, y) == marked.pixel(x, y), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
    _view->messages()->set_highlight(id, 0, 0);
    QApplication::processEvents();
    QCOMPARE(_view->viewport()->grab().toImage(), plain);
}

void TestMessageView::moved_and_removed_rows_keep_the_others_in_place()
{
    MessageModel* model = _view->messages();
    MessageRow pending = text_row(QStringLiteral("小明"), QStringLiteral("10:01"), QStringLiteral("待发\n两行"), true);
    pending.pending = true;
    const quint64 first = model->append(pending);
    model->append(many_rows(30, QStringLiteral("行")));
    model->move_to_end({first});
    QCOMPARE(model->row(model->rowCount() - 1)->id, first);
    QVERIFY(rows_stacked(*_view));
    QVERIFY(model->remove(first));
    QVERIFY(!model->remove(first));
    QCOMPARE(model->rowCount(), 30);
    QVERIFY(rows_stacked(*_view));
    model->clear();
    QCOMPARE(_view->content_height(), 2 * MessageView::MARGIN);
    QCOMPARE(_view->verticalScrollBar()->maximum(), 0);
}

void TestMessageView::width_change_keeps_the_top_row()
{
    _view->messages()->append(many_rows(120, QStringLiteral("宽窄")));
    QApplication::processEvents();
    QScrollBar* bar = _view->verticalScrollBar();
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    bar->setValue(bar->maximum() / 2);
    const int row = _view->indexAt(QPoint(50, 5)).row();
    QVERIFY(row > 0);
    for (const int width : {350, 800, 600}) {
        _view->resize(width, 400);
        QApplication::processEvents();
        QCOMPARE(_view->indexAt(QPoint(50, 5)).row(), row);
        QVERIFY(rows_stacked(*_view));
    }
}

void TestMessageView::picture_bytes_stay_reachable()
{
    const MessageRow row = picture_row(QStringLiteral("小刚"), QSize(120, 90));
    const QByteArray file = *row.picture_bytes;
    _view->messages()->append(row);
    const QModelIndex index = _view->messages()->index(0);
    QCOMPARE(index.data(MessageModel::PictureBytesRole).toByteArray(), file);
    QImage full;
    QVERIFY(full.loadFromData(file));
    QCOMPARE(full.size(), QSize(120, 90));
    QCOMPARE(_view->row_geometry(0).bubble.size(), QSize(120, 90));
}

void TestMessageView::hit_testing_finds_the_row()
{
    _view->messages()->append(many_rows(5, QStringLiteral("点")));
    QApplication::processEvents();
    for (int i = 0; i < 5; ++i) {
        const RowGeometry g = _view->row_geometry(i);
        QCOMPARE(_view->indexAt(g.bubble.center()).row(), i);
        QCOMPARE(_view->indexAt(g.avatar.center()).row(), i);
    }
    // Between rows there is none.
    const QRect first = _view->row_rect(0);
    QVERIFY(!_view->indexAt(QPoint(50, first.bottom() + 1 + MessageView::SPACING / 2)).isValid());
}

// A bubble narrower than its name and time widens to show both: nothing
// is cut off where the row has room.
void TestMessageView::name_and_time_are_shown_whole_data()
{
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("own");
    QTest::newRow("one Chinese character") << QStringLiteral("小红") << QStringLiteral("收") << false;
    QTest::newRow("own, one character") << QStringLiteral("小红") << QStringLiteral("收") << true;
    QTest::newRow("one letter") << QStringLiteral("Li") << QStringLiteral("k") << false;
    QTest::newRow("long name, short text") << QStringLiteral("一个很长很长的昵称名字二十四个字以内")
                                            << QStringLiteral("好") << false;
    QTest::newRow("emoji name") << QStringLiteral("🐱猫") << QStringLiteral("喵") << true;
}

void TestMessageView::name_and_time_are_shown_whole()
{
    QFETCH(QString, nickname);
    QFETCH(QString, text);
    QFETCH(bool, own);
    MessageRow row;
    row.nickname = nickname;
    row.time = QStringLiteral("10:28");
    row.text = text;
    row.own = own;
    for (const int pixel_size : {12, 13, 15}) {
        QFont base;
        base.setPixelSize(pixel_size);
        const RowGeometry g = lay_out_row(row, 860, RowFonts::from(base));
        QCOMPARE(g.meta_text, nickname + QStringLiteral("  ") + row.time);
    }
}

QTEST_MAIN(TestMessageView)
#include "tst_message_view.moc"
