#pragma once

// The strip above the input box holding the pictures about to be sent:
// a small thumbnail of each with its own remove button.

#include "config/constants.h"
#include "ui/image_codec.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <vector>

class QHBoxLayout;

namespace quorrin {

// A picture ready to send: its PNG as sending encodes it, and its name.
struct Attachment {
    QByteArray png;
    QString name;
};

class AttachmentStrip : public QWidget {
    Q_OBJECT
public:
    // `max_bytes`: the largest PNG that is taken (the sending limit).
    explicit AttachmentStrip(QWidget* parent = nullptr, qint64 max_bytes = MAX_IMAGE_BYTES);

    // Encodes `image` for sending and adds it; false (with refused) when it
    // cannot be encoded within the limit.
    bool add_picture(const QImage& image, const QString& name);
    void remove_at(int index);
    void clear();
    int count() const { return int(_items.size()); }
    const std::vector<Attachment>& attachments() const { return _items; }
    // Every picture as it is sent (Base64 and name), in order; the strip
    // is empty afterwards.
    std::vector<EncodedImage> take_all();

    // Longest side of a thumbnail.
    static constexpr int THUMB_DIM = 64;

signals:
    void refused(const QString& message);
    void changed(int count);

private:
    void _rebuild();

    const qint64 _max_bytes;
    std::vector<Attachment> _items;
    std::vector<QImage> _thumbs;
    QHBoxLayout* _row = nullptr;
};

} // namespace quorrin
