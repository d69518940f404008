// Heights kept as estimates: after a new width or font the rows keep their
// old heights, those in sight are measured at once and the rest a few at a
// time while the event loop is idle, so that resizing a long conversation
// costs what is in sight, and the row at the top of the view stays put.

#include "ui/message_view.h"

#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace quorrin {

namespace {

// How long one idle turn measures rows before the event loop goes on.
inline constexpr qint64 REFINE_MS = 8;

} // namespace

void MessageView::_heights_stale()
{
    _width = _row_width();
    _laid.clear();
    _exact.assign(_heights.size(), 0);
    _estimates = _heights.size();
    _refine_from = 0;
    if (_estimates > 0)
        _refine->start();
}

int MessageView::_measure(int row, const RowFonts& row_fonts)
{
    const size_t i = size_t(row);
    if (_exact[i])
        return 0;
    const MessageRow* r = _model->row(row);
    int h = 0;
    if (r) {
        const auto it = _laid.find(r->id);
        h = _band_height(*r)
            + (it != _laid.end() && it->second.width == _width ? it->second.geometry.height
                                                                : lay_out_row(*r, _width, row_fonts).height);
    }
    _exact[i] = 1;
    --_estimates;
    const int change = h - _heights[i];
    _heights[i] = h;
    return change;
}

void MessageView::_settle_view()
{
    if (_estimates == 0 || _settling || _heights.size() != size_t(_model->rowCount()))
        return;
    const bool was = std::exchange(_settling, true);
    const RowFonts row_fonts = fonts();
    const int n = static_cast<int>(_heights.size());
    const int page = std::max(1, viewport()->height());
    // From the end up while following it, else from the row at the top
    // down, with a page's worth beyond either way for the next scroll.
    const auto from_end = [&] {
        int covered = 0;
        int first = n;
        for (int i = n - 1; i >= 0 && covered < 2 * page; --i) {
            _measure(i, row_fonts);
            covered += _heights[size_t(i)] + SPACING;
            first = i;
        }
        if (first < n)
            _retop(first);
        updateGeometries();
    };
    if (_stick_to_end) {
        from_end();
    } else if (const int anchor = _first_row_at(verticalOffset()); anchor >= 0) {
        const int into = verticalOffset() - _tops[size_t(anchor)];
        int covered = -into;
        for (int i = anchor; i < n && covered < 2 * page; ++i) {
            _measure(i, row_fonts);
            covered += _heights[size_t(i)] + SPACING;
        }
        // A page above too, where moving the row at the top is corrected.
        int above = 0;
        int first = anchor;
        for (int i = anchor - 1; i >= 0 && above < page; --i) {
            _measure(i, row_fonts);
            above += _heights[size_t(i)] + SPACING;
            first = i;
        }
        _retop(first);
        updateGeometries();
        const int wanted = _tops[size_t(anchor)] + into;
        verticalScrollBar()->setValue(wanted);
        // The content got shorter than where the view was: the end is in sight.
        if (verticalScrollBar()->value() != wanted)
            from_end();
    }
    _settling = was;
    viewport()->update();
}

void MessageView::_refine_some()
{
    if (_estimates == 0 || _heights.size() != size_t(_model->rowCount()))
        return;
    const RowFonts row_fonts = fonts();
    const int n = static_cast<int>(_heights.size());
    if (_refine_from >= n)
        _refine_from = 0;
    const int offset = verticalOffset();
    const int anchor = _first_row_at(offset);
    const int into = anchor >= 0 ? offset - _tops[size_t(anchor)] : 0;
    QElapsedTimer clock;
    clock.start();
    int changed = n;
    int at = _refine_from;
    for (int step = 0; at < n && _estimates > 0; ++at) {
        if (_exact[size_t(at)])
            continue;
        if (_measure(at, row_fonts) != 0)
            changed = std::min(changed, at);
        if (++step % 16 == 0 && clock.elapsed() >= REFINE_MS) {
            ++at;
            break;
        }
    }
    _refine_from = at;
    if (changed < n) {
        // Rows above the view changed by their exact heights: what is in
        // sight stays where it was.
        _retop(changed);
        const bool was = std::exchange(_settling, true);
        updateGeometries();
        if (!_stick_to_end && anchor >= 0)
            verticalScrollBar()->setValue(_tops[size_t(anchor)] + into);
        _settling = was;
        viewport()->update();
    }
    if (_estimates > 0)
        _refine->start();
}

} // namespace quorrin
