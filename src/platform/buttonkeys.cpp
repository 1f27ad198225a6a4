/*
 * Registers a key handler that turns an unmodified Enter into the button's click().
 */
#include "platform/buttonkeys.h"

#include "platform/keyfilter.h"

#include <QAbstractButton>
#include <QKeyEvent>

namespace buttonkeys {

void pressOnEnter(QAbstractButton* b)
{
    keyfilter::onKeyPress(b, [b](QKeyEvent* k) {
        const bool enter = k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter;
        // Keypad Enter carries KeypadModifier, so that bit is dropped first; Shift+Enter still
        // returns false.
        const Qt::KeyboardModifiers mods = k->modifiers() & ~Qt::KeypadModifier;
        if (!enter || mods != Qt::NoModifier)
            return false;
        // Held down, it presses once, as Space does.
        if (!k->isAutoRepeat())
            b->click();
        // Auto-repeats return true too, without clicking.
        return true;
    });
}

} // namespace buttonkeys
