#pragma once
// The picture box: a widget that owns a persistent image, sizes itself to its picture and
// draws in copy or invert mode. Everything drawn lands in the image itself.
//
// A picture bigger than the screen is shown in a viewport instead (setViewport): scaled to
// fit, or zoomed, with scroll bars when the zoomed picture is bigger than the viewport. The
// image, point(), pset(), box() and the mouse positions handed out stay in picture pixels
// whatever the zoom; only what the widget shows is scaled.
#include "imaging/surface.h"

#include <QImage>
#include <QWidget>
#include <cmath>
#include <functional>
#include <vector>

class QScrollBar;
class QTimer;

namespace viewmap {

// One axis of a zoomed view: n picture pixels shown on c content pixels.
struct Axis {
    qint64 n = 1, c = 1;
    // The picture pixels content pixel v shows: first(v) .. end(v) - 1 (one when zoomed in,
    // the ones it averages when zoomed out).
    qint64 first(qint64 v) const;
    qint64 end(qint64 v) const;
    // The picture pixel a pointer on content pixel v names: the middle of those it shows.
    qint64 pick(qint64 v) const { return floorDiv(first(v) + end(v) - 1, 2); }
    // The first content pixel that shows picture pixel x, and one past the last.
    qint64 cell(qint64 x) const;
    qint64 cellEnd(qint64 x) const;
    static qint64 floorDiv(qint64 a, qint64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
    static qint64 ceilDiv(qint64 a, qint64 b) { return -floorDiv(-a, b); }
};

// The largest size within `bound` that shows a picture of `picture` pixels whole, keeping
// its proportions (to the nearest pixel); the picture's own size when it fits.
QSize fitted(QSize picture, QSize bound);

// The zoom steps, as most viewers have them: 100 % and its halves and doublings between.
inline constexpr double zoomSteps[] = {1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6, 1.0 / 4, 1.0 / 3, 1.0 / 2, 2.0 / 3,
                                       1.0,      1.5,      2.0,     3.0,     4.0,     6.0,     8.0,     12.0, 16.0};

// The zoom one step in (direction > 0) or out from `level`, for a picture of `picture`
// pixels whose whole view (the lowest zoom) is `whole` pixels: the nearest step that shows
// it at another size (rounded to whole pixels, as the view does), out at most to the whole
// view; `level` itself at either end. Stepping from the shown size instead of the level asked for would stick
// where the rounding falls back below a step (4000 wide at 1/3 shows 1333 pixels).
double zoomStep(QSize picture, QSize whole, double level, int direction);


} // namespace viewmap

class Canvas : public QWidget, public Surface {
    Q_OBJECT
public:
    explicit Canvas(QWidget* parent = nullptr);

    // Replace the picture (converted to RGB32), kept by the canvas; it takes its size.
    void setPicture(const QImage& img);
    // Show and draw on a picture that its owner keeps (the main window's document), in
    // Format_RGB32; it must outlive its showing. The canvas takes its size; at the same size
    // the view stays as it was.
    void showPicture(QImage* picture);
    // The owner changed the shown picture's pixels in this rectangle (all of it when none is
    // given): the canvas shows them again.
    void pictureChanged(QRect changed = QRect());
    // Forget the address of the pixels: the next write fetches it again (and detaches them
    // from a copy taken meanwhile).
    void releasePixels() const { bits_ = nullptr; }
    // The persistent image. A copy taken of it stays as it was: the next write detaches.
    const QImage& image() const
    {
        bits_ = nullptr;
        return *img_;
    }

    int width() const override { return int(w_); }
    int height() const override { return int(h_); }
    // Inline and final: the renderer's row loop calls them straight, without dispatch.
    Q_ALWAYS_INLINE qint64 point(int x, int y) const final
    {
        if (x < 0 || y < 0 || x >= w_ || y >= h_)
            return -1;
        return pointColour(pixels()[qsizetype(y) * stride_ + x]);
    }
    Q_ALWAYS_INLINE void pset(float x, float y, QRgb colour) final
    {
        if (!drawable(x, y))
            return;
        writePixel(roundCoord(x), roundCoord(y), colour);
    }
    Q_ALWAYS_INLINE qint64 pixel(int x, int y) const final
    {
        if (x < 0 || y < 0 || x >= w_ || y >= h_)
            return -1;
        return qint64(pixels()[qsizetype(y) * stride_ + x]);
    }
    Q_ALWAYS_INLINE void putPixel(float x, float y, QRgb whole) final
    {
        if (!drawable(x, y))
            return;
        writePixel(roundCoord(x), roundCoord(y), whole, true);
    }
    DrawMode drawMode() const override { return mode_; }
    void setDrawMode(DrawMode m) override { mode_ = m; }

    // The outline of the box between two corners, each pixel once, in the current mode.
    void box(int x1, int y1, int x2, int y2, QRgb colour = 0x000000);

    // Mouse events in canvas pixels (the whole pixel under the pointer), also outside the
    // canvas while a button is held. Zoomed in, a drag held beyond the edge of what the
    // viewport shows scrolls the picture that way, faster the further out, with a move at
    // each step; a press on the square between the scroll bars, where no pixel shows, is
    // no press (nor its drag and release).
    std::function<void(float x, float y)> onMouseDown, onMouseMove, onMouseUp;

    // The view. Without a viewport (the default, and after every setPicture of another
    // size) the widget is the picture's size and shows every pixel at 100 %.
    // setViewport sizes the widget to `size` and shows the whole picture in it, scaled to
    // fit; the zoom then changes what the viewport shows, never the widget's size.
    void setViewport(QSize size);
    bool hasViewport() const { return viewport_; }
    // Back to the widget of the picture's size, every pixel at 100 %.
    void leaveViewport();
    // Content pixels per picture pixel, across; 1 without a viewport.
    double zoom() const { return double(ax_.c) / double(ax_.n); }
    // The zoom last asked for (setZoom, the steps), before its rounding to whole pixels:
    // the fitted zoom after setViewport, 1 without a viewport.
    double zoomLevel() const { return viewport_ ? level_ : 1.0; }
    // The zoom that shows the whole picture in the viewport, and the size it shows it at.
    double fitZoom() const;
    QSize wholeView() const;
    // Zoom so that the picture point under `anchor` (widget pixels) stays there; the
    // centre of the viewport when none is given. Kept between fitZoom() (or 100 % when the
    // picture fits) and 16.
    void setZoom(double z, QPointF anchor = QPointF(-1, -1));
    void zoomIn(QPointF anchor = QPointF(-1, -1));
    void zoomOut(QPointF anchor = QPointF(-1, -1));
    // Ctrl+wheel: a step in (+1) or out (-1) around the pointer. The owner of the view takes
    // it when it is set (the main window keeps the zoom with its picture); zoomIn/zoomOut
    // otherwise.
    std::function<void(int direction, QPointF anchor)> onZoomStep;
    // Where the viewport's top-left corner lies in the zoomed picture, in content pixels.
    QPoint scrollOffset() const { return {int(ox_), int(oy_)}; }
    void scrollTo(QPoint offset);
    // The picture pixel shown at a widget position (also outside the widget), and the
    // widget pixel where a picture pixel is shown (the first of its cells).
    QPoint pictureAt(QPoint widgetPixel) const;
    QPoint widgetAt(QPoint picturePixel) const;

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    // The canvas shows no focus mark: gaining or losing the focus changes nothing on it.
    void focusInEvent(QFocusEvent*) override {}
    void focusOutEvent(QFocusEvent*) override {}
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    struct Band {
        int l, t, r, b;
        bool operator==(const Band&) const = default;
    };
    Q_ALWAYS_INLINE void writePixel(qint64 x, qint64 y, QRgb colour, bool whole = false);
    // The view is scaled (neither axis at 100 %): the widget shows view_, not the image.
    bool scaled() const { return ax_.c != ax_.n || ay_.c != ay_.n; }
    // Whether the picture pixel lies on the outline of an odd number of rubber bands.
    bool onBands(qint64 x, qint64 y) const;
    // Recompute view_ in a rectangle of widget pixels from the picture.
    void refreshView(QRect widgetRect);
    // A rectangle of picture pixels as the widget pixels that show it, within the viewport.
    QRect widgetRectOf(qint64 l, qint64 t, qint64 r, qint64 b) const;
    void setContent(qint64 cw, qint64 ch, QPointF anchor);
    void layoutBars();
    void viewChanged();
    // What a whole view is made for: the widget's size, the content's size and the
    // viewport's place in it.
    struct ViewFor {
        QSize size;
        qint64 cw = 0, ch = 0, ox = 0, oy = 0;
        bool operator==(const ViewFor&) const = default;
    };
    ViewFor viewFor() const { return {QWidget::size(), ax_.c, ay_.c, ox_, oy_}; }
    QRgb* pixels() const { return bits_ ? bits_ : fetchPixels(); }
    QRgb* fetchPixels() const;
    void queueFlush();
    void flushDirty();

    // The picture shown: the owner's, or own_.
    QImage own_;
    QImage* img_ = &own_;
    // Sizes and the dirty bounds are 64-bit so that the compiler need not fear that a pixel
    // store (32-bit) changed them: the per-pixel path keeps them in registers.
    qint64 w_ = 0, h_ = 0;
    // The image's pixels, fetched (and detached) once rather than at every pixel; cleared
    // whenever the image may have been shared.
    mutable QRgb* bits_ = nullptr;
    mutable qint64 stride_ = 0; // in pixels
    DrawMode mode_ = DrawMode::Copy;
    // What changed since the last repaint: pixels left..right, top..bottom (empty when
    // left > right).
    qint64 dirtyL_ = 0, dirtyT_ = 0, dirtyR_ = -1, dirtyB_ = -1;
    bool flushQueued_ = false;

    // The view: picture to content pixels on each axis, the viewport's place in the
    // content, what the viewport shows when scaled, the rubber bands drawn in invert mode
    // (shown in the scaled view one widget pixel wide, as at 100 %), and the scroll bars.
    bool viewport_ = false;
    viewmap::Axis ax_, ay_;
    double level_ = 1.0;
    qint64 ox_ = 0, oy_ = 0;
    QImage view_;
    ViewFor madeFor_;
    std::vector<Band> bands_;
    QScrollBar* hbar_ = nullptr;
    QScrollBar* vbar_ = nullptr;
    QPoint panFrom_{-1, -1};
    QPoint panOffset_;
    // The part of the widget that shows the picture: all of it but the scroll bars.
    QRect shownArea() const;
    // A step of the scroll while a drag is held beyond the shown area.
    void edgeStep();
    QTimer* edgeTimer_ = nullptr;
    QPoint edgePointer_;
    bool dragging_ = false, pressIgnored_ = false;
};

// Every pixel the selection and the renderer draw passes here: keep it cheap.
Q_ALWAYS_INLINE void Canvas::writePixel(qint64 x, qint64 y, QRgb colour, bool whole)
{
    if (x < 0 || y < 0 || x >= w_ || y >= h_)
        return;
    if (whole)
        drawWhole(pixels()[y * stride_ + x], mode_, colour);
    else
        drawPixel(pixels()[y * stride_ + x], mode_, colour);
    // Repaint only what changed, once per event-loop pass rather than once per pixel.
    if (dirtyR_ < dirtyL_) {
        dirtyL_ = dirtyR_ = x;
        dirtyT_ = dirtyB_ = y;
    } else {
        dirtyL_ = std::min(dirtyL_, x);
        dirtyR_ = std::max(dirtyR_, x);
        dirtyT_ = std::min(dirtyT_, y);
        dirtyB_ = std::max(dirtyB_, y);
    }
    if (!flushQueued_)
        queueFlush();
}
