#pragma once

// MessageView: the conversation's message area. A list view over a
// MessageModel that keeps only one height per row and paints just the rows
// in sight, so that its cost does not grow with the conversation. A new
// width (or font) measures only the rows in sight at once; the others keep
// their old height as an estimate and are measured a few at a time while
// the event loop is idle, the row at the top of the view staying where it
// is as their estimates become exact. Rows sit
// in one column with a margin around it and a gap between them, the first
// at the top; appending can keep the view at the end, and rows added at the
// top (older history) leave the rows in sight where they are.

#include "ui/message_delegate.h"
#include "ui/message_layout.h"
#include "ui/message_model.h"
#include "ui/picture_viewer.h"
#include "ui/text_links.h"

#include <QListView>

class QTimer;

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorrin {

class MessageView : public QListView {
    Q_OBJECT
public:
    static constexpr int MARGIN = 12;    // around the column of rows
    static constexpr int SPACING = 10;   // between rows

    explicit MessageView(QWidget* parent = nullptr);

    MessageModel* messages() const { return _model; }
    MessageDelegate* painter_delegate() const { return _delegate; }
    RowFonts fonts() const { return RowFonts::from(font()); }

    // The row's rectangle in content coordinates (top of the first row at
    // MARGIN), and where its parts go, in viewport coordinates.
    QRect row_rect(int row) const;
    RowGeometry row_geometry(int row) const;
    int content_height() const { return _content_height; }
    // Whether every row's height is measured at the current width (rows
    // out of sight may still hold an estimate after a width change).
    bool heights_exact() const { return _estimates == 0; }

    // Keeps the view at the end from now on, also as rows grow or arrive,
    // until the user scrolls.
    void scroll_to_end();
    void release_end() { _stick_to_end = false; }
    bool sticks_to_end() const { return _stick_to_end; }

    // Links open through `opener` (the system browser when empty), and
    // only what open_link allows; tests put their own in its place.
    void set_link_opener(LinkOpener opener) { _open_link = std::move(opener); }
    // Where the picture viewers and the picture menu ask to save (a file
    // dialog when empty).
    void set_save_path_asker(SavePathAsker asker) { _ask_path = std::move(asker); }

    // The text selected with the mouse: within one row (its id, 0 for
    // none) as [start, start + length) of its text.
    quint64 selected_row() const { return _selection.id; }
    std::pair<int, int> selected_range() const;
    QString selected_text() const;
    void select_text(quint64 id, int start, int length);
    void clear_text_selection();
    // Puts the selected text on the clipboard, as plain text.
    void copy_selection() const;

    // Hit-testing in viewport coordinates: the position in the row's text
    // at `point` (-1 when not over it; with `clamp`, the nearest position
    // of the row's text), the link there, and the tooltip there.
    int text_position_at(int row, const QPoint& point, bool clamp = false) const;
    std::optional<TextLink> link_at(const QPoint& point) const;
    QString tooltip_at(const QPoint& point) const;

    // Opens the row's picture in a viewer window of its own; nullptr when
    // the row has no picture that can be shown.
    PictureViewer* open_picture(int row);

    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    void doItemsLayout() override;
    void reset() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    QSize viewportSizeHint() const override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                     const QList<int>& roles = QList<int>()) override;
    void changeEvent(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

signals:
    // A line for the status bar (a picture saved, or one that can't be shown).
    void status(const QString& message);

private:
    struct TextSelection {
        quint64 id = 0;
        int anchor = 0;
        int cursor = 0;
    };
    // The row whose text (bubble or notice) is at `point`, or -1.
    int _text_row_at(const QPoint& point) const;
    int _picture_row_at(const QPoint& point) const;
    int _band_height(const MessageRow& row) const;
    void _update_row(quint64 id);
    void _show_text_menu(int row, const QPoint& point, const QPoint& global);
    void _show_picture_menu(int row, const QPoint& global);
    // A viewer for the row's picture, not shown yet (nullptr: none to show).
    PictureViewer* _viewer_for(int row, QWidget* parent);

    int _row_width() const;
    int _height_of(int row) const;
    // The row laid out at the current width, kept for the rows drawn or
    // measured last, so that a row is laid out once, not at every paint.
    const LaidOutRow& _laid_out(const MessageRow& row) const;
    void _relayout_all();
    // Heights measured at another width or font: kept as estimates, the
    // rows in sight measured now and the others while idle.
    void _heights_stale();
    // The row's height measured at _width; returns by how much it changed.
    int _measure(int row, const RowFonts& fonts);
    // Measures the rows in sight (and about a page around them), keeping
    // the row at the top of the view in place, or the end while sticking.
    void _settle_view();
    // Measures estimated rows out of sight for a moment; again later
    // while some are left.
    void _refine_some();
    void _retop(int from);
    void _rows_removed(int start, int end);
    void _rows_moved(int start, int end, int dest);
    int _first_row_at(int y) const;   // the row at or below content y

    MessageModel* _model = nullptr;
    MessageDelegate* _delegate = nullptr;
    std::vector<int> _heights;   // per row, at _width
    std::vector<int> _tops;      // per row, content y of its top
    std::vector<unsigned char> _exact;   // per row: its height is measured at _width
    std::size_t _estimates = 0;  // rows whose height is still an estimate
    int _refine_from = 0;        // where the idle measuring goes on
    QTimer* _refine = nullptr;
    bool _settling = false;      // scrolls made while settling measure nothing more
    int _width = -1;
    int _content_height = 2 * MARGIN;
    bool _stick_to_end = false;
    mutable std::unordered_map<quint64, LaidOutRow> _laid;

    LinkOpener _open_link;
    SavePathAsker _ask_path;
    TextSelection _selection;
    // The press of the left button being followed: where, whether it became
    // a drag, the link or picture it began on.
    QPoint _press_at;
    bool _selecting = false;
    bool _dragged = false;
    std::optional<TextLink> _press_link;
    quint64 _press_picture = 0;
};

} // namespace quorrin
