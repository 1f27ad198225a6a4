#include "render/renderer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace render {

double columnShift(float degree, int c, int selLeft, int width)
{
    const double d = degree;
    const double u = 12.5 * double(c - selLeft) / double(width);
    const double p = (-d) * std::cos(u) + 1.0;
    return p * std::fabs(d) * double(width) / 6.0 + 1.0;
}

qint64 percentDone(int c, int selLeft, int width)
{
    // The quotient first, then the factor, then the fraction dropped towards minus infinity.
    return qint64(std::floor(double(c - selLeft) / double(width) * 100.0));
}

QString percentText(int c, int selLeft, int width) { return QString::number(percentDone(c, selLeft, width)); }

namespace detail {

void renderRawRect(QRgb* pixels, qsizetype stride, int width, int height, int left, int top, int right, int bottom,
                   float degree)
{
    // The columns a tick renders (selLeft + 1 to selRight + 1, short of the last two) and
    // the rows of each (selTop + 1 to selBottom, short of the last two).
    const int firstCol = left + 1, lastCol = std::min(right + 1, width - 3);
    const int firstRow = top + 1, lastRow = std::min(bottom, height - 3);
    if (firstCol > lastCol || firstRow > lastRow)
        return;
    std::vector<double> shift(size_t(lastCol - firstCol + 1));
    for (int c = firstCol; c <= lastCol; ++c)
        shift[size_t(c - firstCol)] = columnShift(degree, c, left, right - left);
    QRgb* const base = pixels + firstCol;
    const int n = lastCol - firstCol + 1;
    for (int r = firstRow; r <= lastRow; ++r) {
        const double row = r;
        const QRgb* const from = base + qsizetype(r) * stride;
        for (int i = 0; i < n; ++i) {
            // A far-off or undefined position rounds to a far-off row, drawing nothing.
            const int to = roundCoord(float(row - shift[size_t(i)]));
            if (to < 0 || to >= height)
                continue;
            // The first colour, then the pixel of row r read after it (that colour when the
            // two are one pixel), as pset and point do.
            QRgb& p = base[qsizetype(to) * stride + i];
            p = 0xFF000000u | firstColour;
            p = from[i];
        }
    }
}

} // namespace detail

} // namespace render
