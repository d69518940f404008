// MessageView's rows: the height and top kept for each, measured when the
// model is reset or out of step, where a row and its parts go on the screen,
// and painting the rows in sight. Estimates after a width change, scrolling,
// following the model, selection and menus live in message_view_*.cpp.

#include "ui/message_view.h"

#include "ui/day_label.h"

#include <QEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

namespace quorrin {

MessageView::MessageView(QWidget* parent) : QListView(parent)
{
    setObjectName(QStringLiteral("msg-area"));
    _refine = new QTimer(this);
    _refine->setSingleShot(true);
    _refine->setInterval(0);
    connect(_refine, &QTimer::timeout, this, &MessageView::_refine_some);
    _model = new MessageModel(this);
    _delegate = new MessageDelegate(this);
    setItemDelegate(_delegate);
    setModel(_model);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // Followed without a button too, for the cursor over links and text.
    viewport()->setMouseTracking(true);
    setUniformItemSizes(false);
    connect(_model, &QAbstractItemModel::rowsMoved, this,
            [this](const QModelIndex&, int start, int end, const QModelIndex&, int dest) {
                _rows_moved(start, end, dest);
            });
    connect(_model, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int, int) {
        _retop(0);
        updateGeometries();
        _settle_view();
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

int MessageView::_band_height(const MessageRow& row) const
{
    return row.day_break.isValid() ? MessageDelegate::DAY_BAND : 0;
}

int MessageView::_height_of(int row) const
{
    const MessageRow* r = _model->row(row);
    return r ? _band_height(*r) + _laid_out(*r).geometry.height : 0;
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
    const RowFonts row_fonts = fonts();
    _heights.assign(size_t(n), 0);
    _exact.assign(size_t(n), 1);
    _estimates = 0;
    _refine->stop();
    for (int i = 0; i < n; ++i)
        if (const MessageRow* r = _model->row(i))
            _heights[size_t(i)] = _band_height(*r) + lay_out_row(*r, _width, row_fonts).height;
    _retop(0);
}

void MessageView::doItemsLayout()
{
    // Inserts, removals and changes keep the heights up to date; a model
    // out of step needs every row measured again, a new width only the
    // rows in sight at once.
    if (_heights.size() != size_t(_model->rowCount()))
        _relayout_all();
    else if (_width != _row_width())
        _heights_stale();
    updateGeometries();
    _settle_view();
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
    // Heights follow the width; the row at the top of the view stays there
    // (the old heights, kept as estimates, leave every row where it was).
    if (_row_width() != _width)
        _heights_stale();
    updateGeometries();
    _settle_view();
}

void MessageView::changeEvent(QEvent* event)
{
    QListView::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        _heights_stale();
        updateGeometries();
        _settle_view();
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
    const int band = _band_height(*r);
    const QPoint top = row_rect(row).topLeft() - QPoint(0, verticalOffset());
    const QPoint at = top + QPoint(0, band);
    for (QRect* rect : {&g.avatar, &g.meta, &g.time, &g.bubble, &g.text, &g.pending})
        if (!rect->isNull())
            rect->translate(at);
    if (band > 0)
        g.day_band = QRect(top, QSize(_row_width(), band));
    g.height += band;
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

void MessageView::paintEvent(QPaintEvent* event)
{
    // Resizing measures the rows in sight before they are painted; this is
    // only for a width that changed without a resize event.
    if (_width != _row_width() && !_settling) {
        _heights_stale();
        _settle_view();
    }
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
        const MessageRow* r = _model->row(row);
        if (!r)
            continue;
        QRect shown = rect.translated(0, -verticalOffset());
        if (const int band = _band_height(*r); band > 0) {
            _delegate->paint_day_band(&painter, QRect(shown.topLeft(), QSize(shown.width(), band)),
                                      day_label(r->day_break, QDate::currentDate()), row_fonts.meta);
            shown.setTop(shown.top() + band);
        }
        const std::pair<int, int> selected = r->id == _selection.id ? selected_range() : std::pair{-1, 0};
        _delegate->paint_row(&painter, *r, shown, row_fonts, dpr, &_laid_out(*r), selected, palette());
    }
}

} // namespace quorrin
