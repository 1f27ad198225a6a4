// Draws the help and about windows' artwork and the program's icon into a folder
// (assets/art/ in the source tree): make_art OUTDIR. Everything is drawn in code, with
// fixed seeds, so running it again gives the same files.
#include "imaging/surface.h"
#include "render/renderer.h"

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

QString outDir;

// The old desktop's sixteen colours.
const QVector<QRgb> vga16 = {
    0xFF000000, 0xFF800000, 0xFF008000, 0xFF808000, 0xFF000080, 0xFF800080, 0xFF008080, 0xFFC0C0C0,
    0xFF808080, 0xFFFF0000, 0xFF00FF00, 0xFFFFFF00, 0xFF0000FF, 0xFFFF00FF, 0xFF00FFFF, 0xFFFFFFFF,
};

// Nearest colour of a palette; a palette entry of alpha 0 takes the transparent pixels.
QImage toPalette(const QImage& src, QVector<QRgb> palette)
{
    QImage argb = src.convertToFormat(QImage::Format_ARGB32);
    QImage out(argb.size(), QImage::Format_Indexed8);
    out.setColorTable(palette);
    int transparent = -1;
    for (int i = 0; i < palette.size(); ++i)
        if (qAlpha(palette[i]) == 0)
            transparent = i;
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb c = argb.pixel(x, y);
            if (qAlpha(c) < 128 && transparent >= 0) {
                out.setPixel(x, y, transparent);
                continue;
            }
            int best = 0;
            long bestD = -1;
            for (int i = 0; i < palette.size(); ++i) {
                if (i == transparent)
                    continue;
                const long dr = qRed(c) - qRed(palette[i]), dg = qGreen(c) - qGreen(palette[i]),
                           db = qBlue(c) - qBlue(palette[i]);
                const long d = dr * dr * 3 + dg * dg * 4 + db * db * 2;
                if (bestD < 0 || d < bestD) {
                    bestD = d;
                    best = i;
                }
            }
            out.setPixel(x, y, best);
        }
    return out;
}

// Up to 256 colours, most frequent first, the rest mapped to the nearest of them.
QImage to256(const QImage& src)
{
    QImage rgb = src.convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> count;
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            ++count[rgb.pixel(x, y) | 0xFF000000];
    QVector<QPair<int, QRgb>> order;
    for (auto it = count.begin(); it != count.end(); ++it)
        order.push_back({-it.value(), it.key()});
    std::sort(order.begin(), order.end());
    QVector<QRgb> palette;
    for (int i = 0; i < order.size() && i < 256; ++i)
        palette.push_back(order[i].second);
    return toPalette(rgb, palette);
}

void save(const QImage& img, const char* name)
{
    const QString path = outDir + "/" + name;
    if (!img.save(path)) {
        std::fprintf(stderr, "make_art: cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    std::printf("%s %dx%d\n", qPrintable(path), img.width(), img.height());
}

// Text turned into outlines whose points wobble, as if lettered by hand.
QPainterPath handLettered(const QString& text, const QFont& font, QPointF at, unsigned seed, double wobble)
{
    QPainterPath path;
    path.addText(at, font, text);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-wobble, wobble);
    QPainterPath out;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        const double x = e.x + d(gen), y = e.y + d(gen);
        path.setElementPositionAt(i, x, y);
    }
    return path;
}

// Vertical lettering: one character under the other.
void verticalLettering(QPainter& p, const QString& text, const QFont& font, double x, double y0, double step,
                       unsigned seed)
{
    for (int i = 0; i < text.size(); ++i) {
        const QPainterPath path = handLettered(text.mid(i, 1), font, {x, y0 + step * (i + 1)}, seed + i, 0.6);
        p.drawPath(path);
    }
}

// The yellow creature of the icons, 32 x 32 on the given ground.
QImage creature(QColor ground, bool hammer)
{
    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(ground);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    const QColor ink(0, 0, 0), yellow(0xFF, 0xFF, 0x00), red(0xFF, 0, 0);
    // Ears, then the round body.
    p.setPen(QPen(ink, 1));
    p.setBrush(yellow);
    p.drawPolygon(QPolygon({{7, 9}, {5, 1}, {12, 6}}));
    p.drawPolygon(QPolygon({{24, 9}, {27, 1}, {19, 6}}));
    p.drawEllipse(QRect(4, 5, 23, 22));
    // Feet.
    p.drawEllipse(QRect(7, 25, 7, 5));
    p.drawEllipse(QRect(17, 25, 7, 5));
    // Eyes and cheeks.
    p.setBrush(Qt::white);
    p.drawEllipse(QRect(9, 11, 5, 6));
    p.drawEllipse(QRect(17, 11, 5, 6));
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawRect(QRect(11, 13, 2, 3));
    p.drawRect(QRect(19, 13, 2, 3));
    p.setBrush(red);
    p.drawRect(QRect(6, 18, 3, 2));
    p.drawRect(QRect(23, 18, 3, 2));
    // A wide mouth.
    p.setPen(QPen(ink, 1));
    p.setBrush(red);
    p.drawChord(QRect(11, 16, 10, 7), 180 * 16, 180 * 16);
    if (hammer) {
        // A wooden handle in the right paw, the head up and out.
        p.setPen(QPen(QColor(0x80, 0x80, 0x00), 2));
        p.drawLine(22, 22, 26, 9);
        p.setPen(QPen(ink, 1));
        p.setBrush(QColor(0x80, 0x80, 0x80));
        p.drawPolygon(QPolygon({{31, 8}, {29, 12}, {20, 8}, {22, 3}}));
        p.setBrush(yellow);
        p.drawEllipse(QRect(20, 20, 4, 4));
    }
    p.end();
    QVector<QRgb> pal = vga16;
    if (ground.alpha() == 0)
        pal[8] = 0x00000000; // grey gives way to transparency: 16 entries in all
    return toPalette(img, pal);
}

// The neutral portrait, 103 x 120: a man's head and shoulders, shaded, then posterised
// to bands from deep magenta to pale yellow.
QImage portraitNeutral()
{
    QImage img(103, 120, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    {
        QLinearGradient bg(0, 0, 103, 120);
        bg.setColorAt(0, QColor(100, 100, 100));
        bg.setColorAt(1, QColor(50, 50, 50));
        p.fillRect(img.rect(), bg);
    }
    // Shoulders and collar.
    QRadialGradient suit(52, 150, 80);
    suit.setColorAt(0, QColor(170, 170, 170));
    suit.setColorAt(1, QColor(140, 140, 140));
    p.setPen(Qt::NoPen);
    p.setBrush(suit);
    p.drawEllipse(QRectF(2, 92, 99, 70));
    p.setBrush(QColor(230, 230, 230));
    p.drawPolygon(QPolygonF({{38, 94}, {52, 112}, {66, 94}, {60, 90}, {44, 90}}));
    // Neck.
    QLinearGradient neck(40, 0, 64, 0);
    neck.setColorAt(0, QColor(150, 150, 150));
    neck.setColorAt(0.5, QColor(200, 200, 200));
    neck.setColorAt(1, QColor(140, 140, 140));
    p.setBrush(neck);
    p.drawRect(QRectF(40, 72, 24, 24));
    // Ears.
    p.setBrush(QColor(180, 180, 180));
    p.drawEllipse(QRectF(20, 42, 10, 18));
    p.drawEllipse(QRectF(73, 42, 10, 18));
    // Face, lit from the upper left.
    QRadialGradient skin(44, 38, 42);
    skin.setColorAt(0, QColor(255, 255, 255));
    skin.setColorAt(0.6, QColor(215, 215, 215));
    skin.setColorAt(1, QColor(165, 165, 165));
    p.setBrush(skin);
    p.drawEllipse(QRectF(25, 16, 53, 66));
    // Hair: short, dark, parted.
    QPainterPath hair;
    hair.moveTo(24, 44);
    hair.cubicTo(18, 10, 50, 2, 66, 9);
    hair.cubicTo(84, 14, 84, 32, 79, 44);
    hair.cubicTo(76, 30, 70, 24, 58, 22);
    hair.cubicTo(46, 26, 34, 24, 28, 34);
    hair.closeSubpath();
    p.setBrush(QColor(40, 40, 40));
    p.drawPath(hair);
    // Brows, level.
    p.setPen(QPen(QColor(45, 45, 45), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(34, 38), QPointF(46, 37));
    p.drawLine(QPointF(57, 37), QPointF(69, 38));
    // Eyes.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(250, 250, 250));
    p.drawEllipse(QRectF(35, 42, 11, 6));
    p.drawEllipse(QRectF(57, 42, 11, 6));
    p.setBrush(QColor(30, 30, 30));
    p.drawEllipse(QRectF(39, 42.5, 5, 5));
    p.drawEllipse(QRectF(60, 42.5, 5, 5));
    // Nose: a shadow down the right side and under the tip.
    p.setPen(QPen(QColor(120, 120, 120), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(54, 46), QPointF(56, 60));
    p.drawLine(QPointF(47, 62), QPointF(56, 62));
    // The mouth: a straight, closed line; neither smiling nor cross.
    p.setPen(QPen(QColor(60, 60, 60), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(39, 70), QPointF(65, 70));
    p.end();

    // Posterise: six bands of brightness, dark magenta through magenta and orange to yellow.
    const QColor bands[6] = {QColor(0x40, 0x00, 0x40), QColor(0x80, 0x00, 0x80), QColor(0xFF, 0x00, 0xFF),
                             QColor(0xFF, 0x60, 0x80), QColor(0xFF, 0xC0, 0x00), QColor(0xFF, 0xFF, 0x40)};
    QVector<QRgb> pal;
    for (const QColor& c : bands)
        pal.push_back(c.rgb());
    QImage out(img.size(), QImage::Format_Indexed8);
    out.setColorTable(pal);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const int v = qGray(img.pixel(x, y));
            out.setPixel(x, y, std::min(5, v * 6 / 256));
        }
    return out;
}

// The doll of the help figures on black, 111 x 85.
QImage doll()
{
    QImage img(111, 85, QImage::Format_RGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Hair behind the face.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(150, 90, 30));
    p.drawEllipse(QRectF(28, 2, 70, 78));
    QRadialGradient skin(58, 34, 34);
    skin.setColorAt(0, QColor(255, 235, 220));
    skin.setColorAt(1, QColor(225, 170, 150));
    p.setBrush(skin);
    p.drawEllipse(QRectF(36, 12, 52, 62));
    // Fringe.
    p.setBrush(QColor(170, 105, 40));
    QPainterPath fringe;
    fringe.moveTo(34, 34);
    fringe.cubicTo(36, 8, 88, 6, 90, 34);
    fringe.cubicTo(80, 20, 66, 22, 62, 18);
    fringe.cubicTo(56, 24, 44, 22, 34, 34);
    p.drawPath(fringe);
    // Big doll eyes with lashes.
    for (double cx : {50.0, 74.0}) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(cx, 40), 6, 5);
        p.setBrush(QColor(40, 90, 200));
        p.drawEllipse(QPointF(cx, 40.5), 3.5, 3.8);
        p.setBrush(Qt::black);
        p.drawEllipse(QPointF(cx, 40.5), 1.6, 1.8);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(cx - 1.2, 39.2), 0.9, 0.9);
        p.setPen(QPen(QColor(40, 20, 10), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(cx - 6.5, 34.5, 13, 11), 20 * 16, 140 * 16);
    }
    // Brows.
    p.setPen(QPen(QColor(120, 70, 30), 1.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(44, 31), QPointF(55, 31));
    p.drawLine(QPointF(69, 31), QPointF(80, 31));
    // Nose and cheeks.
    p.setPen(QPen(QColor(200, 130, 110), 1.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(62, 47), QPointF(61, 53));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(250, 160, 160));
    p.drawEllipse(QPointF(45, 55), 5, 3);
    p.drawEllipse(QPointF(79, 55), 5, 3);
    // A small, pleasant mouth.
    p.setPen(QPen(QColor(200, 40, 60), 2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(54, 56, 16, 8), 200 * 16, 140 * 16);
    p.end();
    return img;
}

// The face the help figures select: eyes, nose and mouth (corners, pixels).
const QRect faceRect(40, 28, 45, 40);

QFont lettering(int px)
{
    QFont f("IPAPGothic");
    f.setPixelSize(px);
    f.setBold(true);
    return f;
}

void pointer(QPainter& p, QPoint tip)
{
    QPolygon arrow({{0, 0}, {0, 13}, {3, 10}, {6, 16}, {8, 15}, {5, 9}, {9, 9}});
    arrow.translate(tip);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::white);
    p.drawPolygon(arrow);
}

QImage figure1()
{
    QImage img = doll();
    QPainter p(&img);
    p.setPen(QPen(QColor(0, 0, 255), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(faceRect);
    pointer(p, faceRect.bottomRight());
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 255, 255));
    verticalLettering(p, QString::fromUtf8("こうかこむ？"), lettering(12), 4, -1, 13.5, 11);
    p.end();
    return to256(img);
}

QImage figure2()
{
    QImage img = doll();
    // Angry, by the program's own renderer.
    ImageSurface s(img);
    render::renderRect(s, faceRect.left(), faceRect.top(), faceRect.right(), faceRect.bottom(), -0.8f);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 255, 255));
    verticalLettering(p, QString::fromUtf8("できた！"), lettering(12), 4, 8, 14, 23);
    p.end();
    return to256(img);
}

QImage portraitGrin(const QImage& neutral)
{
    QImage img = neutral.convertToFormat(QImage::Format_RGB32);
    // The mouth's corners lie at a quarter and three quarters of the rectangle, where the
    // renderer lifts the columns most.
    ImageSurface s(img);
    render::renderRect(s, 24, 60, 80, 78, 0.6f);
    return to256(img);
}

// One frame of the word ふりーうぇあ, white on light cyan, 128 x 32.
QImage word(int frame)
{
    QImage img(128, 32, QImage::Format_RGB32);
    img.fill(QColor(0x33, 0xFF, 0xFF));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QFont f("IPAPGothic");
    f.setPixelSize(22);
    f.setBold(true);
    const QPainterPath path = handLettered(QString::fromUtf8("ふりーうぇあ"), f, {3, 25}, 101 + frame * 7, 1.1);
    p.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::white);
    p.drawPath(path);
    p.end();
    return to256(img);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_art OUTDIR\n");
        return 2;
    }
    outDir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outDir);

    save(creature(QColor(0, 0, 0, 0), false), "rupelo.png");
    save(creature(QColor(0x00, 0xFF, 0xFF), true), "creature_hammer.png");
    const QImage neutral = portraitNeutral();
    save(neutral, "portrait_neutral.png");
    save(portraitGrin(neutral), "portrait_grin.png");
    for (int i = 0; i < 3; ++i)
        save(word(i), qPrintable(QStringLiteral("word%1.png").arg(i)));
    {
        QImage ground(16, 16, QImage::Format_Indexed8);
        ground.setColorTable({qRgb(0xFF, 0x39, 0x00)});
        ground.fill(0);
        save(ground, "ground.png");
    }
    {
        QImage blank(32, 32, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        save(blank, "blank.png");
    }
    save(figure1(), "help_figure1.png");
    save(figure2(), "help_figure2.png");
    return 0;
}
