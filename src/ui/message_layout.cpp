#include "ui/message_layout.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace quorrin {

using namespace row_metrics;

RowFonts RowFonts::from(const QFont& base)
{
    RowFonts fonts;
    fonts.text = base;
    fonts.text.setPixelSize(14);
    fonts.meta = base;
    fonts.meta.setPixelSize(12);
    fonts.notice = base;
    fonts.notice.setPixelSize(12);
    fonts.pending = base;
    fonts.pending.setPixelSize(11);
    return fonts;
}

int lay_out_text(QTextLayout& layout, const QString& text, const QFont& font, qreal width, bool center)
{
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(shown);
    layout.setFont(font);
    QTextOption option(center ? Qt::AlignHCenter : Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max<qreal>(width, 1));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    if (layout.lineCount() == 0)
        y = QFontMetricsF(font).height();   // an empty text is one line high
    return static_cast<int>(std::ceil(y));
}

namespace {

// The height of one line of `text` as a label draws it: the fonts that
// stand in for missing glyphs (CJK in a Latin font) may make it taller
// than the font's own line.
int _line_height(const QString& text, const QFont& font)
{
    const QFontMetrics metrics(font);
    if (text.isEmpty())
        return metrics.height();
    return metrics.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft | Qt::TextExpandTabs, text).height();
}

RowGeometry _notice(const MessageRow& row, int width, const RowFonts& fonts, QTextLayout* text_layout)
{
    RowGeometry g;
    QTextLayout own;
    QTextLayout& layout = text_layout ? *text_layout : own;
    const int text_width = std::max(1, width - 2 * NOTICE_PAD);
    const int height = lay_out_text(layout, row.text, fonts.notice, text_width, true);
    g.text = QRect(NOTICE_PAD, NOTICE_PAD, text_width, height);
    g.height = height + 2 * NOTICE_PAD;
    return g;
}

} // namespace

RowGeometry lay_out_row(const MessageRow& row, int width, const RowFonts& fonts, QTextLayout* text_layout)
{
    if (row.kind == MessageRow::Kind::notice)
        return _notice(row, width, fonts, text_layout);

    RowGeometry g;
    const QFontMetrics meta_metrics(fonts.meta);
    const QString meta = row.nickname + QStringLiteral("  ") + row.time;
    // The column beside the avatar: as wide as its widest part, at most
    // what the row leaves it.
    const int room = std::max(1, width - 2 * ROW_MARGIN - AVATAR - AVATAR_GAP);
    // Rounded up from the exact width: elidedText cuts a text given its
    // rounded width when the exact one is a fraction wider.
    const int meta_width = static_cast<int>(std::ceil(QFontMetricsF(fonts.meta).horizontalAdvance(meta)));
    int column = std::min(room, meta_width);
    int bubble_height = 0;
    int text_width = 0;
    // A mention's bar along the left edge is wider than the border.
    const int mark = row.mention ? MENTION_BAR - 1 : 0;
    if (row.kind == MessageRow::Kind::picture) {
        column = std::min(room, std::max(column, row.picture_size.width()));
        bubble_height = row.picture_size.height();
    } else {
        // One layout at the widest the text may get tells both its width
        // and its lines: when no line had to wrap, the bubble narrows to its
        // widest line and every line still fits; when one wrapped, the
        // bubble takes all the room and these are its lines.
        QTextLayout own;
        QTextLayout& layout = text_layout ? *text_layout : own;
        const int widest_text = std::max(1, room - 2 * BUBBLE_PAD_X - mark);
        int text_height = lay_out_text(layout, row.text, fonts.text, widest_text);
        const bool wrapped = layout.lineCount() > row.text.count(QLatin1Char('\n')) + 1;
        qreal widest = 0;
        for (int i = 0; i < layout.lineCount(); ++i)
            widest = std::max(widest, layout.lineAt(i).naturalTextWidth());
        const int natural = wrapped ? room : static_cast<int>(std::ceil(widest)) + 2 * BUBBLE_PAD_X + mark;
        const int least = MIN_TEXT_CHARS * QFontMetrics(fonts.text).averageCharWidth() + 2 * BUBBLE_PAD_X + mark;
        column = std::max(std::min(room, std::max(column, natural)), std::min(least, natural));
        text_width = column - 2 * BUBBLE_PAD_X - mark;
        // Only a row narrower than the least bubble needs another layout.
        if (text_width > widest_text)
            text_height = lay_out_text(layout, row.text, fonts.text, text_width);
        bubble_height = text_height + 2 * BUBBLE_PAD_Y;
    }
    const int meta_height = _line_height(meta, fonts.meta);
    const int pending_height = row.pending ? _line_height(QStringLiteral("发送中…"), fonts.pending) : 0;
    const int column_height = meta_height + COLUMN_SPACING + bubble_height
        + (row.pending ? COLUMN_SPACING + pending_height : 0);

    const int left = row.own ? width - ROW_MARGIN - AVATAR - AVATAR_GAP - column : ROW_MARGIN + AVATAR + AVATAR_GAP;
    g.avatar = QRect(row.own ? width - ROW_MARGIN - AVATAR : ROW_MARGIN, ROW_MARGIN, AVATAR, AVATAR);
    g.meta = QRect(left, ROW_MARGIN, column, meta_height);
    g.meta_text = meta_metrics.elidedText(meta, Qt::ElideRight, column);
    if (!row.time.isEmpty()) {
        if (g.meta_text == meta) {
            const int before = meta_metrics.horizontalAdvance(row.nickname + QStringLiteral("  "));
            g.time = QRect(left + before, ROW_MARGIN, meta_metrics.horizontalAdvance(row.time), meta_height);
        } else {
            g.time = g.meta;
        }
    }
    int y = ROW_MARGIN + meta_height + COLUMN_SPACING;
    if (row.kind == MessageRow::Kind::picture) {
        g.bubble = QRect(QPoint(left, y), row.picture_size);
    } else {
        g.bubble = QRect(left, y, column, bubble_height);
        g.text = QRect(left + BUBBLE_PAD_X + mark, y + BUBBLE_PAD_Y, text_width, bubble_height - 2 * BUBBLE_PAD_Y);
    }
    y += bubble_height;
    if (row.pending)
        g.pending = QRect(left, y + COLUMN_SPACING, column, pending_height);
    g.height = 2 * ROW_MARGIN + std::max(AVATAR, column_height);
    return g;
}

} // namespace quorrin
