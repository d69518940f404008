#include "ui/image_codec.h"

#include "config/constants.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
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

// Anything else is read leniently like the usual decoders: characters
// outside the alphabet are skipped; whatever is left must still load as a
// picture.
std::optional<QImage> _load(const QByteArray& b64)
{
    if (b64.isEmpty())
        return std::nullopt;
    const QByteArray bytes = _decode_base64(b64);
    if (bytes.isEmpty() || !_picture_bytes_plausible(bytes))
        return std::nullopt;
    QImage image;
    if (!image.loadFromData(bytes) || image.isNull())
        return std::nullopt;
    return image;
}

} // namespace

bool _picture_bytes_plausible(const QByteArray& bytes)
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

QByteArray _decode_base64(const QByteArray& text)
{
    std::optional<QByteArray> strict = _strict_base64(text);
    return strict ? *std::move(strict) : QByteArray::fromBase64(text);
}

std::optional<QByteArray> _png_for_sending(const QImage& image, qint64 max_bytes)
{
    if (image.isNull())
        return std::nullopt;
    QImage picture = image;
    if (picture.width() > MAX_IMAGE_DIM || picture.height() > MAX_IMAGE_DIM)
        picture = picture.scaled(MAX_IMAGE_DIM, MAX_IMAGE_DIM, Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation);
    // Less zlib effort first: the PNG is just as lossless, about 2% larger,
    // and written more than twice as fast, which is most of the wait when a
    // picture is sent. Where that copy misses the limit, the default effort
    // decides, so that no picture is refused that the default would send.
    std::optional<QByteArray> png = _png_bytes(picture, PNG_FAST_QUALITY);
    if (png && png->size() <= max_bytes)
        return png;
    png = _png_bytes(picture, PNG_DEFAULT_QUALITY);
    if (!png || png->size() > max_bytes)
        return std::nullopt;
    return png;
}

std::optional<QByteArray> _png_bytes(const QImage& image, int quality)
{
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG", quality))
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

std::vector<std::optional<QImage>> _decode_bubble_images(const std::vector<std::string_view>& texts)
{
    std::vector<std::optional<QImage>> out(texts.size());
    if (texts.empty())
        return out;
    // The first one here: it loads Qt's image plugins before any helper
    // thread asks for them.
    out[0] = _decode_bubble_image(texts[0]);
    std::atomic<size_t> next{1};
    // Each slot of `out` is written by exactly one thread; the joins below
    // hand them all back to this one.
    auto work = [&texts, &out, &next] {
        for (size_t i = next.fetch_add(1); i < texts.size(); i = next.fetch_add(1))
            out[i] = _decode_bubble_image(texts[i]);
    };
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = std::min(texts.size() - 1, cores - 1);
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (size_t i = 0; i < helpers; ++i)
        threads.emplace_back(work);
    work();
    for (std::thread& t : threads)
        t.join();
    return out;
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
