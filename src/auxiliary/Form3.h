#pragma once
// The about sequence's word window: three frames of a hand-lettered word, cycled.
#include "platform/ownedwindow.h"
#include "platform/vbtimer.h"

#include <QWidget>
#include <array>
#include <cstdint>

class QLabel;

class Form3 : public QWidget, public OwnedWindow<Form3> {
    Q_OBJECT
    friend class OwnedWindow<Form3>;

public:
    // Destroy the window now (its timer stops with it); nothing when it does not exist.
    using OwnedWindow<Form3>::destroy;

    void Timer1_Timer();  // frame cycle

    VbTimer* Timer1 = nullptr;
    std::array<QLabel*, 3> Image1{};
    int16_t frameCounter = 0;

protected:
    void closeEvent(QCloseEvent*) override;

private:
    Form3();
};
