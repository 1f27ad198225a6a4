// Start-up, paste, undo and the window fitting rule.
#include "main/Form1.h"

#include "platform/picture.h"
#include "platform/twips.h"

#include <QLineEdit>

bool Form1::startUp(const QString& commandLine)
{
    twips::setOuterSize(this, 305 * 15, 377 * 15 + 1000);
    Picture1->hide();
    expressionDegree = 0.75f;
    Timer1->setInterval(1);
    Timer1->setEnabled(false);
    if (commandLine.isEmpty())
        return true;
    auto img = picture::read(commandLine);
    if (!img)
        return false;
    Picture1->setPicture(*img);
    Picture1->show();
    Timer1->setEnabled(false);
    fitWindow(true);
    BmpName->setText(commandLine);
    return true;
}

void Form1::fitWindow(bool fullForm)
{
    const double W = Picture1->width(), H = Picture1->height();
    double width = twips::outerSize(this).width();
    if (fullForm)
        width = 4600;
    if (W > 280)
        width = W * 15.1 + 320;
    const double height = H * 15.1 + 1250;
    twips::setOuterSize(this, width, height);
}

void Form1::Mpast_Click() {}
void Form1::goUndo_Click() {}
