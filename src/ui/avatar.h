#pragma once

// Avatars: nickname-derived, solid-colour and picture avatars drawn as
// circles at any size, and pictures prepared as small PNG avatars.

#include "protocol/json.h"

#include <QPixmap>
#include <QString>

#include <optional>

namespace quorrin {

inline constexpr int MAX_AVATAR_DIM = 128;
// Avatar pictures received with more pixels than this on a side are not
// decoded: they are drawn like "auto".
inline constexpr int MAX_DECODED_AVATAR_SIDE = 4096;
// Distinct avatars (by picture, size and dpr) kept decoded.
inline constexpr int AVATAR_CACHE_ENTRIES = 512;

struct AvatarSpec {
    Json mode = "auto";      // "auto", "color", "image" or any other text
    Json color = "#1565C0";
    Json image = "";         // Base64 PNG, or empty

    // Lenient reader: a value that is not an object gives the default; a
    // missing key gives that field's default; values are taken unchanged.
    static AvatarSpec from_dict(const Json& value);
    Json to_dict() const;    // {"mode", "color", "image"} in this order
    bool is_image() const;   // mode "image" with a non-empty picture
};

// size × size layout pixels, transparent outside the disc. `spec` absent
// draws the nickname-derived avatar. On a screen of `dpr` device pixels
// per pixel it is painted at size × dpr pixels with that device pixel
// ratio, so that it is as sharp as the text beside it. A picture that does
// not decode is drawn fully transparent; one larger than
// MAX_DECODED_AVATAR_SIDE on a side is drawn like "auto". Each distinct
// picture is decoded once: the same text gives the same pixmap again.
// GUI thread only.
QPixmap avatar_pixmap(const QString& nickname, int size = 40,
                      std::optional<AvatarSpec> spec = std::nullopt, qreal dpr = 1.0);
// The picture cut to a circle, or a fully transparent square on failure
// or when it is too large to decode. Cached like avatar_pixmap.
QPixmap image_avatar(const QString& b64, int size = 40, qreal dpr = 1.0);
// Base64 of a PNG at most 128 px on its longest side, or nullopt.
std::optional<QString> encode_avatar_image(const QString& path);

QString _auto_color(const QString& nickname);
QString _initial(const QString& nickname);

} // namespace quorrin
