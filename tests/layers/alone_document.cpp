// Links the document alone.
#include "document/document.h"

int main()
{
    Document d;
    d.beginEdit(QRect(0, 0, 1, 1));
    return d.endEdit().isEmpty() && !d.canUndo() ? 0 : 1;
}
