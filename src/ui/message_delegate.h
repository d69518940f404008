#pragma once

// MessageDelegate: paints one conversation row (a bubble or a notice) from
// its MessageRow, laid out by lay_out_row, and gives its size.

#include "ui/message_layout.h"

#include <QHash>
#include <QPixmap>
#include <QStyledItemDelegate>

namespace quorrin {

class MessageDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit MessageDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Paints `row` into `rect` of a device of `dpr`.
    void paint_row(QPainter* painter, const MessageRow& row, const QRect& rect, const RowFonts& fonts,
                   qreal dpr) const;

    // The avatar a row shows, drawn once per sender and density.
    QPixmap avatar(const MessageRow& row, qreal dpr) const;

private:
    mutable QHash<QString, QPixmap> _avatars;
};

} // namespace quorrin
