#include "ui/image_codec.h"

#include "config/constants.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

namespace quorrin {

namespace {

inline constexpr unsigned char NOT_B64 = 0xFF;

constexpr std::array<unsigned char, 256> _b64_table()
{
    std::array<unsigned char, 256> table{};
    table.fill(NOT_B64);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return table;
}

// Strict standard padded Base64, the form every sender writes, decoded
// with a table: several times faster than Qt's general decoder on the
// megabytes of a picture. nullopt for anything else.
std::optional<QByteArray> _strict_base64(const QByteArray& text)
{
    static constexpr std::array<unsigned char, 256> table = _b64_table();
    const qsizetype n = text.size();
    if (n == 0 || n % 4 != 0)
        return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(text.constData());
    const int pad = in[n - 1] != '=' ? 0 : in[n - 2] == '=' ? 2 : 1;
    QByteArray out(n / 4 * 3 - pad, Qt::Uninitialized);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    const qsizetype full = pad ? n - 4 : n;
    qsizetype o = 0;
    for (qsizetype i = 0; i < full; i += 4) {
        const unsigned a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
        if ((a | b | c | d) > 63)
            return std::nullopt;
        const unsigned v = a << 18 | b << 12 | c << 6 | d;
        dst[o++] = static_cast<unsigned char>(v >> 16);
        dst[o++] = static_cast<unsigned char>(v >> 8);
        dst[o++] = static_cast<unsigned char>(v);
    }
    if (pad) {
        const unsigned a = table[in[n - 4]], b = table[in[n - 3]];
        const unsigned c = pad == 1 ? table[in[n - 2]] : 0;
        if ((a | b | c) > 63)
            return std::nullopt;
        const unsigned v = a << 18 | b << 12 | c << 6;
        dst[o++] = static_cast<unsigned char>(v >> 16);
        if (pad == 1)
            dst[o++] = static_cast<unsigned char>(v >> 8);
    }
    return out;
}

// Whether a sender may have sent a picture of `size`: at most
// MAX_IMAGE_AREA pixels and MAX_IMAGE_SIDE on a side (earlier versions
// send at most MAX_IMAGE_DIM on a side, which is within both).
bool _within_received_limit(const QSize& size)
{
    if (size.width() > MAX_IMAGE_SIDE || size.height() > MAX_IMAGE_SIDE)
        return false;
    return std::int64_t(qMax(size.width(), 0)) * qMax(size.height(), 0) <= MAX_IMAGE_AREA;
}

// Picture bytes decoded, unless their header announces more than a sender
// sends: a small file can hold a huge picture (118 KB for 5,500 × 5,500
// pixels, most of a second to decode).
std::optional<QImage> _read_within_limit(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer);
    if (!_within_received_limit(reader.size()))
        return std::nullopt;
    QImage image = reader.read();
    if (image.isNull() || !_within_received_limit(image.size()))
        return std::nullopt;
    return image;
}

// Base64 characters read for a picture's header: the first 192 bytes of
// the file hold the header of a PNG without metadata before its size;
// 48 KiB hold that of every PNG and of nearly every JPEG (whose size comes
// after its metadata segments).
inline constexpr size_t SHORT_PREFIX_CHARS = 256;
inline constexpr size_t PREFIX_CHARS = 65536;

// Set once a picture has been read on any thread: Qt's image plugins are
// loaded by then, and helper threads may start together.
std::atomic<bool> _plugins_loaded{false};

// The picture's size as its header gives it, or an invalid size.
QSize _header_size(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer);
    const QSize size = reader.canRead() ? reader.size() : QSize();
    _plugins_loaded.store(true);
    return size.isValid() && !size.isEmpty() ? size : QSize();
}

// The head read from the first bytes of a long standard Base64 text, or
// nullopt when they do not tell the picture's size.
std::optional<PictureHead> _head_of_prefix(std::string_view b64, size_t chars)
{
    const std::optional<QByteArray> start = _strict_base64(QByteArray(b64.data(), qsizetype(chars)));
    if (!start)
        return std::nullopt;
    const QSize size = _header_size(*start);
    if (!size.isValid())
        return std::nullopt;
    return PictureHead{bubble_image_size(size), std::nullopt};
}

std::optional<PictureHead> _quick_head(std::string_view b64)
{
    if (b64.size() <= PREFIX_CHARS)
        return std::nullopt;
    // A history holds dozens of pictures: a PNG's short prefix first
    // (where a JPEG's size is, a short prefix cannot tell, and its reader
    // would warn of the cut).
    constexpr std::string_view PNG_SIGNATURE_BASE64 = "iVBORw0KGgo";
    if (b64.substr(0, PNG_SIGNATURE_BASE64.size()) == PNG_SIGNATURE_BASE64)
        if (std::optional<PictureHead> head = _head_of_prefix(b64, SHORT_PREFIX_CHARS))
            return head;
    return _head_of_prefix(b64, PREFIX_CHARS);
}

// The head where it comes cheap: from the start of a long text, or from
// the whole of a short one whose header gives the size. Sets *undecided
// when only read_picture_head can tell; nullopt without it means no
// picture.
std::optional<PictureHead> _cheap_head(std::string_view b64, bool* undecided)
{
    *undecided = false;
    if (b64.empty())
        return std::nullopt;
    if (std::optional<PictureHead> head = _quick_head(b64))
        return head;
    if (b64.size() > PREFIX_CHARS) {
        *undecided = true;
        return std::nullopt;
    }
    const QByteArray bytes = decode_base64(QByteArray::fromRawData(b64.data(), static_cast<qsizetype>(b64.size())));
    if (bytes.isEmpty() || !picture_bytes_plausible(bytes))
        return std::nullopt;
    const QSize size = _header_size(bytes);
    if (size.isValid())
        return PictureHead{bubble_image_size(size), std::nullopt};
    *undecided = true;
    return std::nullopt;
}

} // namespace

bool picture_bytes_plausible(const QByteArray& bytes)
{
    static constexpr char PNG_SIGNATURE[] = "\x89PNG\r\n\x1a\n";
    constexpr qsizetype SIGNATURE_SIZE = 8;
    constexpr qsizetype CHUNK_OVERHEAD = 12;   // length, type, CRC
    if (!bytes.startsWith(QByteArrayView(PNG_SIGNATURE, SIGNATURE_SIZE)))
        return true;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    qsizetype at = SIGNATURE_SIZE;
    while (bytes.size() - at >= CHUNK_OVERHEAD) {
        const quint32 length = quint32(data[at]) << 24 | quint32(data[at + 1]) << 16
                | quint32(data[at + 2]) << 8 | quint32(data[at + 3]);
        if (qint64(length) > qint64(bytes.size() - at - CHUNK_OVERHEAD))
            return false;
        if (std::memcmp(data + at + 4, "IEND", 4) == 0)
            return true;
        at += CHUNK_OVERHEAD + qsizetype(length);
    }
    // Ends without IEND, but nothing announced more than is there: the
    // reader stops at the end cheaply.
    return true;
}

std::optional<QImage> decode_picture_bytes(const QByteArray& bytes)
{
    if (bytes.isEmpty() || !picture_bytes_plausible(bytes))
        return std::nullopt;
    return _read_within_limit(bytes);
}

QByteArray decode_base64(const QByteArray& text)
{
    std::optional<QByteArray> strict = _strict_base64(text);
    return strict ? *std::move(strict) : QByteArray::fromBase64(text);
}

std::optional<QByteArray> png_for_sending(const QImage& image, qint64 max_bytes)
{
    if (image.isNull())
        return std::nullopt;
    // Less zlib effort first: the PNG is just as lossless, about 2% larger,
    // and written more than twice as fast, which is most of the wait when a
    // picture is sent. Where that copy misses the limit, the default effort
    // decides, so that no picture is refused that the default would send.
    const auto encode = [max_bytes](const QImage& picture) -> std::optional<QByteArray> {
        std::optional<QByteArray> png = png_at_quality(picture, PNG_FAST_QUALITY);
        if (png && png->size() <= max_bytes)
            return png;
        png = png_at_quality(picture, PNG_DEFAULT_QUALITY);
        if (!png || png->size() > max_bytes)
            return std::nullopt;
        return png;
    };
    for (const QSize& size : sending_sizes(image.size())) {
        const QImage picture = size == image.size()
                ? image
                : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (std::optional<QByteArray> png = encode(picture))
            return png;
    }
    return std::nullopt;
}

QSize area_fit(const QSize& size)
{
    const std::int64_t w = qMax(size.width(), 1), h = qMax(size.height(), 1);
    double scale = 1.0;
    if (w * h > MAX_IMAGE_AREA)
        scale = std::sqrt(double(MAX_IMAGE_AREA) / double(w * h));
    scale = std::min(scale, double(MAX_IMAGE_SIDE) / double(std::max(w, h)));
    if (scale >= 1.0)
        return QSize(int(w), int(h));
    // Rounded down, so that the result never passes either limit.
    QSize out(qMax(1, int(std::floor(double(w) * scale))), qMax(1, int(std::floor(double(h) * scale))));
    while (std::int64_t(out.width()) * out.height() > MAX_IMAGE_AREA)
        out = out.width() >= out.height() ? QSize(out.width() - 1, out.height()) : QSize(out.width(), out.height() - 1);
    return out;
}

// Past this ratio of long to short side a picture is sent by its area.
inline constexpr std::int64_t ELONGATED_RATIO = 3;

std::vector<QSize> sending_sizes(const QSize& size)
{
    // The last size is the one every earlier version sends (its long side
    // at most MAX_IMAGE_DIM): a picture that could be sent before can still
    // be sent.
    QSize smallest = size;
    if (size.width() > MAX_IMAGE_DIM || size.height() > MAX_IMAGE_DIM)
        smallest = size.scaled(MAX_IMAGE_DIM, MAX_IMAGE_DIM, Qt::KeepAspectRatio);
    smallest = QSize(qMax(smallest.width(), 1), qMax(smallest.height(), 1));
    std::vector<QSize> sizes;
    // Members before this version refuse a picture with a side over
    // MAX_IMAGE_DIM. Up to ELONGATED_RATIO the long-side size is still
    // readable, so such pictures keep the size every copy shows; longer
    // ones (tall screenshots) would be a thin unreadable strip, and go by
    // their area instead.
    const std::int64_t long_side = qMax(size.width(), size.height());
    const std::int64_t short_side = qMax(qMin(size.width(), size.height()), 1);
    if (long_side <= ELONGATED_RATIO * short_side) {
        sizes.push_back(smallest);
        return sizes;
    }
    QSize next = area_fit(size);
    // Each step keeps 3/4 of the sides (a bit over half the pixels).
    while (next.width() > smallest.width() || next.height() > smallest.height()) {
        sizes.push_back(next);
        next = QSize(qMax(next.width() * 3 / 4, 1), qMax(next.height() * 3 / 4, 1));
    }
    sizes.push_back(smallest);
    return sizes;
}

std::optional<QByteArray> png_at_quality(const QImage& image, int quality)
{
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG", quality))
        return std::nullopt;
    return png;
}

std::optional<EncodedImage> encode_image_file(const QString& path)
{
    QImageReader reader(path);
    reader.setAutoTransform(false);
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return std::nullopt;
    const auto png = png_for_sending(image, MAX_IMAGE_BYTES);
    if (!png)
        return std::nullopt;
    return EncodedImage{QString::fromLatin1(png->toBase64()), QFileInfo(path).fileName()};
}

std::optional<PictureHead> read_picture_head(std::string_view b64, qreal dpr)
{
    if (b64.empty())
        return std::nullopt;
    if (std::optional<PictureHead> head = _quick_head(b64))
        return head;
    const QByteArray text = QByteArray::fromRawData(b64.data(), static_cast<qsizetype>(b64.size()));
    const QByteArray bytes = decode_base64(text);
    if (bytes.isEmpty() || !picture_bytes_plausible(bytes))
        return std::nullopt;
    const QSize size = _header_size(bytes);
    if (size.isValid())
        return PictureHead{bubble_image_size(size), std::nullopt};
    // No size in the header (or no reader that knows the format): only a
    // full decode tells whether this is a picture.
    std::optional<QImage> image = decode_bubble_bytes(bytes, dpr);
    if (!image)
        return std::nullopt;
    const QSizeF logical = image->deviceIndependentSize();
    const QSize shown(qMax(1, qRound(logical.width())), qMax(1, qRound(logical.height())));
    return PictureHead{shown, std::move(image)};
}

bool image_plugins_loaded()
{
    return _plugins_loaded.load();
}

std::optional<PictureHead> read_picture_head_cheaply(std::string_view b64, bool* undecided)
{
    return _cheap_head(b64, undecided);
}

std::optional<QImage> decode_bubble_bytes(const QByteArray& bytes, qreal dpr)
{
    if (bytes.isEmpty() || !picture_bytes_plausible(bytes))
        return std::nullopt;
    std::optional<QImage> read = _read_within_limit(bytes);
    _plugins_loaded.store(true);
    if (!read)
        return std::nullopt;
    QImage image = *std::move(read);
    const QSize target = device_size(bubble_image_size(image.size()), dpr);
    if (target != image.size())
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    image.setDevicePixelRatio(dpr);
    return image;
}

QSize bubble_image_size(const QSize& size)
{
    if (size.width() <= BUBBLE_IMAGE_DIM && size.height() <= BUBBLE_IMAGE_DIM)
        return QSize(qMax(size.width(), 1), qMax(size.height(), 1));
    // Exactly what QPixmap::scaled computes, so that a bubble given a
    // picture of this size keeps it as it is.
    QSize target = size.scaled(BUBBLE_IMAGE_DIM, BUBBLE_IMAGE_DIM, Qt::KeepAspectRatio);
    target.rwidth() = qMax(target.width(), 1);
    target.rheight() = qMax(target.height(), 1);
    return target;
}

QSize device_size(const QSize& shown, qreal dpr)
{
    if (!(dpr > 0))
        dpr = 1;
    return QSize(qMax(1, qRound(shown.width() * dpr)), qMax(1, qRound(shown.height() * dpr)));
}

std::optional<QImage> decode_bubble_image(const QString& b64, qreal dpr)
{
    const QByteArray bytes = b64.toLatin1();
    return decode_bubble_image(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), dpr);
}

std::optional<QImage> decode_bubble_image(std::string_view b64, qreal dpr)
{
    // The text is only read here, never copied.
    if (b64.empty())
        return std::nullopt;
    return decode_bubble_bytes(decode_base64(QByteArray::fromRawData(b64.data(), static_cast<qsizetype>(b64.size()))),
                                dpr);
}

} // namespace quorrin
