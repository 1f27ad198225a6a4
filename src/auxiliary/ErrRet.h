#pragma once
// The error report window: a warning icon, two lines of text and "OK".
#include "platform/ownedwindow.h"

#include <QDialog>

class QLabel;
class QPushButton;

// Created (and its sound played) on first touch after each close.
class ErrRet : public QDialog, public OwnedWindow<ErrRet> {
    Q_OBJECT
    friend class OwnedWindow<ErrRet>;

public:

    // The one way to report an error: first line, second line, then a modal show that
    // returns once the user has closed the window. When no other modal window of the
    // program remains, the main window is active again and runs its activation reset.
    static void report(const QString& line1, const QString& line2);

    QPushButton* Command1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Image1 = nullptr;

    void done(int r) override;

protected:
    void changeEvent(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    ErrRet();
};
