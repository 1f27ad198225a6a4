// The face finder: the sample portrait's face against a rectangle marked by eye, the same
// face enlarged, reduced and moved about (the searched copy's rectangles must land back
// on the picture's pixels), pictures without a face, and sizes at the edges.
#include "faces/facefinder.h"

#include <QPainter>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// The portrait's face as marked by eye on assets/astronaut.bmp: from the hairline to the
// chin, cheek to cheek (press on the top-left pixel, release on the bottom-right).
const QRect markedFace(QPoint(92, 78), QPoint(181, 178));

QImage portrait()
{
    QImage img(QStringLiteral(RUPELO_SOURCE_DIR "/assets/astronaut.bmp"));
    return img.convertToFormat(QImage::Format_RGB32);
}

QRect toQRect(const faces::Rect& r) { return QRect(QPoint(r.left, r.top), QPoint(r.right, r.bottom)); }

double iou(const QRect& a, const QRect& b)
{
    const QRect i = a.intersected(b);
    const double inter = i.isEmpty() ? 0.0 : double(i.width()) * i.height();
    const double uni = double(a.width()) * a.height() + double(b.width()) * b.height() - inter;
    return inter / uni;
}

// The portrait scaled by k and drawn at (x, y) on a grey picture of w x h.
QImage placed(int w, int h, double k, int x, int y)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(qRgb(128, 128, 128));
    const QImage p = portrait();
    QPainter painter(&img);
    painter.drawImage(QPoint(x, y), p.scaled(int(std::lround(p.width() * k)), int(std::lround(p.height() * k)),
                                             Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    return img;
}

// Where the marked face lies in placed(..., k, x, y).
QRect markedAt(double k, int x, int y)
{
    return QRect(QPoint(x + int(std::lround(markedFace.left() * k)), y + int(std::lround(markedFace.top() * k))),
                 QPoint(x + int(std::lround(markedFace.right() * k)), y + int(std::lround(markedFace.bottom() * k))));
}

// What every answer must be: drags on the picture, left to right, top to bottom, never
// from column 0, largest first.
void checkShape(const std::vector<faces::Rect>& found, const QImage& img)
{
    for (size_t i = 0; i < found.size(); ++i) {
        const faces::Rect& r = found[i];
        QVERIFY2(r.left >= 1 && r.left < r.right && r.right < img.width(), qPrintable(QString::number(i)));
        QVERIFY2(r.top >= 0 && r.top < r.bottom && r.bottom < img.height(), qPrintable(QString::number(i)));
        if (i > 0)
            QVERIFY(found[i - 1].area() >= r.area());
    }
}

} // namespace

class TestFaceFinder : public QObject {
    Q_OBJECT
private slots:
    void portraitFace();
    void movedAndScaled_data();
    void movedAndScaled();
    void largestFirst();
    void noFace_data();
    void noFace();
    void edgeSizes_data();
    void edgeSizes();
    void searchScale_data();
    void searchScale();
};

void TestFaceFinder::portraitFace()
{
    const QImage img = portrait();
    QCOMPARE(img.size(), QSize(300, 330));
    const auto found = faces::find(img);
    checkShape(found, img);
    QCOMPARE(found.size(), size_t(1));
    const double overlap = iou(toQRect(found[0]), markedFace);
    QVERIFY2(overlap >= 0.5, qPrintable(QStringLiteral("IoU %1").arg(overlap)));
}

void TestFaceFinder::movedAndScaled_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("k");
    QTest::addColumn<QPoint>("at");
    // A face of about 55 pixels, below the detector's 80-pixel window: found only on the
    // enlarged copy.
    QTest::newRow("small face, searched enlarged") << QSize(200, 220) << 0.62 << QPoint(7, 5);
    QTest::newRow("moved right and down") << QSize(700, 500) << 1.0 << QPoint(333, 121);
    // A 12-megapixel photo, searched at about a fifth of its size.
    QTest::newRow("big photo, searched reduced") << QSize(4000, 3000) << 8.0 << QPoint(1317, 211);
    QTest::newRow("tall picture") << QSize(800, 3000) << 2.5 << QPoint(25, 2100);
}

void TestFaceFinder::movedAndScaled()
{
    QFETCH(QSize, size);
    QFETCH(double, k);
    QFETCH(QPoint, at);
    const QImage img = placed(size.width(), size.height(), k, at.x(), at.y());
    const auto found = faces::find(img);
    checkShape(found, img);
    QVERIFY(!found.empty());
    const double overlap = iou(toQRect(found[0]), markedAt(k, at.x(), at.y()));
    QVERIFY2(overlap >= 0.5, qPrintable(QStringLiteral("IoU %1 for %2,%3,%4,%5").arg(overlap)
                                           .arg(found[0].left).arg(found[0].top).arg(found[0].right).arg(found[0].bottom)));
}

void TestFaceFinder::largestFirst()
{
    // The portrait twice: as it is on the left, larger on the right.
    QImage img = placed(760, 460, 1.0, 0, 60);
    {
        const QImage big = placed(760, 460, 1.35, 340, 0);
        QPainter p(&img);
        p.drawImage(QRect(340, 0, 420, 460), big, QRect(340, 0, 420, 460));
    }
    const QRect small = markedAt(1.0, 0, 60), large = markedAt(1.35, 340, 0);
    const auto found = faces::find(img);
    checkShape(found, img);
    QCOMPARE(found.size(), size_t(2));
    QVERIFY(iou(toQRect(found[0]), large) >= 0.5);
    QVERIFY(iou(toQRect(found[1]), small) >= 0.5);
    const auto ordered = faces::leftToRight(found);
    QCOMPARE(ordered[0], found[1]);
    QCOMPARE(ordered[1], found[0]);
}

void TestFaceFinder::noFace_data()
{
    QTest::addColumn<QImage>("img");
    {
        QImage g(640, 480, QImage::Format_RGB32);
        for (int y = 0; y < g.height(); ++y)
            for (int x = 0; x < g.width(); ++x)
                g.setPixel(x, y, qRgb(x * 255 / 639, y * 255 / 479, 128));
        QTest::newRow("gradient") << g;
    }
    {
        QImage n(640, 480, QImage::Format_RGB32);
        QRandomGenerator rng(16);
        for (int y = 0; y < n.height(); ++y)
            for (int x = 0; x < n.width(); ++x)
                n.setPixel(x, y, rng.generate() | 0xFF000000u);
        QTest::newRow("noise") << n;
    }
    {
        QImage c(640, 480, QImage::Format_RGB32);
        for (int y = 0; y < c.height(); ++y)
            for (int x = 0; x < c.width(); ++x)
                c.setPixel(x, y, ((x / 24 + y / 24) % 2) ? qRgb(255, 255, 255) : qRgb(20, 20, 20));
        QTest::newRow("checkerboard") << c;
    }
    {
        QImage blank(305, 377, QImage::Format_RGB32);
        blank.fill(Qt::white);
        QTest::newRow("the blank canvas") << blank;
    }
    // A real photograph without a face: the portrait's suit and helmet ring, below the chin.
    QTest::newRow("the portrait below the chin") << portrait().copy(0, 190, 300, 140);
}

void TestFaceFinder::noFace()
{
    QFETCH(QImage, img);
    const auto found = faces::find(img);
    QVERIFY2(found.empty(), qPrintable(found.empty() ? QString() : QStringLiteral("%1,%2,%3,%4").arg(found[0].left)
                                                           .arg(found[0].top).arg(found[0].right).arg(found[0].bottom)));
}

void TestFaceFinder::edgeSizes_data()
{
    QTest::addColumn<QImage>("img");
    QTest::newRow("null") << QImage();
    QImage one(1, 1, QImage::Format_RGB32);
    one.fill(Qt::black);
    QTest::newRow("1 x 1") << one;
    QImage strip(32767, 1, QImage::Format_RGB32);
    strip.fill(Qt::gray);
    QTest::newRow("32767 x 1") << strip;
    QTest::newRow("1 x 32767") << strip.transformed(QTransform().rotate(90));
    // A face of about 13 pixels, far below what the detector can see even enlarged.
    QTest::newRow("tiny face") << placed(46, 50, 0.15, 0, 0);
    // The widest picture the program opens, with the portrait in it: searched at a fifth,
    // where the face is too small to be found; it must neither fail nor read every pixel.
    QTest::newRow("32767 wide") << placed(32767, 400, 1.0, 16000, 40);
    // A paletted picture is read through a converted copy.
    QTest::newRow("indexed portrait") << portrait().convertToFormat(QImage::Format_Indexed8);
}

void TestFaceFinder::edgeSizes()
{
    QFETCH(QImage, img);
    checkShape(faces::find(img), img);
}

void TestFaceFinder::searchScale_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("scale");
    QTest::newRow("exactly the budget") << QSize(1024, 512) << 1.0;
    QTest::newRow("a quarter of it: twice") << QSize(512, 256) << 2.0;
    QTest::newRow("small: at most twice") << QSize(100, 100) << 2.0;
    QTest::newRow("16 times the budget: a quarter") << QSize(4096, 2048) << 0.25;
    QTest::newRow("the largest picture") << QSize(32767, 8192) << std::sqrt(524288.0 / (32767.0 * 8192.0));
}

void TestFaceFinder::searchScale()
{
    QFETCH(QSize, size);
    QFETCH(double, scale);
    QCOMPARE(faces::searchScale(size.width(), size.height()), scale);
}

QTEST_MAIN(TestFaceFinder)
#include "test_facefinder.moc"
