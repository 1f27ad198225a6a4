#pragma once
// What the program's other windows may ask of the main window, without knowing its class:
// the main window implements it and registers itself while it exists.
#include <QString>

class QDialog;
class QImage;
class QWidget;

class MainHost {
public:
    virtual ~MainHost() = default;
    // The main window as a widget: the parent of the program's dialogs, and the frame a
    // window manager draws for every window alike.
    virtual QWidget* widget() = 0;
    // Show a window modally; when the show returns, the main window is active again.
    virtual int showModal(QDialog* d) = 0;
    // Work on this picture from now on, named as the file it came from: the canvas shows
    // it, the window takes its size and name, a running rendering stops.
    virtual void showPicture(const QImage& picture, const QString& name) = 0;
    // The picture as the canvas holds it now.
    virtual QImage picture() const = 0;
};

namespace mainhost {

// The main window, or nullptr before it exists and after it has gone.
MainHost* current();
// The main window's widget, or nullptr.
QWidget* widget();
void setCurrent(MainHost* host);
// Forget the host, if it is still this one.
void clear(const MainHost* host);

} // namespace mainhost
