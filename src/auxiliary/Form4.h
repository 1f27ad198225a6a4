#pragma once
// The credits window, shown modally; its button ends the whole about sequence.
#include "platform/ownedwindow.h"

#include <QDialog>
#include <array>

class QLabel;
class QPushButton;
class QShortcut;

class Form4 : public QDialog, public OwnedWindow<Form4> {
    Q_OBJECT
    friend class OwnedWindow<Form4>;

public:
    ~Form4() override;

    void Command1_Click();

    QPushButton* Command1 = nullptr;
    std::array<QLabel*, 6> Label1{};
    QLabel* Image1 = nullptr;

public slots:
    // Escape does nothing: the window has no cancel button.
    void reject() override {}

protected:
    void paintEvent(QPaintEvent*) override;
    void closeEvent(QCloseEvent*) override;
    void changeEvent(QEvent*) override;

private:
    Form4();
    void Form_Load();
    // Stop the music and destroy the three windows, once.
    void endSequence();
    bool ending_ = false;
    // Space as a shortcut, for while the window system gives the keys to another window.
    QShortcut* spaceKey_ = nullptr;
};
