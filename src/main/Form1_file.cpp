// The file menu's open and save commands.
#include "main/Form1.h"

#include "dialog/frmOpen.h"

void Form1::Mopen_Click()
{
    // The first touch creates the dialog and runs its creation steps.
    frmOpen::instance()->filOpen->setEnabled(true);
    frmOpen::instance()->Label2->setText(frmOpen::openTitle);
    showModal(frmOpen::instance());
}

void Form1::Msave_Click()
{
    frmOpen::instance()->filOpen->setEnabled(false);
    frmOpen::instance()->Label2->setText(frmOpen::saveTitle);
    showModal(frmOpen::instance());
}
