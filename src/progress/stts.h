#pragma once
// The progress window: blinks " now rendering !", shows the selection's size, the percentage
// done and a bar of 16 segments, and closes on "cancel". The renderer reports the percentage,
// which statL shows; the window's own timers turn it into the bar.
#include "platform/ownedwindow.h"
#include "platform/vbtimer.h"

#include <QColor>
#include <QDialog>
#include <QString>
#include <array>

class QFrame;
class QLabel;
class QPushButton;

// A filled rectangle without outline (a bar segment).
class FilledShape : public QWidget {
    Q_OBJECT
public:
    explicit FilledShape(QWidget* parent = nullptr) : QWidget(parent) {}
    QColor fillColor() const { return fill_; }
    void setFillColor(const QColor& c);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor fill_ = Qt::black;
};

namespace sttsbar {

// The index of the last segment a bar update turns green for a percentage p: the whole part
// of 16 × p ÷ 101 (100 % gives 15); negative when nothing is to turn green.
int lastSegment(double p);

inline const QColor segmentOff{0, 0, 0};
inline const QColor segmentOn{0, 255, 127};

} // namespace sttsbar

// Created (hidden) on first touch; gone for the program the moment it closes.
class stts : public QDialog, public OwnedWindow<stts> {
    Q_OBJECT
    friend class OwnedWindow<stts>;

public:
    // Controls.
    QFrame* Picture1 = nullptr;
    std::array<FilledShape*, 16> Shape1{};
    VbTimer* Timer2 = nullptr;
    VbTimer* Timer1 = nullptr;
    QPushButton* Command1 = nullptr;
    std::array<QLabel*, 8> Label1{};
    QLabel* seleY = nullptr;
    QLabel* seleX = nullptr;
    QLabel* statL = nullptr;
    QLabel* Label2 = nullptr;

    // The percentage done, as the renderer reports it: kept as the number the bar is drawn
    // from, and shown in statL.
    void setPercent(qint64 percent);

    // Events.
    void Timer1_Timer();
    void Timer2_Timer();
    void Command1_Click();

signals:
    // The window has been closed, by either route; it is gone for instance() from now on.
    void closed();

public:
    void done(int r) override;

protected:
    void paintEvent(QPaintEvent*) override;
    void closeEvent(QCloseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    stts();
    void closing();
    // The leading number of statL's first caption, "000".
    double percent_ = 0;
};
