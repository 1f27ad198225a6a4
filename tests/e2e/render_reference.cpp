// The renderer's plain function over a picture file: what the real-window suite compares a
// picture rendered and saved through the windows with.
//   e2e_render_reference IN OUT LEFT TOP RIGHT BOTTOM DEGREE
// LEFT, TOP is where the drag began and RIGHT, BOTTOM where it ended, in picture pixels.
#include "imaging/picture.h"
#include "imaging/surface.h"
#include "render/renderer.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 8) {
        std::fprintf(stderr, "usage: e2e_render_reference IN OUT LEFT TOP RIGHT BOTTOM DEGREE\n");
        return 2;
    }
    QString why;
    auto img = picture::read(QString::fromLocal8Bit(argv[1]), &why);
    if (!img) {
        std::fprintf(stderr, "cannot read %s: %s\n", argv[1], qPrintable(why));
        return 1;
    }
    ImageSurface surface(*img);
    const int ticks = render::renderRect(surface, std::atoi(argv[3]), std::atoi(argv[4]),
                                         std::atoi(argv[5]), std::atoi(argv[6]),
                                         float(std::atof(argv[7])));
    if (ticks == 0) {
        std::fprintf(stderr, "the rectangle does not render\n");
        return 1;
    }
    if (!picture::writeBmp(*img, QString::fromLocal8Bit(argv[2]), &why)) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[2], qPrintable(why));
        return 1;
    }
    return 0;
}
