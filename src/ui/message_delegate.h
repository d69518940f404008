#pragma once

// MessageDelegate: paints one conversation row (a bubble or a notice) from
// its MessageRow, laid out by lay_out_row, and gives its size.

#include "ui/message_layout.h"
#include "ui/text_links.h"

#include <QHash>
#include <QPalette>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <memory>
#include <utility>
#include <vector>

namespace quorrin {

// A row laid out once for a width: its geometry and its text's lines.
struct LaidOutRow {
    int width = -1;
    RowGeometry geometry;
    std::shared_ptr<QTextLayout> text;
    std::vector<TextLink> links;   // a text bubble's web links

    static LaidOutRow of(const MessageRow& row, int width, const RowFonts& fonts);
};

class MessageDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit MessageDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Paints `row` into `rect` of a device of `dpr`, laid out as `laid`
    // (which must be for rect's width) or, without it, anew.
    // `selected` is the stretch of the row's text the user selected
    // ([start, start + length)), painted in `colours`' highlight.
    void paint_row(QPainter* painter, const MessageRow& row, const QRect& rect, const RowFonts& fonts, qreal dpr,
                   const LaidOutRow* laid = nullptr, std::pair<int, int> selected = {-1, 0},
                   const QPalette& colours = QPalette()) const;

    // The date separator's band: its text centred in a rounded label.
    void paint_day_band(QPainter* painter, const QRect& band, const QString& text, const QFont& font) const;

    static constexpr int DAY_BAND = 32;   // the separator's height above its row

    // The avatar a row shows, drawn once per sender and density.
    QPixmap avatar(const MessageRow& row, qreal dpr) const;

private:
    mutable QHash<QString, QPixmap> _avatars;
};

} // namespace quorrin
