#pragma once
// What the renderer and the selection draw on: the canvas in the program, a QImage in
// tests and tools.
#include <QImage>
#include <QRgb>
#include <algorithm>
#include <cmath>

enum class DrawMode { Copy = 13, Invert = 6 };

class Surface {
public:
    virtual ~Surface() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // The colour at (x, y); -1 (as the old desktop answers) outside the picture.
    virtual qint64 point(int x, int y) const = 0;
    // Write one pixel at a fractional position, rounded to the nearest pixel, in the
    // current drawing mode; outside the picture nothing happens.
    virtual void pset(float x, float y, QRgb colour) = 0;
    // The same for moving a pixel whole, its transparency with it (the renderer): what
    // pixel() reads, putPixel() writes back as it was. Opaque, they are point() and pset().
    virtual qint64 pixel(int x, int y) const
    {
        const qint64 c = point(x, y);
        return c < 0 ? -1 : qint64(0xFF000000u | QRgb(c));
    }
    virtual void putPixel(float x, float y, QRgb whole) { pset(x, y, whole); }
    virtual DrawMode drawMode() const = 0;
    virtual void setDrawMode(DrawMode m) = 0;
};

// A Surface over a QImage of Format_RGB32 (or Format_ARGB32, whose alpha pixel() and
// putPixel() move).
class ImageSurface : public Surface {
public:
    explicit ImageSurface(QImage& img) : img_(img) {}
    int width() const override { return img_.width(); }
    int height() const override { return img_.height(); }
    qint64 point(int x, int y) const override;
    void pset(float x, float y, QRgb colour) override;
    qint64 pixel(int x, int y) const override;
    void putPixel(float x, float y, QRgb whole) override;
    DrawMode drawMode() const override { return mode_; }
    void setDrawMode(DrawMode m) override { mode_ = m; }

private:
    QImage& img_;
    DrawMode mode_ = DrawMode::Copy;
};

// A Surface over a QImage of Format_RGB32 whose pixels are taken once, for a picture that
// nobody else holds while it is drawn on (a tool's own copy): ImageSurface asks the QImage
// for its row, an out-of-line call that checks for sharing, at every pixel. The renderer's
// renderRect works on rawPixels() itself, along the rows.
class RasterSurface final : public Surface {
public:
    explicit RasterSurface(QImage& img)
        : bits_(reinterpret_cast<QRgb*>(img.bits())), stride_(img.bytesPerLine() / 4), w_(img.width()),
          h_(img.height())
    {
    }
    int width() const override { return int(w_); }
    int height() const override { return int(h_); }
    qint64 point(int x, int y) const override;
    void pset(float x, float y, QRgb colour) override;
    qint64 pixel(int x, int y) const override;
    void putPixel(float x, float y, QRgb whole) override;
    DrawMode drawMode() const override { return mode_; }
    void setDrawMode(DrawMode m) override { mode_ = m; }
    QRgb* rawPixels() const { return bits_; }
    // In pixels.
    qsizetype rawStride() const { return stride_; }

private:
    QRgb* bits_;
    qsizetype stride_;
    // 64-bit, so that a pixel store (32-bit) cannot be taken to change them.
    qint64 w_, h_;
    DrawMode mode_ = DrawMode::Copy;
};

// Round a drawing coordinate to the nearest pixel (halves away from zero, as lround does).
// Exact for every float: the sum is taken in double precision. Far-off values saturate.
inline int roundCoord(float v)
{
    const double d = v;
    if (!(d > -1e9 && d < 1e9))
        return d > 0 ? 1'000'000'000 : -1'000'000'000;
    return d >= 0 ? int(d + 0.5) : -int(-d + 0.5);
}

// Whether a drawing position can be rounded to a pixel at all: far-off and undefined
// (NaN) ones are not, and draw nothing.
inline bool drawable(float x, float y) { return std::fabs(x) < 1e9f && std::fabs(y) < 1e9f; }

// One pixel written in a drawing mode: copy puts the colour, opaque; invert turns the
// pixel's own colour and keeps its transparency.
Q_ALWAYS_INLINE void drawPixel(QRgb& p, DrawMode m, QRgb colour)
{
    p = m == DrawMode::Invert ? ((p & 0xFF000000u) | (~p & 0xFFFFFFu)) : (0xFF000000u | colour);
}
// A pixel moved whole: copy puts it as it was read, transparency and all.
Q_ALWAYS_INLINE void drawWhole(QRgb& p, DrawMode m, QRgb whole)
{
    p = m == DrawMode::Invert ? ((p & 0xFF000000u) | (~p & 0xFFFFFFu)) : whole;
}

// The colour a pixel holds, as point() answers it: red, green and blue without alpha.
inline qint64 pointColour(QRgb p) { return qint64(p & 0xFFFFFF); }

// Which pixels a box outline between two corners covers, each exactly once; both corner
// pixels included. A box whose corners coincide covers nothing.
template <class F>
void forEachBoxPixel(int x1, int y1, int x2, int y2, F&& f)
{
    if (x1 == x2 && y1 == y2)
        return;
    const int l = std::min(x1, x2), r = std::max(x1, x2);
    const int t = std::min(y1, y2), b = std::max(y1, y2);
    for (int x = l; x <= r; ++x) {
        f(x, t);
        if (b != t) f(x, b);
    }
    for (int y = t + 1; y < b; ++y) {
        f(l, y);
        if (r != l) f(r, y);
    }
}

inline qint64 RasterSurface::point(int x, int y) const
{
    if (x < 0 || y < 0 || x >= w_ || y >= h_)
        return -1;
    return pointColour(bits_[qsizetype(y) * stride_ + x]);
}

inline void RasterSurface::pset(float x, float y, QRgb colour)
{
    if (!drawable(x, y))
        return;
    const int px = roundCoord(x), py = roundCoord(y);
    if (px < 0 || py < 0 || px >= w_ || py >= h_)
        return;
    drawPixel(bits_[qsizetype(py) * stride_ + px], mode_, colour);
}

inline qint64 RasterSurface::pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= w_ || y >= h_)
        return -1;
    return qint64(bits_[qsizetype(y) * stride_ + x]);
}

inline void RasterSurface::putPixel(float x, float y, QRgb whole)
{
    if (!drawable(x, y))
        return;
    const int px = roundCoord(x), py = roundCoord(y);
    if (px < 0 || py < 0 || px >= w_ || py >= h_)
        return;
    drawWhole(bits_[qsizetype(py) * stride_ + px], mode_, whole);
}
