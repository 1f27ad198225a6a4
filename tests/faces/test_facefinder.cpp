// The face finder, judged on real-looking pictures: the sample portrait against a face
// marked by eye, moved, scaled and cut by the picture's edges (half of it off, too, and 30
// to 50 % on real photos); a group of three with the middle head rolled onto a shoulder;
// groups composed in 2, 12 and 24 MP photos; groups of scikit-image's lfw_subset people at 24-42
// pixels in web-size photos against dlib's own search on the picture enlarged; heads rolled
// up to 45 degrees, looking down and turned aside; boxes against dlib's own 68 landmarks;
// scikit-image's photos and textures without a face, as they are and tinted as skin, and the
// astronaut's mission patch at many sizes (no face); pictures in every pixel format the
// readers give; sizes at the edges; the memory of a 24 MP search against its count; and the
// same faces whether a level is scanned in many tiles or in one.
#include "faces/facefinder.h"
#include "faces/hog.h"
#include "faces/search.h"
#include "skimagedata.h"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/shape_predictor.h>
#include <dlib/image_transforms/interpolation.h>

#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QThreadPool>
#include <QtTest>

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <tuple>
#include <cstring>
#include <malloc.h>
#include <vector>

Q_DECLARE_METATYPE(std::vector<double>)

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

// The portrait scaled by k and drawn at (x, y) on scikit-image's photo `background`
// (Debian's python3-skimage) stretched to w x h.
QImage placedOn(const char* background, int w, int h, double k, int x, int y)
{
    const QString path = QStringLiteral("/usr/lib/python3/dist-packages/skimage/data/") + QLatin1String(background);
    QImage img = QImage(path).convertToFormat(QImage::Format_RGB32).scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (img.isNull())
        return img;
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

// The cases that judge how well faces are found (more and bigger pictures through the same
// code as the cases before them, and dlib's own landmark model as the judge) take minutes
// under AddressSanitizer; its run keeps the others, the plain build runs them all.
#if defined(__SANITIZE_ADDRESS__)
#define QUALITY_CASE_ONLY_IN_THE_PLAIN_BUILD() QSKIP("a quality case: the plain build runs it")
#else
#define QUALITY_CASE_ONLY_IN_THE_PLAIN_BUILD()
#endif

class TestFaceFinder : public QObject {
    Q_OBJECT
private slots:
    // First: it reads the process's high-water mark of memory, which the later cases raise.
    void memoryWithinItsCount();
    void noThreadCanBeMade();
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
    void overTheEdge_data();
    void overTheEdge();
    void formats_data();
    void formats();
    void groupInBigPhoto_data();
    void groupInBigPhoto();
    void notFaces_data();
    void notFaces();
    void boxesHoldTheLandmarks_data();
    void boxesHoldTheLandmarks();
    void rolledHeads_data();
    void rolledHeads();
    void rolledBesideUpright_data();
    void rolledBesideUpright();
    void patchIsNoFace_data();
    void patchIsNoFace();
    void headsTurned_data();
    void headsTurned();
    void hogAsDlibHasIt_data();
    void hogAsDlibHasIt();
    void smallFacesAsDlibUpsampled_data();
    void smallFacesAsDlibUpsampled();
    void tilingChangesNothing_data();
    void tilingChangesNothing();
};

// What a search of a photo of just under 48 MP takes at its peak (the biggest searched at its
// own size, so its levels and the gate's tables are at their biggest), by the kernel's count
// of the process's resident memory from a high-water mark set just before it (the memory
// freed before handed back first, so that the search cannot reuse it unseen), stays within
// what the finder says it takes (rupelo-render reserves that much of --memory), with a
// tile's buffers for the thread of the pool that helps.
void TestFaceFinder::memoryWithinItsCount()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("under ASan its shadow memory and quarantine count in the resident memory");
#endif
    QImage img = placed(8400, 5700, 2.8, 4200, 1900);
    img.detach();
    QVERIFY(qint64(img.width()) * img.height() <= faces::fullPixels);
    // Resident and high-water memory in bytes, as /proc/self/status gives them.
    auto status = [](const char* key) {
        QFile f(QStringLiteral("/proc/self/status"));
        if (!f.open(QIODevice::ReadOnly))
            return qint64(-1);
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith(key))
                return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').first().toLongLong() * 1024;
        return qint64(-1);
    };
    // The calling thread and one of the pool's: what each more thread adds is one tile.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(2);
    ::malloc_trim(0);
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    QVERIFY2(clear.open(QIODevice::WriteOnly) && clear.write("5") == 1, "the high-water mark cannot be reset");
    clear.close();
    const qint64 before = status("VmRSS:");
    QVERIFY(before > 0 && status("VmHWM:") - before < (qint64(1) << 20));
    const auto found = faces::find(img);
    const qint64 taken = status("VmHWM:") - before;
    pool->setMaxThreadCount(threads);
    QCOMPARE(found.size(), size_t(1));
    const qint64 allowed = faces::searchMemory(qint64(img.width()) * img.height())
                           + (qint64(10) << 20);
    QVERIFY2(taken <= allowed, qPrintable(QStringLiteral("%1 MiB taken, %2 MiB counted").arg(taken >> 20).arg(allowed >> 20)));
}

// Under an address-space limit no thread of the pool can be created (Qt says "Thread creation
// error" and drops the task it was given): the search goes on with the threads it has, down
// to the calling one, and ends. Run in a process of its own, as the limit and the pool's
// lost threads stay with the process.
void TestFaceFinder::noThreadCanBeMade()
{
    if (qEnvironmentVariableIsSet("RUPELO_NO_THREADS_CHILD")) {
        // Every new thread asks for a stack larger than the room left; everything else fits.
        QThreadPool::globalInstance()->setStackSize(3u << 30);
        QThreadPool::globalInstance()->setMaxThreadCount(8);
        rlimit lim {};
        lim.rlim_cur = lim.rlim_max = rlim_t(2) << 30;
        QVERIFY(setrlimit(RLIMIT_AS, &lim) == 0);
        const QImage img = placed(1200, 900, 1.0, 400, 300);
        std::fprintf(stdout, "faces found: %zu\n", faces::find(img).size());
        std::fflush(stdout);
        // Qt's pool counts the threads it could not start as running: its end would wait for them.
        ::_exit(0);
    }
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("ASan reserves far more address space than the limit this needs");
#endif
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RUPELO_NO_THREADS_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("noThreadCanBeMade")});
    QVERIFY(child.waitForStarted());
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
        QFAIL("the search was still waiting after 120 s");
    }
    const QByteArray out = child.readAllStandardOutput();
    QVERIFY2(child.exitCode() == 0, out.constData());
    QVERIFY2(out.contains("faces found: 1\n"), out.constData());
}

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
    // Faces of 24 and 30 pixels in a web-size photo, and of 30 in one of 3 MP: found on the
    // picture enlarged twice.
    QTest::newRow("24 px face, 500 x 375") << QSize(500, 375) << 0.27 << QPoint(200, 150);
    QTest::newRow("30 px face, 500 x 375") << QSize(500, 375) << 0.33 << QPoint(31, 201);
    QTest::newRow("30 px face, 3 MP") << QSize(2000, 1500) << 0.33 << QPoint(1517, 1100);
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
    QTest::newRow("small: twice") << QSize(100, 100) << 2.0;
    QTest::newRow("3 MP: still twice") << QSize(2000, 1500) << 2.0;
    QTest::newRow("just over 3 MP: as it is") << QSize(2001, 1500) << 1.0;
    QTest::newRow("48 MP: as it is") << QSize(8000, 6000) << 1.0;
    QTest::newRow("four times 48 MP: half") << QSize(16000, 12000) << 0.5;
}

void TestFaceFinder::searchScale()
{
    QFETCH(QSize, size);
    QFETCH(double, scale);
    QCOMPARE(faces::searchScale(size.width(), size.height()), scale);
}

void TestFaceFinder::overTheEdge_data()
{
    QTest::addColumn<QImage>("img");
    QTest::addColumn<QRect>("face"); // the marked face, part of it off the picture
    // The portrait in a 500 x 400 picture, its face cut by one edge: a box that holds it
    // reaches that edge (and stops on the picture, never in column 0).
    const QImage left = placed(500, 400, 1.0, -96, 20);
    QTest::newRow("left edge") << left << markedAt(1.0, -96, 20);
    const QRect m = markedAt(1.0, -96, 20);
    QTest::newRow("right edge") << left.mirrored(true, false) << QRect(QPoint(499 - m.right(), m.top()), QPoint(499 - m.left(), m.bottom()));
    QTest::newRow("bottom edge") << placed(500, 400, 1.0, 100, 240) << markedAt(1.0, 100, 240);
    // Half the face off the picture, as a person at the frame's side (the picture is searched
    // with itself mirrored beyond its edges), or a little of it (and with nothing beyond).
    for (const auto& [name, k, x, y, size] : std::vector<std::tuple<const char*, double, int, int, QSize>>{
             {"half off the left edge", 1.0, -137, 20, QSize(500, 400)},
             {"half off the left edge, 60 px face", 0.67, -92, 100, QSize(640, 480)},
             {"half off the left edge, 200 px face in 12 MP", 2.2, -302, 900, QSize(4000, 3000)},
             {"20% off the left edge", 1.0, -110, 20, QSize(500, 400)},
             {"10% off the left edge", 1.0, -101, 20, QSize(500, 400)},
             {"45% off the left edge", 1.0, -132, 20, QSize(500, 400)},
             {"55% off the left edge", 1.0, -142, 20, QSize(500, 400)},
             {"a third off the bottom edge", 1.0, 100, 255, QSize(500, 400)}}) {
        const QImage img = placed(size.width(), size.height(), k, x, y);
        QTest::newRow(name) << img << markedAt(k, x, y);
        const QRect m = markedAt(k, x, y);
        if (QByteArray(name).contains("left"))
            QTest::newRow(QByteArray(name).replace("left", "right").constData())
                << img.mirrored(true, false)
                << QRect(QPoint(size.width() - 1 - m.right(), m.top()), QPoint(size.width() - 1 - m.left(), m.bottom()));
    }
    // A person at the frame's side on a real photo, 30 to 50 % of the face (marked by eye)
    // beyond the left or right edge, at a web size, a screen's and 12 MP; beyond the top by
    // 30 % (the brows still in) and the bottom by 35 % (the mouth in). The face is drawn
    // where that share of its marked width or height lies off the picture.
    const char* const backgrounds[] = {"coffee.png", "chelsea.png", "rocket.jpg"};
    int b = 0;
    for (const auto& [k, size] : std::vector<std::pair<double, QSize>>{{0.6, QSize(640, 480)}, {1.0, QSize(1024, 768)},
                                                                       {2.2, QSize(4000, 3000)}})
        for (const auto& [side, cut] : std::vector<std::pair<const char*, double>>{
                 {"left", 0.3}, {"left", 0.4}, {"left", 0.5}, {"right", 0.3}, {"right", 0.4}, {"right", 0.5}, {"top", 0.3},
                 {"bottom", 0.35}}) {
            const char* background = backgrounds[b++ % 3];
            const QByteArray where(side);
            const double fw = markedFace.width() * k, fh = markedFace.height() * k;
            const double pw = 300 * k, ph = 330 * k;
            double x = (size.width() - pw) / 2, y = (size.height() - ph) / 2;
            if (where == "left")
                x = -markedFace.left() * k - cut * fw;
            else if (where == "right")
                x = size.width() - markedFace.left() * k - (1 - cut) * fw;
            else if (where == "top")
                y = -markedFace.top() * k - cut * fh;
            else
                y = size.height() - markedFace.top() * k - (1 - cut) * fh;
            const int px = int(std::lround(x)), py = int(std::lround(y));
            QTest::addRow("%d%% off the %s edge, %d px face on %s %dx%d", int(std::lround(cut * 100)), side, int(std::lround(fw)),
                          background, size.width(), size.height())
                << placedOn(background, size.width(), size.height(), k, px, py) << markedAt(k, px, py);
        }
}

void TestFaceFinder::overTheEdge()
{
    QFETCH(QImage, img);
    QFETCH(QRect, face);
    const auto found = faces::find(img);
    checkShape(found, img);
    QCOMPARE(found.size(), size_t(1));
    const QRect box = toQRect(found[0]);
    const QRect visible = face.intersected(img.rect());
    QVERIFY2(box.intersected(visible).width() * box.intersected(visible).height() >= visible.width() * visible.height() * 8 / 10,
             qPrintable(QStringLiteral("%1,%2,%3,%4").arg(box.left()).arg(box.top()).arg(box.right()).arg(box.bottom())));
    // No more than the face's size off it either.
    QVERIFY2(box.width() <= visible.width() + face.width() / 2 && box.height() <= visible.height() + face.height() / 2,
             qPrintable(QStringLiteral("%1,%2,%3,%4").arg(box.left()).arg(box.top()).arg(box.right()).arg(box.bottom())));
    if (face.left() < 0)
        QCOMPARE(box.left(), 1);
    if (face.top() < 0)
        QCOMPARE(box.top(), 0);
    if (face.right() >= img.width())
        QCOMPARE(box.right(), img.width() - 1);
    if (face.bottom() >= img.height())
        QCOMPARE(box.bottom(), img.height() - 1);
}

void TestFaceFinder::formats_data()
{
    // The portrait as pictures arrive from the readers: each is searched through its RGB32
    // copy, and finds the face the RGB32 picture finds.
    QTest::addColumn<QImage>("img");
    const QImage p = placed(420, 400, 1.0, 60, 40);
    QTest::newRow("grey") << p.convertToFormat(QImage::Format_Grayscale8);
    QTest::newRow("24-bit RGB") << p.convertToFormat(QImage::Format_RGB888);
    QTest::newRow("premultiplied ARGB") << p.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("RGBA 64") << p.convertToFormat(QImage::Format_RGBA64);
    QTest::newRow("paletted") << p.convertToFormat(QImage::Format_Indexed8);
}

void TestFaceFinder::formats()
{
    QFETCH(QImage, img);
    const auto found = faces::find(img);
    checkShape(found, img);
    QCOMPARE(found.size(), size_t(1));
    const double overlap = iou(toQRect(found[0]), markedAt(1.0, 60, 40));
    QVERIFY2(overlap >= 0.5, qPrintable(QStringLiteral("IoU %1").arg(overlap)));
}

namespace {

// scikit-image's public-domain sample pictures (Debian's python3-skimage).
QImage skimage(const char* name)
{
    const QString path = QStringLiteral("/usr/lib/python3/dist-packages/skimage/data/") + QLatin1String(name);
    QImage img(path);
    if (img.isNull())
        qWarning("%s cannot be read: install python3-skimage (./run test does)", qPrintable(path));
    return img.convertToFormat(QImage::Format_RGB32);
}

// A w x h picture filled with `background` (stretched), with the portrait drawn at each
// of the given scales side by side along the middle (every other one mirrored, as people
// in a row face each other); *marked gets where each marked face lies.
QImage group(int w, int h, const QImage& background, const std::vector<double>& ks, std::vector<QRect>* marked)
{
    QImage img = background.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage p = portrait();
    double total = 0;
    for (double k : ks)
        total += p.width() * k;
    const double gap = (w - total) / double(ks.size() + 1);
    double x = gap;
    QPainter painter(&img);
    for (size_t i = 0; i < ks.size(); ++i) {
        const double k = ks[i];
        const int pw = int(std::lround(p.width() * k)), ph = int(std::lround(p.height() * k));
        const int px = int(std::lround(x)), py = (h - ph) / 2 + int(i % 3) * ph / 6 - ph / 6;
        const bool mirrored = i % 2 == 1;
        painter.drawImage(QPoint(px, py), p.mirrored(mirrored, false).scaled(pw, ph, Qt::IgnoreAspectRatio,
                                                                            Qt::SmoothTransformation));
        QRect m = markedFace;
        if (mirrored)
            m = QRect(QPoint(p.width() - 1 - markedFace.right(), markedFace.top()),
                      QPoint(p.width() - 1 - markedFace.left(), markedFace.bottom()));
        marked->push_back(QRect(QPoint(px + int(std::lround(m.left() * k)), py + int(std::lround(m.top() * k))),
                                QPoint(px + int(std::lround(m.right() * k)), py + int(std::lround(m.bottom() * k)))));
        x += pw + gap;
    }
    return img;
}

// Every marked face has exactly one box on it, and there is no other box.
void checkEachFaceOnce(const std::vector<faces::Rect>& found, const std::vector<QRect>& marked)
{
    QString seen;
    for (const faces::Rect& r : found)
        seen += QStringLiteral(" %1,%2,%3,%4").arg(r.left).arg(r.top).arg(r.right).arg(r.bottom);
    for (const QRect& m : marked) {
        const auto n = std::count_if(found.begin(), found.end(), [&](const faces::Rect& r) { return iou(toQRect(r), m) >= 0.5; });
        QVERIFY2(n == 1, qPrintable(QStringLiteral("face %1,%2 %3x%4 boxed %5 times; boxes:%6")
                                        .arg(m.left()).arg(m.top()).arg(m.width()).arg(m.height()).arg(n).arg(seen)));
    }
    QVERIFY2(found.size() == marked.size(), qPrintable(QStringLiteral("boxes:") + seen));
}

} // namespace

void TestFaceFinder::groupInBigPhoto_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<std::vector<double>>("ks");
    // Faces 150 to 250 pixels wide (the marked face is 90 at scale 1), as in a phone's group
    // photo: a few per cent of the picture's width.
    const std::vector<double> row{1.7, 2.2, 2.8, 1.9, 2.5};
    QTest::newRow("12 MP") << QSize(4000, 3000) << row;
    QTest::newRow("24 MP") << QSize(6000, 4000) << row;
    // The smallest face the search sees as it is (80 pixels) beside large ones.
    QTest::newRow("24 MP, 80 to 700 pixels") << QSize(6000, 4000) << std::vector<double>{0.95, 3.0, 7.8};
    // Up to 3 MP the picture is searched enlarged: faces of 40 to 60 pixels.
    QTest::newRow("2 MP, 40 to 60 pixels") << QSize(1600, 1200) << std::vector<double>{0.45, 0.55, 0.67};
}

void TestFaceFinder::groupInBigPhoto()
{
    QFETCH(QSize, size);
    QFETCH(std::vector<double>, ks);
    std::vector<QRect> marked;
    const QImage img = group(size.width(), size.height(), skimage("coffee.png"), ks, &marked);
    const auto found = faces::find(img);
    checkShape(found, img);
    checkEachFaceOnce(found, marked);
}

void TestFaceFinder::notFaces_data()
{
    QUALITY_CASE_ONLY_IN_THE_PLAIN_BUILD();
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("skin");
    // scikit-image's photos and textures without a face (animals, objects in crowds, printed
    // text, foliage, stone, stars, cells), and some tinted as skin, each at a screen's size,
    // at 12 MP and in between (a false face at one size and not another is as wrong as any):
    // the non-faces bench_face_margin chose the margin on, and more sizes.
    const std::vector<const char*> plain{"chelsea.png", "coffee.png", "rocket.jpg", "text.png", "page.png", "coins.png",
                                         "moon.png", "hubble_deep_field.jpg", "ihc.png", "retina.jpg", "motorcycle_left.png",
                                         "motorcycle_right.png", "brick.png", "grass.png", "gravel.png", "horse.png", "cell.png",
                                         "microaneurysms.png", "color.png", "logo.png", "chessboard_RGB.png", "clock_motion.png"};
    const std::vector<const char*> skin{"brick.png", "grass.png", "gravel.png", "coins.png", "text.png", "moon.png", "chelsea.png",
                                        "lfw_subset.npy"};
    for (const bool tinted : {false, true})
        for (const char* name : tinted ? skin : plain)
            for (QSize size : {QSize(640, 480), QSize(1600, 1200), QSize(2000, 1500), QSize(2900, 2100), QSize(4000, 3000)})
                QTest::newRow(qPrintable(QStringLiteral("%1%2 %3x%4").arg(QLatin1String(name)).arg(tinted ? " tinted" : "")
                                             .arg(size.width()).arg(size.height())))
                    << QString::fromLatin1(name) << size << tinted;
}

void TestFaceFinder::notFaces()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(bool, skin);
    QImage src;
    if (name.endsWith(QLatin1String(".npy"))) {
        // lfw_subset's hundred non-faces (what lies around the faces: hair, clothes, walls),
        // ten by ten.
        const std::vector<QImage> patches = testsupport::lfwSubset(false);
        QCOMPARE(patches.size(), size_t(100));
        src = QImage(300, 300, QImage::Format_RGB32);
        QPainter painter(&src);
        for (int i = 0; i < 100; ++i)
            painter.drawImage(QPoint(i % 10 * 30, i / 10 * 30), patches[size_t(i)].scaled(30, 30));
    } else {
        src = skimage(qPrintable(name));
    }
    QVERIFY(!src.isNull() && src.width() > 1);
    if (skin)
        src = testsupport::skinTinted(src, src.size(), int(name.size()));
    const QImage img = src.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto found = faces::find(img);
    QVERIFY2(found.empty(), qPrintable(found.empty() ? QString() : QStringLiteral("%1 box(es), first %2,%3,%4,%5").arg(found.size())
                                           .arg(found[0].left).arg(found[0].top).arg(found[0].right).arg(found[0].bottom)));
}

namespace {

// The 68 points dlib's landmark model (Debian's libdlib-data) puts on each face dlib's own
// detector finds in the picture, searched as dlib's examples do: the independent judge of
// what a box must hold.
std::vector<dlib::full_object_detection> landmarks(const QImage& picture)
{
    static const dlib::shape_predictor model = [] {
        dlib::shape_predictor sp;
        dlib::deserialize("/usr/share/dlib/shape_predictor_68_face_landmarks.dat") >> sp;
        return sp;
    }();
    static dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    dlib::array2d<unsigned char> g(grey.height(), grey.width());
    for (int y = 0; y < grey.height(); ++y)
        std::memcpy(&g[y][0], grey.constScanLine(y), size_t(grey.width()));
    std::vector<dlib::full_object_detection> out;
    for (const dlib::rectangle& r : detector(g))
        out.push_back(model(g, r));
    return out;
}

// The portrait (or scikit-image's whole astronaut) scaled by k, mirrored or not, turned
// by `degrees` about its middle, on grey with room around it.
QImage posed(const QImage& p, double k, bool mirrored, double degrees)
{
    QImage img(int(p.width() * k) + 240, int(p.height() * k) + 240, QImage::Format_RGB32);
    img.fill(qRgb(128, 128, 128));
    QPainter painter(&img);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(img.width() / 2.0, img.height() / 2.0);
    painter.rotate(degrees);
    painter.scale(k, k);
    painter.drawImage(QPointF(-p.width() / 2.0, -p.height() / 2.0), p.mirrored(mirrored, false));
    return img;
}

// Where a point of the portrait lands in posed(portrait, k, mirrored, degrees).
QPointF posedPoint(const QImage& p, double k, bool mirrored, double degrees, QPointF at)
{
    if (mirrored)
        at.setX(p.width() - at.x());
    QTransform t;
    t.translate((int(p.width() * k) + 240) / 2.0, (int(p.height() * k) + 240) / 2.0);
    t.rotate(degrees);
    t.scale(k, k);
    t.translate(-p.width() / 2.0, -p.height() / 2.0);
    return t.map(at);
}

} // namespace

void TestFaceFinder::boxesHoldTheLandmarks_data()
{
    QUALITY_CASE_ONLY_IN_THE_PLAIN_BUILD();
    QTest::addColumn<QImage>("img");
    const QImage p = portrait();
    for (double k : {1.0, 1.6, 2.5, 4.0})
        for (bool mirrored : {false, true})
            for (double degrees : {0.0, -12.0, 12.0})
                QTest::newRow(qPrintable(QStringLiteral("portrait x%1%2 %3 deg").arg(k).arg(mirrored ? " mirrored" : "").arg(degrees)))
                    << posed(p, k, mirrored, degrees);
}

// Every box holds its face as a person drags around it: the brows, the jaw line from cheek
// to cheek and the chin inside, with no more than half the face's size to spare.
void TestFaceFinder::boxesHoldTheLandmarks()
{
    QFETCH(QImage, img);
    const auto found = faces::find(img);
    checkShape(found, img);
    const auto marks = landmarks(img);
    QVERIFY(!marks.empty());
    for (const dlib::full_object_detection& m : marks) {
        // The jaw line (0-16) and the brows (17-26).
        long left = LONG_MAX, right = LONG_MIN, top = LONG_MAX, bottom = LONG_MIN;
        for (unsigned long i = 0; i <= 26; ++i) {
            left = std::min(left, m.part(i).x());
            right = std::max(right, m.part(i).x());
            top = std::min(top, m.part(i).y());
            bottom = std::max(bottom, m.part(i).y());
        }
        const QRect face{QPoint(int(left), int(top)), QPoint(int(right), int(bottom))};
        const auto box = std::find_if(found.begin(), found.end(), [&](const faces::Rect& r) {
            return toQRect(r).intersects(face);
        });
        QVERIFY2(box != found.end(), qPrintable(QStringLiteral("no box on the face at %1,%2").arg(left).arg(top)));
        const QRect b = toQRect(*box);
        const QString seen = QStringLiteral("box %1,%2,%3,%4, landmarks %5,%6,%7,%8").arg(b.left()).arg(b.top())
                                 .arg(b.right()).arg(b.bottom()).arg(left).arg(top).arg(right).arg(bottom);
        QVERIFY2(b.contains(face.intersected(img.rect().adjusted(1, 0, 0, 0))), qPrintable(seen));
        QVERIFY2(b.width() <= face.width() * 3 / 2 && b.height() <= face.height() * 3 / 2, qPrintable(seen));
    }
}

void TestFaceFinder::rolledHeads_data()
{
    QUALITY_CASE_ONLY_IN_THE_PLAIN_BUILD();
    QTest::addColumn<double>("k");
    QTest::addColumn<bool>("mirrored");
    QTest::addColumn<double>("degrees");
    // Up to 30 degrees upright; beyond, as far as people tilt their heads on a shoulder, in
    // the picture turned.
    for (double degrees : {-45.0, -40.0, -35.0, -30.0, -20.0, 20.0, 30.0, 35.0, 40.0, 45.0})
        for (double k : {0.45, 1.0, 2.5})
            for (bool mirrored : {false, true})
                QTest::newRow(qPrintable(QStringLiteral("%1 deg x%2%3").arg(degrees).arg(k).arg(mirrored ? " mirrored" : "")))
                    << k << mirrored << degrees;
    // In a picture of 4.5 MP, searched at its own size: its turned copies are made a band of
    // rows at a time, in grey.
    for (double degrees : {-40.0, 35.0, 45.0})
        QTest::newRow(qPrintable(QStringLiteral("%1 deg x6, 4.5 MP").arg(degrees))) << 6.0 << false << degrees;
}

// A head rolled as far as people tilt theirs in a group photo: one box, around the face's
// middle, upright, holding the rolled face (the marked face turned) and not much more.
void TestFaceFinder::rolledHeads()
{
    QFETCH(double, k);
    QFETCH(bool, mirrored);
    QFETCH(double, degrees);
    const QImage p = portrait();
    const QImage img = posed(p, k, mirrored, degrees);
    const auto found = faces::find(img);
    checkShape(found, img);
    QCOMPARE(found.size(), size_t(1));
    const QPointF middle = posedPoint(p, k, mirrored, degrees, QRectF(markedFace).center());
    QVERIFY2(toQRect(found[0]).contains(middle.toPoint()),
             qPrintable(QStringLiteral("%1,%2 outside %3,%4,%5,%6").arg(middle.x()).arg(middle.y()).arg(found[0].left)
                            .arg(found[0].top).arg(found[0].right).arg(found[0].bottom)));
    QPolygonF face;
    for (const QPointF c : {QPointF(markedFace.topLeft()), markedFace.topRight() + QPointF(1, 0), markedFace.bottomRight() + QPointF(1, 1),
                            markedFace.bottomLeft() + QPointF(0, 1)})
        face << posedPoint(p, k, mirrored, degrees, c);
    const QRect rolled = face.boundingRect().toAlignedRect();
    const double overlap = iou(toQRect(found[0]), rolled);
    QVERIFY2(overlap >= 0.5, qPrintable(QStringLiteral("IoU %1 with the rolled face's box %2,%3,%4,%5").arg(overlap)
                                           .arg(rolled.left()).arg(rolled.top()).arg(rolled.right()).arg(rolled.bottom())));
}

void TestFaceFinder::rolledBesideUpright_data()
{
    QUALITY_CASE_ONLY_IN_THE_PLAIN_BUILD();
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("k");
    QTest::addColumn<double>("degrees");
    QTest::addColumn<QString>("background");
    // Faces of 50 to 270 pixels (the marked face is 90 at scale 1), the middle head rolled
    // onto a shoulder either way.
    const char* const backgrounds[] = {"coffee.png", "chelsea.png", "rocket.jpg", "motorcycle_left.png"};
    int b = 0;
    for (const auto& [size, k] : std::vector<std::pair<QSize, double>>{
             {QSize(640, 480), 0.55}, {QSize(1024, 768), 0.9}, {QSize(2000, 1500), 1.6}, {QSize(4000, 3000), 3.0}})
        for (const double degrees : {45.0, -45.0, 40.0, -35.0}) {
            const char* background = backgrounds[b++ % 4];
            QTest::addRow("%dx%d, %d px faces, middle one rolled by %g on %s", size.width(), size.height(),
                          int(std::lround(markedFace.width() * k)), degrees, background)
                << size << k << degrees << QString::fromLatin1(background);
        }
}

// A group photo of three, two people upright and the one between them with the head rolled
// onto a shoulder: three boxes, each on its face, the rolled one upright and holding the
// rolled face (the marked face turned, brows to chin), and no second box on any face.
void TestFaceFinder::rolledBesideUpright()
{
    QFETCH(QSize, size);
    QFETCH(double, k);
    QFETCH(double, degrees);
    QFETCH(QString, background);
    QImage img = skimage(qPrintable(background)).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QVERIFY(!img.isNull());
    const QImage p = portrait();
    std::vector<QRect> marked;
    QPainter painter(&img);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int i = 0; i < 3; ++i) {
        // Each portrait's middle at a quarter, a half and three quarters of the width.
        QTransform t;
        t.translate(size.width() * (i + 1) / 4.0, size.height() / 2.0 + (i - 1) * size.height() / 12.0);
        t.rotate(i == 1 ? degrees : 0);
        t.scale(k, k);
        const bool mirrored = i == 2;
        t.translate(-p.width() / 2.0, -p.height() / 2.0);
        painter.setTransform(t);
        painter.drawImage(QPoint(0, 0), p.mirrored(mirrored, false));
        QRectF m = QRectF(markedFace).adjusted(0, 0, 1, 1);
        if (mirrored)
            m.moveLeft(p.width() - m.right());
        marked.push_back(t.map(QPolygonF(m)).boundingRect().toAlignedRect().adjusted(0, 0, -1, -1));
    }
    painter.end();
    const auto found = faces::find(img);
    checkShape(found, img);
    checkEachFaceOnce(found, marked);
}

void TestFaceFinder::patchIsNoFace_data()
{
    QUALITY_CASE_ONLY_IN_THE_PLAIN_BUILD();
    QTest::addColumn<QSize>("size");
    for (QSize size : {QSize(512, 512), QSize(800, 800), QSize(1200, 1200), QSize(1600, 1600), QSize(2400, 2400),
                       QSize(3464, 3464)})
        QTest::newRow(qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()))) << size;
}

// scikit-image's astronaut, the mission patch on her suit and all, at many sizes: one box,
// on her face (whose middle, marked by eye, is at 228,125 of the 512 x 512 picture).
void TestFaceFinder::patchIsNoFace()
{
    QFETCH(QSize, size);
    const QImage src = skimage("astronaut.png");
    QCOMPARE(src.size(), QSize(512, 512));
    const QImage img = src.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto found = faces::find(img);
    checkShape(found, img);
    QString seen;
    for (const faces::Rect& r : found)
        seen += QStringLiteral(" %1,%2,%3,%4").arg(r.left).arg(r.top).arg(r.right).arg(r.bottom);
    QVERIFY2(found.size() == 1, qPrintable(seen));
    const QPoint middle(228 * size.width() / 512, 125 * size.height() / 512);
    QVERIFY2(toQRect(found[0]).contains(middle), qPrintable(seen));
}

namespace {

// A head looking down or turned aside, made from the portrait: its face taken as a plane
// (the marked face's middle at its origin) turned about a point inside the head, behind the
// nose and a little below it, and seen again by a camera about eight face widths away, as in a group photo.
// Looking down brings the top of the head nearer the camera and the chin farther away;
// turned to the picture's left, the face's right-hand side comes nearer.
struct Pose {
    double down = 0; // degrees
    double aside = 0; // degrees, to the picture's left
};

} // namespace

Q_DECLARE_METATYPE(Pose)

namespace {

QTransform turned(const Pose& pose)
{
    const QPointF c = QRectF(markedFace).center();
    const double faceWidth = markedFace.width();
    const double camera = 8 * faceWidth;
    const double pivotY = 0.3 * faceWidth, pivotZ = 0.6 * faceWidth; // from the face's middle, away from the camera
    const double a = qDegreesToRadians(pose.down), b = qDegreesToRadians(pose.aside);
    // Turned aside (about the vertical axis), then down (about the horizontal one); y runs
    // down the picture and z away from the camera.
    const double ry[3][3] = {{std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}};
    const double rx[3][3] = {{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}};
    double r[3][3] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r[i][j] += rx[i][k] * ry[k][j];
    // A point p of the plane goes to R (p - pivot) + pivot: the plane's origin moves by t.
    const double t[3] = {-(r[0][1] * pivotY + r[0][2] * pivotZ), pivotY - (r[1][1] * pivotY + r[1][2] * pivotZ),
                         pivotZ - (r[2][1] * pivotY + r[2][2] * pivotZ)};
    // Seen from the camera: x and y divided by (camera + z) / camera.
    const QTransform h(r[0][0], r[1][0], r[2][0] / camera, r[0][1], r[1][1], r[2][1] / camera, t[0], t[1],
                       1 + t[2] / camera);
    return QTransform::fromTranslate(-c.x(), -c.y()) * h * QTransform::fromTranslate(c.x(), c.y());
}

// The portrait with its head so turned: every pixel of the head (hair, face and neck, an
// ellipse around them) moves as the turned plane does, and the move fades out over the
// shoulders and the studio's wall around it, so that no seam or second outline is left.
QImage turnedPortrait(const QImage& p, const QTransform& turn)
{
    const QTransform back = turn.inverted();
    const QPointF head(137, 100);
    const double rx = 82, ry = 95;
    QImage out(p.size(), QImage::Format_RGB32);
    auto sample = [&](double x, double y) {
        x = std::clamp(x - 0.5, 0.0, p.width() - 1.0);
        y = std::clamp(y - 0.5, 0.0, p.height() - 1.0);
        const int x0 = std::min(int(x), p.width() - 2), y0 = std::min(int(y), p.height() - 2);
        const double fx = x - x0, fy = y - y0;
        const QRgb* r0 = reinterpret_cast<const QRgb*>(p.constScanLine(y0));
        const QRgb* r1 = reinterpret_cast<const QRgb*>(p.constScanLine(y0 + 1));
        auto mix = [&](int (*channel)(QRgb)) {
            const double top = channel(r0[x0]) * (1 - fx) + channel(r0[x0 + 1]) * fx;
            const double bottom = channel(r1[x0]) * (1 - fx) + channel(r1[x0 + 1]) * fx;
            return int(std::lround(top * (1 - fy) + bottom * fy));
        };
        return qRgb(mix(qRed), mix(qGreen), mix(qBlue));
    };
    for (int y = 0; y < out.height(); ++y) {
        QRgb* o = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QPointF q(x + 0.5, y + 0.5);
            const QPointF from = back.map(q);
            const double e = std::hypot((from.x() - head.x()) / rx, (from.y() - head.y()) / ry);
            const double s = std::clamp((1.6 - e) / 0.6, 0.0, 1.0);
            const double share = s * s * (3 - 2 * s);
            const QPointF at = q + share * (from - q);
            o[x] = sample(at.x(), at.y());
        }
    }
    return out;
}

// dlib's own detector on the picture (enlarged once where a face may be narrower than its
// window), below its threshold too: what it is sure of around `face`, for a case's message.
QString dlibSays(const QImage& picture, const QRect& face)
{
    static dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    dlib::array2d<unsigned char> g(grey.height(), grey.width());
    for (int y = 0; y < grey.height(); ++y)
        std::memcpy(&g[y][0], grey.constScanLine(y), size_t(grey.width()));
    const bool up = face.width() < 120;
    if (up)
        dlib::pyramid_up(g);
    std::vector<dlib::rect_detection> dets;
    detector(g, dets, -1.0);
    double best = -2;
    for (const dlib::rect_detection& d : dets) {
        const double f = up ? 0.5 : 1.0;
        const QRect r(QPoint(int(d.rect.left() * f), int(d.rect.top() * f)), QPoint(int(d.rect.right() * f), int(d.rect.bottom() * f)));
        if (r.intersects(face))
            best = std::max(best, d.detection_confidence);
    }
    return best < -1 ? QStringLiteral("dlib's detector: nothing on the face down to -1")
                     : QStringLiteral("dlib's detector: %1 on the face").arg(best);
}

} // namespace

void TestFaceFinder::headsTurned_data()
{
    QUALITY_CASE_ONLY_IN_THE_PLAIN_BUILD();
    QTest::addColumn<std::vector<Pose>>("heads"); // side by side, left to right
    QTest::addColumn<int>("faceWidth");
    QTest::addColumn<QSize>("size");
    const std::vector<std::pair<const char*, Pose>> poses{
        {"looking down 10 deg", {10, 0}},
        {"looking down 20 deg", {20, 0}},
        {"looking down 25 deg", {25, 0}},
        {"15 deg to the left", {0, 15}},
        {"15 deg to the right", {0, -15}},
        {"25 deg to the left", {0, 25}},
        {"25 deg to the right", {0, -25}},
        {"down 20 deg and 15 deg to the left", {20, 15}},
    };
    // A face of 60 pixels in a small picture (searched enlarged), of 120 in a screen's, of 250
    // in a picture of 4 MP (searched as it is).
    const std::vector<std::pair<int, QSize>> sizes{{60, QSize(640, 480)}, {120, QSize(1024, 768)}, {250, QSize(2400, 1600)}};
    for (const auto& [name, pose] : poses)
        for (const auto& [width, size] : sizes)
            QTest::newRow(qPrintable(QStringLiteral("%1, %2 px").arg(QLatin1String(name)).arg(width)))
                << std::vector<Pose>{pose} << width << size;
    // A row of people posing, each head its own way, in a 2 MP and a 12 MP photo.
    const std::vector<Pose> row{{20, 0}, {0, 25}, {25, 0}, {20, 15}, {0, -25}};
    QTest::newRow("a group of five, 60 px") << row << 60 << QSize(1600, 1200);
    QTest::newRow("a group of five, 200 px") << row << 200 << QSize(4000, 3000);
}

// Heads looking down or a little aside, as people pose in group photos, on scikit-image's
// coffee: one box on each, and no other. Where each face is comes from the portrait's
// marked face and from dlib's landmarks on the portrait as it is, both moved as the head
// was: the box holds the landmarks' middle and overlaps the marked face by half.
void TestFaceFinder::headsTurned()
{
    QFETCH(std::vector<Pose>, heads);
    QFETCH(int, faceWidth);
    QFETCH(QSize, size);
    const QImage p = portrait();
    static const std::vector<dlib::full_object_detection> marks = landmarks(p);
    QCOMPARE(marks.size(), size_t(1));
    const double k = double(faceWidth) / markedFace.width();
    const int pw = int(std::lround(p.width() * k)), ph = int(std::lround(p.height() * k));
    QImage img = skimage("coffee.png").scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const int n = int(heads.size());
    const int gap = (size.width() - n * pw) / (n + 1);
    QVERIFY(gap >= 0 && ph <= size.height());
    struct Face {
        QRect box;
        QPointF middle;
    };
    std::vector<Face> expected;
    {
        QPainter painter(&img);
        for (int i = 0; i < n; ++i) {
            const QTransform turn = turned(heads[size_t(i)]);
            const QPoint at(gap + i * (pw + gap), (size.height() - ph) / 2 + (i % 2) * ph / 10);
            painter.drawImage(at, turnedPortrait(p, turn).scaled(pw, ph, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            const QTransform onPicture = turn * QTransform::fromScale(k, k) * QTransform::fromTranslate(at.x(), at.y());
            const QRect box = onPicture.map(QPolygonF(QRectF(markedFace).adjusted(0, 0, 1, 1))).boundingRect()
                                  .toAlignedRect().adjusted(0, 0, -1, -1);
            QPointF middle;
            for (unsigned long j = 0; j < marks[0].num_parts(); ++j)
                middle += onPicture.map(QPointF(marks[0].part(j).x() + 0.5, marks[0].part(j).y() + 0.5));
            expected.push_back({box, middle / double(marks[0].num_parts())});
        }
    }

    const auto found = faces::find(img);
    checkShape(found, img);
    QString seen;
    for (const faces::Rect& r : found)
        seen += QStringLiteral(" %1,%2,%3,%4").arg(r.left).arg(r.top).arg(r.right).arg(r.bottom);
    for (const Face& f : expected) {
        const auto on = std::count_if(found.begin(), found.end(), [&](const faces::Rect& r) {
            return toQRect(r).contains(f.middle.toPoint()) && iou(toQRect(r), f.box) >= 0.5;
        });
        QVERIFY2(on == 1, qPrintable(QStringLiteral("face %1,%2,%3,%4 (landmarks' middle %5,%6) boxed %7 times; boxes:%8; %9")
                                         .arg(f.box.left()).arg(f.box.top()).arg(f.box.right()).arg(f.box.bottom())
                                         .arg(f.middle.x(), 0, 'f', 1).arg(f.middle.y(), 0, 'f', 1).arg(on).arg(seen)
                                         .arg(dlibSays(img, f.box))));
    }
    QVERIFY2(found.size() == expected.size(), qPrintable(QStringLiteral("boxes:") + seen));
}

// The search's own HOG features against dlib's extract_fhog_features, which the detector was
// trained on: the same planes, the same size and zero border, values within rounding; on a
// piece of a larger picture (its rows further apart than its width), on noise (every
// orientation next to every other), the portrait, flat grey and pictures too small for any.
void TestFaceFinder::hogAsDlibHasIt_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("cell");
    for (int cell : {4, 8}) {
        for (const char* kind : {"noise", "portrait", "flat"})
            for (const QSize size : {QSize(271, 203), QSize(80, 80), QSize(33, 97)})
                QTest::addRow("%s %dx%d cell %d", kind, size.width(), size.height(), cell)
                    << QString(kind) << size.width() << size.height() << cell;
        // Too small for a cell with its neighbours all round; just big enough.
        for (const QSize size : {QSize(5, 300), QSize(300, 2), QSize(5 * cell / 2, 5 * cell / 2)})
            QTest::addRow("noise %dx%d cell %d", size.width(), size.height(), cell)
                << QStringLiteral("noise") << size.width() << size.height() << cell;
    }
}

void TestFaceFinder::hogAsDlibHasIt()
{
    QFETCH(QString, kind);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, cell);
    // The picture, with 7 columns and 3 rows of other pixels round it.
    dlib::array2d<unsigned char> whole(height + 6, width + 14);
    QRandomGenerator random(uint(width * 131 + height * 7 + cell));
    const QImage face = portrait().convertToFormat(QImage::Format_Grayscale8);
    for (long y = 0; y < whole.nr(); ++y)
        for (long x = 0; x < whole.nc(); ++x)
            whole[y][x] = kind == "noise" ? uchar(random.bounded(256))
                : kind == "portrait"      ? face.constScanLine(int(y % face.height()))[x % face.width()]
                                          : uchar(117);
    const dlib::rectangle area(7, 3, 7 + width - 1, 3 + height - 1);
    dlib::array<dlib::array2d<float>> expected, own;
    dlib::extract_fhog_features(dlib::sub_image(whole, area), expected, cell, 10, 10);
    faces::fhogFeatures(&whole[3][7], long(whole.width_step()), height, width, cell, 10, own);
    QCOMPARE(own.size(), expected.size());
    double worst = 0;
    for (size_t p = 0; p < expected.size(); ++p) {
        QCOMPARE(own[p].nr(), expected[p].nr());
        QCOMPARE(own[p].nc(), expected[p].nc());
        for (long y = 0; y < expected[p].nr(); ++y)
            for (long x = 0; x < expected[p].nc(); ++x) {
                // A value that is no number (a flat block normalised by nothing) differs
                // from any: std::max would pass it over.
                const double d = std::fabs(double(own[p][y][x]) - double(expected[p][y][x]));
                worst = std::max(worst, d);
                if (std::isnan(d))
                    QFAIL(qPrintable(QStringLiteral("plane %1 at %2,%3: %4 where dlib has %5")
                                         .arg(p).arg(x).arg(y).arg(own[p][y][x]).arg(expected[p][y][x])));
            }
    }
    QVERIFY2(worst < 1e-5, qPrintable(QString::number(worst)));
}

namespace {

// A group photo as posted on the web: faces of lfw_subset `side` pixels wide (each its own
// person and tone), spread along the picture at several heights, on a scikit-image photo.
QImage smallGroup(const QSize& size, const char* background, const std::vector<int>& sides, int seed, std::vector<QRect>* marked)
{
    static const std::vector<QImage> people = testsupport::lfwSubset();
    QImage img = skimage(background).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (people.empty())
        return img;
    QRandomGenerator rng{quint32(seed)};
    int total = 0;
    for (int s : sides)
        total += s;
    const double gap = double(size.width() - total) / double(sides.size() + 1);
    double x = gap;
    QPainter painter(&img);
    for (size_t i = 0; i < sides.size(); ++i) {
        const int side = sides[i];
        const int y = size.height() / 2 - side / 2 + rng.bounded(-size.height() / 5, size.height() / 5);
        painter.drawImage(QPoint(int(x), y), testsupport::skinTinted(people[rng.bounded(100)], QSize(side, side), int(rng.bounded(4))));
        marked->push_back(QRect(int(x), y, side, side));
        x += side + gap;
    }
    return img;
}

// dlib's own search as its examples run it, on the picture enlarged once (pyramid_up): its
// boxes, in the picture's pixels, with its confidence.
std::vector<std::pair<QRect, double>> dlibUpsampled(const QImage& picture)
{
    static dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    dlib::array2d<unsigned char> g(grey.height(), grey.width());
    for (int y = 0; y < grey.height(); ++y)
        std::memcpy(&g[y][0], grey.constScanLine(y), size_t(grey.width()));
    dlib::pyramid_up(g);
    std::vector<dlib::rect_detection> dets;
    detector(g, dets);
    std::vector<std::pair<QRect, double>> out;
    for (const dlib::rect_detection& d : dets) {
        const dlib::rectangle& r = d.rect;
        out.push_back({QRect(QPoint(int(r.left() / 2), int(r.top() / 2)), QPoint(int(r.right() / 2), int(r.bottom() / 2))),
                       d.detection_confidence});
    }
    return out;
}

// dlib sure of a face by no more than this is at its threshold, where a search of another
// grid may see it just under.
constexpr double borderline = 0.4;

bool boxes(const QRect& box, const QRect& face)
{
    return box.contains(face.center()) && box.width() <= face.width() * 2 && box.width() * 2 >= face.width();
}

} // namespace

void TestFaceFinder::smallFacesAsDlibUpsampled_data()
{
    QUALITY_CASE_ONLY_IN_THE_PLAIN_BUILD();
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("background");
    QTest::addColumn<int>("seed");
    const char* const backgrounds[] = {"coffee.png", "chelsea.png", "rocket.jpg", "motorcycle_left.png", "astronaut.png", "grass.png"};
    int seed = 1;
    for (const QSize size : {QSize(500, 375), QSize(400, 300), QSize(1024, 768), QSize(2000, 1500)})
        for (int i = 0; i < 6; ++i, ++seed)
            QTest::addRow("%dx%d on %s", size.width(), size.height(), backgrounds[i])
                << size << QString::fromLatin1(backgrounds[i]) << seed;
}

// Faces of 24 to 42 pixels in groups of four to eight, in photos up to 3 MP: every face
// dlib's own search finds on the picture enlarged (the independent judge) has one box, and
// no box lies off the faces.
void TestFaceFinder::smallFacesAsDlibUpsampled()
{
    QFETCH(QSize, size);
    QFETCH(QString, background);
    QFETCH(int, seed);
    QVERIFY2(testsupport::lfwSubset().size() == 100, "scikit-image's lfw_subset.npy is missing or not as expected");
    QRandomGenerator rng{quint32(seed) * 7919u};
    std::vector<int> sides(size_t(4 + rng.bounded(5)));
    for (int& s : sides)
        s = 24 + rng.bounded(19);
    std::vector<QRect> marked;
    const QImage img = smallGroup(size, qPrintable(background), sides, seed, &marked);
    const auto found = faces::find(img);
    checkShape(found, img);
    const auto judge = dlibUpsampled(img);
    QString seen;
    for (const faces::Rect& r : found)
        seen += QStringLiteral(" %1,%2,%3,%4").arg(r.left).arg(r.top).arg(r.right).arg(r.bottom);
    int judged = 0;
    for (const QRect& m : marked) {
        const auto n = std::count_if(found.begin(), found.end(), [&](const faces::Rect& r) { return boxes(toQRect(r), m); });
        QVERIFY2(n <= 1, qPrintable(QStringLiteral("face %1,%2 (%3 px) boxed %4 times; boxes:%5").arg(m.left()).arg(m.top())
                                        .arg(m.width()).arg(n).arg(seen)));
        double sure = -1;
        for (const auto& [d, confidence] : judge)
            if (d.contains(m.center()))
                sure = std::max(sure, confidence);
        if (sure < 0)
            continue;
        ++judged;
        QVERIFY2(n == 1 || sure < borderline, qPrintable(QStringLiteral("face %1,%2 (%3 px), found by dlib enlarged at %4, not boxed; boxes:%5")
                                        .arg(m.left()).arg(m.top()).arg(m.width()).arg(sure).arg(seen)));
    }
    for (const faces::Rect& r : found)
        QVERIFY2(std::any_of(marked.begin(), marked.end(), [&](const QRect& m) { return boxes(toQRect(r), m); }),
                 qPrintable(QStringLiteral("a box off the faces:") + seen));
    qInfo("%d of %zu faces found, dlib enlarged %d", int(found.size()), marked.size(), judged);
}

void TestFaceFinder::tilingChangesNothing_data()
{
    QTest::addColumn<QImage>("picture");
    std::vector<QRect> marked;
    // Searched enlarged, with half cells and whole ones: faces of 24 to 42 pixels.
    QTest::newRow("1024x768, small faces")
        << smallGroup(QSize(1024, 768), "coffee.png", {24, 30, 36, 42, 27, 33, 39, 25}, 3, &marked);
    // Searched at its own size.
    QTest::newRow("2000x1500, large faces") << group(2000, 1500, skimage("chelsea.png"), {0.9, 1.3, 1.1, 1.6, 1.0}, &marked);
}

// A level is scanned in tiles, on the pool: where they are cut must not change what is seen.
// The same photo searched in tiles of two windows' side (every level cut in many) and in one
// tile a level sees the same faces, each as sure. (A window's score moves in its fourth
// decimal with how much of the level around it a tile holds; graded off the level's grid of
// cells, a tenth and more.)
void TestFaceFinder::tilingChangesNothing()
{
    QFETCH(QImage, picture);
    const double scale = faces::searchScale(picture.width(), picture.height());
    auto seen = [&](long tileCells) {
        const std::vector<faces::Candidate> sightings = faces::sightingsIn(picture, scale, nullptr, tileCells);
        std::vector<faces::Candidate> faces;
        for (const faces::Seen& f : faces::seenIn(sightings))
            faces.push_back({f.box.left, f.box.top, f.box.right, f.box.bottom, f.best});
        return faces;
    };
    const std::vector<faces::Candidate> whole = seen(1 << 20), tiled = seen(20);
    auto list = [](const std::vector<faces::Candidate>& fs) {
        QString s;
        for (const faces::Candidate& f : fs)
            s += QStringLiteral(" %1,%2,%3,%4 (%5)").arg(f.left, 0, 'f', 0).arg(f.top, 0, 'f', 0).arg(f.right, 0, 'f', 0)
                     .arg(f.bottom, 0, 'f', 0).arg(f.confidence, 0, 'f', 3);
        return s;
    };
    const QString both = QStringLiteral("in one tile:%1; in tiles:%2").arg(list(whole), list(tiled));
    QVERIFY2(whole.size() >= 3, qPrintable(both));
    QVERIFY2(tiled.size() == whole.size(), qPrintable(both));
    for (const faces::Candidate& w : whole) {
        const auto same = std::find_if(tiled.begin(), tiled.end(), [&](const faces::Candidate& t) { return faces::overlapOf(w, t) > faces::overlapSame; });
        QVERIFY2(same != tiled.end(), qPrintable(both));
        QVERIFY2(std::abs(same->confidence - w.confidence) < 0.01, qPrintable(both));
    }
}

QTEST_MAIN(TestFaceFinder)
#include "test_facefinder.moc"
