// Scrolling: following the end, measuring rows before they come into sight,
// bringing a row into view, and the keys that move between rows.

#include "ui/message_view.h"

#include <QScrollBar>

#include <algorithm>
#include <utility>

namespace quorrin {

// Moves the view and has rows measured around the place where it lands. While estimates remain, a
// scroll is answered by _settle_view, and scrollTo measures around its target before it reads the
// target's position. _settling marks geometry updates made by the view itself, so that the
// scrolling they cause does not start another round of measuring. Bar values and row rectangles
// share the same content coordinates.
void MessageView::scroll_to_end()
{
    // Set first, because _settle_view measures from the end upwards only when this flag is on.
    _stick_to_end = true;
    if (_width != _row_width())
        _heights_stale();
    updateGeometries();
    _settle_view();
}

void MessageView::scrollContentsBy(int dx, int dy)
{
    // Rows coming into sight with an estimated height are measured first.
    if (_estimates > 0 && !_settling) {
        // Measuring can shift rows by more than dy, so the whole viewport is repainted instead of
        // its pixels being moved.
        _settle_view();
        viewport()->update();
        return;
    }
    viewport()->scroll(dx, dy);
}

void MessageView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    // The row and a page around it are measured first, so that it lands
    // where it was asked to go.
    if (_estimates > 0 && index.isValid() && size_t(index.row()) < _heights.size()) {
        const RowFonts row_fonts = fonts();
        const int page = std::max(1, viewport()->height());
        const int n = static_cast<int>(_heights.size());
        int first = index.row();
        // Two pages are covered upwards and then two downwards, because the hint may put the row
        // at either edge. In a viewport 600 pixels high each loop stops once it has covered 1200.
        for (int i = index.row(), covered = 0; i >= 0 && covered < 2 * page; --i) {
            _measure(i, row_fonts);
            covered += _heights[size_t(i)] + SPACING;
            first = i;
        }
        for (int i = index.row() + 1, covered = 0; i < n && covered < 2 * page; ++i) {
            _measure(i, row_fonts);
            covered += _heights[size_t(i)] + SPACING;
        }
        _retop(first);
        // The earlier value is put back afterwards instead of false, so a caller that is already
        // settling stays so.
        const bool was = std::exchange(_settling, true);
        updateGeometries();
        _settling = was;
    }
    const QRect rect = row_rect(index.row());
    if (rect.isNull())
        return;
    QScrollBar* bar = verticalScrollBar();
    const int view = viewport()->height();
    switch (hint) {
    case PositionAtTop:
        bar->setValue(rect.top() - MARGIN);
        break;
    case PositionAtBottom:
        bar->setValue(rect.bottom() + MARGIN - view);
        break;
    case PositionAtCenter:
        bar->setValue(rect.center().y() - view / 2);
        break;
    // A row wholly in sight leaves the bar alone. The top is tested first, so a row that reaches
    // past both edges is aligned by its top.
    case EnsureVisible:
        if (rect.top() < bar->value())
            bar->setValue(rect.top() - MARGIN);
        else if (rect.bottom() > bar->value() + view)
            bar->setValue(rect.bottom() + MARGIN - view);
        break;
    }
}

QModelIndex MessageView::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    const int rows = _model->rowCount();
    if (rows == 0)
        return {};
    int row = currentIndex().isValid() ? currentIndex().row() : _first_row_at(verticalOffset());
    switch (action) {
    case MoveUp:
    case MovePrevious:
        row = std::max(0, row - 1);
        break;
    case MoveDown:
    case MoveNext:
        row = std::min(rows - 1, row + 1);
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = rows - 1;
        break;
    case MovePageUp:
        row = std::max(0, _first_row_at(verticalOffset() - viewport()->height()));
        break;
    // Two heights down is the lower edge of the next page. With an offset of 1000 and a height of
    // 600, page down looks at 2200 and page up at 400.
    case MovePageDown:
        row = std::min(rows - 1, _first_row_at(verticalOffset() + 2 * viewport()->height()));
        break;
    default:
        break;
    }
    return _model->index(row);
}

} // namespace quorrin
