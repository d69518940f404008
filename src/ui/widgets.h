#pragma once

// One chat message (MessageBubble) or one notice line (SystemNotice) of
// the conversation.

#include "protocol/json.h"

#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <optional>

class QTextLayout;

namespace quorrin {

// "%H:%M" in local time; empty for an absent, zero or unusable stamp.
QString format_time(const Json& ts);

// The text of a bubble: plain text that wraps at word boundaries and, where
// one word is wider than the line (a long link, a pasted hash), anywhere
// inside it, so that no text ever needs more width than it is given. The
// width it asks for is the text's unwrapped width; it accepts any width
// down to a few characters and grows in height to match.
class BubbleText : public QLabel {
    Q_OBJECT
public:
    explicit BubbleText(const QString& text, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QMargins _chrome() const;   // frame, padding and margin around the text
    // Lays out the text in lines of `width` pixels; returns its height.
    int _lay_out(QTextLayout& layout, qreal width) const;

    mutable QSize _natural;          // unwrapped text size, once computed
    mutable int _hfw_width = -1;     // last text width laid out, and its height
    mutable int _hfw_height = 0;
};

class MessageBubble : public QWidget {
    Q_OBJECT
public:
    MessageBubble(const QString& nickname, const Json& ts, bool is_self = false,
                  const std::optional<QString>& text = std::nullopt,
                  const std::optional<QPixmap>& image = std::nullopt,
                  const Json& avatar = nullptr, int avatar_size = 36,
                  QWidget* parent = nullptr);

    // Shows `image` in the picture bubble at the size the bubble was built
    // with; does nothing for a bubble built without a picture. Lets a
    // bubble built with a stand-in of the picture's size get its pixels
    // once they are decoded.
    void set_picture(const QPixmap& image);

    // Marks the bubble as sent but not yet confirmed by the group
    // ("发送中…" below it), or takes the mark away.
    void set_pending(bool pending);
    bool is_pending() const { return _pending && !_pending->isHidden(); }

private:
    QLabel* _picture = nullptr;
    QSize _picture_size;   // the picture's shown size, in layout pixels
    QLayout* _column = nullptr;
    QLabel* _pending = nullptr;   // made on first use
};

class SystemNotice : public QLabel {
    Q_OBJECT
public:
    explicit SystemNotice(const QString& text, QWidget* parent = nullptr);

    // The one-line size of the notice, as if it never wrapped: a layout
    // that gives it that width shows it exactly as a plain centred line,
    // and a narrower column makes it wrap (height for width).
    QSize sizeHint() const override;
};

} // namespace quorrin
