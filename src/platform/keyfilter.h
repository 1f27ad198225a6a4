#pragma once
// A key press seen before the widget it goes to: the handler answers true when it has
// dealt with the key, and the widget then never sees it.
#include <functional>

class QKeyEvent;
class QObject;

namespace keyfilter {

void onKeyPress(QObject* target, std::function<bool(QKeyEvent*)> handler);

} // namespace keyfilter
