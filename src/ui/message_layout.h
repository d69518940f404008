#pragma once

// Where everything of one conversation row goes, for a given width: the
// avatar, the "nickname  HH:MM" line, the bubble and its text or picture,
// the "发送中…" mark, or a notice's centred lines. Drawing, sizing and
// (later) hit-testing all ask this one place, so they always agree.

#include "ui/message_model.h"

#include <QFont>
#include <QRect>
#include <QTextLayout>

#include <memory>

namespace quorrin {

// The fonts of a row, from the view's font (its family) at the sizes the
// conversation uses.
struct RowFonts {
    QFont text;      // bubble text
    QFont meta;      // "nickname  HH:MM"
    QFont notice;
    QFont pending;   // "发送中…"

    static RowFonts from(const QFont& base);
};

namespace row_metrics {
inline constexpr int AVATAR = 36;
inline constexpr int ROW_MARGIN = 4;       // around a bubble's row
inline constexpr int AVATAR_GAP = 8;       // between avatar and column
inline constexpr int COLUMN_SPACING = 2;   // between meta line, bubble and mark
inline constexpr int BUBBLE_PAD_X = 13;    // padding and border, left and right
inline constexpr int BUBBLE_PAD_Y = 9;     // the same above and below
inline constexpr int NOTICE_PAD = 2;
inline constexpr int BUBBLE_RADIUS = 12;
inline constexpr int MENTION_BAR = 4;   // the amber bar of a mention
// The narrowest a text bubble gets, in average characters: it then breaks
// its text anywhere rather than widen the conversation.
inline constexpr int MIN_TEXT_CHARS = 4;
} // namespace row_metrics

struct RowGeometry {
    int height = 0;
    // Relative to the row's top left corner; empty where the row has none.
    QRect avatar;
    QRect meta;
    QRect time;      // the "HH:MM" within meta (all of meta when elided)
    QRect bubble;    // the text bubble's frame, or the picture
    QRect text;      // where the text layout is drawn (bubble text or notice)
    QRect pending;
    QRect day_band;  // the date separator above the row (MessageView sets it)
    QString meta_text;   // elided to fit
};

// Lays out `text` in lines of `width` pixels, breaking at word boundaries
// and, where one word is wider than the line, anywhere inside it; line
// breaks in the text are kept. Returns the height (one line for an empty
// text). With `center`, every line is centred.
int lay_out_text(QTextLayout& layout, const QString& text, const QFont& font, qreal width, bool center = false);

// The row laid out in `width` pixels. With `text_layout`, that layout ends
// up holding the row's text lines, positioned relative to geometry.text.
RowGeometry lay_out_row(const MessageRow& row, int width, const RowFonts& fonts, QTextLayout* text_layout = nullptr);

} // namespace quorrin
