/*
 * Paints a vertical gradient and 400 translucent ellipses, then adds optional noise pixel by
 * pixel. One seeded generator drives both steps, and the shapes are drawn first, so changing the
 * grain leaves them as they were.
 */
#include "bench_photo.h"

#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>

namespace quorrin::bench {

QImage make_photo(int width, int height, int grain, unsigned seed)
{
    QImage img(width, height, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    {
        // The inner scope ends the painter before the pixels are written directly.
        QPainter p(&img);
        QLinearGradient sky(0, 0, 0, height);
        sky.setColorAt(0, QColor::fromHsv(int(rng.bounded(360)), 120, 200));
        sky.setColorAt(1, QColor(240, 200, 150));
        p.fillRect(img.rect(), sky);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 400; ++i) {
            p.setBrush(QColor::fromHsv(int(rng.bounded(360)), 80 + int(rng.bounded(120)), 80 + int(rng.bounded(170)), 120));
            p.drawEllipse(QPointF(rng.bounded(width), rng.bounded(height)), 20 + rng.bounded(200), 20 + rng.bounded(150));
        }
    }
    if (grain > 0) {
        for (int y = 0; y < height; ++y) {
            auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < width; ++x) {
                // A grain of 3 draws 0 to 6 and shifts it to -3 to 3. All three channels get the
                // same change, clamped to 0 to 255.
                const int n = int(rng.bounded(2 * grain + 1)) - grain;
                const QRgb c = line[x];
                line[x] = qRgb(qBound(0, qRed(c) + n, 255), qBound(0, qGreen(c) + n, 255),
                               qBound(0, qBlue(c) + n, 255));
            }
        }
    }
    return img;
}

} // namespace quorrin::bench
