// The help menu's commands.
#include "main/Form1.h"

void Form1::Mabout_Click() {}
void Form1::MMhelp_Click() {}
