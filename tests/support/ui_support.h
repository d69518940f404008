#pragma once

// Helpers for the widget tests (header only: the shared support library
// has no GUI module): a temporary data home, pictures made on the fly and
// pixel checks.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace quorrin::test {

// Points XDG_DATA_HOME (APPDATA on Windows) at a fresh temporary folder, so
// the program's base directory (fixed at its first use) never lies in the
// real home folder.
// Create it before anything asks QStandardPaths.
class TempDataHome {
public:
    TempDataHome()
    {
        qputenv("XDG_DATA_HOME", _dir.path().toUtf8());
#ifdef Q_OS_WIN
        qputenv("APPDATA", _dir.path().toUtf8());
#endif
    }
    QString path() const { return _dir.path(); }
    bool is_valid() const { return _dir.isValid(); }

private:
    QTemporaryDir _dir;
};

inline QImage solid_image(int width, int height, const QColor& color)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

inline QByteArray encoded(const QImage& image, const char* format = "PNG")
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

inline QString png_b64(const QImage& image)
{
    return QString::fromLatin1(encoded(image).toBase64());
}

inline QColor pixel(const QPixmap& pixmap, int x, int y)
{
    return pixmap.toImage().pixelColor(x, y);
}

inline bool fully_transparent(const QPixmap& pixmap)
{
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) != 0)
                return false;
        }
    }
    return true;
}

// A point inside the disc but away from the initial in the middle.
inline QColor disc_color(const QPixmap& pixmap)
{
    return pixel(pixmap, pixmap.width() / 2, pixmap.height() / 10 + 1);
}

} // namespace quorrin::test
