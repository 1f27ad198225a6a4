// Links the platform layer alone, with what only it links (widgets, sound, the clipboard's X).
#include "platform/canvas.h"
#include "platform/clipboard.h"
#include "platform/sound.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Canvas canvas;
    // Offscreen there is no X clipboard: the paste finds nothing, within its deadline.
    const bool pasted = clipboard::picture(50).has_value();
    sound::shutdown();
    return pasted ? 1 : 0;
}
