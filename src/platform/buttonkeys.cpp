#include "platform/buttonkeys.h"

#include <QAbstractButton>
#include <QKeyEvent>

namespace buttonkeys {

namespace {
class EnterPresses : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() != QEvent::KeyPress)
            return false;
        auto* k = static_cast<QKeyEvent*>(e);
        const bool enter = k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter;
        const Qt::KeyboardModifiers mods = k->modifiers() & ~Qt::KeypadModifier;
        if (!enter || mods != Qt::NoModifier)
            return false;
        // Held down, it presses once, as Space does.
        if (!k->isAutoRepeat())
            static_cast<QAbstractButton*>(o)->click();
        return true;
    }
};
} // namespace

void pressOnEnter(QAbstractButton* b) { b->installEventFilter(new EnterPresses(b)); }

} // namespace buttonkeys
