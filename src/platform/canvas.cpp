#include "platform/canvas.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <cmath>

Canvas::Canvas(QWidget* parent) : QWidget(parent)
{
    img_ = QImage(1, 1, QImage::Format_RGB32);
    img_.fill(Qt::white);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
}

void Canvas::setPicture(const QImage& img)
{
    img_ = img.convertToFormat(QImage::Format_RGB32);
    if (img_.isNull()) {
        img_ = QImage(1, 1, QImage::Format_RGB32);
        img_.fill(Qt::white);
    }
    resize(img_.size());
    dirty_ = {};
    update();
}

qint64 Canvas::point(int x, int y) const
{
    if (x < 0 || y < 0 || x >= img_.width() || y >= img_.height())
        return -1;
    return qint64(reinterpret_cast<const QRgb*>(img_.constScanLine(y))[x] & 0xFFFFFF);
}

void Canvas::writePixel(int x, int y, QRgb colour)
{
    if (x < 0 || y < 0 || x >= img_.width() || y >= img_.height())
        return;
    QRgb& p = reinterpret_cast<QRgb*>(img_.scanLine(y))[x];
    p = mode_ == DrawMode::Invert ? (0xFF000000u | (~p & 0xFFFFFFu)) : (0xFF000000u | colour);
    // Repaint only what changed, once per event-loop pass rather than once per pixel.
    dirty_ |= QRect(x, y, 1, 1);
    if (!flushQueued_) {
        flushQueued_ = true;
        QTimer::singleShot(0, this, &Canvas::flushDirty);
    }
}

void Canvas::flushDirty()
{
    flushQueued_ = false;
    if (!dirty_.isEmpty())
        update(dirty_);
    dirty_ = {};
}

void Canvas::pset(float x, float y, QRgb colour)
{
    if (!(std::fabs(x) < 1e9f) || !(std::fabs(y) < 1e9f))
        return;
    writePixel(int(std::lround(x)), int(std::lround(y)), colour);
}

void Canvas::box(int x1, int y1, int x2, int y2, QRgb colour)
{
    forEachBoxPixel(x1, y1, x2, y2, [&](int x, int y) { writePixel(x, y, colour); });
}

void Canvas::paintEvent(QPaintEvent* e)
{
    QPainter p(this);
    const QRect r = e->rect();
    p.fillRect(r, Qt::white);
    p.drawImage(r.topLeft(), img_, r);
}

void Canvas::mousePressEvent(QMouseEvent* e)
{
    if (onMouseDown) onMouseDown(float(e->position().x()), float(e->position().y()));
}

void Canvas::mouseMoveEvent(QMouseEvent* e)
{
    if (onMouseMove) onMouseMove(float(e->position().x()), float(e->position().y()));
}

void Canvas::mouseReleaseEvent(QMouseEvent* e)
{
    if (onMouseUp) onMouseUp(float(e->position().x()), float(e->position().y()));
}
