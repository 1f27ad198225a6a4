/*
 * Reads and writes single image pixels; outside the image, reads give -1 and writes do nothing.
 */
#include "platform/surface.h"

#include <cmath>

qint64 ImageSurface::point(int x, int y) const
{
    if (x < 0 || y < 0 || x >= img_.width() || y >= img_.height())
        return -1;
    return qint64(reinterpret_cast<const QRgb*>(img_.constScanLine(y))[x] & 0xFFFFFF);
}

void ImageSurface::pset(float x, float y, QRgb colour)
{
    // Written as negations so that NaN is rejected too, before rounding.
    if (!(std::fabs(x) < 1e9f) || !(std::fabs(y) < 1e9f))
        return;
    const int px = roundCoord(x), py = roundCoord(y);
    if (px < 0 || py < 0 || px >= img_.width() || py >= img_.height())
        return;
    QRgb& p = reinterpret_cast<QRgb*>(img_.scanLine(py))[px];
    // Invert ignores colour: a stored 0x00FF00 becomes 0xFF00FF, alpha forced opaque.
    p = mode_ == DrawMode::Invert ? (0xFF000000u | (~p & 0xFFFFFFu)) : (0xFF000000u | colour);
}
