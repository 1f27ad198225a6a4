// The help menu's commands.
#include "main/Form1.h"

#include "auxiliary/Form2.h"
#include "auxiliary/Form3.h"
#include "auxiliary/Form4.h"
#include "auxiliary/mHlp.h"

void Form1::Mabout_Click()
{
    // Creating Form2 creates the other two, hidden, and starts the slide and the music.
    Form2::instance()->show();
    Form3::instance()->show();
    showModal(Form4::instance());
}

void Form1::MMhelp_Click() { showModal(mHlp::instance()); }
