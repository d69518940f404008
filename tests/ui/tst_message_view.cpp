// The conversation's message area on its own: what a screen reader reads
// of each row, rows added above without moving what is in sight, the end
// followed until the user scrolls, highlights, rows that move or go
// keeping every other row where it belongs, width changes, and how each
// kind of row is laid out: sides, pictures, avatars, text shown as typed
// and notices centred on one line or wrapped inside the view.

#include "support/message_view_fixture.h"
#include "ui/avatar.h"
#include "ui/day_label.h"
#include "ui/image_codec.h"
#include "ui/message_layout.h"
#include "ui/message_view.h"

#include <QAccessible>
#include <QScrollBar>
#include <QtTest>

using namespace quorrin;
using quorrin::test::notice_row;
using quorrin::test::picture_row;

// Drives a shown message view and checks where its rows end up. Rows go in through the view's
// `messages()` model, mostly built by `text_row` and `many_rows`, and the results are read back
// through the view's geometry, its scroll bars, grabbed images or the accessibility tree. Model
// rows are named by id where row numbers can shift, and `rows_stacked` checks that heights and
// offsets agree after the list or the width has changed. Slots that need cases fetch them from
// their `_data` partner. The metatype declaration lets a whole `MessageRow` be a column in such a
// table.
Q_DECLARE_METATYPE(quorrin::MessageRow)

namespace {

// Sets four fields and leaves the others at their defaults, so a caller wanting a pending row sets
// `pending` on the result before appending it.
MessageRow text_row(const QString& nickname, const QString& time, const QString& text, bool own = false)
{
    MessageRow row;
    row.nickname = nickname;
    row.time = time;
    row.text = text;
    row.own = own;
    return row;
}

// The rows follow from the index alone, so runs are repeatable. The text gets a tail of 0, 30, 60
// or 90 letters, which lets rows wrap to different heights, and each third row is the user's own.
// Row 7 has time 10:07, a tail of 90 (7 % 4 = 3) and belongs to someone else; row 65 has time
// 10:05 and a tail of 30.
std::vector<MessageRow> many_rows(int count, const QString& prefix)
{
    std::vector<MessageRow> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back(text_row(QStringLiteral("小红"), QStringLiteral("10:%1").arg(i % 60, 2, 10, QLatin1Char('0')),
                                prefix + QString::number(i) + QString(i % 4 * 30, QLatin1Char('x')), i % 3 == 0));
    return rows;
}

// Every row's top (from `first` to before `last`) follows the one above it
// by its height and the gap.
bool rows_stacked_between(const MessageView& view, int first, int last)
{
    // Starting at row 0, the top must equal `MARGIN`. Starting further down, the first row's own
    // top is taken as given, so what is checked there is its height and the rows after it.
    int y = first == 0 ? MessageView::MARGIN : view.row_rect(first).top();
    for (int i = first; i < last; ++i) {
        const QRect rect = view.row_rect(i);
        if (rect.top() != y || rect.height() != view.row_geometry(i).height)
            return false;
        // `QRect::bottom()` is the last pixel inside the rectangle, one less than top plus height.
        // A row at 10 that is 40 high has its bottom at 49, so the next one must start at 50 plus
        // `SPACING`.
        y = rect.bottom() + 1 + MessageView::SPACING;
    }
    return true;
}

// Compares the height each row occupies with the height its layout asks for. After a width change
// this can hold for the whole list only once the rows out of sight are measured, so those tests
// wait for `heights_exact()` first.
bool rows_stacked(const MessageView& view)
{
    return rows_stacked_between(view, 0, view.messages()->rowCount());
}

} // namespace

// Qt Test finds these private slots by name: `init` and `cleanup` run around each test and each of
// its data rows, and `x_data` fills the table for `x`. Renaming one of such a pair without the
// other leaves the test with no data to fetch.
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
    void width_change_measures_without_moving_the_view_data();
    void width_change_measures_without_moving_the_view();
    void rows_scrolled_into_after_a_width_change_are_measured();
    void picture_bytes_stay_reachable();
    void hit_testing_finds_the_row();
    void name_and_time_are_shown_whole_data();
    void name_and_time_are_shown_whole();
    void meta_line_is_shown_as_typed_data();
    void meta_line_is_shown_as_typed();
    void own_and_other_sides_data();
    void own_and_other_sides();
    void picture_bubble_takes_its_shown_size();
    void text_is_shown_as_typed_data();
    void text_is_shown_as_typed();
    void avatar_from_the_row_data();
    void avatar_from_the_row();
    void short_notice_is_one_centred_line_data();
    void short_notice_is_one_centred_line();
    void long_notice_wraps_within_the_view();

private:
    // Made in `init` and destroyed in `cleanup`, so rows, ids and scroll position never carry over
    // from one case to the next.
    std::unique_ptr<MessageView> _view;
};

void TestMessageView::init()
{
    // A new view at a fixed 600 by 400, which the width tests later change. Waiting until the
    // window is exposed means grabs and cell rectangles refer to a view that is really on screen;
    // if the wait fails, Qt Test skips the test function.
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
    // Empty parts must leave no stray spaces: the spoken text is the message alone.
    QTest::newRow("no name, no time") << text_row(QString(), QString(), QStringLiteral("无名无时"))
                                      << QStringLiteral("无名无时");
    QTest::newRow("picture") << picture_row(QSize(40, 30), {}, QStringLiteral("小刚")) << QStringLiteral("小刚 09:30 图片");
    QTest::newRow("notice") << notice_row(QStringLiteral("小刚 加入了群聊")) << QStringLiteral("小刚 加入了群聊");
    // `text_row` has no argument for the pending state, so it is set here. The mark is expected
    // after the text, separated by one space.
    MessageRow pending = text_row(QStringLiteral("小明"), QStringLiteral("08:00"), QStringLiteral("有人吗"), true);
    pending.pending = true;
    QTest::newRow("pending") << pending << QStringLiteral("小明 08:00 有人吗 发送中…");
}

void TestMessageView::screen_reader_reads_each_row()
{
    QFETCH(MessageRow, row);
    QFETCH(QString, spoken);
    _view->messages()->append(row);
    // Qt's accessibility cache owns the interface, so it must not be deleted here. The child count
    // of 1 also shows that the row is the list's one child, which makes `child(0)` its cell.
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
    // Cell rectangles are in screen coordinates, which is why the viewport was mapped to global
    // ones. The counter records how many cells really went through the checks below.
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
    // The lower bound keeps the loop from passing with nothing checked. The upper bound shows that
    // cells out of sight have rectangles outside the viewport, as 200 rows cannot all fit in it.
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
    // The row under this point is the anchor for the rest of the test. A point in the gap between
    // two rows would give an invalid index, hence the check that follows.
    const QModelIndex top = _view->indexAt(QPoint(50, 30));
    QVERIFY(top.isValid());
    // The id stays with the message while its row number changes. `top` is a plain index that Qt
    // does not update, so after the prepend `top.row()` still gives the old number, and the new
    // one must be exactly 50 more.
    const quint64 id = _view->messages()->row(top.row())->id;
    const int y_before = _view->visualRect(top).top();

    _view->messages()->prepend(many_rows(50, QStringLiteral("旧")));
    QApplication::processEvents();
    const int at = _view->messages()->index_of(id);
    QCOMPARE(at, top.row() + 50);
    // `visualRect` is relative to the viewport, so an equal top means the message did not move on
    // screen although 50 rows were added above it.
    QCOMPARE(_view->visualRect(_view->messages()->index(at)).top(), y_before);
    // The prepended batch keeps its own order: its first row becomes row 0.
    QCOMPARE(_view->messages()->row(0)->text, QStringLiteral("旧0"));
    QVERIFY(rows_stacked(*_view));
}

void TestMessageView::end_is_followed_until_the_user_scrolls()
{
    QScrollBar* bar = _view->verticalScrollBar();
    // Called while the view is still empty, so the end is already being followed when the first
    // row arrives.
    _view->scroll_to_end();
    for (int i = 0; i < 60; ++i)
        _view->messages()->append(text_row(QStringLiteral("小红"), QStringLiteral("10:00"), QString::number(i)));
    QApplication::processEvents();
    // Without content taller than the view, value and maximum would both be 0 and the next
    // comparison would prove nothing.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    // A row that grows (its mark below it) keeps the end in sight too.
    MessageRow pending = text_row(QStringLiteral("小明"), QStringLiteral("10:01"), QStringLiteral("待发"), true);
    pending.pending = true;
    const quint64 id = _view->messages()->append(pending);
    // Read straight after the append, with no events processed, so the scroll range has to be up
    // to date as soon as the model call returns.
    const int with_mark = bar->maximum();
    QCOMPARE(bar->value(), with_mark);
    // Taking the mark away makes the last row lower. The maximum drops below `with_mark`, and the
    // value has to come down with it.
    _view->messages()->set_pending(id, false);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(bar->maximum() < with_mark);

    // A step through `triggerAction` counts as the user's and ends the following. From here the
    // value must stay put while ten new rows raise the maximum.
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
    // The reference image, taken before any highlight. The last check compares against it again,
    // so nothing else in the view may change in between.
    const QImage plain = _view->viewport()->grab().toImage();
    _view->messages()->set_highlight(id, 3, 2);
    QApplication::processEvents();
    const QImage marked = _view->viewport()->grab().toImage();
    QVERIFY(plain != marked);
    // Only inside the text's rectangle.
    const QRect text = _view->row_geometry(0).text;
    // Compares every third pixel in both directions, about a ninth of the image, and reports the
    // coordinates of a point that differs.
    for (int y = 0; y < plain.height(); y += 3)
        for (int x = 0; x < plain.width(); x += 3)
            if (!text.contains(x, y))
                QVERIFY2(plain.pixel(x, y) == marked.pixel(x, y), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
    // Zero start and length take the highlight away. The view must then match the first image
    // exactly, with no trace left in the drawing or the layout.
    _view->messages()->set_highlight(id, 0, 0);
    QApplication::processEvents();
    QCOMPARE(_view->viewport()->grab().toImage(), plain);
}

void TestMessageView::moved_and_removed_rows_keep_the_others_in_place()
{
    MessageModel* model = _view->messages();
    // Two lines and a pending mark make this row's height differ from a plain one-line row, so an
    // offset left over from its old place would show in the stacking checks.
    MessageRow pending = text_row(QStringLiteral("小明"), QStringLiteral("10:01"), QStringLiteral("待发\n两行"), true);
    pending.pending = true;
    const quint64 first = model->append(pending);
    model->append(many_rows(30, QStringLiteral("行")));
    model->move_to_end({first});
    QCOMPARE(model->row(model->rowCount() - 1)->id, first);
    // No events are processed between the model call and this check: the offsets have to be right
    // at once.
    QVERIFY(rows_stacked(*_view));
    QVERIFY(model->remove(first));
    // An id that is already gone is reported with false, and the row count below shows that
    // nothing else was taken.
    QVERIFY(!model->remove(first));
    QCOMPARE(model->rowCount(), 30);
    QVERIFY(rows_stacked(*_view));
    model->clear();
    // An empty conversation still has its top and bottom margins, and nothing to scroll.
    QCOMPARE(_view->content_height(), 2 * MessageView::MARGIN);
    QCOMPARE(_view->verticalScrollBar()->maximum(), 0);
}

void TestMessageView::width_change_keeps_the_top_row()
{
    _view->messages()->append(many_rows(120, QStringLiteral("宽窄")));
    // Runs the event loop until the rows are measured, so that the position chosen next rests on
    // final heights.
    QTRY_VERIFY(_view->heights_exact());
    QScrollBar* bar = _view->verticalScrollBar();
    // A user's step first, so the view is not following the end; otherwise a resize would hold the
    // last row in place and not the one at the top.
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    // A row's top at the view's top edge, so that the point below it is on
    // that row and not in the space between two rows (where it falls there
    // depends on the fonts' heights).
    bar->setValue(_view->row_rect(60).top());
    const int row = _view->indexAt(QPoint(50, 5)).row();
    QCOMPARE(row, 60);
    // Narrower, wider, then back to the starting width. The top row is checked twice at each: soon
    // after the resize and again when all heights are exact.
    for (const int width : {350, 800, 600}) {
        _view->resize(width, 400);
        QApplication::processEvents();
        QCOMPARE(_view->indexAt(QPoint(50, 5)).row(), row);
        QTRY_VERIFY(_view->heights_exact());
        QCOMPARE(_view->indexAt(QPoint(50, 5)).row(), row);
        QVERIFY(rows_stacked(*_view));
    }
}

// Rows in sight take their height for the new width at once; the rows out
// of sight, measured later, move nothing in sight, neither in the middle of
// the conversation nor at its end.
void TestMessageView::width_change_measures_without_moving_the_view_data()
{
    QTest::addColumn<bool>("at_end");
    QTest::addColumn<int>("width");
    // Both widths differ from the 600 set in `init`, so each case makes the old heights out of
    // date.
    QTest::newRow("middle, narrower") << false << 350;
    QTest::newRow("middle, wider") << false << 900;
    QTest::newRow("end, narrower") << true << 350;
    QTest::newRow("end, wider") << true << 900;
}

void TestMessageView::width_change_measures_without_moving_the_view()
{
    QFETCH(bool, at_end);
    QFETCH(int, width);
    // Enough rows that measuring them is spread over several turns of the event loop, which gives
    // the loop below states in between to look at.
    _view->messages()->append(many_rows(3000, QStringLiteral("宽窄")));
    QScrollBar* bar = _view->verticalScrollBar();
    if (at_end) {
        _view->scroll_to_end();
    } else {
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        bar->setValue(bar->maximum() / 2);
    }
    QApplication::processEvents();
    // The first row reaching into the view.
    int first_in_sight = 0;
    // A negative bottom means the row lies wholly above the viewport. The search stops at the
    // first row with at least one pixel row at or below the top edge.
    while (_view->visualRect(_view->messages()->index(first_in_sight)).bottom() < 0)
        ++first_in_sight;
    const quint64 top_id = _view->messages()->row(first_in_sight)->id;

    _view->resize(width, 400);
    // True when each row touching the viewport has the height its layout gives for the present
    // width. Rows out of sight may still have an older height.
    const auto in_sight_exact = [&] {
        const QRect shown = _view->viewport()->rect();
        for (int i = 0; i < _view->messages()->rowCount(); ++i) {
            const QRect rect = _view->visualRect(_view->messages()->index(i));
            if (rect.intersects(shown) && rect.height() != _view->row_geometry(i).height)
                return false;
        }
        return true;
    };
    const int top_row = _view->messages()->index_of(top_id);
    // Taken after the resize, since the resize itself may shift a row that is partly in sight.
    // What must not move it is the measuring that follows.
    const int top_y = _view->visualRect(_view->messages()->index(top_row)).top();
    const int last = _view->messages()->rowCount() - 1;
    // The checks come before the events are processed, so the first turn sees the state right
    // after the resize. The limit of 10000 turns keeps a measurement that never finishes from
    // hanging the run; the check after the loop then fails.
    for (int turn = 0; turn < 10000 && !_view->heights_exact(); ++turn) {
        QVERIFY(in_sight_exact());
        if (at_end) {
            QCOMPARE(bar->value(), bar->maximum());
            // The last row's bottom pixel, plus one, plus the margin must meet the viewport's
            // lower edge. With a viewport 400 high, that pixel is at 399 minus `MARGIN`.
            QCOMPARE(_view->visualRect(_view->messages()->index(last)).bottom() + 1 + MessageView::MARGIN,
                     _view->viewport()->height());
        } else {
            QCOMPARE(_view->visualRect(_view->messages()->index(top_row)).top(), top_y);
        }
        QApplication::processEvents();
    }
    QVERIFY(_view->heights_exact());
    QVERIFY(in_sight_exact());
    QVERIFY(rows_stacked(*_view));
    if (at_end)
        QCOMPARE(bar->value(), bar->maximum());
    else
        QCOMPARE(_view->visualRect(_view->messages()->index(top_row)).top(), top_y);
}

// Scrolling into rows not measured yet, and jumping to one, shows them at
// their height for the width.
void TestMessageView::rows_scrolled_into_after_a_width_change_are_measured()
{
    _view->messages()->append(many_rows(3000, QStringLiteral("宽窄")));
    _view->scroll_to_end();
    QApplication::processEvents();
    _view->resize(350, 400);
    // Confirms that unmeasured rows remain. If all were already exact, the scrolling below would
    // not exercise measuring on demand.
    QVERIFY(!_view->heights_exact());
    QScrollBar* bar = _view->verticalScrollBar();
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    QCOMPARE(bar->value(), 0);
    // With the bar at 0, row 0 starts at `MARGIN`, so this point is on its second pixel row.
    QCOMPARE(_view->indexAt(QPoint(50, MessageView::MARGIN + 1)).row(), 0);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(_view->row_rect(i).height(), _view->row_geometry(i).height);
    QVERIFY(rows_stacked_between(*_view, 0, 5));

    // Far from both the end, where the view stood, and the start, where it has just been, so
    // neither position brought this row into sight.
    const QModelIndex target = _view->messages()->index(1500);
    _view->scrollTo(target, QAbstractItemView::PositionAtCenter);
    const QRect rect = _view->visualRect(target);
    QVERIFY(_view->viewport()->rect().contains(rect.center()));
    QCOMPARE(rect.height(), _view->row_geometry(1500).height);
}

void TestMessageView::picture_bytes_stay_reachable()
{
    const MessageRow row = picture_row(QSize(120, 90), {}, QStringLiteral("小刚"));
    // A copy of the encoded file, kept for comparison with what the model's role returns. The
    // dereference needs `picture_row` to have set the bytes.
    const QByteArray file = *row.picture_bytes;
    _view->messages()->append(row);
    const QModelIndex index = _view->messages()->index(0);
    QCOMPARE(index.data(MessageModel::PictureBytesRole).toByteArray(), file);
    QImage full;
    QVERIFY(full.loadFromData(file));
    QCOMPARE(full.size(), QSize(120, 90));
    // The picture is shown at its own size here: 120 by 90 for both the decoded file and the
    // bubble.
    QCOMPARE(_view->row_geometry(0).bubble.size(), QSize(120, 90));
}

void TestMessageView::hit_testing_finds_the_row()
{
    _view->messages()->append(many_rows(5, QStringLiteral("点")));
    QApplication::processEvents();
    // A point on the bubble and one on the avatar must both lead to the row, so hits are not
    // limited to the text.
    for (int i = 0; i < 5; ++i) {
        const RowGeometry g = _view->row_geometry(i);
        QCOMPARE(_view->indexAt(g.bubble.center()).row(), i);
        QCOMPARE(_view->indexAt(g.avatar.center()).row(), i);
    }
    // Between rows there is none.
    const QRect first = _view->row_rect(0);
    // The point is halfway into the gap below row 0. `row_rect` counts from the top of the content
    // and `indexAt` from the top of the viewport, and the two agree only while the bar stands at
    // 0.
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
    // Text widths depend on the font, so three sizes are tried. The layout function is called
    // directly with a width of 860, which leaves ample room; a shortened name would no longer
    // equal the full string, such as "Li", two spaces and "10:28".
    for (const int pixel_size : {12, 13, 15}) {
        QFont base;
        base.setPixelSize(pixel_size);
        const RowGeometry g = lay_out_row(row, 860, RowFonts::from(base));
        QCOMPARE(g.meta_text, nickname + QStringLiteral("  ") + row.time);
    }
}

void TestMessageView::meta_line_is_shown_as_typed_data()
{
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<double>("ts");   // 0: none
    QTest::addColumn<QString>("expected");
    // `QDateTime` built from a date and a time is in local time, so the expected 14:03 does not
    // depend on the time zone of the machine.
    const double at_14_03 = double(QDateTime(QDate(2024, 5, 6), QTime(14, 3)).toSecsSinceEpoch());
    QTest::newRow("no time keeps two spaces") << QStringLiteral("小明") << 0.0 << QStringLiteral("小明  ");
    QTest::newRow("with time") << QStringLiteral("小明") << at_14_03 << QStringLiteral("小明  14:03");
    QTest::newRow("markup nickname as typed") << "<i>x</i>" << 0.0 << "<i>x</i>  ";
    QTest::newRow("entity as typed") << "&amp;" << at_14_03 << "&amp;  14:03";
}

void TestMessageView::meta_line_is_shown_as_typed()
{
    QFETCH(QString, nickname);
    QFETCH(double, ts);
    QFETCH(QString, expected);
    // The table's 0.0 stands for a missing time and is passed on as a null `Json`. The name is
    // then still followed by its two spaces, with nothing after them.
    _view->messages()->append(
        text_row(nickname, format_time(ts == 0.0 ? Json() : Json(ts)), QStringLiteral("hi")));
    QCOMPARE(_view->row_geometry(0).meta_text, expected);
}

void TestMessageView::own_and_other_sides_data()
{
    QTest::addColumn<bool>("own");
    QTest::addColumn<int>("width");
    QTest::newRow("own") << true << 500;
    QTest::newRow("other") << false << 500;
    QTest::newRow("own, narrow") << true << 260;
    QTest::newRow("other, narrow") << false << 260;
}

void TestMessageView::own_and_other_sides()
{
    QFETCH(bool, own);
    QFETCH(int, width);
    _view->resize(width, 200);
    _view->messages()->append(text_row(QStringLiteral("小明"), QStringLiteral("10:00"), QStringLiteral("你好"), own));
    QApplication::processEvents();
    const QRect row = _view->visualRect(_view->messages()->index(0));
    const RowGeometry g = _view->row_geometry(0);
    QCOMPARE(g.avatar.size(), QSize(36, 36));
    if (own) {
        // Outermost at the right, inside the row's margin of 4; the bubble just left of it.
        QCOMPARE(g.avatar.right(), row.right() - 4);
        // `right()` is the last pixel inside, so one is added before the gap of 8. A bubble ending
        // at 491 puts the avatar at 500.
        QCOMPARE(g.bubble.right() + 1 + 8, g.avatar.left());
    } else {
        QCOMPARE(g.avatar.left(), row.left() + 4);
        // The mirrored case: in a row starting at 0 the avatar covers 4 to 39, and the bubble
        // begins at 39 + 1 + 8 = 48.
        QCOMPARE(g.avatar.right() + 1 + 8, g.bubble.left());
    }
    QVERIFY(row.right() < _view->viewport()->width());
}

// The bubble is as large as the picture is shown (bubble_image_size's own
// table is in the image codec's tests), and shows no caption beside it.
void TestMessageView::picture_bubble_takes_its_shown_size()
{
    const QList<QSize> pictures{QSize(400, 200), QSize(300, 400), QSize(40, 30), QSize(1, 1000)};
    for (const QSize& picture : pictures) {
        // The picture is made at the size it will be shown at, so the bubble has to take that size
        // unchanged, even for the extreme 1 by 1000 shape.
        MessageRow row = picture_row(bubble_image_size(picture), {}, QStringLiteral("Bob"));
        // Set on purpose although the row has a picture: the text must get no rectangle and must
        // not be read out.
        row.text = QStringLiteral("caption");
        _view->messages()->append(row);
    }
    QApplication::processEvents();
    for (int i = 0; i < int(pictures.size()); ++i) {
        const RowGeometry g = _view->row_geometry(i);
        QCOMPARE(g.bubble.size(), bubble_image_size(pictures[i]));
        QVERIFY(g.text.isNull());
        QVERIFY(!MessageModel::spoken(*_view->messages()->row(i)).contains(QLatin1String("caption")));
    }
}

void TestMessageView::text_is_shown_as_typed_data()
{
    QTest::addColumn<bool>("notice");
    QTest::addColumn<QString>("text");
    QTest::newRow("bold markup") << false << "<b>bold</b> & co";
    QTest::newRow("link markup") << false << "<a href='x'>link</a> &amp;";
    QTest::newRow("empty bubble") << false << QString();
    QTest::newRow("notice markup") << true << "<a href='x'>link</a> &amp;";
    QTest::newRow("empty notice") << true << QString();
}

void TestMessageView::text_is_shown_as_typed()
{
    QFETCH(bool, notice);
    QFETCH(QString, text);
    _view->messages()->append(notice ? notice_row(text) : text_row(QStringLiteral("Bob"), QString(), text));
    QApplication::processEvents();
    const MessageRow* row = _view->messages()->row(0);
    // Lays the row out again at the width the view gives it, to reach the text object itself.
    // Comparing its string shows that markup and entities were not interpreted.
    const LaidOutRow laid = LaidOutRow::of(*row, _view->row_rect(0).width(), _view->fonts());
    QCOMPARE(laid.text->text(), text);
    QCOMPARE(MessageModel::spoken(*row).endsWith(text), true);
    // An empty one is still one line high.
    const QFont font = notice ? _view->fonts().notice : _view->fonts().text;
    QVERIFY(_view->row_geometry(0).text.height() >= QFontMetrics(font).height());
}

void TestMessageView::avatar_from_the_row_data()
{
    QTest::addColumn<QString>("avatar");
    QTest::addColumn<QString>("looks");   // "absent", "own" or "transparent"
    QTest::newRow("empty object") << "{}" << "absent";
    QTest::newRow("null") << "null" << "absent";
    QTest::newRow("text") << R"("color")" << "absent";
    // The object inside is a usable avatar, but the outer value is an array, so it counts as
    // having none.
    QTest::newRow("array") << R"([{"mode":"color","color":"#EF4444"}])" << "absent";
    QTest::newRow("colour object") << R"({"mode":"color","color":"#EF4444"})" << "own";
    // A picture that cannot be decoded gives a transparent avatar, not the one drawn for a missing
    // avatar.
    QTest::newRow("undecodable picture")
        << R"({"mode":"image","color":"#1565C0","image":"not base64 at all"})" << "transparent";
}

void TestMessageView::avatar_from_the_row()
{
    QFETCH(QString, avatar);
    QFETCH(QString, looks);
    MessageRow row = text_row(QStringLiteral("小明"), QString(), QStringLiteral("x"));
    // What the window hands on: an avatar read from an object, else none.
    const Json value = Json::parse(avatar.toStdString());
    if (value.is_object())
        row.avatar = Avatar::from_json(value);
    _view->messages()->append(row);
    const QPixmap shown = _view->painter_delegate()->avatar(*_view->messages()->row(0), 1.0);
    QCOMPARE(shown.size(), QSize(36, 36));
    // The picture drawn for this nickname when there is no avatar. Both comparisons below work in
    // two directions: "absent" must equal it and the others must not, and "own" must be neither
    // this nor transparent.
    const QImage absent = avatar_pixmap(QStringLiteral("小明"), 36).toImage();
    QCOMPARE(shown.toImage() == absent, looks == QLatin1String("absent"));
    QCOMPARE(test::fully_transparent(shown), looks == QLatin1String("transparent"));
}

void TestMessageView::short_notice_is_one_centred_line_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::newRow("join") << QStringLiteral("小明 加入了群聊") << 600;
    QTest::newRow("join, narrow") << QStringLiteral("小明 加入了群聊") << 260;
    QTest::newRow("markup") << "<a href='x'>link</a> &amp;" << 600;
}

void TestMessageView::short_notice_is_one_centred_line()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    _view->resize(width, 200);
    _view->messages()->append(notice_row(text));
    QApplication::processEvents();
    const RowGeometry g = _view->row_geometry(0);
    const MessageRow* row = _view->messages()->row(0);
    const LaidOutRow laid = LaidOutRow::of(*row, _view->row_rect(0).width(), _view->fonts());
    QCOMPARE(laid.text->lineCount(), 1);
    // The line sits in the middle of the view, as tall as a plain line.
    const QTextLine line = laid.text->lineAt(0);
    // `naturalTextRect` covers the part of the line the text really takes, in the layout's own
    // coordinates, so the text rectangle's left edge is added. One pixel of difference is allowed
    // for rounding: in a viewport 600 wide, 299 to 301 pass.
    const int middle = g.text.left() + qRound(line.naturalTextRect().center().x());
    QVERIFY2(std::abs(middle - _view->viewport()->width() / 2) <= 1, qPrintable(QString::number(middle)));
    QCOMPARE(g.text.height(), qCeil(line.height()));
    // A notice row is its text plus equal padding above and below, with no room for a name line or
    // an avatar.
    QCOMPARE(g.height, g.text.height() + 2 * row_metrics::NOTICE_PAD);
}

void TestMessageView::long_notice_wraps_within_the_view()
{
    // About seventy characters, like the connection hint, at a narrow width.
    const QString hint = QStringLiteral(
        "无法连接到房主 26.123.45.67:9527，请确认房主已创建群聊、双方都已连接蓝盾，"
        "并检查房主电脑的防火墙是否放行了本程序，稍后将自动重试");
    // Narrow enough to wrap the hint. It sits between a short notice and an own message, so any
    // effect on its neighbours would show.
    _view->resize(380, 400);
    MessageModel* model = _view->messages();
    model->append(notice_row(QStringLiteral("小明 加入了群聊")));
    model->append(notice_row(hint));
    model->append(text_row(QStringLiteral("我"), QStringLiteral("10:00"), QStringLiteral("好"), true));
    QApplication::processEvents();

    const QRect view = _view->viewport()->rect();
    // A horizontal range of 0 means no row made the content wider than the view.
    QCOMPARE(_view->horizontalScrollBar()->maximum(), 0);
    for (int i = 0; i < model->rowCount(); ++i) {
        const QRect rect = _view->visualRect(model->index(i));
        QVERIFY(rect.left() >= 0 && rect.right() <= view.right());
        QVERIFY(_view->row_geometry(i).text.right() <= view.right());
    }
    const int width = _view->row_rect(0).width();
    QCOMPARE(LaidOutRow::of(*model->row(0), width, _view->fonts()).text->lineCount(), 1);
    const LaidOutRow long_notice = LaidOutRow::of(*model->row(1), width, _view->fonts());
    QVERIFY(long_notice.text->lineCount() >= 2);
    // Wrapping must keep the whole text, with nothing shortened.
    QCOMPARE(long_notice.text->text(), hint);
    QVERIFY(_view->row_geometry(1).height >= 2 * QFontMetrics(_view->fonts().notice).height());
    // The own bubble stays in sight at the right edge.
    QVERIFY(_view->row_geometry(2).avatar.right() < view.right());
    // The own bubble grows leftwards from its avatar, so its left edge is the one that could leave
    // a narrow view.
    QVERIFY(_view->row_geometry(2).bubble.left() >= 0);
}

// Supplies `main` with the application object that widgets need. The moc output is included after
// it because the `Q_OBJECT` class is defined in a source file and not in a header.
QTEST_MAIN(TestMessageView)
#include "tst_message_view.moc"
