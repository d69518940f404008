// Keeping the per-row heights in step with the model: rows inserted,
// removed, moved or changed are measured or dropped one by one, and the
// rows in sight stay where they are when rows above them change.

#include "ui/message_view.h"

#include <QScrollBar>

#include <algorithm>
#include <vector>

namespace quorrin {

// Updates the parallel arrays _heights and _exact as the model reports changes, so that each keeps
// one entry per model row. _estimates counts the zeros in _exact and has to change along with
// them. After heights change, _retop brings the row tops up to date, then updateGeometries adjusts
// the scroll range, and only then is the bar set, since it clamps values to its range.
void MessageView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    QAbstractItemView::rowsInserted(parent, start, end);
    if (parent.isValid())
        return;
    // The model already holds the new rows. With 10 heights and rows 3 to 5 inserted, rowCount()
    // must be 13; any other count means the arrays are out of step.
    if (_heights.size() + size_t(end - start + 1) != size_t(_model->rowCount())) {
        _relayout_all();
    } else {
        // This comes before the new rows go in: it resets every flag, and the rows added below are
        // to be marked exact.
        if (_width != _row_width())
            _heights_stale();
        std::vector<int> added;
        added.reserve(size_t(end - start + 1));
        for (int i = start; i <= end; ++i)
            added.push_back(_height_of(i));
        _heights.insert(_heights.begin() + start, added.begin(), added.end());
        _exact.insert(_exact.begin() + start, added.size(), 1);
        _retop(start);
    }
    const bool above = start == 0 && size_t(end + 1) < _heights.size();
    // The first of the old rows is now at end + 1. It used to start at MARGIN, so its new top less
    // MARGIN is the height added above it.
    const int shift = above ? _tops[size_t(end) + 1] - MARGIN : 0;
    const int before = verticalOffset();
    updateGeometries();
    // Older rows added above leave what the user looks at in place.
    if (above && !_stick_to_end && before > 0)
        verticalScrollBar()->setValue(before + shift);
    _settle_view();
    viewport()->update();
}

void MessageView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
    if (parent.isValid() || size_t(end) >= _heights.size())
        return;
    _heights.erase(_heights.begin() + start, _heights.begin() + end + 1);
    // Counted before _exact is erased: removing rows with the flags 1, 0, 0 lowers _estimates by
    // 2.
    _estimates -= size_t(std::count(_exact.begin() + start, _exact.begin() + end + 1, 0));
    _exact.erase(_exact.begin() + start, _exact.begin() + end + 1);
}

void MessageView::_rows_moved(int start, int end, int dest)
{
    if (size_t(end) >= _heights.size() || dest > static_cast<int>(_heights.size()))
        return _relayout_all();
    // dest is the row before which they went, counted before the move.
    const int at = dest > end ? dest - (end - start + 1) : dest;
    // Heights and flags move alike, so each flag stays with its height. Moving rows 1 to 2 of A B
    // C D E before row 5 gives at = 5 - 2 = 3, and the result is A D E B C.
    const auto move = [&](auto& per_row) {
        const std::vector moved(per_row.begin() + start, per_row.begin() + end + 1);
        per_row.erase(per_row.begin() + start, per_row.begin() + end + 1);
        per_row.insert(per_row.begin() + at, moved.begin(), moved.end());
    };
    move(_heights);
    move(_exact);
    _retop(0);
    updateGeometries();
    viewport()->update();
}

void MessageView::dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right, const QList<int>& roles)
{
    QAbstractItemView::dataChanged(top_left, bottom_right, roles);
    bool resized = false;
    int grown_above = 0;   // by rows wholly above the view
    for (int i = top_left.row(); i <= bottom_right.row() && size_t(i) < _heights.size(); ++i) {
        // The cached layout belongs to the old content, and _measure would reuse it as long as the
        // width matches.
        if (const MessageRow* r = _model->row(i))
            _laid.erase(r->id);
        const int h = _height_of(i);
        if (!_exact[size_t(i)]) {
            _exact[size_t(i)] = 1;
            --_estimates;
        }
        if (h != _heights[size_t(i)]) {
            // _tops still holds the positions from before the change. A row at 100 with a height
            // of 40 counts as above once the offset is 140 or more.
            if (size_t(i) < _tops.size() && _tops[size_t(i)] + _heights[size_t(i)] <= verticalOffset())
                grown_above += h - _heights[size_t(i)];
            _heights[size_t(i)] = h;
            resized = true;
        }
    }
    if (resized) {
        // Read before updateGeometries, which may itself move the bar.
        const int before = verticalOffset();
        _retop(top_left.row());
        updateGeometries();
        if (grown_above != 0 && !_stick_to_end)
            verticalScrollBar()->setValue(before + grown_above);
        viewport()->update();
    } else {
        for (int i = top_left.row(); i <= bottom_right.row(); ++i)
            viewport()->update(visualRect(_model->index(i)));
    }
}

} // namespace quorrin
