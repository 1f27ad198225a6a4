// Draws the file dialog's two small pictures: the bead in front of each caption and the
// pink band behind the path display. Run it to remake assets/art/dialog_bead.bmp and
// assets/art/dialog_band.bmp:  make_dialog_art OUTPUT_DIR
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <cstdio>

namespace {

bool save(const QImage& img, const QString& path)
{
    QImageWriter w(path, "BMP");
    if (!w.write(img.convertToFormat(QImage::Format_RGB888))) {
        std::fprintf(stderr, "make_dialog_art: %s: %s\n", qPrintable(path), qPrintable(w.errorString()));
        return false;
    }
    return true;
}

// 8 x 6 on light grey: a dark dot with a light lower-right edge. The rows read from the
// top, one letter a pixel: . ground, D dark, M mid, W white.
QImage bead()
{
    static const char* rows[6] = {
        "........",
        "..MDM...",
        "..DDDW..",
        "..MDMW..",
        "...WW...",
        "........",
    };
    QImage img(8, 6, QImage::Format_RGB32);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) {
            QRgb c = qRgb(204, 204, 204);
            switch (rows[y][x]) {
            case 'D': c = qRgb(102, 102, 102); break;
            case 'M': c = qRgb(153, 153, 153); break;
            case 'W': c = qRgb(255, 255, 255); break;
            default: break;
            }
            img.setPixel(x, y, c);
        }
    return img;
}

QImage band()
{
    QImage img(161, 18, QImage::Format_RGB32);
    img.fill(qRgb(255, 204, 204));
    return img;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_dialog_art OUTPUT_DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(dir);
    const bool ok = save(bead(), dir + "/dialog_bead.bmp") && save(band(), dir + "/dialog_band.bmp");
    return ok ? 0 : 1;
}
