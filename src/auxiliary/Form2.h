#pragma once
// The about sequence's first window: title, version and the flickering portrait. It runs
// the sequence: its load step creates the other two windows and starts the slide-in.
#include "platform/ownedwindow.h"
#include "platform/vbtimer.h"

#include <QLineF>
#include <QWidget>
#include <array>
#include <cstdint>

class QLabel;

class Form2 : public QWidget, public OwnedWindow<Form2> {
    Q_OBJECT
    friend class OwnedWindow<Form2>;

public:
    // Destroy the window now (its timers stop with it); nothing when it does not exist.
    using OwnedWindow<Form2>::destroy;

    void Timer2_Timer();  // slide-in
    void Timer3_Timer();  // portrait flicker

    // The red strokes of the lettering, client pixels.
    static const std::array<QLineF, 16> strokes;

    VbTimer* Timer3 = nullptr;
    std::array<QLabel*, 2> Picture1{};
    VbTimer* Timer2 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label1 = nullptr;

    int16_t slideState = 0;
    int16_t slideStep = 0;

    // The outer left edges of Form2, Form3, Form4 (twips) as last placed by the sequence.
    double left(int i) const { return lefts_[i]; }
    void setLeft(int i, double twips);

protected:
    void paintEvent(QPaintEvent*) override;
    void closeEvent(QCloseEvent*) override;

private:
    Form2();
    void Form_Load();
    std::array<double, 3> lefts_{};
};
