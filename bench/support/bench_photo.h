#pragma once

// Pictures that look like photos to a PNG encoder (soft gradients, shapes
// and, optionally, sensor grain), so that sizes and timings are those of
// real pictures rather than of flat ones.

#include <QImage>

namespace quorrin::bench {

// `grain` is the largest change of a channel per pixel (0: none); `seed`
// varies the shapes.
QImage make_photo(int width, int height, int grain, unsigned seed);

} // namespace quorrin::bench
