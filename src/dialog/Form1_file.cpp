// The file menu's open and save commands.
#include "dialog/frmOpen.h"
#include "main/Form1.h"

void Form1::Mopen_Click()
{
    // The first touch creates the dialog and runs its creation steps.
    frmOpen::instance()->filOpen->setEnabled(true);
    frmOpen::instance()->Label2->setText(openTitle);
    showModal(frmOpen::instance());
}

void Form1::Msave_Click()
{
    frmOpen::instance()->filOpen->setEnabled(false);
    frmOpen::instance()->Label2->setText(saveTitle);
    showModal(frmOpen::instance());
}
