/*
 * Stacks three enlarged pictures in one spot and shows them in turn on a 250 ms timer. The timer
 * is created disabled; Form2 enables it when the slide-in has arrived.
 */
#include "auxiliary/Form3.h"

#include "auxiliary/aboutframe.h"
#include "platform/pixelart.h"

#include <QCloseEvent>
#include <QLabel>

Form3::Form3() : QWidget(nullptr, Qt::Window)
{
    setObjectName("Form3");
    aboutframe::setUp(this, QStringLiteral("about it!"), {387, 96}, QColor(0x00, 0xFF, 0xFF));

    Timer1 = new VbTimer(this, 250, false);
    for (int i = 0; i < 3; ++i) {
        Image1[i] = new QLabel(this);
        Image1[i]->setObjectName(QStringLiteral("Image1_%1").arg(i));
        // Each 128 x 32 frame stretched to twice its size, pixel by pixel.
        const QImage frame(QStringLiteral(":/art/word%1.png").arg(i));
        Image1[i]->setPixmap(pixelart::forLabel(
            QPixmap::fromImage(frame.scaled(256, 64, Qt::IgnoreAspectRatio, Qt::FastTransformation)), Image1[i]));
        Image1[i]->setGeometry(64, 16, 256, 64);
    }
    // Element 2 is front-most, so it is the one seen until the cycle starts.
    for (QLabel* l : {Image1[0], Image1[1], Image1[2]})
        l->raise();
    connect(Timer1, &VbTimer::tick, this, &Form3::Timer1_Timer);
}

void Form3::Timer1_Timer()
{
    ++frameCounter;
    // Ticks raise the counter to 1, 2, 3, giving pictures 0, 1, 2; the reset after 3 makes the
    // next tick show 0 again.
    const int shown = frameCounter - 1;
    if (shown < 0 || shown > 2)
        return;
    Image1[shown]->show();
    for (int i = 0; i < 3; ++i)
        if (i != shown)
            Image1[i]->hide();
    if (frameCounter == 3)
        frameCounter = 0;
}

void Form3::closeEvent(QCloseEvent* e)
{
    // The delete-on-close attribute from setUp frees the window only after this handler returns,
    // so the cycle is stopped first.
    Timer1->setEnabled(false);
    forget();
    e->accept();
}
