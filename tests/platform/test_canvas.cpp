#include "platform/canvas.h"

#include <QApplication>
#include <QColorSpace>
#include <QLineEdit>
#include <QtTest>

// A canvas that records what it is asked to repaint.
class WatchedCanvas : public Canvas {
public:
    using Canvas::Canvas;
    QList<QRect> painted;

protected:
    void paintEvent(QPaintEvent* e) override
    {
        painted << e->rect();
        Canvas::paintEvent(e);
    }
};

class TestCanvas : public QObject {
    Q_OBJECT

    static QImage gradient(int w, int h)
    {
        QImage img(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img.setPixel(x, y, qRgb(x * 7 % 256, y * 11 % 256, (x + y) % 256));
        return img;
    }

    // w x h blocks of `block` pixels a side, each of its own colour.
    static QImage blocks(int w, int h, int block)
    {
        QImage img(w * block, h * block, QImage::Format_RGB32);
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const int bx = x / block, by = y / block;
                img.setPixel(x, y, qRgb((bx * 37 + by * 11) % 256, (bx * 5 + by * 71) % 256, (bx * by * 13) % 256));
            }
        return img;
    }
    static QImage shown(Canvas& c)
    {
        return c.grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

private slots:
    // Where the pointer lands in the picture, whatever the view: the rows give the view
    // and a widget pixel, and the picture pixel worked out by hand from what that widget
    // pixel shows.
    void viewNamesPicturePixels_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("viewport");
        QTest::addColumn<double>("zoom"); // 0: fitted
        QTest::addColumn<QPoint>("scroll");
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<QPoint>("pixel");
        // A quarter: widget pixel v shows 4v .. 4v + 3 and names 4v + 1.
        QTest::newRow("quarter") << QSize(400, 300) << QSize(100, 75) << 0.0 << QPoint() << QPoint(10, 20)
                                 << QPoint(41, 81);
        // (QTest takes a point of 0, 0 for the widget's centre.)
        QTest::newRow("quarter, first column") << QSize(400, 300) << QSize(100, 75) << 0.0 << QPoint() << QPoint(0, 1)
                                               << QPoint(1, 5);
        QTest::newRow("quarter, left of the canvas") << QSize(400, 300) << QSize(100, 75) << 0.0 << QPoint()
                                                     << QPoint(-3, 5) << QPoint(-11, 21);
        // 10 pixels on 3: widget pixels show 0..3, 4..6, 7..9 (the cells floor(3x / 10)).
        QTest::newRow("ten on three") << QSize(10, 10) << QSize(3, 3) << 0.0 << QPoint() << QPoint(1, 2)
                                      << QPoint(5, 8);
        // 100 %, scrolled: the offset added.
        QTest::newRow("100 %, scrolled") << QSize(400, 300) << QSize(100, 75) << 1.0 << QPoint(150, 40)
                                         << QPoint(10, 20) << QPoint(160, 60);
        // Twice: widget pixels 2x and 2x + 1 show x.
        QTest::newRow("200 %, scrolled") << QSize(400, 300) << QSize(100, 75) << 2.0 << QPoint(7, 0)
                                         << QPoint(10, 21) << QPoint(8, 10);
    }
    void viewNamesPicturePixels()
    {
        QFETCH(QSize, picture);
        QFETCH(QSize, viewport);
        QFETCH(double, zoom);
        QFETCH(QPoint, scroll);
        QFETCH(QPoint, at);
        QFETCH(QPoint, pixel);
        QWidget top;
        top.resize(300, 300);
        Canvas* c = new Canvas(&top);
        c->setPicture(QImage(picture, QImage::Format_RGB32));
        c->setViewport(viewport);
        if (zoom > 0)
            c->setZoom(zoom);
        c->scrollTo(scroll);
        QCOMPARE(c->scrollOffset(), scroll);
        QList<QPointF> seen;
        c->onMouseDown = [&](float x, float y) { seen << QPointF(x, y); };
        c->onMouseMove = [&](float x, float y) { seen << QPointF(x, y); };
        c->onMouseUp = [&](float x, float y) { seen << QPointF(x, y); };
        top.show();
        QVERIFY(QTest::qWaitForWindowExposed(&top));
        QTest::mousePress(c, Qt::LeftButton, {}, at);
        QMouseEvent move(QEvent::MouseMove, QPointF(at), c->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(c, &move);
        QTest::mouseRelease(c, Qt::LeftButton, {}, at);
        QCOMPARE(seen, (QList<QPointF>{QPointF(pixel), QPointF(pixel), QPointF(pixel)}));
    }

    // Every zoom step moves, at every picture size: from the whole view in to 16 and back,
    // and from 100 % (Ctrl+0) out to the whole view, each step shows the picture bigger
    // (in) or smaller (out) than the step before, and the steps end exactly at 16 and at
    // the whole view. The viewport is small, to keep the views cheap. Heights are kept to 2000 rows
    // so that the widest rows stay small; the named sizes are the photos users have.
    void everyZoomStepMoves_data()
    {
        QTest::addColumn<QSize>("picture");
        for (int w = 1000; w <= 12000; w += 500)
            QTest::addRow("%d wide", w) << QSize(w, std::min(w * 3 / 4, 2000));
        QTest::addRow("4000 x 3000") << QSize(4000, 3000);
        QTest::addRow("4032 x 3024") << QSize(4032, 3024);
        QTest::addRow("8485 x 1600") << QSize(8485, 1600);
        QTest::addRow("3000 x 4000") << QSize(3000, 4000);
        QTest::addRow("12000 x 300") << QSize(12000, 300);
        QTest::addRow("300 x 12000") << QSize(300, 12000);
    }
    void everyZoomStepMoves()
    {
        QFETCH(QSize, picture);
        QImage img(picture, QImage::Format_RGB32);
        img.fill(qRgb(90, 120, 150));
        Canvas c;
        c.setPicture(img);
        c.setViewport(QSize(500, 350));
        const auto shownSize = [&] {
            return QSize(int(std::llround(c.zoom() * picture.width())),
                         int(std::llround(c.zoom() * picture.width() * picture.height() / picture.width())));
        };
        const QSize whole = viewmap::fitted(picture, QSize(500, 350));
        const auto walk = [&](int direction, const char* what) {
            for (int n = 0; n < 40; ++n) {
                const QSize before = shownSize();
                const double level = c.zoomLevel();
                direction > 0 ? c.zoomIn() : c.zoomOut();
                if (c.zoomLevel() == level)
                    return; // at the end: nothing moves, and nothing should
                const QSize after = shownSize();
                if (direction > 0 ? !(after.width() > before.width()) : !(after.width() < before.width()))
                    QTest::qFail(qPrintable(QStringLiteral("%1: step %2 from %3 shows %4 pixels across, as before it %5")
                                                .arg(what).arg(n).arg(level).arg(after.width()).arg(before.width())),
                                 __FILE__, __LINE__);
            }
            QTest::qFail("more than 40 zoom steps", __FILE__, __LINE__);
        };
        walk(+1, "in from the whole view");
        QCOMPARE(c.zoomLevel(), 16.0);
        QCOMPARE(c.zoom(), double(std::llround(16.0 * picture.width())) / picture.width());
        walk(-1, "out from 16");
        QCOMPARE(int(std::llround(c.zoom() * picture.width())), whole.width());
        c.setZoom(1.0);
        walk(-1, "out from 100 %");
        QCOMPARE(int(std::llround(c.zoom() * picture.width())), whole.width());
    }

    // The sizes the steps used to stick at, worked by hand: 4000 x 3000 in 1000 x 700 is
    // shown whole 933 pixels across; the steps above that are 1/4 (1000), 1/3 (1333), 1/2;
    // from 100 % out: 2/3 (2667), 1/2, 1/3, 1/4, then the whole view. Ctrl+wheel the same.
    void stuckSizesStepOn()
    {
        QImage img(4000, 3000, QImage::Format_RGB32);
        img.fill(Qt::gray);
        Canvas c;
        c.setPicture(img);
        c.setViewport(QSize(1000, 700));
        QCOMPARE(c.wholeView(), QSize(933, 700));
        const auto wheel = [&](int dy) {
            QWheelEvent e(QPointF(500, 350), c.mapToGlobal(QPointF(500, 350)), QPoint(), QPoint(0, dy), Qt::NoButton,
                          Qt::ControlModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(&c, &e);
        };
        QList<double> seen;
        for (int i = 0; i < 3; ++i) {
            wheel(120);
            seen << c.zoomLevel();
        }
        QCOMPARE(seen, (QList<double>{1.0 / 4, 1.0 / 3, 1.0 / 2}));
        c.setZoom(1.0);
        seen.clear();
        for (int i = 0; i < 5; ++i) {
            c.zoomOut();
            seen << c.zoomLevel();
        }
        QCOMPARE(seen, (QList<double>{2.0 / 3, 1.0 / 2, 1.0 / 3, 1.0 / 4, 933.0 / 4000}));
        QCOMPARE(c.zoom(), 933.0 / 4000);
    }

    // Scaled down, each widget pixel is the mean of the picture pixels it shows: over whole
    // blocks of one colour, that colour. The image itself keeps every pixel.
    void scaledViewShowsTheWholePicture()
    {
        const QImage pic = blocks(30, 20, 8);
        Canvas c;
        c.setPicture(pic);
        c.setViewport(QSize(120, 120));
        QCOMPARE(c.QWidget::size(), QSize(120, 120));
        QCOMPARE(c.zoom(), 0.5);
        QCOMPARE(c.image(), pic);
        const QImage view = shown(c);
        QCOMPARE(view.copy(0, 0, 120, 80), pic.scaled(120, 80)); // every 4 x 4 block one colour
        QCOMPARE(QColor(view.pixel(5, 100)), QColor(Qt::white)); // below the picture
        // A 2 x 2 cell across four colours: their mean.
        Canvas odd;
        QImage four(2, 2, QImage::Format_RGB32);
        four.setPixel(0, 0, qRgb(0, 0, 0));
        four.setPixel(1, 0, qRgb(100, 200, 255));
        four.setPixel(0, 1, qRgb(10, 20, 30));
        four.setPixel(1, 1, qRgb(50, 60, 71));
        odd.setPicture(four);
        odd.setViewport(QSize(1, 1));
        QCOMPARE(QColor(shown(odd).pixel(0, 0)), QColor(40, 70, 89)); // 160/4, 280/4, 356/4 = 89
    }

    // Cells of uneven sizes over a noisy picture, scaled down to fit and zoomed with the view
    // scrolled: every widget pixel is the rounded mean of the picture pixels its content
    // pixel covers, added up here one by one.
    void scaledViewIsTheMeanOfEachCell_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("viewport");
        QTest::addColumn<double>("zoom"); // 0: fitted
        QTest::addColumn<QPoint>("scroll");
        QTest::newRow("fitted, uneven cells") << QSize(103, 67) << QSize(40, 26) << 0.0 << QPoint();
        QTest::newRow("fitted, one row of cells") << QSize(251, 3) << QSize(17, 17) << 0.0 << QPoint();
        QTest::newRow("a third, scrolled") << QSize(301, 211) << QSize(50, 40) << 1.0 / 3 << QPoint(23, 17);
        // Big enough to be made in bands of rows on several threads.
        QTest::newRow("big, fitted") << QSize(2101, 2003) << QSize(300, 290) << 0.0 << QPoint();
    }
    void scaledViewIsTheMeanOfEachCell()
    {
        QFETCH(QSize, picture);
        QFETCH(QSize, viewport);
        QFETCH(double, zoom);
        QFETCH(QPoint, scroll);
        QImage pic(picture, QImage::Format_RGB32);
        quint32 seed = 12345;
        for (int y = 0; y < pic.height(); ++y)
            for (int x = 0; x < pic.width(); ++x) {
                seed = seed * 1664525u + 1013904223u;
                pic.setPixel(x, y, 0xFF000000u | (seed >> 8));
            }
        Canvas c;
        c.setPicture(pic);
        c.setViewport(viewport);
        if (zoom > 0)
            c.setZoom(zoom);
        if (!scroll.isNull())
            c.scrollTo(scroll);
        const QImage view = shown(c);
        // The content's size: the fitted size, or the picture's times the zoom.
        const QSize content = zoom > 0 ? QSize(int(std::llround(picture.width() * zoom)), int(std::llround(picture.height() * zoom)))
                                       : viewmap::fitted(picture, viewport);
        const viewmap::Axis ax{picture.width(), content.width()}, ay{picture.height(), content.height()};
        const QPoint off = c.scrollOffset();
        // What the scroll bars leave of the widget, their corner included.
        int right = view.width(), bottom = view.height();
        for (const QWidget* bar : c.findChildren<QWidget*>())
            if (!bar->isHidden()) {
                if (bar->width() > bar->height())
                    bottom = std::min(bottom, bar->y());
                else
                    right = std::min(right, bar->x());
            }
        int checked = 0;
        for (int wy = 0; wy < view.height(); ++wy)
            for (int wx = 0; wx < view.width(); ++wx) {
                const qint64 vx = wx + off.x(), vy = wy + off.y();
                if (vx >= ax.c || vy >= ay.c || wx >= right || wy >= bottom)
                    continue;
                quint64 sum[3] = {0, 0, 0}, n = 0;
                for (qint64 y = ay.first(vy); y < std::min<qint64>(ay.end(vy), pic.height()); ++y)
                    for (qint64 x = ax.first(vx); x < std::min<qint64>(ax.end(vx), pic.width()); ++x) {
                        const QRgb p = pic.pixel(int(x), int(y));
                        sum[0] += quint64(qRed(p));
                        sum[1] += quint64(qGreen(p));
                        sum[2] += quint64(qBlue(p));
                        ++n;
                    }
                QVERIFY(n > 0);
                const QRgb want = qRgb(int((sum[0] + n / 2) / n), int((sum[1] + n / 2) / n), int((sum[2] + n / 2) / n));
                if (view.pixel(wx, wy) != want)
                    QFAIL(qPrintable(QStringLiteral("widget pixel %1,%2: %3, the mean is %4")
                                         .arg(wx).arg(wy).arg(view.pixel(wx, wy), 8, 16).arg(want, 8, 16)));
                ++checked;
            }
        const int shown = int(std::min<qint64>(right, ax.c - off.x()) * std::min<qint64>(bottom, ay.c - off.y()));
        QCOMPARE(checked, shown);
        QVERIFY(checked > 0);
    }

    // A viewport sized to the fitted view of a picture shows that picture over all of it,
    // whichever way the rounding of the fitted size went: no blank column or row is left.
    void fittedViewportIsCoveredWhole_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("bound");
        QTest::newRow("last column rounded away") << QSize(1016, 686) << QSize(996, 680);
        QTest::newRow("last row rounded away") << QSize(1000, 1065) << QSize(996, 680);
        QTest::newRow("3:2 photo on 1280x1024") << QSize(4000, 2667) << QSize(1250, 934);
        QTest::newRow("exact ratio") << QSize(6000, 4000) << QSize(996, 680);
    }
    void fittedViewportIsCoveredWhole()
    {
        QFETCH(QSize, picture);
        QFETCH(QSize, bound);
        QImage pic(picture, QImage::Format_RGB32);
        pic.fill(qRgb(40, 90, 160));
        Canvas c;
        c.setPicture(pic);
        const QSize view = viewmap::fitted(picture, bound);
        QVERIFY(view.width() <= bound.width() && view.height() <= bound.height());
        QVERIFY(view.width() == bound.width() || view.height() == bound.height());
        c.setViewport(view);
        QImage expected(view, QImage::Format_RGB32);
        expected.fill(qRgb(40, 90, 160));
        QCOMPARE(shown(c).convertToFormat(QImage::Format_RGB32), expected);
    }

    // The rubber band drawn in invert mode shows inverted, one widget pixel wide, at any
    // zoom; drawn again it is gone, and the picture is as before.
    void rubberBandVisibleWhenScaled()
    {
        const QImage pic = blocks(40, 40, 8);
        Canvas c;
        c.setPicture(pic);
        c.setViewport(QSize(40, 40)); // an eighth: one widget pixel a block
        const QImage before = shown(c);
        c.setDrawMode(DrawMode::Invert);
        c.box(17, 25, 90, 200);
        QImage want = before;
        // Widget pixels 2 .. 11 across, 3 .. 25 down show those picture pixels.
        for (int x = 2; x <= 11; ++x)
            for (int y : {3, 25})
                want.setPixel(x, y, ~before.pixel(x, y) | 0xFF000000u);
        for (int y = 4; y <= 24; ++y)
            for (int x : {2, 11})
                want.setPixel(x, y, ~before.pixel(x, y) | 0xFF000000u);
        QTRY_COMPARE(shown(c), want);
        QCOMPARE(c.point(17, 25), qint64(~pic.pixel(17, 25) & 0xFFFFFF)); // in the picture as at 100 %
        c.box(17, 25, 90, 200);
        QTRY_COMPARE(shown(c), before);
        QCOMPARE(c.image(), pic);
    }

    // A pixel changed on the scaled view repaints only the widget pixels that show it, and
    // the view then equals a new view of the changed picture.
    // A picture its owner keeps: the canvas draws on it in place, and pixels the owner
    // changes in a rectangle are shown again there, at 100 % and scaled, once it is told;
    // a copy taken from the owner stays as taken while the canvas goes on drawing.
    void ownersPictureShownAndDrawnOn_data()
    {
        QTest::addColumn<bool>("scaled");
        QTest::newRow("100 %") << false;
        QTest::newRow("scaled to a quarter") << true;
    }
    void ownersPictureShownAndDrawnOn()
    {
        QFETCH(bool, scaled);
        QWidget top;
        top.resize(220, 180);
        auto* c = new WatchedCanvas(&top);
        QImage owned = blocks(50, 40, 4);
        c->showPicture(&owned);
        if (scaled)
            c->setViewport(QSize(50, 40));
        top.show();
        QVERIFY(QTest::qWaitForWindowExposed(&top));
        c->pset(3, 3, qRgb(1, 2, 3));
        QCOMPARE(owned.pixel(3, 3), qRgb(1, 2, 3));
        // The owner hands out a copy, tells the canvas, and the canvas draws on.
        const QImage copy = owned;
        c->releasePixels();
        c->pset(4, 4, qRgb(4, 5, 6));
        QCOMPARE(owned.pixel(4, 4), qRgb(4, 5, 6));
        QVERIFY(copy.pixel(4, 4) != qRgb(4, 5, 6));
        // The owner writes a rectangle itself.
        QTest::qWait(20);
        c->painted.clear();
        const QRect rect(40, 80, 24, 16);
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                owned.setPixel(x, y, qRgb(250, 250, 0));
        c->pictureChanged(rect);
        QTRY_VERIFY(!c->painted.isEmpty());
        QCOMPARE(c->painted.first(), scaled ? QRect(10, 20, 6, 4) : rect);
        Canvas fresh;
        fresh.setPicture(owned);
        if (scaled)
            fresh.setViewport(QSize(50, 40));
        QCOMPARE(shown(*c), shown(fresh));
    }

    void scaledViewRepaintsOnlyWhatChanged()
    {
        QWidget top;
        top.resize(200, 200);
        auto* c = new WatchedCanvas(&top);
        QImage pic = blocks(50, 40, 4);
        c->setPicture(pic);
        c->setViewport(QSize(50, 40));
        top.show();
        QVERIFY(QTest::qWaitForWindowExposed(&top));
        QTest::qWait(20);
        c->painted.clear();
        for (int y = 20; y < 120; ++y)
            c->pset(101, float(y), qRgb(250, 0, 0));
        QTRY_VERIFY(!c->painted.isEmpty());
        QTest::qWait(20);
        QCOMPARE(c->painted, QList<QRect>{QRect(25, 5, 1, 25)});
        for (int y = 20; y < 120; ++y)
            pic.setPixel(101, y, qRgb(250, 0, 0));
        Canvas fresh;
        fresh.setPicture(pic);
        fresh.setViewport(QSize(50, 40));
        QCOMPARE(shown(*c), shown(fresh));
    }

    void blankWhiteAndSizedToPicture()
    {
        Canvas c;
        QCOMPARE(c.point(0, 0), qint64(0xFFFFFF));
        c.setPicture(gradient(40, 30));
        QCOMPARE(c.size(), QSize(40, 30));
        QCOMPARE(c.width(), 40);
        QCOMPARE(c.image().format(), QImage::Format_RGB32);
        QCOMPARE(c.point(39, 29), qint64(qRgb(39 * 7 % 256, 29 * 11 % 256, 68) & 0xFFFFFF));
        QCOMPARE(c.point(40, 0), qint64(-1));
        QCOMPARE(c.point(-1, 0), qint64(-1));
    }

    void psetRoundsToNearestPixel_data()
    {
        QTest::addColumn<float>("x");
        QTest::addColumn<float>("y");
        QTest::addColumn<QPoint>("hit");
        QTest::newRow("exact") << 3.0f << 4.0f << QPoint(3, 4);
        QTest::newRow("down") << 3.49f << 4.2f << QPoint(3, 4);
        QTest::newRow("up") << 3.51f << 4.7f << QPoint(4, 5);
        QTest::newRow("half rounds away") << 2.5f << 0.5f << QPoint(3, 1);
        QTest::newRow("near zero from below") << -0.4f << 0.0f << QPoint(0, 0);
    }
    void psetRoundsToNearestPixel()
    {
        QFETCH(float, x);
        QFETCH(float, y);
        QFETCH(QPoint, hit);
        Canvas c;
        QImage white(10, 10, QImage::Format_RGB32);
        white.fill(Qt::white);
        c.setPicture(white);
        c.pset(x, y, qRgb(15, 0, 0));
        QCOMPARE(c.point(hit.x(), hit.y()), qint64(0x0F0000));
        int changed = 0;
        for (int yy = 0; yy < 10; ++yy)
            for (int xx = 0; xx < 10; ++xx)
                changed += c.point(xx, yy) != 0xFFFFFF;
        QCOMPARE(changed, 1);
    }

    void writesOutsideAreIgnored()
    {
        Canvas c;
        const QImage src = gradient(8, 8);
        c.setPicture(src);
        for (float v : {-0.6f, 7.6f, 100.0f, -1e12f, 1e12f, std::numeric_limits<float>::quiet_NaN()}) {
            c.pset(v, 3, 0);
            c.pset(3, v, 0);
        }
        QCOMPARE(c.image(), src.convertToFormat(QImage::Format_RGB32));
    }

    void invertTwiceRestores()
    {
        Canvas c;
        const QImage src = gradient(50, 40).convertToFormat(QImage::Format_RGB32);
        c.setPicture(src);
        c.setDrawMode(DrawMode::Invert);
        const QList<QList<int>> boxes = {{5, 5, 20, 30}, {20, 30, 5, 5}, {3, 7, 3, 20}, {0, 0, 49, 0},
                                         {10, 10, 60, 60}, {-5, -5, 4, 4}, {1, 1, 2, 2}};
        for (const auto& b : boxes) {
            c.box(b[0], b[1], b[2], b[3]);
            QVERIFY2(c.image() != src, "the box drew something");
            c.box(b[0], b[1], b[2], b[3]);
            QCOMPARE(c.image(), src);
        }
    }

    void boxCoversOutlineOnceWithCorners()
    {
        Canvas c;
        QImage white(20, 20, QImage::Format_RGB32);
        white.fill(Qt::white);
        c.setPicture(white);
        c.setDrawMode(DrawMode::Invert);
        c.box(12, 9, 2, 3);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) {
                const bool onOutline = (x >= 2 && x <= 12 && (y == 3 || y == 9))
                                       || (y >= 3 && y <= 9 && (x == 2 || x == 12));
                // Inverted once: white became black; never inverted twice back to white.
                QCOMPARE(c.point(x, y), qint64(onOutline ? 0x000000 : 0xFFFFFF));
            }
    }

    void degenerateBoxDrawsNothing()
    {
        Canvas c;
        const QImage src = gradient(10, 10).convertToFormat(QImage::Format_RGB32);
        c.setPicture(src);
        c.setDrawMode(DrawMode::Invert);
        c.box(4, 4, 4, 4);
        QCOMPARE(c.image(), src);
    }

    void copyModeWritesColour()
    {
        Canvas c;
        c.setPicture(gradient(5, 5));
        c.setDrawMode(DrawMode::Copy);
        c.pset(1, 1, qRgb(1, 2, 3));
        c.pset(1, 1, qRgb(4, 5, 6));
        QCOMPARE(c.point(1, 1), qint64(0x040506));
        c.setDrawMode(DrawMode::Invert);
        c.pset(1, 1, qRgb(9, 9, 9));
        QCOMPARE(c.point(1, 1), qint64(0xFBFAF9));
    }

    // A picture with a colour profile is shown converted to sRGB; its own pixels stay. The
    // value is worked out by hand: Adobe RGB (1998) shares sRGB's red and blue primaries and
    // white; (200, 100, 50) decoded at gamma 2.2, mixed by the Adobe-to-sRGB matrix
    // (red 1.3983 R - 0.3983 G, green G, blue -0.0429 G + 1.0429 B) and encoded by the sRGB
    // curve is about (227, 100, 42).
    void profiledPictureShownAsSrgb()
    {
        Canvas c;
        QImage img(6, 4, QImage::Format_RGB32);
        img.fill(qRgb(200, 100, 50));
        img.setColorSpace(QColorSpace(QColorSpace::AdobeRgb));
        c.setPicture(img);
        const QRgb seen = shown(c).pixel(3, 2);
        QVERIFY2(std::abs(qRed(seen) - 227) <= 2 && std::abs(qGreen(seen) - 100) <= 2 && std::abs(qBlue(seen) - 42) <= 2,
                 qPrintable(QColor(seen).name()));
        QCOMPARE(c.point(3, 2), qint64(0xC86432));
        // Without a profile (or with sRGB's), as it is.
        img.setColorSpace(QColorSpace(QColorSpace::SRgb));
        c.setPicture(img);
        QCOMPARE(QColor(shown(c).pixel(3, 2)), QColor(200, 100, 50));
    }

    // A transparent picture is shown over a checkerboard of 8-pixel squares, white and light
    // grey (204), from the picture's corner: fully transparent pixels show the squares, half
    // transparent ones are mixed with them, opaque ones show as they are.
    // Drawing in invert mode (the rubber band) turns the colour and keeps the transparency.
    void transparentPictureOverCheckerboard()
    {
        Canvas c;
        QImage img(32, 16, QImage::Format_ARGB32);
        img.fill(qRgba(0, 0, 0, 0));
        for (int y = 0; y < 16; ++y)
            for (int x = 16; x < 24; ++x)
                img.setPixel(x, y, qRgba(255, 0, 0, 128));
        for (int y = 0; y < 16; ++y)
            for (int x = 24; x < 32; ++x)
                img.setPixel(x, y, qRgba(0, 0, 255, 255));
        c.setPicture(img);
        const QImage seen = shown(c);
        QCOMPARE(QColor(seen.pixel(3, 3)), QColor(255, 255, 255));
        QCOMPARE(QColor(seen.pixel(11, 3)), QColor(204, 204, 204));
        QCOMPARE(QColor(seen.pixel(3, 11)), QColor(204, 204, 204));
        // Half red over white (the square at 16..23, 0..7): (255, 127, 127) or so.
        const QRgb half = seen.pixel(19, 3);
        QVERIFY2(qRed(half) == 255 && std::abs(qGreen(half) - 127) <= 1 && std::abs(qBlue(half) - 127) <= 1,
                 qPrintable(QColor(half).name()));
        QCOMPARE(QColor(seen.pixel(28, 12)), QColor(0, 0, 255));
        QCOMPARE(qAlpha(c.image().pixel(5, 5)), 0);

        c.setDrawMode(DrawMode::Invert);
        c.pset(5, 5, 0);
        QCOMPARE(c.image().pixel(5, 5), qRgba(255, 255, 255, 0));
        QCOMPARE(c.point(5, 5), qint64(0xFFFFFF));
        c.pset(5, 5, 0);
        QCOMPARE(c.image().pixel(5, 5), qRgba(0, 0, 0, 0));
        c.setDrawMode(DrawMode::Copy);
    }

    void copiesOfTheImageStayAsTaken()
    {
        // The canvas keeps its pixel pointer between writes: a copy taken of its picture, or
        // the picture it was given, must not see later drawing.
        Canvas c;
        const QImage given = gradient(8, 8).convertToFormat(QImage::Format_RGB32);
        const QImage givenBefore = given.copy();
        c.setPicture(given);
        c.pset(1, 1, qRgb(1, 2, 3));
        QCOMPARE(given, givenBefore);
        const QImage taken = c.image();
        c.pset(2, 2, qRgb(4, 5, 6));
        QCOMPARE(QColor(taken.pixel(2, 2)), QColor(given.pixel(2, 2)));
        QCOMPARE(QColor(taken.pixel(1, 1)), QColor(1, 2, 3));
        QCOMPARE(c.point(2, 2), qint64(0x040506));
        // A painted canvas still draws into its own image.
        const QImage shown = c.grab().toImage();
        c.pset(3, 3, qRgb(7, 8, 9));
        QCOMPARE(c.point(3, 3), qint64(0x070809));
        QVERIFY(QColor(shown.pixel(3, 3)) != QColor(7, 8, 9));
    }

    void mouseReachesCanvasOutsideWhileHeld()
    {
        QWidget top;
        top.resize(200, 200);
        Canvas* c = new Canvas(&top);
        c->move(10, 10);
        c->setPicture(gradient(50, 50));
        QList<QPointF> downs, moves, ups;
        c->onMouseDown = [&](float x, float y) { downs << QPointF(x, y); };
        c->onMouseMove = [&](float x, float y) { moves << QPointF(x, y); };
        c->onMouseUp = [&](float x, float y) { ups << QPointF(x, y); };
        top.show();
        QVERIFY(QTest::qWaitForWindowExposed(&top));
        QTest::mousePress(c, Qt::LeftButton, {}, QPoint(5, 6));
        QMouseEvent move(QEvent::MouseMove, QPointF(120, 130), c->mapToGlobal(QPointF(120, 130)),
                         Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(c, &move);
        QTest::mouseRelease(c, Qt::LeftButton, {}, QPoint(-3, 70));
        QCOMPARE(downs, QList<QPointF>{QPointF(5, 6)});
        QCOMPARE(moves, QList<QPointF>{QPointF(120, 130)});
        QCOMPARE(ups, QList<QPointF>{QPointF(-3, 70)});
    }

    // Zoomed in on a picture bigger than the viewport, a drag held beyond the right edge
    // scrolls the picture and the drag follows (at 100 % the picture pixel under the pointer
    // is its widget position plus the scroll); back inside, the scroll stops. A press on
    // the square between the scroll bars shows no pixel and starts nothing.
    void dragBeyondTheEdgeScrolls()
    {
        QWidget top;
        top.resize(300, 260);
        Canvas* c = new Canvas(&top);
        c->move(10, 10);
        c->setPicture(gradient(1000, 800));
        c->setViewport(QSize(200, 150));
        c->setZoom(1.0);
        c->scrollTo(QPoint(0, 0));
        QList<QPoint> downs, moves, ups;
        c->onMouseDown = [&](float x, float y) { downs << QPoint(int(x), int(y)); };
        c->onMouseMove = [&](float x, float y) { moves << QPoint(int(x), int(y)); };
        c->onMouseUp = [&](float x, float y) { ups << QPoint(int(x), int(y)); };
        top.show();
        QVERIFY(QTest::qWaitForWindowExposed(&top));
        QCOMPARE(c->scrollOffset(), QPoint(0, 0));
        auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
            QMouseEvent e(type, QPointF(at), c->mapTo(&top, QPointF(at)), c->mapToGlobal(QPointF(at)), button, held, {});
            QApplication::sendEvent(c, &e);
        };

        send(QEvent::MouseButtonPress, QPoint(100, 70), Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseMove, QPoint(260, 70), Qt::NoButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(c->scrollOffset().x() >= 60, 5000);
        QCOMPARE(c->scrollOffset().y(), 0);
        QCOMPARE(moves.last(), QPoint(260 + c->scrollOffset().x(), 70));
        for (qsizetype i = 1; i < moves.size(); ++i)
            QVERIFY2(moves[i].x() > moves[i - 1].x(), "the drag follows the scroll");

        send(QEvent::MouseMove, QPoint(120, 70), Qt::NoButton, Qt::LeftButton);
        const QPoint stopped = c->scrollOffset();
        QTest::qWait(200);
        QCOMPARE(c->scrollOffset(), stopped);
        send(QEvent::MouseButtonRelease, QPoint(120, 70), Qt::LeftButton, Qt::NoButton);
        QCOMPARE(downs, QList<QPoint>{QPoint(100, 70)});
        QCOMPARE(ups, QList<QPoint>{QPoint(120 + stopped.x(), 70)});

        // The square where the two scroll bars meet.
        downs.clear();
        moves.clear();
        ups.clear();
        const QPoint corner(c->QWidget::width() - 2, c->QWidget::height() - 2);
        send(QEvent::MouseButtonPress, corner, Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseMove, QPoint(50, 50), Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, QPoint(50, 50), Qt::LeftButton, Qt::NoButton);
        QVERIFY(downs.isEmpty() && moves.isEmpty() && ups.isEmpty());
        QCOMPARE(c->scrollOffset(), stopped);
        // The next press is a press again.
        send(QEvent::MouseButtonPress, QPoint(30, 40), Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, QPoint(30, 40), Qt::LeftButton, Qt::NoButton);
        QCOMPARE(downs, QList<QPoint>{QPoint(30 + stopped.x(), 40)});
    }

    // Focus and activation change nothing the canvas shows: on a big picture a repaint of
    // the whole of it stalls the render timer. Each row moves the focus or the activation
    // away and back; a pixel written afterwards must still be repainted, alone.
    void focusAndActivationRepaintNothing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("focus to a neighbour and back") << "focus";
        QTest::newRow("another window active and back") << "activation";
    }
    void focusAndActivationRepaintNothing()
    {
        QFETCH(QString, how);
        QWidget top;
        top.resize(400, 300);
        auto* c = new WatchedCanvas(&top);
        c->setPicture(gradient(300, 200));
        // Active and inactive colours differ: QWidget repaints on activation when they do.
        QPalette pal = c->palette();
        pal.setColor(QPalette::Inactive, QPalette::Window, Qt::red);
        pal.setColor(QPalette::Active, QPalette::Window, Qt::green);
        c->setPalette(pal);
        auto* other = new QLineEdit(&top);
        other->move(0, 250);
        top.show();
        QVERIFY(QTest::qWaitForWindowExposed(&top));
        QApplication::setActiveWindow(&top);
        QVERIFY(QTest::qWaitForWindowActive(&top));
        c->setFocus();
        QTRY_VERIFY(c->hasFocus());
        QTest::qWait(20);
        c->painted.clear();

        if (how == "focus") {
            other->setFocus();
            QTRY_VERIFY(other->hasFocus());
            QTest::qWait(20);
            c->setFocus();
            QTRY_VERIFY(c->hasFocus());
        } else {
            QWidget second;
            second.resize(100, 100);
            second.move(500, 0);
            second.show();
            QApplication::setActiveWindow(&second);
            QTRY_VERIFY(second.isActiveWindow());
            QTest::qWait(20);
            second.close();
            QApplication::setActiveWindow(&top);
            QTRY_VERIFY(top.isActiveWindow());
        }
        QTest::qWait(50);
        QCOMPARE(c->painted, QList<QRect>{});

        c->pset(7, 9, qRgb(1, 2, 3));
        QTRY_VERIFY(!c->painted.isEmpty());
        QTest::qWait(20);
        QCOMPARE(c->painted, QList<QRect>{QRect(7, 9, 1, 1)});
    }

    // A pointer position with fractions (a screen of two device pixels to a picture pixel
    // gives halves) names the pixel it lies in. Qt hands a widget its mouse position rounded
    // to whole pixels ("rounded" rows); the position in the window keeps the fractions.
    void mouseNamesThePixelUnderThePointer_data()
    {
        QTest::addColumn<QPointF>("at");
        QTest::addColumn<bool>("rounded");
        QTest::addColumn<QPointF>("pixel");
        for (bool rounded : {true, false}) {
            const char* how = rounded ? "rounded" : "exact";
            QTest::addRow("whole, %s", how) << QPointF(12, 7) << rounded << QPointF(12, 7);
            QTest::addRow("half in, %s", how) << QPointF(12.5, 7.5) << rounded << QPointF(12, 7);
            QTest::addRow("nearly the next, %s", how) << QPointF(12.96875, 7.75) << rounded << QPointF(12, 7);
            QTest::addRow("left of the canvas, %s", how) << QPointF(-0.5, 3.5) << rounded << QPointF(-1, 3);
        }
    }
    void mouseNamesThePixelUnderThePointer()
    {
        QFETCH(QPointF, at);
        QFETCH(bool, rounded);
        QFETCH(QPointF, pixel);
        QWidget top;
        top.resize(100, 100);
        Canvas* c = new Canvas(&top);
        c->move(10, 20);
        c->setPicture(gradient(50, 50));
        QList<QPointF> seen;
        c->onMouseDown = [&](float x, float y) { seen << QPointF(x, y); };
        c->onMouseMove = [&](float x, float y) { seen << QPointF(x, y); };
        c->onMouseUp = [&](float x, float y) { seen << QPointF(x, y); };
        top.show();
        QVERIFY(QTest::qWaitForWindowExposed(&top));
        const QPointF local = rounded ? QPointF(at.toPoint()) : at;
        const QPointF scene = at + QPointF(10, 20);
        const QPointF g = top.mapToGlobal(scene);
        QMouseEvent down(QEvent::MouseButtonPress, local, scene, g, Qt::LeftButton, Qt::LeftButton, {});
        QMouseEvent move(QEvent::MouseMove, local, scene, g, Qt::NoButton, Qt::LeftButton, {});
        QMouseEvent up(QEvent::MouseButtonRelease, local, scene, g, Qt::LeftButton, Qt::NoButton, {});
        for (QMouseEvent* e : {&down, &move, &up})
            QApplication::sendEvent(c, e);
        QCOMPARE(seen, (QList<QPointF>{pixel, pixel, pixel}));
    }
};

QTEST_MAIN(TestCanvas)
#include "test_canvas.moc"
