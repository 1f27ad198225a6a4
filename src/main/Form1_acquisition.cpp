// Start-up, paste, undo and the window fitting rule.
#include "main/Form1.h"

#include "auxiliary/ErrRet.h"
#include "platform/clipboard.h"
#include "platform/picture.h"
#include "platform/sound.h"
#include "platform/terminal.h"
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
    QString why;
    auto img = picture::read(commandLine, &why);
    if (!img) {
        // The window names no file: a terminal learns which and why.
        terminal::complain(commandLine, why.isEmpty() ? QStringLiteral("not a picture that can be read") : why);
        ErrRet::report(QStringLiteral("妙なモン投げ込むんぢゃない！！"),
                       QStringLiteral("ﾋﾞｯﾄﾏｯﾌﾟ以外は開けないのら～ (TTﾒ)"));
        return false;
    }
    Picture1->setPicture(*img);
    Picture1->show();
    Timer1->setEnabled(false);
    fitWindow(true);
    BmpName->setText(commandLine);
    return true;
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
    QString why;
    auto img = clipboard::picture(clipboard::deadlineMs, &why);
    if (!img) {
        terminal::complain(QStringLiteral("clipboard"), why.isEmpty() ? QStringLiteral("no picture") : why);
        ErrRet::report(QStringLiteral("クリップボードが空っぽ！　か、"),
                       QStringLiteral("画像が入って無いそぉです。"));
        return;
    }
    Picture1->show();
    Picture1->setPicture(*img);
    BmpName->setText(clipMarker);
    fitWindow(false);
}

void Form1::goUndo_Click()
{
    const int16_t ignored = sndPlaySound(QStringLiteral("undo.wav"), sound::SND_ASYNC);
    (void)ignored;
    // Every failure from here on is passed over: the canvas keeps what it shows.
    const QString name = BmpName->text();
    auto img = name == clipMarker ? clipboard::picture() : picture::read(name);
    if (img)
        Picture1->setPicture(*img);
}
