/*
 * Measures and paints conversation rows with the same layout code, so that a row's height and its
 * drawing agree for equal width and fonts. paint and sizeHint take the MessageRow pointer from the
 * model and lay the row out anew; paint_row also accepts a layout prepared by LaidOutRow::of,
 * which saves that work while the width matches. Drawn avatars are kept between calls in a cache
 * that the const methods fill. Painter state is saved and restored around a row or band, so that
 * one does not affect the next.
 */
#include "ui/message_delegate.h"

#include "config/constants.h"
#include "ui/avatar.h"

#include <QPainter>
#include <QPainterPath>
#include <QFontMetrics>

#include <algorithm>

namespace quorrin {

namespace {

QColor _colour(std::string_view hex)
{
    return QColor(QString::fromLatin1(hex.data(), static_cast<qsizetype>(hex.size())));
}

// Distinct senders' avatars kept drawn; a group rarely has more.
inline constexpr int MAX_AVATARS = 512;

} // namespace

MessageDelegate::MessageDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QPixmap MessageDelegate::avatar(const MessageRow& row, qreal dpr) const
{
    const QString described = row.avatar ? QString::fromStdString(to_line(row.avatar->to_json())) : QString();
    // The separator character keeps the parts from running into each other. The density belongs to
    // the key because a pixmap drawn for 1.0 would look coarse at 2.0.
    const QString key = row.nickname + QChar(0x1f) + described + QChar(0x1f) + QString::number(dpr);
    if (const auto it = _avatars.constFind(key); it != _avatars.constEnd())
        return *it;
    QPixmap drawn = avatar_pixmap(row.nickname, row_metrics::AVATAR, row.avatar, dpr);
    // The whole cache is dropped when full, which bounds it without tracking use: the 513th
    // distinct key empties it and becomes its first entry. Avatars still in use are drawn again
    // when next asked for.
    if (_avatars.size() >= MAX_AVATARS)
        _avatars.clear();
    _avatars.insert(key, drawn);
    return drawn;
}

LaidOutRow LaidOutRow::of(const MessageRow& row, int width, const RowFonts& fonts)
{
    LaidOutRow out;
    out.width = width;
    // Held by shared pointer because a QTextLayout cannot be copied; copies of a LaidOutRow share
    // the same lines.
    out.text = std::make_shared<QTextLayout>();
    // lay_out_row fills the text layout passed in, so the lines it measured are the ones painted
    // later.
    out.geometry = lay_out_row(row, width, fonts, out.text.get());
    if (row.kind == MessageRow::Kind::text)
        out.links = find_links(row.text);
    return out;
}

void MessageDelegate::paint_day_band(QPainter* painter, const QRect& band, const QString& text,
                                     const QFont& font) const
{
    painter->save();
    painter->setFont(font);
    const QFontMetrics metrics(font);
    // Leaves 12 pixels on either side of the text, unless the band is narrower; then the label
    // takes the band's width and the text is elided.
    const int width = std::min(band.width(), metrics.horizontalAdvance(text) + 24);
    // In a band 32 high, a font 15 high gives min(24, 21) = 21, and the corner radius of 10.5
    // makes the label's ends half circles.
    const int height = std::min(band.height() - 8, metrics.height() + 6);
    const QRect label(band.center().x() - width / 2, band.center().y() - height / 2, width, height);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(0xE5, 0xE7, 0xEB));
    painter->drawRoundedRect(QRectF(label), height / 2.0, height / 2.0);
    painter->setPen(_colour(palette::TEXT_MUTED));
    painter->drawText(label, Qt::AlignCenter, metrics.elidedText(text, Qt::ElideRight, width));
    painter->restore();
}

void MessageDelegate::paint_row(QPainter* painter, const MessageRow& row, const QRect& rect, const RowFonts& fonts,
                                qreal dpr, const LaidOutRow* laid, std::pair<int, int> selected,
                                const QPalette& colours) const
{
    LaidOutRow fresh;
    // Only the width is compared. The caller must prepare a new layout when the row's content or
    // the fonts change, since a stale one of the right width is painted as it is.
    if (!laid || laid->width != rect.width()) {
        fresh = LaidOutRow::of(row, rect.width(), fonts);
        laid = &fresh;
    }
    const RowGeometry& g = laid->geometry;
    const QTextLayout& layout = *laid->text;
    painter->save();
    // The geometry counts from the row's own top left corner, so everything below is drawn
    // relative to it.
    painter->translate(rect.topLeft());
    QList<QTextLayout::FormatRange> marks;
    // Positions in row.text hold in the layout too, because lay_out_text swaps each line break for
    // a single separator character. The same goes for links and the selection.
    if (row.highlight_start >= 0 && row.highlight_length > 0) {
        QTextLayout::FormatRange range;
        range.start = row.highlight_start;
        range.length = row.highlight_length;
        range.format.setBackground(QColor(0xFD, 0xE6, 0x8A));
        marks << range;
    }
    for (const TextLink& link : laid->links) {
        QTextLayout::FormatRange range;
        range.start = static_cast<int>(link.start);
        range.length = static_cast<int>(link.length);
        range.format.setForeground(_colour(palette::PRIMARY));
        range.format.setFontUnderline(true);
        marks << range;
    }
    if (selected.first >= 0 && selected.second > 0) {
        // Last, so that it wins over a highlight or a link.
        QTextLayout::FormatRange range;
        range.start = selected.first;
        range.length = selected.second;
        range.format.setBackground(colours.color(QPalette::Active, QPalette::Highlight));
        range.format.setForeground(colours.color(QPalette::Active, QPalette::HighlightedText));
        marks << range;
    }
    // A notice's geometry has just a text rectangle and a height, so it must leave before the
    // avatar, nickname line and bubble are drawn.
    if (row.kind == MessageRow::Kind::notice) {
        painter->setPen(_colour(palette::TEXT_MUTED));
        layout.draw(painter, g.text.topLeft(), marks);
        painter->restore();
        return;
    }
    painter->drawPixmap(g.avatar.topLeft(), avatar(row, dpr));
    painter->setFont(fonts.meta);
    painter->setPen(_colour(palette::TEXT_MUTED));
    painter->drawText(g.meta, Qt::AlignLeft | Qt::AlignVCenter, g.meta_text);
    painter->setRenderHint(QPainter::Antialiasing);
    if (row.kind == MessageRow::Kind::picture && row.picture_failed && row.bubble_picture.isNull()) {
        // Pixels that never came: an empty bubble where the picture would
        // be, so that the row does not move and reads as a message.
        painter->setPen(QPen(QColor(0xEC, 0xEF, 0xF3), 1));
        painter->setBrush(_colour(palette::SURFACE));
        painter->drawRoundedRect(QRectF(g.bubble).adjusted(0.5, 0.5, -0.5, -0.5), row_metrics::BUBBLE_RADIUS,
                                 row_metrics::BUBBLE_RADIUS);
    } else if (row.kind == MessageRow::Kind::picture) {
        // While the pixels are still awaited nothing is drawn here; the layout has already
        // reserved picture_size, so the row keeps its height when they arrive.
        if (!row.bubble_picture.isNull()) {
            QPainterPath clip;
            // A quarter of the shorter side caps the radius, so that a thin strip is not rounded
            // away: a picture 180 × 8 gets at most 2.
            const qreal radius = std::min<qreal>(row_metrics::BUBBLE_RADIUS,
                                                 std::min(g.bubble.width(), g.bubble.height()) / 4.0);
            clip.addRoundedRect(QRectF(g.bubble), radius, radius);
            painter->save();
            painter->setClipPath(clip);
            painter->drawImage(g.bubble, row.bubble_picture);
            painter->restore();
        }
    } else {
        // A pen one pixel wide is centred on its path. Moved in by half a pixel, a left edge at 10
        // is drawn along 10.5 and fills the pixel from 10 to 11 instead of blurring over two.
        const QRectF frame = QRectF(g.bubble).adjusted(0.5, 0.5, -0.5, -0.5);
        painter->setPen(QPen(row.mention ? QColor(0xF5, 0xC3, 0x6B) : QColor(0xEC, 0xEF, 0xF3), 1));
        painter->setBrush(row.mention ? QColor(0xFF, 0xF7, 0xE0) : _colour(palette::SURFACE));
        painter->drawRoundedRect(frame, row_metrics::BUBBLE_RADIUS, row_metrics::BUBBLE_RADIUS);
        if (row.mention) {
            // The amber bar along the left edge of a bubble that mentions the member.
            QPainterPath clip;
            clip.addRoundedRect(QRectF(g.bubble), row_metrics::BUBBLE_RADIUS, row_metrics::BUBBLE_RADIUS);
            painter->save();
            painter->setClipPath(clip);
            // Covers the border on the left. lay_out_row has moved the text right by MENTION_BAR -
            // 1, the part of the bar wider than that border, so the bar does not eat into the
            // padding. The clip rounds its corners with the bubble's.
            painter->fillRect(QRect(g.bubble.left(), g.bubble.top(), row_metrics::MENTION_BAR, g.bubble.height()), QColor(0xF5, 0x9E, 0x0B));
            painter->restore();
        }
        painter->setPen(_colour(palette::TEXT));
        layout.draw(painter, g.text.topLeft(), marks);
    }
    // g.pending is set just for rows that were pending when laid out, so a layout in use must come
    // from the same state.
    if (row.pending) {
        painter->setFont(fonts.pending);
        painter->setPen(_colour(palette::TEXT_MUTED));
        painter->drawText(g.pending, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("发送中…"));
    }
    painter->restore();
}

void MessageDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* row = static_cast<const MessageRow*>(index.data(MessageModel::RowRole).value<const void*>());
    if (!row)
        return;
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // No prepared layout or selection is passed, so this route lays the row out on each paint and
    // shows no selected text.
    paint_row(painter, *row, option.rect, RowFonts::from(option.font), dpr);
}

QSize MessageDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* row = static_cast<const MessageRow*>(index.data(MessageModel::RowRole).value<const void*>());
    if (!row)
        return {};
    // The width must be the one paint gets in option.rect, since wrapping, and with it the height,
    // depends on it.
    return QSize(option.rect.width(), lay_out_row(*row, option.rect.width(), RowFonts::from(option.font)).height);
}

} // namespace quorrin
