// Scales the program's 32 x 32 icon to the sizes of the desktop's hicolor icon theme.
// Sizes are first reached by whole-pixel enlargement, so the pixel art keeps its hard
// edges; sizes between two multiples are then smoothed down from the next one up.
//   make_icons ICON.png OUTDIR SIZE...   writes OUTDIR/<SIZE>x<SIZE>/apps/rupelo.png
#include <QDir>
#include <QImage>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: make_icons ICON.png OUTDIR SIZE...\n");
        return 2;
    }
    const QImage src = QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_ARGB32);
    if (src.isNull() || src.width() != src.height()) {
        std::fprintf(stderr, "make_icons: %s is not a square picture\n", argv[1]);
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0) {
            std::fprintf(stderr, "make_icons: bad size %s\n", argv[i]);
            return 2;
        }
        const int factor = (size + src.width() - 1) / src.width();
        QImage img = src.scaled(src.width() * factor, src.height() * factor, Qt::IgnoreAspectRatio,
                                Qt::FastTransformation);
        if (img.width() != size)
            img = img.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
        if (!QDir().mkpath(dir) || !img.save(dir + QStringLiteral("/rupelo.png"), "PNG")) {
            std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(dir));
            return 1;
        }
    }
    return 0;
}
