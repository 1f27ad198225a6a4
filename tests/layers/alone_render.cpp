// Links the renderer alone.
#include "render/renderer.h"

int main()
{
    return render::percentText(0, 0, 1).isEmpty() ? 1 : 0;
}
