/*
 * Passes a target's key presses to a handler through an event filter that the target owns as its
 * child.
 */
#include "platform/keyfilter.h"

#include <QEvent>
#include <QKeyEvent>
#include <QObject>

namespace keyfilter {

namespace {
class KeyPressFilter : public QObject {
public:
    KeyPressFilter(QObject* target, std::function<bool(QKeyEvent*)> handler)
        : QObject(target), handler_(std::move(handler))
    {
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        // The type test must come first: it makes the cast valid. Returning true stops the event.
        return e->type() == QEvent::KeyPress && handler_(static_cast<QKeyEvent*>(e));
    }

private:
    std::function<bool(QKeyEvent*)> handler_;
};
} // namespace

void onKeyPress(QObject* target, std::function<bool(QKeyEvent*)> handler)
{
    target->installEventFilter(new KeyPressFilter(target, std::move(handler)));
}

} // namespace keyfilter
