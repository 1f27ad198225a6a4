#pragma once
// Window positions and sizes are kept in twips, as the layouts give them.
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSizeF>
#include <optional>

class QWidget;

namespace twips {

constexpr int perPixel = 15;

constexpr int toPixels(double t) { return t >= 0 ? int(t / perPixel + 0.5) : -int(-t / perPixel + 0.5); }

// A layout's rectangle given in twips, in whole pixels.
constexpr QRect rect(int left, int top, int width, int height)
{
    return {toPixels(left), toPixels(top), toPixels(width), toPixels(height)};
}

// The primary screen's size in twips.
int screenWidth();
int screenHeight();

// The whole window, frame included, in twips. Until the window manager has framed the
// window the frame margins are unknown and taken as zero; setOuterSize() keeps the
// requested outer size and applies it again once the margins are known (or change).
QPoint outerPos(const QWidget* w);
// A window's frame margins (left, top, right, bottom) in pixels; none until it is framed.
QMargins frameMargins(const QWidget* w);
// The frame as the window manager itself announces it (_NET_FRAME_EXTENTS on X). Qt's own
// record, frameMargins(), is read from the window tree and lags while the window is being
// framed: for a moment it can be that of the bare frame window, before the window manager
// has sized it. given is false where the window manager says nothing of frames (another
// platform, or one that does not announce them); margins stays empty until it has framed
// this window.
struct AnnouncedFrame {
    bool given = false;
    std::optional<QMargins> margins;
};
AnnouncedFrame announcedFrame(const QWidget* w);
QSize outerSize(const QWidget* w);
// The outer size as last requested, unrounded, while the window still has it; otherwise
// the frame's size read back.
QSizeF outerSizeF(const QWidget* w);
void moveOuter(QWidget* w, double leftTwips, double topTwips);
void setOuterSize(QWidget* w, double widthTwips, double heightTwips);

} // namespace twips
