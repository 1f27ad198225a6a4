// Face selection on the canvas and the render timer's tick.
#include "main/Form1.h"

#include "auxiliary/PlayEffect.h"
#include "progress/stts.h"
#include "render/renderer.h"

#include <QLabel>
#include <cmath>

namespace {

// Pointer positions are stored rounded to the nearest pixel, in the 16-bit coordinates.
int16_t toCoord(float v)
{
    if (!(v == v))
        return 0;
    const float r = std::round(v);
    if (r <= -32768.0f)
        return -32768;
    if (r >= 32767.0f)
        return 32767;
    return int16_t(r);
}

// The renderer's view of the progress window: a caption creates it, hidden, when needed.
class SttsProgress : public render::Progress {
public:
    void setPercent(qint64 percent) override { stts::instance()->setPercent(percent); }
    void close() override { stts::closeIfExists(); }
};

} // namespace

void Form1::Picture1_MouseDown(float x, float y)
{
    Picture1->setDrawMode(DrawMode::Invert);
    dragX = toCoord(x);
    dragY = toCoord(y);
    selLeft = toCoord(x);
    selTop = toCoord(y);
    selecting = 1;
    PlayEffect(QStringLiteral("scratch.wav"));
}

void Form1::Picture1_MouseMove(float x, float y)
{
    if (selecting != 1)
        return;
    // In invert mode the first box takes away the one drawn at the previous move.
    Picture1->box(selLeft, selTop, dragX, dragY);
    Picture1->box(selLeft, selTop, toCoord(x), toCoord(y));
    dragX = toCoord(x);
    dragY = toCoord(y);
}

void Form1::Picture1_MouseUp(float x, float y)
{
    PlayEffect(QStringLiteral("scratch.wav"));
    selRight = toCoord(x);
    selBottom = toCoord(y);
    renderCol = selLeft;
    renderRow = selTop;
    // The box of the last move goes, in whatever mode is in force.
    Picture1->box(selLeft, selTop, dragX, dragY);
    Picture1->setDrawMode(DrawMode::Copy);
    // Before the modal show below, which returns only once the rendering is over.
    if (selecting == 1) {
        Timer1->setEnabled(true);
        // The step this rendering makes: its columns (and the one after, which the last tick
        // renders) over the whole height, since rows move up from below the rectangle.
        commitEdit(true);
        if (selLeft < selRight && selTop < selBottom)
            doc_.beginEdit(QRect(QPoint(selLeft, 0), QPoint(selRight + 1, doc_.pixels()->height() - 1)));
    }
    if (selLeft < selRight && selTop < selBottom && selLeft > 0) {
        stts* w = stts::instance();
        w->seleX->setText(QString::number(selRight - selLeft));
        w->seleY->setText(QString::number(selBottom - selTop));
        // The main window is active again the moment the progress window goes: reset then,
        // so no tick slips in between the close and the end of the modal show and brings
        // up a new, hidden progress window.
        connect(w, &stts::closed, this, &Form1::activationReset);
        showModal(w);
    }
    selecting = 0;
}

void Form1::Timer1_Timer()
{
    SttsProgress progress;
    const render::TickResult r = render::tick(*this, *Picture1, progress);
    if (r == render::TickResult::Finished || r == render::TickResult::Failed) {
        Timer1->setEnabled(false);
        commitEdit();
    }
}
