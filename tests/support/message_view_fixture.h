#pragma once

// Rows for the message area's own tests (header only, like ui_support.h):
// a notice line and a picture bubble with its file.

#include "support/ui_support.h"
#include "ui/message_model.h"

#include <QByteArray>
#include <QSize>
#include <QString>

#include <memory>

namespace quorrin::test {

inline MessageRow notice_row(const QString& text)
{
    MessageRow row;
    row.kind = MessageRow::Kind::notice;
    row.text = text;
    return row;
}

// A picture bubble of `size` at "09:30", drawn in one colour; its file is
// `bytes`, or that colour's picture as PNG when none are given.
inline MessageRow picture_row(const QSize& size, const QByteArray& bytes = {},
                              const QString& nickname = QStringLiteral("小刚"))
{
    MessageRow row;
    row.kind = MessageRow::Kind::picture;
    row.nickname = nickname;
    row.time = QStringLiteral("09:30");
    row.picture_size = size;
    row.bubble_picture = solid_image(size.width(), size.height(), Qt::darkGreen);
    row.picture_bytes = std::make_shared<const QByteArray>(bytes.isEmpty() ? encoded(row.bubble_picture) : bytes);
    return row;
}

} // namespace quorrin::test
