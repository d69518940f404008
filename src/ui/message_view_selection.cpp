// Selecting text with the mouse and copying it: hit-testing of text, links,
// pictures and times in a row, the mouse and Copy key, and a click that
// opens a link or a picture.

#include "ui/message_view.h"

#include "ui/day_label.h"

#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextBoundaryFinder>
#include <QToolTip>

#include <algorithm>
#include <utility>

namespace quorrin {

// Turns mouse and key events into a text selection, opened links and opened pictures. A press
// records what lies under the point, a move extends the selection once the drag distance is
// reached, and a release opens something only if it ends on the link or picture that was pressed,
// without a drag. The selection lies within one row and is kept as the row's id, 0 for none, with
// an anchor and a cursor counted in the row's text, so it does not depend on row numbers.
std::pair<int, int> MessageView::selected_range() const
{
    const MessageRow* r = _selection.id ? _model->find(_selection.id) : nullptr;
    // A start of -1 means there is no selected row, unlike an empty selection, which has a valid
    // start and a length of 0.
    if (!r)
        return {-1, 0};
    const int size = static_cast<int>(r->text.size());
    // The cursor may lie before the anchor: anchor 9 and cursor 4 give start 4 and length 5.
    // Clamping covers a text that has become shorter, so with 6 characters left the same selection
    // gives 4 and 2.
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
    // The row that loses the selection needs a repaint as much as the one that gains it. An id of
    // 0 repaints nothing, which is how clearing works.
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
    // With nothing selected the clipboard keeps what it had.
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

// Returns an offset into the row's text, or -1 for none. With clamp a point above the text gives 0
// and one below it gives the text's length; without clamp both are misses. Picture rows and rows
// without a text area give -1 either way.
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
        // CursorOnCharacter gives the character under the point, where the default gives the
        // nearest gap between characters. For a link at 5 with a length of 10, the right half of
        // its last character must give 14, which is inside; the default would give 15, which is
        // not.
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

bool MessageView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString tip = tooltip_at(help->pos());
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport());
        // Handled even when there is no tip, so the base class does not show one of its own.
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
    // The id is kept, not the row number, since rows may be inserted or removed before the
    // release.
    _press_picture = picture >= 0 ? _model->row(picture)->id : 0;
    const int row = _text_row_at(at);
    _selecting = row >= 0;
    if (_selecting) {
        // A press in the bubble's padding lies outside the text area, so clamping is needed to get
        // a position. The empty selection drops the old one and sets the anchor for a drag.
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
        // Links are tested before text because a link lies inside a text row and would otherwise
        // get the text cursor.
        if (link_at(at) || _picture_row_at(at) >= 0)
            viewport()->setCursor(Qt::PointingHandCursor);
        else if (_text_row_at(at) >= 0)
            viewport()->setCursor(Qt::IBeamCursor);
        else
            viewport()->unsetCursor();
        return QListView::mouseMoveEvent(event);
    }
    // Once set, this stays set until the next press, so dragging away and back again does not
    // count as a click.
    if ((at - _press_at).manhattanLength() >= QApplication::startDragDistance())
        _dragged = true;
    if (_selecting && _dragged) {
        const int row = _model->index_of(_selection.id);
        if (row >= 0) {
            // Only the cursor moves, the anchor stays. Clamping lets a drag leave the row: below
            // its text, the selection runs to the end.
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
    // The distance is checked again because a release can come without a move event before it.
    const bool click = !_dragged && (at - _press_at).manhattanLength() < QApplication::startDragDistance();
    _selecting = false;
    // Taken and cleared in one step, before anything is opened, so that no later release can act
    // on this press.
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
    // The release that ends the double click then finds no pressed link or picture and opens
    // nothing.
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
    // A position that already starts a word is kept, as stepping back from it would reach the item
    // before. In "one two", position 5 goes back to 4, while position 4 stays.
    if (!words.isAtBoundary() || !(words.boundaryReasons() & QTextBoundaryFinder::StartOfItem))
        start = std::max<qsizetype>(0, words.toPreviousBoundary());
    // The search for the start may have moved the finder, so it is put back before looking for the
    // end.
    words.setPosition(position);
    int end = static_cast<int>(words.toNextBoundary());
    // toNextBoundary() gives -1 when the position is already at the end of the text.
    if (end < 0)
        end = static_cast<int>(r->text.size());
    select_text(r->id, start, end - start);
    event->accept();
}

void MessageView::keyPressEvent(QKeyEvent* event)
{
    // Accepted even with nothing selected, since the base class would otherwise copy the current
    // item's data.
    if (event->matches(QKeySequence::Copy)) {
        copy_selection();
        return event->accept();
    }
    QListView::keyPressEvent(event);
}

} // namespace quorrin
