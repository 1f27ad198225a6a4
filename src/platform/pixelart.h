#pragma once
// Artwork shown pixel for pixel. On a screen of more than one device pixel to a pixel a
// label smooths its picture up to the screen, which blurs pixel art; handed the picture
// already enlarged, each pixel a sharp block, it draws it as it is.
#include <QPixmap>

class QWidget;

namespace pixelart {

// The picture for a label of w: enlarged to w's device pixels by repeating pixels, and of
// the same size as before in w's own pixels.
QPixmap forLabel(const QPixmap& art, const QWidget* w);

} // namespace pixelart
