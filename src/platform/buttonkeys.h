#pragma once
// Enter on a focused push button presses it, as Space does. Qt gives Enter to a button only
// when it is a dialog's default or auto-default, which would also let Enter press it from
// anywhere else in its window; this gives it to the focused button alone.
class QAbstractButton;

namespace buttonkeys {

void pressOnEnter(QAbstractButton* b);

} // namespace buttonkeys
