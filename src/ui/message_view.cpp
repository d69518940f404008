#include "ui/message_view.h"

#include <QEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollBar>

#include <algorithm>

namespace quorrin {

MessageView::MessageView(QWidget* parent) : QListView(parent)
{
    setObjectName(QStringLiteral("msg-area"));
    _model = new MessageModel(this);
    _delegate = new MessageDelegate(this);
    setItemDelegate(_delegate);
    setModel(_model);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(false);
    setUniformItemSizes(false);
    connect(_model, &QAbstractItemModel::rowsMoved, this,
            [this](const QModelIndex&, int start, int end, const QModelIndex&, int dest) {
                _rows_moved(start, end, dest);
            });
    connect(_model, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int, int) {
        _retop(0);
        updateGeometries();
        viewport()->update();
    });
    // Any scrolling the user does lets the view go from the end.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this](int) { _stick_to_end = false; });
}

int MessageView::_row_width() const
{
    return std::max(1, viewport()->width() - 2 * MARGIN);
}

namespace {

// Rows kept laid out: a few screens' worth, whatever the conversation.
inline constexpr std::size_t LAID_OUT_ROWS = 512;

} // namespace

const LaidOutRow& MessageView::_laid_out(const MessageRow& row) const
{
    const auto it = _laid.find(row.id);
    if (it != _laid.end() && it->second.width == _width)
        return it->second;
    if (_laid.size() >= LAID_OUT_ROWS)
        _laid.clear();
    return _laid[row.id] = LaidOutRow::of(row, _width, fonts());
}

int MessageView::_height_of(int row) const
{
    const MessageRow* r = _model->row(row);
    return r ? _laid_out(*r).geometry.height : 0;
}

void MessageView::_retop(int from)
{
    const size_t n = _heights.size();
    _tops.resize(n);
    int y = from > 0 && size_t(from) <= n ? _tops[size_t(from) - 1] + _heights[size_t(from) - 1] + SPACING : MARGIN;
    for (size_t i = size_t(std::max(0, from)); i < n; ++i) {
        _tops[i] = y;
        y += _heights[i] + SPACING;
    }
    _content_height = n == 0 ? 2 * MARGIN : y - SPACING + MARGIN;
}

void MessageView::_relayout_all()
{
    _width = _row_width();
    _laid.clear();
    const int n = _model->rowCount();
    _heights.assign(size_t(n), 0);
    for (int i = 0; i < n; ++i)
        _heights[size_t(i)] = _height_of(i);
    _retop(0);
}

void MessageView::doItemsLayout()
{
    // Inserts, removals and changes keep the heights up to date; only a
    // new width or a model out of step needs every row measured again.
    if (_width != _row_width() || _heights.size() != size_t(_model->rowCount()))
        _relayout_all();
    updateGeometries();
    QAbstractItemView::doItemsLayout();
    viewport()->update();
}

void MessageView::reset()
{
    QAbstractItemView::reset();
    _relayout_all();
    updateGeometries();
    viewport()->update();
}

void MessageView::resizeEvent(QResizeEvent* event)
{
    QAbstractItemView::resizeEvent(event);
    if (_row_width() != _width) {
        // Heights follow the width; the row at the top of the view stays there.
        const int top_row = _first_row_at(verticalOffset());
        const int into = top_row >= 0 ? verticalOffset() - _tops[size_t(top_row)] : 0;
        _relayout_all();
        updateGeometries();
        if (!_stick_to_end && top_row >= 0 && size_t(top_row) < _tops.size())
            verticalScrollBar()->setValue(_tops[size_t(top_row)] + into);
    } else {
        updateGeometries();
    }
}

void MessageView::changeEvent(QEvent* event)
{
    QListView::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        _laid.clear();
        _relayout_all();
        updateGeometries();
        viewport()->update();
    }
}

void MessageView::updateGeometries()
{
    QScrollBar* bar = verticalScrollBar();
    const int page = viewport()->height();
    bar->setPageStep(std::max(1, page));
    bar->setSingleStep(20);
    bar->setRange(0, std::max(0, _content_height - page));
    if (_stick_to_end)
        bar->setValue(bar->maximum());
    QAbstractItemView::updateGeometries();
}

void MessageView::scroll_to_end()
{
    _stick_to_end = true;
    // Rows inserted since the last layout are measured first.
    if (_width != _row_width())
        _relayout_all();
    updateGeometries();
}

void MessageView::scrollContentsBy(int dx, int dy)
{
    viewport()->scroll(dx, dy);
}

int MessageView::verticalOffset() const
{
    return verticalScrollBar()->value();
}

QRect MessageView::row_rect(int row) const
{
    if (row < 0 || size_t(row) >= _tops.size())
        return {};
    return QRect(MARGIN, _tops[size_t(row)], _row_width(), _heights[size_t(row)]);
}

RowGeometry MessageView::row_geometry(int row) const
{
    const MessageRow* r = _model->row(row);
    if (!r)
        return {};
    RowGeometry g = _laid_out(*r).geometry;
    const QPoint at = row_rect(row).topLeft() - QPoint(0, verticalOffset());
    for (QRect* rect : {&g.avatar, &g.meta, &g.bubble, &g.text, &g.pending})
        if (!rect->isNull())
            rect->translate(at);
    return g;
}

QRect MessageView::visualRect(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != _model)
        return {};
    return row_rect(index.row()).translated(0, -verticalOffset());
}

int MessageView::_first_row_at(int y) const
{
    if (_tops.empty())
        return -1;
    // The last row whose top is at or above y, or the first.
    auto it = std::upper_bound(_tops.begin(), _tops.end(), y);
    if (it == _tops.begin())
        return 0;
    return static_cast<int>(it - _tops.begin()) - 1;
}

QModelIndex MessageView::indexAt(const QPoint& point) const
{
    const int y = point.y() + verticalOffset();
    const int row = _first_row_at(y);
    if (row < 0)
        return {};
    const QRect rect = row_rect(row);
    if (!rect.contains(point.x(), y))
        return {};
    return _model->index(row);
}

void MessageView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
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
    case MovePageDown:
        row = std::min(rows - 1, _first_row_at(verticalOffset() + 2 * viewport()->height()));
        break;
    default:
        break;
    }
    return _model->index(row);
}

void MessageView::setSelection(const QRect&, QItemSelectionModel::SelectionFlags) {}

QRegion MessageView::visualRegionForSelection(const QItemSelection& selection) const
{
    QRegion region;
    for (const QItemSelectionRange& range : selection)
        for (int row = range.top(); row <= range.bottom(); ++row)
            region += visualRect(_model->index(row));
    return region;
}

QSize MessageView::viewportSizeHint() const
{
    return QSize(_width + 2 * MARGIN, _content_height);
}

void MessageView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    QAbstractItemView::rowsInserted(parent, start, end);
    if (parent.isValid())
        return;
    if (_width != _row_width()) {
        _relayout_all();
    } else {
        std::vector<int> added;
        added.reserve(size_t(end - start + 1));
        for (int i = start; i <= end; ++i)
            added.push_back(_height_of(i));
        _heights.insert(_heights.begin() + start, added.begin(), added.end());
        _retop(start);
    }
    const bool above = start == 0 && size_t(end + 1) < _heights.size();
    const int shift = above ? _tops[size_t(end) + 1] - MARGIN : 0;
    const int before = verticalOffset();
    updateGeometries();
    // Older rows added above leave what the user looks at in place.
    if (above && !_stick_to_end && before > 0)
        verticalScrollBar()->setValue(before + shift);
    viewport()->update();
}

void MessageView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
    if (parent.isValid() || size_t(end) >= _heights.size())
        return;
    _heights.erase(_heights.begin() + start, _heights.begin() + end + 1);
}

void MessageView::_rows_moved(int start, int end, int dest)
{
    if (size_t(end) >= _heights.size() || dest > static_cast<int>(_heights.size()))
        return _relayout_all();
    // dest is the row before which they went, counted before the move.
    std::vector<int> moved(_heights.begin() + start, _heights.begin() + end + 1);
    _heights.erase(_heights.begin() + start, _heights.begin() + end + 1);
    const int at = dest > end ? dest - (end - start + 1) : dest;
    _heights.insert(_heights.begin() + at, moved.begin(), moved.end());
    _retop(0);
    updateGeometries();
    viewport()->update();
}

void MessageView::dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right, const QList<int>& roles)
{
    QAbstractItemView::dataChanged(top_left, bottom_right, roles);
    bool resized = false;
    for (int i = top_left.row(); i <= bottom_right.row() && size_t(i) < _heights.size(); ++i) {
        if (const MessageRow* r = _model->row(i))
            _laid.erase(r->id);
        const int h = _height_of(i);
        if (h != _heights[size_t(i)]) {
            _heights[size_t(i)] = h;
            resized = true;
        }
    }
    if (resized) {
        _retop(top_left.row());
        updateGeometries();
        viewport()->update();
    } else {
        for (int i = top_left.row(); i <= bottom_right.row(); ++i)
            viewport()->update(visualRect(_model->index(i)));
    }
}

void MessageView::paintEvent(QPaintEvent* event)
{
    if (_width != _row_width())
        _relayout_all();
    QPainter painter(viewport());
    const QRect area = event->rect();
    const int top = area.top() + verticalOffset();
    const int bottom = area.bottom() + verticalOffset();
    const RowFonts row_fonts = fonts();
    const qreal dpr = viewport()->devicePixelRatioF();
    for (int row = std::max(0, _first_row_at(top)); row < static_cast<int>(_tops.size()); ++row) {
        const QRect rect = row_rect(row);
        if (rect.top() > bottom)
            break;
        if (rect.bottom() < top)
            continue;
        if (const MessageRow* r = _model->row(row))
            _delegate->paint_row(&painter, *r, rect.translated(0, -verticalOffset()), row_fonts, dpr, &_laid_out(*r));
    }
}

} // namespace quorrin
