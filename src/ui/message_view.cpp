#include "ui/message_view.h"

#include "ui/day_label.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QToolTip>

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
// How long one idle turn measures rows before the event loop goes on.
inline constexpr qint64 REFINE_MS = 8;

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

void MessageView::scroll_to_end()
{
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
        _settle_view();
        viewport()->update();
        return;
    }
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

void MessageView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    // The row and a page around it are measured first, so that it lands
    // where it was asked to go.
    if (_estimates > 0 && index.isValid() && size_t(index.row()) < _heights.size()) {
        const RowFonts row_fonts = fonts();
        const int page = std::max(1, viewport()->height());
        const int n = static_cast<int>(_heights.size());
        int first = index.row();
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
    if (_heights.size() + size_t(end - start + 1) != size_t(_model->rowCount())) {
        _relayout_all();
    } else {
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
    _estimates -= size_t(std::count(_exact.begin() + start, _exact.begin() + end + 1, 0));
    _exact.erase(_exact.begin() + start, _exact.begin() + end + 1);
}

void MessageView::_rows_moved(int start, int end, int dest)
{
    if (size_t(end) >= _heights.size() || dest > static_cast<int>(_heights.size()))
        return _relayout_all();
    // dest is the row before which they went, counted before the move.
    const int at = dest > end ? dest - (end - start + 1) : dest;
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
        if (const MessageRow* r = _model->row(i))
            _laid.erase(r->id);
        const int h = _height_of(i);
        if (!_exact[size_t(i)]) {
            _exact[size_t(i)] = 1;
            --_estimates;
        }
        if (h != _heights[size_t(i)]) {
            if (size_t(i) < _tops.size() && _tops[size_t(i)] + _heights[size_t(i)] <= verticalOffset())
                grown_above += h - _heights[size_t(i)];
            _heights[size_t(i)] = h;
            resized = true;
        }
    }
    if (resized) {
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


// ---- Selecting, copying, links, pictures, tooltips ----

std::pair<int, int> MessageView::selected_range() const
{
    const MessageRow* r = _selection.id ? _model->find(_selection.id) : nullptr;
    if (!r)
        return {-1, 0};
    const int size = static_cast<int>(r->text.size());
    const int from = std::clamp(std::min(_selection.anchor, _selection.cursor), 0, size);
    const int to = std::clamp(std::max(_selection.anchor, _selection.cursor), 0, size);
    return {from, to - from};
}

QString MessageView::selected_text() const
{
    const auto [start, length] = selected_range();
    const MessageRow* r = _selection.id ? _model->find(_selection.id) : nullptr;
    return r && start >= 0 && length > 0 ? r->text.mid(start, length) : QString();
}

void MessageView::_update_row(quint64 id)
{
    const int row = id ? _model->index_of(id) : -1;
    if (row >= 0)
        viewport()->update(visualRect(_model->index(row)));
}

void MessageView::select_text(quint64 id, int start, int length)
{
    const quint64 before = _selection.id;
    _selection = TextSelection{id, start, start + std::max(0, length)};
    _update_row(before);
    _update_row(id);
}

void MessageView::clear_text_selection()
{
    select_text(0, 0, 0);
}

void MessageView::copy_selection() const
{
    const QString text = selected_text();
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

int MessageView::_text_row_at(const QPoint& point) const
{
    const QModelIndex index = indexAt(point);
    const MessageRow* r = index.isValid() ? _model->row(index.row()) : nullptr;
    if (!r || r->kind == MessageRow::Kind::picture)
        return -1;
    const RowGeometry g = row_geometry(index.row());
    // A press anywhere in a text bubble (or on a notice's lines) is in its text.
    const QRect area = r->kind == MessageRow::Kind::text ? g.bubble : g.text;
    return area.contains(point) ? index.row() : -1;
}

int MessageView::_picture_row_at(const QPoint& point) const
{
    const QModelIndex index = indexAt(point);
    const MessageRow* r = index.isValid() ? _model->row(index.row()) : nullptr;
    if (!r || r->kind != MessageRow::Kind::picture)
        return -1;
    return row_geometry(index.row()).bubble.contains(point) ? index.row() : -1;
}

int MessageView::text_position_at(int row, const QPoint& point, bool clamp) const
{
    const MessageRow* r = _model->row(row);
    if (!r || r->kind == MessageRow::Kind::picture)
        return -1;
    const RowGeometry g = row_geometry(row);
    if (g.text.isNull() || (!clamp && !g.text.contains(point)))
        return -1;
    const std::shared_ptr<QTextLayout> layout = _laid_out(*r).text;
    if (!layout || layout->lineCount() == 0)
        return clamp ? 0 : -1;
    const QPointF local = QPointF(point - g.text.topLeft());
    if (local.y() < 0)
        return 0;
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        if (local.y() < line.y() + line.height())
            return line.xToCursor(local.x());
    }
    return clamp ? static_cast<int>(r->text.size()) : -1;
}

std::optional<TextLink> MessageView::link_at(const QPoint& point) const
{
    const int row = _text_row_at(point);
    const MessageRow* r = _model->row(row);
    if (!r || r->kind != MessageRow::Kind::text)
        return std::nullopt;
    const RowGeometry g = row_geometry(row);
    const LaidOutRow& laid = _laid_out(*r);
    if (laid.links.empty() || !g.text.contains(point))
        return std::nullopt;
    // The character under the point, and only where a line has characters.
    const QPointF local = QPointF(point - g.text.topLeft());
    for (int i = 0; i < laid.text->lineCount(); ++i) {
        const QTextLine line = laid.text->lineAt(i);
        if (local.y() >= line.y() + line.height())
            continue;
        if (!line.naturalTextRect().contains(local))
            return std::nullopt;
        const int at = line.xToCursor(local.x(), QTextLine::CursorOnCharacter);
        for (const TextLink& link : laid.links)
            if (at >= link.start && at < link.start + link.length)
                return link;
        return std::nullopt;
    }
    return std::nullopt;
}

QString MessageView::tooltip_at(const QPoint& point) const
{
    const QModelIndex index = indexAt(point);
    const MessageRow* r = index.isValid() ? _model->row(index.row()) : nullptr;
    if (!r || !r->stamp.isValid())
        return {};
    return row_geometry(index.row()).time.contains(point) ? stamp_tooltip(r->stamp) : QString();
}

PictureViewer* MessageView::_viewer_for(int row, QWidget* parent)
{
    const MessageRow* r = _model->row(row);
    if (!r || r->kind != MessageRow::Kind::picture || !r->picture_bytes)
        return nullptr;
    auto* viewer = new PictureViewer(*r->picture_bytes, r->picture_name, parent);
    if (!viewer->is_valid()) {
        delete viewer;
        emit status(QStringLiteral("无法打开这张图片"));
        return nullptr;
    }
    if (_ask_path)
        viewer->set_save_path_asker(_ask_path);
    connect(viewer, &PictureViewer::status, this, &MessageView::status);
    return viewer;
}

PictureViewer* MessageView::open_picture(int row)
{
    PictureViewer* viewer = _viewer_for(row, window());
    if (!viewer)
        return nullptr;
    viewer->show();
    viewer->raise();
    viewer->activateWindow();
    return viewer;
}

bool MessageView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString tip = tooltip_at(help->pos());
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport());
        return true;
    }
    return QListView::viewportEvent(event);
}

void MessageView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QListView::mousePressEvent(event);
    setFocus(Qt::MouseFocusReason);
    const QPoint at = event->position().toPoint();
    _press_at = at;
    _dragged = false;
    _press_link = link_at(at);
    const int picture = _picture_row_at(at);
    _press_picture = picture >= 0 ? _model->row(picture)->id : 0;
    const int row = _text_row_at(at);
    _selecting = row >= 0;
    if (_selecting) {
        const int position = text_position_at(row, at, true);
        select_text(_model->row(row)->id, position, 0);
    } else {
        clear_text_selection();
    }
    event->accept();
}

void MessageView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    if (!(event->buttons() & Qt::LeftButton)) {
        if (link_at(at) || _picture_row_at(at) >= 0)
            viewport()->setCursor(Qt::PointingHandCursor);
        else if (_text_row_at(at) >= 0)
            viewport()->setCursor(Qt::IBeamCursor);
        else
            viewport()->unsetCursor();
        return QListView::mouseMoveEvent(event);
    }
    if ((at - _press_at).manhattanLength() >= QApplication::startDragDistance())
        _dragged = true;
    if (_selecting && _dragged) {
        const int row = _model->index_of(_selection.id);
        if (row >= 0) {
            _selection.cursor = text_position_at(row, at, true);
            _update_row(_selection.id);
        }
    }
    event->accept();
}

void MessageView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QListView::mouseReleaseEvent(event);
    const QPoint at = event->position().toPoint();
    const bool click = !_dragged && (at - _press_at).manhattanLength() < QApplication::startDragDistance();
    _selecting = false;
    const std::optional<TextLink> pressed_link = std::exchange(_press_link, std::nullopt);
    const quint64 pressed_picture = std::exchange(_press_picture, 0);
    if (click && pressed_link && link_at(at) == pressed_link) {
        open_link(pressed_link->url, _open_link);
    } else if (click && pressed_picture) {
        const int row = _picture_row_at(at);
        if (row >= 0 && _model->row(row)->id == pressed_picture)
            open_picture(row);
    }
    event->accept();
}

void MessageView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QListView::mouseDoubleClickEvent(event);
    const QPoint at = event->position().toPoint();
    const int row = _text_row_at(at);
    const int position = row >= 0 ? text_position_at(row, at) : -1;
    _press_link.reset();
    _press_picture = 0;
    _selecting = false;
    if (position < 0)
        return event->accept();
    // The word around the point (a Chinese text breaks between characters).
    const MessageRow* r = _model->row(row);
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, r->text);
    words.setPosition(position);
    int start = position;
    if (!words.isAtBoundary() || !(words.boundaryReasons() & QTextBoundaryFinder::StartOfItem))
        start = std::max<qsizetype>(0, words.toPreviousBoundary());
    words.setPosition(position);
    int end = static_cast<int>(words.toNextBoundary());
    if (end < 0)
        end = static_cast<int>(r->text.size());
    select_text(r->id, start, end - start);
    event->accept();
}

void MessageView::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy_selection();
        return event->accept();
    }
    QListView::keyPressEvent(event);
}

void MessageView::contextMenuEvent(QContextMenuEvent* event)
{
    const QPoint at = event->pos();
    if (const int picture = _picture_row_at(at); picture >= 0)
        return _show_picture_menu(picture, event->globalPos());
    if (const int row = _text_row_at(at); row >= 0)
        return _show_text_menu(row, at, event->globalPos());
    event->ignore();
}

void MessageView::_show_text_menu(int row, const QPoint& point, const QPoint& global)
{
    const MessageRow* r = _model->row(row);
    const QString selected = r->id == _selection.id ? selected_text() : QString();
    const QString text = selected.isEmpty() ? r->text : selected;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("text-menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    connect(menu->addAction(QStringLiteral("复制")), &QAction::triggered, menu,
            [text] { QApplication::clipboard()->setText(text); });
    if (const std::optional<TextLink> link = link_at(point)) {
        const QString address = r->text.mid(link->start, link->length);
        connect(menu->addAction(QStringLiteral("复制链接")), &QAction::triggered, menu,
                [address] { QApplication::clipboard()->setText(address); });
    }
    menu->popup(global);
}

void MessageView::_show_picture_menu(int row, const QPoint& global)
{
    const quint64 id = _model->row(row)->id;
    // The row may be gone by the time an action is chosen.
    const auto with_viewer = [this, id](auto act) {
        return [this, id, act] {
            const int now = _model->index_of(id);
            PictureViewer* viewer = now >= 0 ? _viewer_for(now, window()) : nullptr;
            if (!viewer)
                return;
            act(viewer);
            viewer->deleteLater();
        };
    };
    QMenu* menu = picture_menu(
        this, [this, id] { if (const int now = _model->index_of(id); now >= 0) open_picture(now); },
        with_viewer([](PictureViewer* viewer) { viewer->save(); }),
        with_viewer([](PictureViewer* viewer) { viewer->copy_to_clipboard(); }));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(global);
}

} // namespace quorrin
