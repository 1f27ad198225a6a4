#include "auxiliary/placement.h"

#include "platform/mainhost.h"
#include "platform/twips.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>

namespace placement {

namespace {
bool framed(const QWidget* w)
{
    return w && w->isWindow() && w->testAttribute(Qt::WA_WState_Created)
        && w->frameGeometry() != w->geometry();
}

bool fixedSize(const QWidget* w) { return w->minimumSize() == w->maximumSize(); }

// The window's own frame once it has one: the window manager's word where it gives one, as
// Qt's record can for a moment be that of a frame still being made; else Qt's record.
std::optional<QMargins> ownFrame(const QWidget* w)
{
    if (const twips::AnnouncedFrame said = twips::announcedFrame(w); said.given)
        return said.margins;
    if (framed(w))
        return twips::frameMargins(w);
    return std::nullopt;
}
} // namespace

QMargins frameOf(const QWidget* w)
{
    if (const std::optional<QMargins> own = ownFrame(w))
        return *own;
    const QWidget* main = mainhost::widget();
    if (const std::optional<QMargins> theirs = main && main != w ? ownFrame(main) : std::nullopt) {
        QMargins m = *theirs;
        // A window of fixed size gets no resize handle: its bottom edge is as thin as its
        // sides, where the main window's, which can be resized, is thicker.
        if (fixedSize(w) && !fixedSize(main))
            m.setBottom(m.left());
        return m;
    }
    return {};
}

QSize outerSizeTwips(const QWidget* w)
{
    const QMargins m = frameOf(w);
    return {(w->width() + m.left() + m.right()) * twips::perPixel,
            (w->height() + m.top() + m.bottom()) * twips::perPixel};
}

void placeOuter(QWidget* w, const std::function<QPointF(QSize outerTwips)>& where)
{
    const QSize estimate = outerSizeTwips(w);
    const QPointF p = where(estimate);
    twips::moveOuter(w, p.x(), p.y());

    // Watch for the real frame for a while; the window manager frames a window when it maps it.
    QPointer<QWidget> guard(w);
    auto* poll = new QTimer(w);
    auto left = std::make_shared<int>(100);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, w, [guard, poll, left, estimate, where] {
        if (!guard || --*left <= 0) {
            poll->deleteLater();
            return;
        }
        if (!guard->isVisible() || !framed(guard))
            return;
        poll->stop();
        poll->deleteLater();
        const QSize real = outerSizeTwips(guard);
        if (real != estimate) {
            const QPointF q = where(real);
            twips::moveOuter(guard, q.x(), q.y());
        }
    });
    poll->start();
}

} // namespace placement
