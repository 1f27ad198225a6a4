#pragma once
// The help window: the usage text, two figures joined by an arrow, and a close button.
// Created afresh for every showing and destroyed when it closes.
#include "platform/ownedwindow.h"

#include <QDialog>
#include <QPointF>
#include <QSize>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class mHlp : public QDialog, public OwnedWindow<mHlp> {
    Q_OBJECT
    friend class OwnedWindow<mHlp>;

public:
    // The usage text exactly as the load step puts it into Text1.
    static QString usageText();
    // Where the window's outer top-left corner goes: the middle of the screen, not clamped.
    static QPointF centredPos(QSize screenTwips, QSize outerTwips);

    void Command1_Click();

    QPushButton* Command1 = nullptr;
    QLabel* Picture2 = nullptr;
    QLabel* Picture1 = nullptr;
    QPlainTextEdit* Text1 = nullptr;
    QLabel* zu2 = nullptr;
    QLabel* zu1 = nullptr;
    QLabel* Label1 = nullptr;

public slots:
    // Closing ends the window: from here on a help command creates a new one.
    void done(int r) override;
    // Escape does nothing: the window has no cancel button.
    void reject() override {}

protected:
    void paintEvent(QPaintEvent*) override;
    void closeEvent(QCloseEvent*) override;
    void changeEvent(QEvent* e) override;

private:
    mHlp();
    void Form_Load();
};
