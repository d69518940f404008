#pragma once

// Pictures of chat messages: every picture travels as standard Base64 of a
// PNG of at most MAX_IMAGE_AREA pixels, MAX_IMAGE_SIDE on its longer side,
// and MAX_IMAGE_BYTES long.

#include <QByteArray>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrin {

// Longest side of the picture shown in a message bubble.
inline constexpr int BUBBLE_IMAGE_DIM = 180;

struct EncodedImage {
    QString data_b64;   // padded standard Base64 of the PNG
    QString name;       // the file's name without its folder
};

// The picture file at `path` ready to send, or nullopt when it is not a
// readable picture or its PNG is larger than MAX_IMAGE_BYTES.
std::optional<EncodedImage> encode_image_file(const QString& path);

// PNG "quality" (zlib effort) tried first when sending, and Qt's default.
inline constexpr int PNG_FAST_QUALITY = 50;
inline constexpr int PNG_DEFAULT_QUALITY = -1;

// `image` shrunk to the first of sending_sizes whose PNG fits and encoded
// as PNG; nullopt when that fails or even the last size's PNG has more
// than `max_bytes` bytes. At each size the fast encoding is sent when it
// fits; otherwise the default encoding, if that one fits.
std::optional<QByteArray> png_for_sending(const QImage& image, qint64 max_bytes);

// `size` shrunk (keeping its aspect ratio, never enlarged) to at most
// MAX_IMAGE_AREA pixels and MAX_IMAGE_SIDE on its long side.
QSize area_fit(const QSize& size);

// The sizes a picture of `size` is tried at when sent, largest first:
// Only the size fitted into MAX_IMAGE_DIM on its long side (what every
// copy shows) for pictures up to 3:1; for longer ones area_fit, then
// steps of 3/4, and last that same long-side size.
std::vector<QSize> sending_sizes(const QSize& size);

// `image` as PNG at the given quality (-1: Qt's default), unscaled.
std::optional<QByteArray> png_at_quality(const QImage& image, int quality);

// The bytes of Base64 text: standard padded text fast, anything else the
// lenient way (characters outside the alphabet skipped).
QByteArray decode_base64(const QByteArray& text);

// False for picture bytes that the decoders handle at a cost out of all
// proportion to their size: a PNG chunk whose announced length runs past
// the end of the data (the PNG reader then allocates and touches that
// length: 1.4 GB and most of a second for a 300-byte picture from another
// member). Such a file is cut short and decodes to nothing anyway. Every
// decoder of pictures from outside asks this first.
bool picture_bytes_plausible(const QByteArray& bytes);

// Picture file bytes decoded in full, or nullopt: refused like every
// received picture when implausible or above what a sender sends.
std::optional<QImage> decode_picture_bytes(const QByteArray& bytes);

// Every decoder here refuses a picture whose header announces more than a
// sender sends (MAX_IMAGE_AREA pixels, MAX_IMAGE_SIDE on a side), before
// decoding it.
//
// The picture that the Base64 text holds as an image, already scaled
// (smoothly, keeping its aspect ratio) to the size a message bubble shows
// it at on a screen of `dpr` device pixels per pixel, so that drawing a
// bubble scales nothing more: bubble_image_size × dpr pixels, with that
// device pixel ratio.
// Safe on any thread.
std::optional<QImage> decode_bubble_image(const QString& b64, qreal dpr = 1.0);
std::optional<QImage> decode_bubble_image(std::string_view b64, qreal dpr = 1.0);

// A received picture read only as far as its header: enough to build its
// bubble at the final size before the pixels are decoded.
struct PictureHead {
    QSize shown;                  // the size its bubble shows it at, in pixels of the layout
    std::optional<QImage> image;  // already at `shown` (and dpr), where the header alone did not tell
};

// The head of the picture that the Base64 text holds, read from the text's
// first bytes where they tell the size, or nullopt when the text holds no
// picture. Where the start tells nothing, the whole text is decoded: a
// picture that only that finds, or a format whose header gives no size, is
// decoded in full here, so that nullopt always means "no picture". A
// picture whose header reads may still fail its full decode later (cut
// short, or chunks that announce more than is there). The text is only
// read.
std::optional<PictureHead> read_picture_head(std::string_view b64, qreal dpr = 1.0);

// The head when the text's start (or the whole of a short text) tells it
// in some microseconds; else nullopt, with `undecided` set when only
// read_picture_head can tell.
std::optional<PictureHead> read_picture_head_cheaply(std::string_view b64, bool* undecided);

// True once a picture has been read on any thread: Qt's image plugins are
// loaded, and several threads may read pictures at once.
bool image_plugins_loaded();

// The picture file `bytes` decoded and scaled to bubble size, or nullopt.
// Safe on any thread.
std::optional<QImage> decode_bubble_bytes(const QByteArray& bytes, qreal dpr = 1.0);

// The size a picture of `size` is shown at in a bubble: fitted into
// BUBBLE_IMAGE_DIM × BUBBLE_IMAGE_DIM, keeping its aspect ratio. A picture
// that fits keeps its own size: enlarged, it would only be blurred.
QSize bubble_image_size(const QSize& size);

// Device pixels of `shown` layout pixels on a screen of `dpr`.
QSize device_size(const QSize& shown, qreal dpr);

} // namespace quorrin
