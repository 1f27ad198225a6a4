/*
 * Computes expected pictures one pixel at a time, straight from the formula or the box's edges, on
 * a 32-bit copy of the input.
 */
#include "naive.h"

#include <algorithm>
#include <cmath>

namespace naive {

QImage render(const QImage& before, int left, int top, int right, int bottom, float degree, int lastColumn)
{
    if (left < 0 || top < -1 || right <= left || bottom <= top)
        return {};
    const QImage old = before.convertToFormat(QImage::Format_RGB32);
    QImage img = old;
    const int W = img.width(), H = img.height();
    const double d = degree, w = right - left;
    const int last = lastColumn < 0 ? right + 1 : std::min(lastColumn, right + 1);
    for (int c = left + 1; c <= last && c < W - 2; ++c) {
        // With w = 60, d = 0.6 and c - left = 15 the cosine is nearly -1, so s is about 1.6 * 0.6
        // * 10 + 1 = 10.6 and row 40 lands on row 29.
        const double s = (1.0 - d * std::cos(12.5 * (c - left) / w)) * std::fabs(d) * w / 6.0 + 1.0;
        // Rows are read from the untouched copy and written downwards, so a lower row overwrites a
        // higher one on the same target.
        for (int r = top + 1; r <= bottom && r <= H - 3; ++r) {
            const long to = std::lround(float(r - s));
            if (to >= 0 && to < H)
                img.setPixel(c, int(to), old.pixel(c, r));
        }
    }
    return img;
}

QImage withBox(const QImage& before, int x1, int y1, int x2, int y2)
{
    QImage img = before.convertToFormat(QImage::Format_RGB32);
    if (x1 == x2 && y1 == y2)
        return img;
    const int l = std::min(x1, x2), r = std::max(x1, x2), t = std::min(y1, y2), b = std::max(y1, y2);
    // Only the loops are clamped; a side outside the picture is not drawn along its border.
    for (int y = std::max(t, 0); y <= std::min(b, img.height() - 1); ++y)
        for (int x = std::max(l, 0); x <= std::min(r, img.width() - 1); ++x)
            if (x == l || x == r || y == t || y == b)
                img.setPixel(x, y, img.pixel(x, y) ^ 0x00FFFFFFu);
    return img;
}

} // namespace naive
