#include "ui/image_codec.h"

#include "config/constants.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>

namespace quorrin {

namespace {

// Lenient like the usual decoders: characters outside the alphabet are
// skipped; whatever is left must still load as a picture.
std::optional<QImage> _load(const QByteArray& b64)
{
    if (b64.isEmpty())
        return std::nullopt;
    const QByteArray bytes = QByteArray::fromBase64(b64);
    if (bytes.isEmpty())
        return std::nullopt;
    QImage image;
    if (!image.loadFromData(bytes) || image.isNull())
        return std::nullopt;
    return image;
}

} // namespace

std::optional<QByteArray> _png_for_sending(const QImage& image, qint64 max_bytes)
{
    if (image.isNull())
        return std::nullopt;
    QImage picture = image;
    if (picture.width() > MAX_IMAGE_DIM || picture.height() > MAX_IMAGE_DIM)
        picture = picture.scaled(MAX_IMAGE_DIM, MAX_IMAGE_DIM, Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation);
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !picture.save(&buffer, "PNG"))
        return std::nullopt;
    if (png.size() > max_bytes)
        return std::nullopt;
    return png;
}

std::optional<EncodedImage> _encode_image(const QString& path)
{
    QImageReader reader(path);
    reader.setAutoTransform(false);
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return std::nullopt;
    const auto png = _png_for_sending(image, MAX_IMAGE_BYTES);
    if (!png)
        return std::nullopt;
    return EncodedImage{QString::fromLatin1(png->toBase64()), QFileInfo(path).fileName()};
}

std::optional<QPixmap> _decode_image(const QString& b64)
{
    const auto image = _load(b64.toLatin1());
    if (!image)
        return std::nullopt;
    QPixmap pixmap = QPixmap::fromImage(*image);
    if (pixmap.isNull())
        return std::nullopt;
    return pixmap;
}

QSize bubble_image_size(const QSize& size)
{
    // Exactly what QPixmap::scaled computes, so that a bubble given a
    // picture of this size keeps it as it is.
    QSize target = size.scaled(BUBBLE_IMAGE_DIM, BUBBLE_IMAGE_DIM, Qt::KeepAspectRatio);
    target.rwidth() = qMax(target.width(), 1);
    target.rheight() = qMax(target.height(), 1);
    return target;
}

std::optional<QImage> _decode_bubble_image(const QString& b64)
{
    const QByteArray bytes = b64.toLatin1();
    return _decode_bubble_image(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

std::optional<QImage> _decode_bubble_image(std::string_view b64)
{
    // The text is only read here, never copied.
    auto image = _load(QByteArray::fromRawData(b64.data(), static_cast<qsizetype>(b64.size())));
    if (!image)
        return std::nullopt;
    const QSize target = bubble_image_size(image->size());
    if (target != image->size())
        return image->scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace quorrin
