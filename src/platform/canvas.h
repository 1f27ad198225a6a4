#pragma once
// The picture box: a widget that owns a persistent image, sizes itself to its picture and
// draws in copy or invert mode. Everything drawn lands in the image itself.
#include "platform/surface.h"

#include <QImage>
#include <QWidget>
#include <functional>

class Canvas : public QWidget, public Surface {
    Q_OBJECT
public:
    explicit Canvas(QWidget* parent = nullptr);

    // Replace the picture (converted to RGB32); the canvas takes the picture's size.
    void setPicture(const QImage& img);
    const QImage& image() const { return img_; }

    int width() const override { return img_.width(); }
    int height() const override { return img_.height(); }
    qint64 point(int x, int y) const override;
    void pset(float x, float y, QRgb colour) override;
    DrawMode drawMode() const override { return mode_; }
    void setDrawMode(DrawMode m) override { mode_ = m; }

    // The outline of the box between two corners, each pixel once, in the current mode.
    void box(int x1, int y1, int x2, int y2, QRgb colour = 0x000000);

    // Mouse events in canvas pixels, also outside the canvas while a button is held.
    std::function<void(float x, float y)> onMouseDown, onMouseMove, onMouseUp;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    void writePixel(int x, int y, QRgb colour);
    void flushDirty();

    QImage img_;
    DrawMode mode_ = DrawMode::Copy;
    QRect dirty_;
    bool flushQueued_ = false;
};
