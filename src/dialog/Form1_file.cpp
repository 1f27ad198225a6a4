// The file menu's open and save commands.
#include "main/Form1.h"

void Form1::Mopen_Click() {}
void Form1::Msave_Click() {}
