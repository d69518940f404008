#pragma once

// One chat message (MessageBubble) or one notice line (SystemNotice) of
// the conversation.

#include "protocol/json.h"

#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <optional>

namespace quorrin {

// "%H:%M" in local time; empty for an absent, zero or unusable stamp.
QString format_time(const Json& ts);

class MessageBubble : public QWidget {
    Q_OBJECT
public:
    MessageBubble(const QString& nickname, const Json& ts, bool is_self = false,
                  const std::optional<QString>& text = std::nullopt,
                  const std::optional<QPixmap>& image = std::nullopt,
                  const Json& avatar = nullptr, int avatar_size = 36,
                  QWidget* parent = nullptr);

    // Shows `image` in the picture bubble, exactly as if the bubble had
    // been built with it; does nothing for a bubble built without a
    // picture. Lets a bubble built with a stand-in of the picture's size
    // get its pixels once they are decoded.
    void set_picture(const QPixmap& image);

private:
    QLabel* _picture = nullptr;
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
