#pragma once

// MessageView: the conversation's message area. A list view over a
// MessageModel that keeps only one height per row and paints just the rows
// in sight, so that its cost does not grow with the conversation. Rows sit
// in one column with a margin around it and a gap between them, the first
// at the top; appending can keep the view at the end, and rows added at the
// top (older history) leave the rows in sight where they are.

#include "ui/message_delegate.h"
#include "ui/message_layout.h"
#include "ui/message_model.h"

#include <QListView>

#include <unordered_map>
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

    // Keeps the view at the end from now on, also as rows grow or arrive,
    // until the user scrolls.
    void scroll_to_end();
    void release_end() { _stick_to_end = false; }
    bool sticks_to_end() const { return _stick_to_end; }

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

private:
    int _row_width() const;
    int _height_of(int row) const;
    // The row laid out at the current width, kept for the rows drawn or
    // measured last, so that a row is laid out once, not at every paint.
    const LaidOutRow& _laid_out(const MessageRow& row) const;
    void _relayout_all();
    void _retop(int from);
    void _rows_removed(int start, int end);
    void _rows_moved(int start, int end, int dest);
    int _first_row_at(int y) const;   // the row at or below content y

    MessageModel* _model = nullptr;
    MessageDelegate* _delegate = nullptr;
    std::vector<int> _heights;   // per row, at _width
    std::vector<int> _tops;      // per row, content y of its top
    int _width = -1;
    int _content_height = 2 * MARGIN;
    bool _stick_to_end = false;
    mutable std::unordered_map<quint64, LaidOutRow> _laid;
};

} // namespace quorrin
