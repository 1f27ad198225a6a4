#pragma once
// What the three about windows share: their frame and icon, and where they sit.
#include "auxiliary/placement.h"
#include "platform/colours.h"
#include "platform/twips.h"

#include <QFile>
#include <QIcon>
#include <QWidget>

namespace aboutframe {

// A fixed single border with title bar, system menu and minimise box; no maximise box.
// A normal window, also for the modal one: window managers force dialogs onto the
// screen, and these windows start beyond its edge.
inline void setUp(QWidget* w, const QString& caption, QSize client, QColor background)
{
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->setWindowTitle(caption);
    w->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                      | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    if (QFile::exists(":/art/blank.png"))
        w->setWindowIcon(QIcon(":/art/blank.png"));
    w->setFixedSize(client);
    colours::set(w, {{QPalette::Window, background}});
    w->setAutoFillBackground(true);
    // Off the screen until its slide begins: a window manager pulls a window that is mapped
    // beyond the screen's edge partly onto it, where it would wait, visible, as a strip.
    // Shown, the window is visible to the program (and modal, for the credits window); it
    // is only not mapped.
    w->setAttribute(Qt::WA_DontShowOnScreen);
}

// The window's slide begins: map it where it now is. Nothing once it is on the screen.
inline void enterScreen(QWidget* w)
{
    if (!w->testAttribute(Qt::WA_DontShowOnScreen))
        return;
    const bool shown = w->isVisible();
    // QWidget's own hide: a dialog's would end the modal show it is in.
    if (shown)
        w->QWidget::setVisible(false);
    w->setAttribute(Qt::WA_DontShowOnScreen, false);
    if (shown)
        w->setVisible(true);
}

// Put the window's outer left edge at leftTwips, its client area's top at clientTopTwips.
inline void place(QWidget* w, double leftTwips, double clientTopTwips)
{
    // A move places the client area at the point plus the left and top margins Qt has on
    // record, whatever they are at the moment: none before the window is framed, and while
    // it is being framed at times those of the bare frame window. The client area goes where
    // the frame puts it: the one the window manager announces once it has framed the window,
    // the estimate before.
    const QMargins frame = placement::frameOf(w);
    const QMargins known = twips::frameMargins(w);
    w->move(twips::toPixels(leftTwips) + frame.left() - known.left(), twips::toPixels(clientTopTwips) - known.top());
}

} // namespace aboutframe
