#pragma once
// Placing the help and about windows by their outer (frame-included) geometry. Until the
// window manager has framed a window its frame is unknown; the main window's frame, drawn
// by the same window manager, stands in for it.
#include <QMargins>
#include <QPointF>
#include <QSize>
#include <functional>

class QWidget;

namespace placement {

// The window's frame margins in pixels: its own once framed (as the window manager announces
// it, where it does), else the main window's (with the bottom edge of the sides when only the
// main window can be resized), else none.
QMargins frameOf(const QWidget* w);

// The outer size in twips, from the client size and frameOf().
QSize outerSizeTwips(const QWidget* w);

// Move the window's frame to a position in twips now, and once more when the real frame
// turns out to differ from the estimate. where() gets the outer size in twips.
void placeOuter(QWidget* w, const std::function<QPointF(QSize outerTwips)>& where);

} // namespace placement
