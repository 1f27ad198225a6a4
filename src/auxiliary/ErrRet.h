#pragma once
// The error report window: a warning icon, two lines of text and "OK".
#include <QDialog>

class QLabel;
class QPushButton;

class ErrRet : public QDialog {
    Q_OBJECT
public:
    // The window, created (and its sound played) on first touch after each close.
    static ErrRet* instance();
    static bool exists();

    // The one way to report an error: first line, second line, then a modal show that
    // returns once the user has closed the window. When no other modal window of the
    // program remains, the main window is active again and runs its activation reset.
    static void report(const QString& line1, const QString& line2);

    QPushButton* Command1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Image1 = nullptr;

    ~ErrRet() override;

    void done(int r) override;

protected:
    void changeEvent(QEvent* e) override;

private:
    ErrRet();
};
