#include "platform/twips.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cmath>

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
