#include "platform/twips.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <vector>

#ifdef RUPELO_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace twips {

int screenWidth() { return QGuiApplication::primaryScreen()->geometry().width() * perPixel; }
int screenHeight() { return QGuiApplication::primaryScreen()->geometry().height() * perPixel; }

QMargins frameMargins(const QWidget* w)
{
    if (!w->isWindow() || !w->testAttribute(Qt::WA_WState_Created))
        return {};
    const QRect f = w->frameGeometry();
    const QRect g = w->geometry();
    return {g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom()};
}

#ifdef RUPELO_HAVE_X11
namespace {

Display* qtDisplay()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// A property of 32-bit items of the given type, or none.
std::optional<std::vector<unsigned long>> property32(Display* dpy, Window win, const char* name, Atom type)
{
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, win, XInternAtom(dpy, name, False), 0, 4096, False, type, &actual, &format, &count,
                           &after, &data)
        != Success)
        return std::nullopt;
    std::optional<std::vector<unsigned long>> out;
    // Xlib hands 32-bit items over as longs.
    if (data && actual == type && format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.emplace(items, items + count);
    }
    if (data)
        XFree(data);
    return out;
}

} // namespace
#endif

AnnouncedFrame announcedFrame(const QWidget* w)
{
#ifdef RUPELO_HAVE_X11
    Display* dpy = qtDisplay();
    if (!dpy || !w || !w->isWindow() || !w->internalWinId())
        return {};
    // Asked of the X server each time: Qt hears of a change only once its event loop runs.
    const auto extents = property32(dpy, Window(w->internalWinId()), "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (extents && extents->size() == 4) {
        const auto& e = *extents; // left, right, top, bottom
        return {true, QMargins(int(e[0]), int(e[2]), int(e[1]), int(e[3]))};
    }
    const auto supported = property32(dpy, DefaultRootWindow(dpy), "_NET_SUPPORTED", XA_ATOM);
    const Atom wanted = XInternAtom(dpy, "_NET_FRAME_EXTENTS", False);
    if (supported && std::find(supported->begin(), supported->end(), wanted) != supported->end())
        return {true, std::nullopt};
#else
    (void)w;
#endif
    return {};
}

namespace {

// Half a pixel rounds away from zero.
int roundPixels(double t) { return toPixels(t); }

// Remembers a window's requested outer size and sizes its client area again whenever the
// frame margins turn out different from those it was sized with: the window manager frames
// a window only after it is shown, and may change the frame later.
class OuterSizeKeeper : public QObject {
public:
    static constexpr const char* name = "twips-outer-size";
    explicit OuterSizeKeeper(QWidget* w) : QObject(w), w_(w)
    {
        setObjectName(QLatin1String(name));
        w->installEventFilter(this);
    }

    void apply(double widthTwips, double heightTwips)
    {
        requested_ = {widthTwips, heightTwips};
        resizeClient();
    }

    // The request, while the client still has the size it was given for it.
    bool holds() const { return w_->size() == applied_; }
    QSizeF requested() const { return requested_; }

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (o == w_) {
            switch (e->type()) {
            case QEvent::Show:
                // Frame margins arrive with the window manager's reparenting, which Qt does
                // not announce by any event of its own: look again for a little while.
                for (int ms : {0, 20, 50, 100, 200, 400, 800, 1500}) {
                    QPointer<OuterSizeKeeper> self(this);
                    QTimer::singleShot(ms, this, [self] {
                        if (self) self->check();
                    });
                }
                check();
                break;
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::WindowStateChange:
            case QEvent::WinIdChange:
                check();
                break;
            default:
                break;
            }
        }
        return QObject::eventFilter(o, e);
    }

private:
    void check()
    {
        if (!requested_.isValid() || !holds())
            return; // never fight a size the user gave the window since
        if (frameMargins(w_) != margins_)
            resizeClient();
    }

    void resizeClient()
    {
        margins_ = frameMargins(w_);
        const int cw = roundPixels(requested_.width()) - margins_.left() - margins_.right();
        const int ch = roundPixels(requested_.height()) - margins_.top() - margins_.bottom();
        applied_ = QSize(std::max(cw, 1), std::max(ch, 1));
        w_->resize(applied_);
        // A minimum size hint larger than the request could have won: read back the truth.
        applied_ = w_->size();
    }

    QWidget* w_;
    QSizeF requested_{-1, -1};
    QMargins margins_;
    QSize applied_;
};

OuterSizeKeeper* keeper(const QWidget* w)
{
    // Found by name: the keeper has no meta-object of its own to be cast by.
    return static_cast<OuterSizeKeeper*>(
        w->findChild<QObject*>(QLatin1String(OuterSizeKeeper::name), Qt::FindDirectChildrenOnly));
}

} // namespace

QPoint outerPos(const QWidget* w)
{
    const QRect f = w->frameGeometry();
    return {f.left() * perPixel, f.top() * perPixel};
}

QSize outerSize(const QWidget* w)
{
    const QSizeF s = outerSizeF(w);
    return {int(std::lround(s.width())), int(std::lround(s.height()))};
}

QSizeF outerSizeF(const QWidget* w)
{
    if (const OuterSizeKeeper* k = keeper(w); k && k->holds())
        return k->requested();
    const QRect f = w->frameGeometry();
    return {double(f.width() * perPixel), double(f.height() * perPixel)};
}

void moveOuter(QWidget* w, double leftTwips, double topTwips)
{
    // QWidget::move() places the frame's top-left corner for top-level windows.
    w->move(roundPixels(leftTwips), roundPixels(topTwips));
}

void setOuterSize(QWidget* w, double widthTwips, double heightTwips)
{
    OuterSizeKeeper* k = keeper(w);
    if (!k)
        k = new OuterSizeKeeper(w);
    k->apply(widthTwips, heightTwips);
}

} // namespace twips
