#pragma once
// Helpers for the suites that drive the main window.
#include "main/Form1.h"

#include <memory>
#include <optional>

// Form1's controls and state by the names they have inside it. The window keeps them to
// itself; the tests look at them through this, and only the tests.
struct Form1Parts {
    explicit Form1Parts(Form1& f);

    Canvas*& Picture1;
    QLineEdit*& BmpName;
    QScrollBar*& HScroll1;
    std::array<QLabel*, 2>& Label1;
    QLabel*& Label2;
    QPushButton*& goUndo;
    VbTimer*& Timer1;

    QMenu*& Mfile;
    QMenu*& Medit;
    QMenu*& Mhelp;
    QAction*& Mopen;
    QAction*& Msave;
    QAction*& m1;
    QAction*& Mq;
    QAction*& Mcpy;
    QAction*& Mpast;
    QAction*& Mface;
    QAction*& Mundo;
    QAction*& Mredo;
    QAction*& Mabout;
    QAction*& m2;
    QAction*& MMhelp;

    int16_t& selLeft;
    int16_t& selTop;
    int16_t& selRight;
    int16_t& selBottom;
    int16_t& dragX;
    int16_t& dragY;
    int16_t& selecting;
    int16_t& renderCol;
    int16_t& renderRow;
    float& expressionDegree;

    // The picture worked on, its source, zoom and history.
    Document& document;

    // The client area below the menu bar.
    QWidget* client() const { return client_; }

private:
    QWidget* client_;
};

namespace testsupport {

// Start the window as the program does when no file is named, show it and wait until it
// is on the screen; false when a step failed.
bool startShown(Form1& f);
// A new main window, started and shown as above; nullptr when a step failed.
std::unique_ptr<Form1> startedForm1();
// A suite's window for the next case: started as above into form, its parts into ui;
// false when a step failed.
bool startWithParts(std::unique_ptr<Form1>& form, std::optional<Form1Parts>& ui);

} // namespace testsupport
