// Start-up, paste, undo, the one entry point every new picture takes, and the window
// fitting rule.
#include "main/Form1.h"

#include "auxiliary/ErrRet.h"
#include "platform/clipboard.h"
#include "platform/filename.h"
#include "platform/picture.h"
#include "platform/sound.h"
#include "platform/twips.h"

#include <QLineEdit>

namespace {
const QString clipMarker = QStringLiteral("Cliped");
} // namespace

bool Form1::startUp(const QString& commandLine)
{
    // Qt's own decoders (the clipboard's) must be bounded from the start as well.
    picture::installLimits();
    twips::setOuterSize(this, 305.0 * 15, 377.0 * 15 + 1000);
    Picture1->hide();
    expressionDegree = 0.75f;
    Timer1->setInterval(1);
    Timer1->setEnabled(false);
    if (commandLine.isEmpty())
        return true;
    auto img = picture::read(commandLine);
    if (!img) {
        ErrRet::report(QStringLiteral("妙なモン投げ込むんぢゃない！！"),
                       QStringLiteral("ﾋﾞｯﾄﾏｯﾌﾟ以外は開けないのら～ (TTﾒ)"));
        return false;
    }
    takePicture(*img, PictureFrom::CommandLine, commandLine, Fitting::Full);
    return true;
}

void Form1::takePicture(const QImage& img, PictureFrom from, const QString& name, Fitting fitting)
{
    Picture1->setPicture(img);
    // A name that is not valid UTF-8 is shown with replacement characters; BmpName keeps it.
    if (from == PictureFrom::File)
        setWindowTitle(filename::forDisplay(name) + QStringLiteral(" / rupelo"));
    if (from == PictureFrom::CommandLine || from == PictureFrom::File)
        BmpName->setText(name);
    else if (from == PictureFrom::Clipboard)
        BmpName->setText(clipMarker);
    if (from != PictureFrom::Undo)
        Picture1->show();
    if (from == PictureFrom::CommandLine || from == PictureFrom::File)
        Timer1->setEnabled(false);
    if (fitting != Fitting::None)
        fitWindow(fitting == Fitting::Full);
}

void Form1::fitWindow(bool fullForm)
{
    // Double precision throughout; the window rounds to whole pixels only when it is sized.
    const double W = Picture1->width(), H = Picture1->height();
    double width = twips::outerSizeF(this).width();
    if (fullForm)
        width = 4600;
    if (W > 280)
        width = W * 15.1 + 320;
    const double height = H * 15.1 + 1250;
    twips::setOuterSize(this, width, height);
}

void Form1::Mpast_Click()
{
    // Within a deadline: a program that holds the clipboard and never answers gets the
    // paste error after a second, not a frozen window.
    auto img = clipboard::picture();
    if (!img) {
        ErrRet::report(QStringLiteral("クリップボードが空っぽ！　か、"),
                       QStringLiteral("画像が入って無いそぉです。"));
        return;
    }
    takePicture(*img, PictureFrom::Clipboard, QString(), Fitting::Reduced);
}

void Form1::goUndo_Click()
{
    const int16_t ignored = sndPlaySound(QStringLiteral("undo.wav"), sound::SND_ASYNC);
    (void)ignored;
    // Every failure from here on is passed over: the canvas keeps what it shows.
    const QString name = BmpName->text();
    auto img = name == clipMarker ? clipboard::picture() : picture::read(name);
    if (img)
        takePicture(*img, PictureFrom::Undo, name, Fitting::None);
}
