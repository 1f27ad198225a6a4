// The column-shift renderer as plain functions, on a QImage: displacements, which columns
// and rows it touches, the percentages, the margins and failures.
#include "render/renderer.h"

#include "naive.h"

#include <QSet>
#include <QtTest>

namespace {

// Every pixel tells where it came from.
QImage coded(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb(0x40 + (x >> 8) + ((y >> 8) << 4), x & 0xFF, y & 0xFF));
    return img;
}

QRgb at(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

// A Surface that remembers which pixels were read.
class WatchedSurface : public ImageSurface {
public:
    using ImageSurface::ImageSurface;
    qint64 point(int x, int y) const override
    {
        reads.insert(QPoint(x, y));
        return ImageSurface::point(x, y);
    }
    // The renderer reads the pixels it moves whole.
    qint64 pixel(int x, int y) const override
    {
        reads.insert(QPoint(x, y));
        return ImageSurface::pixel(x, y);
    }
    mutable QSet<QPoint> reads;
};

class RecordingProgress : public render::Progress {
public:
    void setPercent(qint64 percent) override { events << QString::number(percent); }
    void close() override { events << QStringLiteral("close"); }
    QStringList events;
};

// What column c must hold after being moved up by k rows: rows selTop + 1 to the last row
// processed land k rows higher (dropped above the top edge), everything else stays.
void checkColumn(const QImage& before, const QImage& after, int c, int k, int selTop, int selBottom, int& fails)
{
    const int last = std::min(selBottom, before.height() - 3);
    for (int y = 0; y < before.height(); ++y) {
        const int src = y + k;
        const bool moved = src >= selTop + 1 && src <= last;
        const QRgb want = moved ? at(before, c, src) : at(before, c, y);
        if (at(after, c, y) != want) {
            if (fails++ < 5)
                qWarning("column %d row %d: 0x%06x, want 0x%06x (shift %d)", c, y, at(after, c, y), want, k);
        }
    }
}

SharedState state(int l, int t, int r, int b, float degree)
{
    SharedState s;
    s.selLeft = int16_t(l);
    s.selTop = int16_t(t);
    s.selRight = int16_t(r);
    s.selBottom = int16_t(b);
    s.renderCol = s.selLeft;
    s.renderRow = s.selTop;
    s.expressionDegree = degree;
    return s;
}

using IntMap = QMap<int, int>;

} // namespace

class TestRenderer : public QObject {
    Q_OBJECT
private slots:
    void displacement_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QRect>("corners"); // left, top, right, bottom as x, y, width, height
        QTest::addColumn<float>("degree");
        QTest::addColumn<IntMap>("shifts"); // column -> rows moved up

        IntMap m77;
        const int rows77[] = {9, 8, 7, 6, 5, 4, 3, 2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9,
                              8, 8, 6, 5, 4, 3, 2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9};
        for (int i = 0; i < 37; ++i)
            m77[40 + i] = rows77[i];
        QTest::newRow("-77% on (39,30)-(75,72)") << QSize(111, 85) << QRect(39, 30, 75, 72) << float(-77 / 100.0) << m77;
        QTest::newRow("+75% on (10,10)-(110,110)")
            << QSize(300, 240) << QRect(10, 10, 110, 110) << float(75 / 100.0)
            << IntMap{{35, 23}, {85, 23}, {11, 4}, {60, 4}, {110, 4}};
        QTest::newRow("-75% on (10,10)-(110,110)")
            << QSize(300, 240) << QRect(10, 10, 110, 110) << float(-75 / 100.0)
            << IntMap{{11, 23}, {60, 23}, {110, 23}, {35, 4}, {85, 4}};
        IntMap zero;
        for (int c = 6; c <= 26; ++c)
            zero[c] = 1;
        QTest::newRow("0% moves one row") << QSize(40, 30) << QRect(5, 4, 25, 20) << 0.0f << zero;
    }
    void displacement()
    {
        QFETCH(QSize, picture);
        QFETCH(QRect, corners);
        QFETCH(float, degree);
        QFETCH(IntMap, shifts);
        const int L = corners.x(), T = corners.y(), R = corners.width(), B = corners.height();

        const QImage before = coded(picture.width(), picture.height());
        QImage after = before;
        WatchedSurface surface(after);
        QCOMPARE(render::renderRect(surface, L, T, R, B, float(degree)), R - L + 1);

        int fails = 0;
        for (auto it = shifts.cbegin(); it != shifts.cend(); ++it)
            checkColumn(before, after, it.key(), it.value(), T, B, fails);
        QCOMPARE(fails, 0);

        // Only the columns selLeft + 1 to selRight + 1 change; column selLeft never does.
        for (int x = 0; x < picture.width(); ++x) {
            if (x > L && x <= R + 1)
                continue;
            for (int y = 0; y < picture.height(); ++y)
                QVERIFY2(at(after, x, y) == at(before, x, y), qPrintable(QString("pixel %1,%2").arg(x).arg(y)));
        }
        // One read per row from selTop + 1 to selBottom, in those columns only.
        QSet<QPoint> want;
        for (int x = L + 1; x <= R + 1; ++x)
            for (int y = T + 1; y <= B; ++y)
                want.insert(QPoint(x, y));
        QCOMPARE(surface.reads, want);
    }

    void columnsAndPercentages_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QStringList>("statL");
        QTest::newRow("4 wide") << 4 << QStringList{"25", "50", "75", "100", "125"};
        QTest::newRow("3 wide") << 3 << QStringList{"33", "66", "100", "133"};
        QTest::newRow("1 wide") << 1 << QStringList{"100", "200"};
        // 100 c / 36, the fraction dropped.
        QTest::newRow("36 wide ends at 102")
            << 36 << QStringList{"2",  "5",  "8",  "11", "13", "16", "19", "22", "25", "27", "30", "33", "36",
                                 "38", "41", "44", "47", "50", "52", "55", "58", "61", "63", "66", "69", "72",
                                 "75", "77", "80", "83", "86", "88", "91", "94", "97", "100", "102"};
    }
    void columnsAndPercentages()
    {
        QFETCH(int, width);
        QFETCH(QStringList, statL);
        QCOMPARE(statL.last().toInt() > 100, true);
        const QImage before = coded(120, 60);
        QImage img = before;
        ImageSurface surface(img);
        SharedState s = state(20, 10, 20 + width, 30, 0.5f);
        RecordingProgress progress;
        QStringList expected;
        for (int i = 0; i < statL.size(); ++i) {
            const render::TickResult r = render::tick(s, surface, progress);
            const bool last = i == statL.size() - 1;
            QCOMPARE(r, last ? render::TickResult::Finished : render::TickResult::Rendered);
            // The cursor names the column just rendered; the row cursor is back at the top.
            QCOMPARE(int(s.renderCol), 21 + i);
            QCOMPARE(int(s.renderRow), 10);
            expected << statL[i];
            if (last)
                expected << "close";
            QCOMPARE(progress.events, expected);
            // Column renderCol changed, the next one not yet.
            QVERIFY(img.copy(21 + i, 0, 1, 60) != before.copy(21 + i, 0, 1, 60));
            QCOMPARE(img.copy(22 + i, 0, 1, 60), before.copy(22 + i, 0, 1, 60));
        }
        QCOMPARE(img.copy(20, 0, 1, 60), before.copy(20, 0, 1, 60));
    }

    void unusableRectangleDoesNothing_data()
    {
        QTest::addColumn<QRect>("corners");
        QTest::newRow("right to left") << QRect(75, 30, 39, 72);
        QTest::newRow("bottom to top") << QRect(39, 72, 75, 30);
        QTest::newRow("a click") << QRect(40, 30, 40, 30);
        QTest::newRow("a flat line") << QRect(40, 30, 75, 30);
    }
    void unusableRectangleDoesNothing()
    {
        QFETCH(QRect, corners);
        const QImage before = coded(111, 85);
        QImage img = before;
        ImageSurface surface(img);
        SharedState s = state(corners.x(), corners.y(), corners.width(), corners.height(), 0.75f);
        RecordingProgress progress;
        for (int i = 0; i < 5; ++i)
            QCOMPARE(render::tick(s, surface, progress), render::TickResult::Nothing);
        QCOMPARE(int(s.renderCol), corners.x());
        QCOMPARE(int(s.renderRow), corners.y());
        QVERIFY(progress.events.isEmpty());
        QCOMPARE(img, before);
        QCOMPARE(render::renderRect(surface, corners.x(), corners.y(), corners.width(), corners.height(), 0.75f), 0);
        QCOMPARE(img, before);
    }

    void canvasMargins()
    {
        // Beyond the right edge: columns from width - 2 on stay, the percentage runs on and
        // the rendering ends normally.
        {
            const QImage before = coded(50, 40);
            QImage img = before;
            ImageSurface surface(img);
            SharedState s = state(30, 5, 70, 30, -0.6f);
            RecordingProgress progress;
            render::TickResult r = render::TickResult::Rendered;
            int ticks = 0;
            while (r == render::TickResult::Rendered && ticks < 1000) {
                r = render::tick(s, surface, progress);
                ++ticks;
            }
            QCOMPARE(r, render::TickResult::Finished);
            QCOMPARE(ticks, 41);
            QVERIFY(progress.events.contains("100"));
            QCOMPARE(progress.events.last(), QString("close"));
            QVERIFY(img.copy(47, 0, 1, 40) != before.copy(47, 0, 1, 40));
            QCOMPARE(img.copy(48, 0, 2, 40), before.copy(48, 0, 2, 40));
        }
        // Below the bottom edge: each column stops at row height - 3.
        {
            const QImage before = coded(40, 30);
            QImage img = before;
            WatchedSurface surface(img);
            QCOMPARE(render::renderRect(surface, 5, 5, 20, 50, 0.0f), 16);
            int fails = 0;
            for (int c = 6; c <= 21; ++c)
                checkColumn(before, img, c, 1, 5, 50, fails);
            QCOMPARE(fails, 0);
            for (const QPoint& p : surface.reads)
                QVERIFY2(p.y() >= 6 && p.y() <= 27, qPrintable(QString("read row %1").arg(p.y())));
            QCOMPARE(img.copy(0, 27, 40, 3), before.copy(0, 27, 40, 3));
        }
    }

    // A surface that hands out its pixels is rendered along the rows; it must leave exactly
    // what the ticks leave on a plain surface, one column at a time, and take as many ticks.
    void rasterSurfaceSameAsTicks_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QRect>("corners"); // left, top, right, bottom as x, y, width, height
        QTest::addColumn<float>("degree");
        QTest::newRow("inside, smiling") << QSize(300, 240) << QRect(10, 10, 110, 110) << 0.75f;
        QTest::newRow("inside, angry") << QSize(111, 85) << QRect(39, 30, 75, 72) << -0.77f;
        QTest::newRow("0% moves one row") << QSize(40, 30) << QRect(5, 4, 25, 20) << 0.0f;
        QTest::newRow("full degree, shifted off the top") << QSize(200, 60) << QRect(20, 5, 180, 55) << 1.0f;
        QTest::newRow("corner at -1,-1") << QSize(80, 60) << QRect(-1, -1, 40, 30) << -0.5f;
        QTest::newRow("past the right and bottom edges") << QSize(50, 40) << QRect(30, 5, 70, 60) << -0.6f;
        QTest::newRow("one pixel wide") << QSize(60, 50) << QRect(20, 10, 21, 40) << 0.9f;
        QTest::newRow("picture two rows high") << QSize(30, 2) << QRect(1, 0, 20, 1) << 0.3f;
        // Beyond the scroll bar's range the shift goes below one row, to nothing and
        // downwards: rows then read pixels their own column wrote a moment before.
        QTest::newRow("degree 3: writes below the row read") << QSize(120, 90) << QRect(10, 10, 100, 80) << 3.0f;
        QTest::newRow("degree 3, one pixel wide: no shift at all") << QSize(60, 50) << QRect(20, 10, 21, 40) << 3.0f;
        QTest::newRow("degree -2.5") << QSize(120, 90) << QRect(10, 10, 100, 80) << -2.5f;
        QTest::newRow("huge degree") << QSize(64, 48) << QRect(3, 3, 60, 44) << 1e12f;
        QTest::newRow("not a number") << QSize(64, 48) << QRect(3, 3, 60, 44) << std::numeric_limits<float>::quiet_NaN();
        // Where a step fails, the ticks are taken one by one on that surface too.
        QTest::newRow("rows above the picture") << QSize(60, 40) << QRect(10, -4, 30, 20) << 0.0f;
        QTest::newRow("columns left of the picture") << QSize(60, 40) << QRect(-6, 5, 30, 20) << 0.4f;
        QTest::newRow("empty rectangle") << QSize(60, 40) << QRect(30, 5, 30, 20) << 0.4f;
    }
    void rasterSurfaceSameAsTicks()
    {
        QFETCH(QSize, picture);
        QFETCH(QRect, corners);
        QFETCH(float, degree);
        const int L = corners.x(), T = corners.y(), R = corners.width(), B = corners.height();
        const QImage before = coded(picture.width(), picture.height());

        QImage ticked = before;
        ImageSurface plain(ticked);
        SharedState s = state(L, T, R, B, degree);
        render::detail::NoProgress none;
        int ticks = 0;
        for (render::TickResult r; (r = render::tick(s, plain, none)) != render::TickResult::Nothing;) {
            ++ticks;
            if (r != render::TickResult::Rendered)
                break;
        }

        // The picture lies between guard rows, which must stay as they are.
        const int guard = 3;
        QImage framed = coded(picture.width(), picture.height() + 2 * guard);
        const QImage framedBefore = framed.copy();
        QImage rastered(framed.scanLine(guard), picture.width(), picture.height(), framed.bytesPerLine(),
                        QImage::Format_RGB32);
        for (int y = 0; y < picture.height(); ++y)
            std::copy_n(before.constScanLine(y), before.bytesPerLine(), rastered.scanLine(y));
        RasterSurface raster(rastered);
        raster.setDrawMode(DrawMode::Invert);
        QCOMPARE(render::renderRect(raster, L, T, R, B, degree), ticks);
        QCOMPARE(raster.drawMode(), DrawMode::Invert);
        QCOMPARE(rastered, ticked);
        QCOMPARE(framed.copy(0, 0, picture.width(), guard), framedBefore.copy(0, 0, picture.width(), guard));
        QCOMPARE(framed.copy(0, guard + picture.height(), picture.width(), guard),
                 framedBefore.copy(0, guard + picture.height(), picture.width(), guard));
        // Within the scroll bar's range, the plain rendering judges both.
        if (std::fabs(degree) <= 1.0f && L >= 0 && T >= -1 && L < R && T < B)
            QCOMPARE(rastered, naive::render(before, L, T, R, B, degree));
    }

    void invertModePairsCancel()
    {
        const QImage before = coded(111, 85);
        QImage img = before;
        ImageSurface surface(img);
        surface.setDrawMode(DrawMode::Invert);
        SharedState s = state(39, 30, 75, 72, -0.77f);
        RecordingProgress progress;
        int ticks = 0;
        while (render::tick(s, surface, progress) == render::TickResult::Rendered)
            ++ticks;
        QCOMPARE(ticks, 36);
        QCOMPARE(img, before);
    }

    void failingStepEndsTheRendering()
    {
        // Rows above the picture have no colour to copy: those writes fail, the rest of the
        // column is still rendered, and the rendering ends.
        const QImage before = coded(60, 40);
        QImage img = before;
        ImageSurface surface(img);
        SharedState s = state(10, -4, 30, 20, 0.0f);
        RecordingProgress progress;
        QCOMPARE(render::tick(s, surface, progress), render::TickResult::Failed);
        QCOMPARE(progress.events, (QStringList{"5", "close"}));
        int fails = 0;
        checkColumn(before, img, 11, 1, -4, 20, fails);
        QCOMPARE(fails, 0);
        QCOMPARE(int(s.renderRow), -4);

        // The 16-bit column cursor cannot pass the largest coordinate.
        SharedState edge = state(32000, 0, 32767, 10, 0.5f);
        edge.renderCol = 32767;
        RecordingProgress p2;
        QCOMPARE(render::tick(edge, surface, p2), render::TickResult::Failed);
        QCOMPARE(p2.events.last(), QString("close"));
        QCOMPARE(int(edge.renderCol), 32767);
    }
};

QTEST_APPLESS_MAIN(TestRenderer)
#include "test_renderer.moc"
