// Links the standard streams' layer alone: a line on standard output, its close checked.
#include "terminal/terminal.h"

int main()
{
    return terminal::writeOut("terminal layer\n") && terminal::closeOut() ? 0 : 1;
}
