// Undo and redo step by step, the zoom the user chooses, and the caption that shows both the
// name and that zoom.
#include "main/Form1.h"

#include "imaging/filename.h"

#include <QAction>
#include <QLineEdit>
#include <cmath>

void Form1::commitEdit(bool force)
{
    if (!doc_.editing() || (!force && Timer1->enabled()))
        return;
    doc_.endEdit();
    updateEditActions();
}

void Form1::Mundo_Click()
{
    // Not in the middle of a drag: its rubber band is on the picture.
    if (selecting == 1)
        return;
    // A rendering that runs without a progress window stops here, as an open stops it.
    Timer1->setEnabled(false);
    commitEdit();
    const QSize before = doc_.picture().size();
    showStep(doc_.undo(), before);
}

void Form1::Mredo_Click()
{
    if (selecting == 1)
        return;
    Timer1->setEnabled(false);
    commitEdit();
    const QSize before = doc_.picture().size();
    showStep(doc_.redo(), before);
}

void Form1::showStep(const Document::Stepped& step, QSize before)
{
    if (step.moved) {
        if (step.whole) {
            Picture1->showPicture(doc_.pixels());
            // Another size: the window fits it as an open would; the same size keeps the view.
            if (doc_.picture().size() != before) {
                fitWindow(true);
                doc_.zoom = {};
            }
            const PictureSource& s = doc_.source();
            BmpName->setText(s.kind == PictureSource::Kind::Clipboard ? QStringLiteral("Cliped")
                             : s.kind == PictureSource::Kind::File ? filename::fromNative(s.name)
                                                                    : QString());
        } else {
            Picture1->pictureChanged(step.rect);
        }
    }
    updateCaption();
    updateEditActions();
}

void Form1::updateEditActions()
{
    if (Mundo)
        Mundo->setEnabled(doc_.canUndo());
    if (Mredo)
        Mredo->setEnabled(doc_.canRedo());
}

void Form1::updateCaption()
{
    QString caption = doc_.title().isEmpty() ? QStringLiteral("rupelo")
                                             : filename::forDisplay(doc_.title()) + QStringLiteral(" / rupelo");
    // The zoom, once the user has chosen one: a percentage to a tenth, as "33.3%".
    if (doc_.zoom.chosen)
        caption += QStringLiteral(" (%1%)").arg(QString::number(std::round(doc_.zoom.level * 1000.0) / 10.0));
    setWindowTitle(caption);
}

void Form1::zoomBy(int direction, QPointF anchor)
{
    // Nothing opened or pasted yet: nothing to zoom.
    if (doc_.source().kind == PictureSource::Kind::None)
        return;
    const double from = doc_.zoom.chosen ? doc_.zoom.level : Picture1->hasViewport() ? Picture1->fitZoom() : 1.0;
    const double to = viewmap::zoomStep(doc_.picture().size(), Picture1->wholeView(), from, direction);
    doc_.zoom = {true, to};
    Picture1->setZoom(to, anchor);
    updateCaption();
}

void Form1::zoomTo(double level)
{
    if (doc_.source().kind == PictureSource::Kind::None)
        return;
    doc_.zoom = {true, level};
    Picture1->setZoom(level);
    updateCaption();
}
