/*
 * Reads and writes single pixels of a borrowed QImage; reads use constScanLine() because
 * scanLine() would detach shared pixels.
 */
#include "imaging/surface.h"

#include <cmath>

qint64 ImageSurface::point(int x, int y) const
{
    if (x < 0 || y < 0 || x >= img_.width() || y >= img_.height())
        return -1;
    return pointColour(reinterpret_cast<const QRgb*>(img_.constScanLine(y))[x]);
}

qint64 ImageSurface::pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= img_.width() || y >= img_.height())
        return -1;
    // QRgb is unsigned, so opaque black, 0xFF000000, widens to a positive value, distinct from -1.
    return qint64(reinterpret_cast<const QRgb*>(img_.constScanLine(y))[x]);
}

void ImageSurface::putPixel(float x, float y, QRgb whole)
{
    if (!drawable(x, y))
        return;
    const int px = roundCoord(x), py = roundCoord(y);
    // Checked after rounding: -0.4 becomes 0 and is drawn, -0.5 becomes -1 and is dropped.
    if (px < 0 || py < 0 || px >= img_.width() || py >= img_.height())
        return;
    drawWhole(reinterpret_cast<QRgb*>(img_.scanLine(py))[px], mode_, whole);
}

void ImageSurface::pset(float x, float y, QRgb colour)
{
    if (!drawable(x, y))
        return;
    const int px = roundCoord(x), py = roundCoord(y);
    if (px < 0 || py < 0 || px >= img_.width() || py >= img_.height())
        return;
    // Copy stores 0x00102030 as 0xFF102030; Invert ignores colour.
    drawPixel(reinterpret_cast<QRgb*>(img_.scanLine(py))[px], mode_, colour);
}
