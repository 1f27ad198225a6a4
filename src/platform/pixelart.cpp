/*
 * Art is scaled by the widget's pixel ratio, then tagged with it to keep its logical size.
 */
#include "platform/pixelart.h"

#include <QWidget>

namespace pixelart {

QPixmap forLabel(const QPixmap& art, const QWidget* w)
{
    const qreal dpr = w->devicePixelRatioF();
    if (art.isNull() || dpr <= 1.0)
        return art;
    // At ratio 1.5, 10 pixels become 15.
    QPixmap big = art.scaled((QSizeF(art.size()) * dpr).toSize(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    big.setDevicePixelRatio(dpr);
    return big;
}

} // namespace pixelart
