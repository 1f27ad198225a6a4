#pragma once
// The program's own file dialog: borderless, moved by its title strip, one window for both
// opening and saving. The menu command that shows it sets its mode, which the title strip
// Label2 shows.
#include "dialog/filelists.h"
#include "platform/ownedwindow.h"

#include <QLabel>

#include <QDialog>
#include <QImage>
#include <array>
#include <cstdint>
#include <functional>

class QLineEdit;
class QPushButton;

// Created (and its creation steps run) on first touch; gone for the program once it closes.
class frmOpen : public QDialog, public OwnedWindow<frmOpen> {
    Q_OBJECT
    friend class OwnedWindow<frmOpen>;

public:
    // The titles the title strip shows for each mode.
    static const QString openTitle;
    static const QString saveTitle;
    // The file list's pattern: every suffix of the picture formats the program reads
    // ("*.bmp;*.png;*.jpg;..."), matched in any case, in both modes.
    static QString picturePattern();

    // What "O   k" does: nothing until a menu command has chosen. Setting it also sets the
    // title, and enables the file list for opening only (saving lists the files dimmed).
    enum class Mode { None, Open, Save };
    void setMode(Mode m);

    // Events.
    void drvOpen_Change();
    void dirOpen_Change();
    void filOpen_Click(const QString& name);
    void filOpen_DblClick();
    void cmdOpen_Click();
    void Command1_Click();
    // Title-strip dragging; X and Y in twips from the strip's top-left corner.
    void Label2_MouseDown(double X, double Y);
    void Label2_MouseMove(double X, double Y);
    void Label2_MouseUp(double X, double Y);

    // The open and save actions on the name box's text.
    void openAction();
    void saveAction();
    // The name the actions take: the name box's text, or the exact name of the file picked
    // in the list while the box still shows it.
    QString chosenName() const;

    // Controls.
    QPushButton* Command1 = nullptr;
    QLineEdit* BmpOpen = nullptr;
    FileListBox* filOpen = nullptr;
    DirListBox* dirOpen = nullptr;
    DriveListBox* drvOpen = nullptr;
    std::array<QPushButton*, 1> cmdOpen{};
    QLabel* Label1 = nullptr;
    std::array<QLabel*, 4> lblOpen{}; // indexes 0, 1 and 3
    QLabel* Label2 = nullptr;

    // Dialog state.
    int16_t grabX = 0;
    int16_t grabbing = 0;

public slots:
    // Closing ends the dialog: from here on the next touch creates a new one.
    void done(int r) override;

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    frmOpen();
    void Form_Load();

    QImage bead_, band_;
    QString picked_;
    Mode mode_ = Mode::None;
    // The open being decoded (the window answers meanwhile, with the busy cursor); Escape or
    // closing the dialog gives up on it.
    std::function<void()> cancelOpening_; // empty when no open is being decoded
    void endOpening();
};
