#pragma once

// Avatars: nickname-derived, solid-colour and picture avatars drawn as
// circles at any size, and pictures prepared as small PNG avatars.

#include "protocol/messages.h"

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

// size × size layout pixels, transparent outside the disc. `spec` absent
// draws the nickname-derived avatar. On a screen of `dpr` device pixels
// per pixel it is painted at size × dpr pixels with that device pixel
// ratio, so that it is as sharp as the text beside it. A picture that does
// not decode is drawn fully transparent; one larger than
// MAX_DECODED_AVATAR_SIDE on a side is drawn like "auto". Each distinct
// picture is decoded once: the same text gives the same pixmap again.
// GUI thread only.
QPixmap avatar_pixmap(const QString& nickname, int size = 40,
                      std::optional<Avatar> spec = std::nullopt, qreal dpr = 1.0);
// The picture cut to a circle, or a fully transparent square on failure
// or when it is too large to decode. Cached like avatar_pixmap.
QPixmap image_avatar(const QString& b64, int size = 40, qreal dpr = 1.0);
// Base64 of a PNG at most 128 px on its longest side, or nullopt.
std::optional<QString> encode_avatar_image(const QString& path);

QString nickname_color(const QString& nickname);
QString nickname_initial(const QString& nickname);

} // namespace quorrin
