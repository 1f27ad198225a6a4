#pragma once
// The about sequence's word window: three frames of a hand-lettered word, cycled.
#include "platform/vbtimer.h"

#include <QWidget>
#include <array>
#include <cstdint>

class QLabel;

class Form3 : public QWidget {
    Q_OBJECT
public:
    static Form3* instance();
    static bool exists();
    static void destroy();
    ~Form3() override;

    void Timer1_Timer();  // frame cycle

    VbTimer* Timer1 = nullptr;
    std::array<QLabel*, 3> Image1{};
    int16_t frameCounter = 0;

protected:
    void closeEvent(QCloseEvent*) override;

private:
    Form3();
};
