// The file menu's open and save commands.
#include "main/Form1.h"

#include "dialog/frmOpen.h"

void Form1::Mopen_Click()
{
    // The first touch creates the dialog and runs its creation steps.
    frmOpen::instance()->setMode(frmOpen::Mode::Open);
    showModal(frmOpen::instance());
}

void Form1::Msave_Click()
{
    frmOpen::instance()->setMode(frmOpen::Mode::Save);
    showModal(frmOpen::instance());
}
