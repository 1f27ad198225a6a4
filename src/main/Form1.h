#pragma once
#include "document/document.h"
#include "platform/canvas.h"
#include "platform/mainhost.h"
#include "platform/vbtimer.h"
#include "render/shared_state.h"

#include <QMainWindow>
#include <array>
#include <functional>
#include <optional>

class QAction;
class QDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollBar;

// The main window. Its bodies live beside it in main/: Form1.cpp (construction, activation,
// scroll bar, zoom keys, copy, quit), Form1_acquisition.cpp (start-up, paste, 復活!!, the one
// way in for a new picture, the fitting rule), Form1_history.cpp (undo and redo step by
// step, the caption), Form1_selection.cpp (the drag and the render
// tick), Form1_face.cpp (face), Form1_file.cpp (open, save as) and Form1_help.cpp (about,
// help). Other windows see it only as a MainHost.
class Form1 : public QMainWindow, private SharedState, public MainHost {
    Q_OBJECT
    // The test suites look at the controls and the state by their names.
    friend struct Form1Parts;

public:
    explicit Form1(QWidget* parent = nullptr);
    ~Form1() override;

    // Runs the start-up sequence; false when the picture named on the command line could
    // not be loaded (the error has then been reported and the program must end). `read`,
    // when given, is how that picture is had (main() reads it while the window is built);
    // else it is read here.
    using PictureRead = std::function<std::optional<QImage>(QString* why)>;
    bool startUp(const QString& commandLine, const PictureRead& read = {});

    // Disable the render timer and zero the selection.
    void activationReset();
    // What the other windows may ask of the main window.
    QWidget* widget() override { return this; }
    int showModal(QDialog* d) override;
    void showPicture(const QImage& picture, const QString& name) override;
    QImage picture() const override;

    // Size the window to the canvas's picture: full form (open, start-up) or reduced (paste).
    void fitWindow(bool fullForm);

    // Where a new picture comes from: what else changes with it depends on that.
    enum class PictureFrom {
        CommandLine, // start-up: the name kept for undo, the canvas shown, rendering stopped
        File,        // the dialog's open, a drop: as start-up, and the caption names the file
        Clipboard,   // paste: undo takes the clipboard again, the canvas shown
        Undo,        // 復活!!: the picture only
    };
    // How the window follows a new picture's size.
    enum class Fitting { Full, Reduced, None };
    // The one way a new picture comes in: every source goes through here.
    // What the picture carries besides its pixels goes into the document with it.
    void takePicture(const QImage& picture, PictureFrom from, const QString& name, Fitting fitting,
                     const PictureMetadata& metadata = {});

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
    void Mundo_Click();
    void Mredo_Click();
    void HScroll1_Change();
    void Picture1_MouseDown(float x, float y);
    void Picture1_MouseMove(float x, float y);
    void Picture1_MouseUp(float x, float y);
    void Timer1_Timer();

protected:
    bool event(QEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void buildMenus();
    // A rendering that has stopped becomes its step in the history; forced, one that still
    // runs ends its step here.
    void commitEdit(bool force = false);
    // The canvas and the window after a step back or forward.
    void showStep(const Document::Stepped& step, QSize before);
    // The caption: the name the document gives, and the zoom the user chose.
    void updateCaption();
    // "undo" and "redo" greyed when there is nothing to step to.
    void updateEditActions();
    // A zoom step in (+1) or out (-1) around anchor (the view's middle when none).
    void zoomBy(int direction, QPointF anchor = QPointF(-1, -1));
    void zoomTo(double level);

    // The picture, where it came from, its zoom and its history.
    Document doc_;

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
    QAction* Mundo = nullptr;
    QAction* Mredo = nullptr;
    QAction* Mabout = nullptr;
    QAction* m2 = nullptr;
    QAction* MMhelp = nullptr;

    // The client area (below the menu bar): the controls' coordinates are relative to it.
    QWidget* client_ = nullptr;
    // The window lost the activation to another program, not to a window of its own.
    bool leftForOtherProgram_ = false;
    // Gives up on the paste being decoded off the window's thread (Escape calls it); empty
    // when none is.
    std::function<void()> cancelPaste_;
    QObject* pastingEscape_ = nullptr;
    void endPasting();
};
