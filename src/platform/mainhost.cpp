/*
 * Keeps one unowned pointer to the registered host.
 */
#include "platform/mainhost.h"

namespace mainhost {

namespace {
MainHost* theHost = nullptr;
} // namespace

MainHost* current() { return theHost; }

QWidget* widget() { return theHost ? theHost->widget() : nullptr; }

void setCurrent(MainHost* host) { theHost = host; }

void clear(const MainHost* host)
{
    // A host already replaced must not unregister its successor.
    if (theHost == host)
        theHost = nullptr;
}

} // namespace mainhost
