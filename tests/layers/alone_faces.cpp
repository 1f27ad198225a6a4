// Links the face finder alone: no face on a blank picture.
#include "faces/facefinder.h"

int main()
{
    QImage blank(120, 120, QImage::Format_RGB32);
    blank.fill(Qt::white);
    return faces::find(blank).empty() ? 0 : 1;
}
