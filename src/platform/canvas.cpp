#include "platform/canvas.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <cmath>

Canvas::Canvas(QWidget* parent) : QWidget(parent)
{
    img_ = QImage(1, 1, QImage::Format_RGB32);
    img_.fill(Qt::white);
    w_ = h_ = 1;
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
    bits_ = nullptr;
    w_ = img_.width();
    h_ = img_.height();
    resize(img_.size());
    dirtyR_ = -1;
    update();
}

QRgb* Canvas::fetchPixels() const
{
    // Detach now, once, so later writes never reach a copy someone took.
    bits_ = reinterpret_cast<QRgb*>(const_cast<QImage&>(img_).bits());
    stride_ = img_.bytesPerLine() / 4;
    return bits_;
}

void Canvas::queueFlush()
{
    flushQueued_ = true;
    QTimer::singleShot(0, this, &Canvas::flushDirty);
}

void Canvas::flushDirty()
{
    flushQueued_ = false;
    if (dirtyR_ >= dirtyL_)
        update(QRect(QPoint(int(dirtyL_), int(dirtyT_)), QPoint(int(dirtyR_), int(dirtyB_))));
    dirtyR_ = -1;
}

void Canvas::box(int x1, int y1, int x2, int y2, QRgb colour)
{
    forEachBoxPixel(x1, y1, x2, y2, [&](int x, int y) { writePixel(x, y, colour); });
}

bool Canvas::event(QEvent* e)
{
    // QWidget repaints the whole widget when its window is activated or deactivated (a
    // modal window opening or closing) if the palette's active and inactive colours differ.
    // The picture looks the same either way, and on a big one that repaint stalls the
    // render timer for longer than it can catch up: nothing to do here. The canvas has no
    // child widgets to pass the event on to.
    if (e->type() == QEvent::WindowActivate || e->type() == QEvent::WindowDeactivate)
        return true;
    return QWidget::event(e);
}

void Canvas::paintEvent(QPaintEvent* e)
{
    QPainter p(this);
    const QRect r = e->rect();
    p.fillRect(r, Qt::white);
    p.drawImage(r.topLeft(), img_, r);
    // Painting may have shared the image for a while.
    bits_ = nullptr;
}

namespace {
// The picture pixel under the pointer. On a screen of two device pixels to a picture pixel
// the pointer can be half a pixel in, which is still that pixel; but Qt rounds a widget's
// mouse position to whole pixels, so that half a pixel in names the next one. The position
// in the window keeps its fractions: it is taken from there when it agrees with the rounded
// one (an event made up by a program may carry no window position of its own).
QPointF pixelUnder(const QWidget* w, const QMouseEvent* e)
{
    QPointF p = e->position();
    const QPointF exact = e->scenePosition() - QPointF(w->mapTo(w->window(), QPoint(0, 0)));
    if (std::abs(exact.x() - p.x()) <= 0.5 && std::abs(exact.y() - p.y()) <= 0.5)
        p = exact;
    return {std::floor(p.x()), std::floor(p.y())};
}
} // namespace

void Canvas::mousePressEvent(QMouseEvent* e)
{
    const QPointF p = pixelUnder(this, e);
    if (onMouseDown) onMouseDown(float(p.x()), float(p.y()));
}

void Canvas::mouseMoveEvent(QMouseEvent* e)
{
    const QPointF p = pixelUnder(this, e);
    if (onMouseMove) onMouseMove(float(p.x()), float(p.y()));
}

void Canvas::mouseReleaseEvent(QMouseEvent* e)
{
    const QPointF p = pixelUnder(this, e);
    if (onMouseUp) onMouseUp(float(p.x()), float(p.y()));
}
