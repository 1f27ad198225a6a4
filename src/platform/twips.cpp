#include "platform/twips.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace twips {

int screenWidth() { return QGuiApplication::primaryScreen()->geometry().width() * perPixel; }
int screenHeight() { return QGuiApplication::primaryScreen()->geometry().height() * perPixel; }

namespace {
// Frame margins (left, top, right, bottom) in pixels, zero until the window is framed.
QMargins frameMargins(const QWidget* w)
{
    if (!w->isWindow() || !w->testAttribute(Qt::WA_WState_Created))
        return {};
    const QRect f = w->frameGeometry();
    const QRect g = w->geometry();
    return {g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom()};
}
} // namespace

QPoint outerPos(const QWidget* w)
{
    const QRect f = w->frameGeometry();
    return {f.left() * perPixel, f.top() * perPixel};
}

QSize outerSize(const QWidget* w)
{
    const QRect f = w->frameGeometry();
    return {f.width() * perPixel, f.height() * perPixel};
}

void moveOuter(QWidget* w, double leftTwips, double topTwips)
{
    // QWidget::move() places the frame's top-left corner for top-level windows.
    w->move(toPixels(leftTwips), toPixels(topTwips));
}

void setOuterSize(QWidget* w, double widthTwips, double heightTwips)
{
    const QMargins m = frameMargins(w);
    const int cw = toPixels(widthTwips) - m.left() - m.right();
    const int ch = toPixels(heightTwips) - m.top() - m.bottom();
    w->resize(std::max(cw, 1), std::max(ch, 1));
}

} // namespace twips
