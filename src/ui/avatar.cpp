#include "ui/avatar.h"

#include "config/text_rules.h"
#include "ui/image_codec.h"

#include <QBuffer>
#include <QByteArray>
#include <QCache>
#include <QColor>
#include <QCryptographicHash>
#include <QFont>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace quorrin {

namespace {

// Every copy of the program must hold these 17 colours in this order:
// members derive each other's colours independently from the nickname.
inline constexpr std::array<std::string_view, 17> NICKNAME_COLORS = {
    "#1565C0", "#1E88E5", "#42A5F5", "#0EA5E9", "#06B6D4", "#10B981",
    "#22C55E", "#84CC16", "#EAB308", "#F59E0B", "#F97316", "#EF4444",
    "#EC4899", "#D946EF", "#8B5CF6", "#6366F1", "#3B82F6",
};

// Fields of a received description may hold anything; drawing reads a
// field that is not text as its default.
QString _text_field(const Json& value, const char* fallback)
{
    if (!value.is_string())
        return QString::fromUtf8(fallback);
    return QString::fromStdString(value.get<std::string>());
}

// Begins painting on `pixmap`, fills the disc and hands back the painter
// for the caller to draw on.
std::unique_ptr<QPainter> _circle(QPixmap& pixmap, const QColor& color)
{
    auto painter = std::make_unique<QPainter>(&pixmap);
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setRenderHint(QPainter::TextAntialiasing, true);
    painter->setPen(Qt::NoPen);
    painter->setBrush(color);
    painter->drawEllipse(QRectF(QPointF(0, 0), pixmap.deviceIndependentSize()));
    return painter;
}

qreal _usable(qreal dpr)
{
    return dpr > 0 ? dpr : 1.0;
}

// size × size layout pixels at `dpr`: painting on it takes layout pixels.
QPixmap _transparent(int size, qreal dpr)
{
    const int pixels = std::max(0, qRound(std::max(size, 0) * dpr));
    QPixmap pixmap(pixels, pixels);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// The picture of an avatar, at a size and dpr, as every window draws it
// again with each message of its member.
struct AvatarPicture {
    enum State { Drawn, Refused, Undecodable };
    State state = Undecodable;
    QPixmap pixmap;   // only when Drawn
};

AvatarPicture _decode_avatar_picture(const QString& b64, int size, qreal dpr)
{
    AvatarPicture out;
    if (size <= 0)
        return out;
    // The default mode skips characters outside the alphabet (line breaks).
    const QByteArray bytes = QByteArray::fromBase64(b64.toLatin1());
    if (!picture_bytes_plausible(bytes))
        return out;
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return out;
    QImageReader reader(&buffer);
    // A small file may hold a huge picture (a 118 KB PNG of 5,500 × 5,500
    // pixels takes most of a second to decode): its header tells first.
    const QSize announced = reader.size();
    if (announced.width() > MAX_DECODED_AVATAR_SIDE || announced.height() > MAX_DECODED_AVATAR_SIDE) {
        out.state = AvatarPicture::Refused;
        return out;
    }
    const QImage picture = reader.read();
    if (picture.isNull())
        return out;
    if (picture.width() > MAX_DECODED_AVATAR_SIDE || picture.height() > MAX_DECODED_AVATAR_SIDE) {
        out.state = AvatarPicture::Refused;
        return out;
    }
    QPixmap pixmap = _transparent(size, dpr);
    // Cut and painted in device pixels: the picture keeps all the detail
    // the screen can show.
    const int pixels = pixmap.width();
    const QImage scaled = picture.scaled(pixels, pixels, Qt::KeepAspectRatioByExpanding,
                                         Qt::SmoothTransformation);
    if (scaled.isNull())
        return out;
    const int x = std::max(0, (scaled.width() - pixels) / 2);
    const int y = std::max(0, (scaled.height() - pixels) / 2);

    pixmap.setDevicePixelRatio(1.0);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    QPainterPath clip;
    clip.addEllipse(QRectF(0, 0, pixels, pixels));
    painter.setClipPath(clip);
    painter.drawImage(QPoint(0, 0), scaled, QRect(x, y, pixels, pixels));
    painter.end();
    pixmap.setDevicePixelRatio(dpr);
    out.state = AvatarPicture::Drawn;
    out.pixmap = pixmap;
    return out;
}

// Every message row draws its member's avatar: each distinct picture is
// decoded once per size and dpr. Keyed by a digest of the text, so that
// the cache holds no copies of long texts. GUI thread only, as pixmaps are.
const AvatarPicture& _cached_avatar_picture(const QString& b64, int size, qreal dpr)
{
    static QCache<QByteArray, AvatarPicture> cache(AVATAR_CACHE_ENTRIES);
    QByteArray key = QCryptographicHash::hash(b64.toUtf8(), QCryptographicHash::Sha256);
    key += QByteArray::number(size) + '@' + QByteArray::number(dpr, 'g', 6);
    if (const AvatarPicture* hit = cache.object(key))
        return *hit;
    auto* picture = new AvatarPicture(_decode_avatar_picture(b64, size, dpr));
    cache.insert(key, picture);   // takes it; with a cost of 1 it always fits
    return *cache.object(key);
}

} // namespace

QString nickname_color(const QString& nickname)
{
    const QByteArray bytes = (nickname.isEmpty() ? QStringLiteral("?") : nickname).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
    // 256 ≡ 1 (mod 17), so the digest read as one big-endian number leaves
    // the same remainder as the sum of its bytes.
    unsigned sum = 0;
    for (char byte : digest)
        sum += static_cast<unsigned char>(byte);
    return QString::fromLatin1(NICKNAME_COLORS[sum % NICKNAME_COLORS.size()].data(),
                               static_cast<qsizetype>(NICKNAME_COLORS[sum % NICKNAME_COLORS.size()].size()));
}

QString nickname_initial(const QString& nickname)
{
    const QString trimmed = trim_text(nickname.isEmpty() ? QStringLiteral("?") : nickname);
    if (trimmed.isEmpty())
        return QStringLiteral("?");
    return cut_chars(trimmed, 1);
}

QPixmap avatar_pixmap(const QString& nickname, int size, std::optional<Avatar> spec, qreal dpr)
{
    dpr = _usable(dpr);
    if (spec && spec->is_image()) {
        const AvatarPicture& picture = _cached_avatar_picture(_text_field(spec->image, ""), size, dpr);
        if (picture.state == AvatarPicture::Drawn)
            return picture.pixmap;
        // A picture too large to decode draws like "auto"; one that does
        // not decode stays blank.
        if (picture.state == AvatarPicture::Undecodable)
            return _transparent(size, dpr);
        spec.reset();
    }
    QPixmap pixmap = _transparent(size, dpr);
    if (size <= 0)
        return pixmap;

    // A colour text that does not parse draws like "auto".
    QColor color;
    if (spec && _text_field(spec->mode, "auto") == QLatin1String("color"))
        color = QColor::fromString(_text_field(spec->color, "#1565C0"));
    if (!color.isValid())
        color = QColor::fromString(nickname_color(nickname));

    auto painter = _circle(pixmap, color);
    QFont font;
    font.setFamilies({QStringLiteral("Microsoft YaHei")});
    font.setStyleHint(QFont::SansSerif);
    font.setBold(true);
    font.setPointSize(std::max(1, static_cast<int>(size / 2.4)));
    painter->setFont(font);
    painter->setPen(Qt::white);
    painter->drawText(QRect(0, 0, size, size), Qt::AlignCenter, nickname_initial(nickname));
    painter->end();
    return pixmap;
}

QPixmap image_avatar(const QString& b64, int size, qreal dpr)
{
    dpr = _usable(dpr);
    const AvatarPicture& picture = _cached_avatar_picture(b64, size, dpr);
    return picture.state == AvatarPicture::Drawn ? picture.pixmap : _transparent(size, dpr);
}

std::optional<QString> encode_avatar_image(const QString& path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    QImage picture = reader.read();
    if (picture.isNull())
        return std::nullopt;
    if (picture.width() > MAX_AVATAR_DIM || picture.height() > MAX_AVATAR_DIM)
        picture = picture.scaled(MAX_AVATAR_DIM, MAX_AVATAR_DIM, Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation);
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !picture.save(&buffer, "PNG"))
        return std::nullopt;
    return QString::fromLatin1(png.toBase64());
}

} // namespace quorrin
