// Links the imaging layer alone: reads a picture that is not there.
#include "imaging/picture.h"

int main()
{
    return picture::read(QStringLiteral("/nonexistent/picture.bmp")) ? 1 : 0;
}
