#pragma once
#include "main/shared_state.h"
#include "platform/canvas.h"
#include "platform/vbtimer.h"

#include <QMainWindow>
#include <array>

class QAction;
class QDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollBar;

class Form1 : public QMainWindow, public SharedState {
    Q_OBJECT
public:
    explicit Form1(QWidget* parent = nullptr);
    ~Form1() override;

    // The program's one main window (nullptr before it exists).
    static Form1* instance();

    // The titles the file dialog tells its mode by.
    static const QString openTitle;
    static const QString saveTitle;

    // Runs the start-up sequence; false when the picture named on the command line could
    // not be loaded (the error has then been reported and the program must end).
    bool startUp(const QString& commandLine);

    // Disable the render timer and zero the selection.
    void activationReset();
    // Show a window modally; when the show returns, the main window is active again.
    int showModal(QDialog* d);

    // Size the window to the canvas's picture: full form (open, start-up) or reduced (paste).
    void fitWindow(bool fullForm);

    // Commands and events.
    void Mopen_Click();
    void Msave_Click();
    void Mq_Click();
    void Mcpy_Click();
    void Mpast_Click();
    void Mface_Click();
    void Mabout_Click();
    void MMhelp_Click();
    void goUndo_Click();
    void HScroll1_Change();
    void Picture1_MouseDown(float x, float y);
    void Picture1_MouseMove(float x, float y);
    void Picture1_MouseUp(float x, float y);
    void Timer1_Timer();

    // Controls.
    Canvas* Picture1 = nullptr;
    QLineEdit* BmpName = nullptr;
    QScrollBar* HScroll1 = nullptr;
    std::array<QLabel*, 2> Label1{};
    QLabel* Label2 = nullptr;
    QPushButton* goUndo = nullptr;
    VbTimer* Timer1 = nullptr;

    // Menu.
    QMenu* Mfile = nullptr;
    QMenu* Medit = nullptr;
    QMenu* Mhelp = nullptr;
    QAction* Mopen = nullptr;
    QAction* Msave = nullptr;
    QAction* m1 = nullptr;
    QAction* Mq = nullptr;
    QAction* Mcpy = nullptr;
    QAction* Mpast = nullptr;
    QAction* Mface = nullptr;
    QAction* Mabout = nullptr;
    QAction* m2 = nullptr;
    QAction* MMhelp = nullptr;

    // The client area (below the menu bar): the controls' coordinates are relative to it.
    QWidget* client() const { return client_; }

protected:
    bool event(QEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    QWidget* client_ = nullptr;
    // The window lost the activation to another program, not to a window of its own.
    bool leftForOtherProgram_ = false;
};
