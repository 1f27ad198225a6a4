#pragma once
// The picture box: a widget that owns a persistent image, sizes itself to its picture and
// draws in copy or invert mode. Everything drawn lands in the image itself.
#include "imaging/surface.h"

#include <QImage>
#include <QWidget>
#include <cmath>
#include <functional>

class Canvas : public QWidget, public Surface {
    Q_OBJECT
public:
    explicit Canvas(QWidget* parent = nullptr);

    // Replace the picture (converted to RGB32); the canvas takes the picture's size.
    void setPicture(const QImage& img);
    // The persistent image. A copy taken of it stays as it was: the next write detaches.
    const QImage& image() const
    {
        bits_ = nullptr;
        return img_;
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
    DrawMode drawMode() const override { return mode_; }
    void setDrawMode(DrawMode m) override { mode_ = m; }

    // The outline of the box between two corners, each pixel once, in the current mode.
    void box(int x1, int y1, int x2, int y2, QRgb colour = 0x000000);

    // Mouse events in canvas pixels (the whole pixel under the pointer), also outside the
    // canvas while a button is held.
    std::function<void(float x, float y)> onMouseDown, onMouseMove, onMouseUp;

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    // The canvas shows no focus mark: gaining or losing the focus changes nothing on it.
    void focusInEvent(QFocusEvent*) override {}
    void focusOutEvent(QFocusEvent*) override {}
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    Q_ALWAYS_INLINE void writePixel(qint64 x, qint64 y, QRgb colour);
    QRgb* pixels() const { return bits_ ? bits_ : fetchPixels(); }
    QRgb* fetchPixels() const;
    void queueFlush();
    void flushDirty();

    QImage img_;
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
};

// Every pixel the selection and the renderer draw passes here: keep it cheap.
Q_ALWAYS_INLINE void Canvas::writePixel(qint64 x, qint64 y, QRgb colour)
{
    if (x < 0 || y < 0 || x >= w_ || y >= h_)
        return;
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
