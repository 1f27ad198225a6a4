// Face selection on the main window's canvas and the rendering it starts, through real
// mouse events, the real render timer and the modal progress window.
#include "main/Form1.h"
#include "progress/stts.h"
#include "mainwindow.h"
#include "naive.h"
#include "testsupport.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>
#include <optional>

namespace {

QImage picture(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb(0x40 + (x * 7) % 190, (x * 3 + y * 5) & 0xFF, (y * 11) & 0xFF));
    return img;
}

QImage expectedAfter(const QImage& before, QPoint press, QPoint release, float degree)
{
    return naive::render(before, press.x(), press.y(), release.x(), release.y(), degree);
}

QImage withBox(const QImage& before, QPoint a, QPoint b) { return naive::withBox(before, a.x(), a.y(), b.x(), b.y()); }

QImage columns(const QImage& img, int from, int to) { return img.copy(from, 0, to - from + 1, img.height()); }

} // namespace

class TestSelection : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::RecordingSound> sound;
    std::unique_ptr<Form1> form;
    std::optional<Form1Parts> ui;
    QImage original;

    void load(const QImage& img)
    {
        original = img;
        ui->Picture1->setPicture(img);
        ui->Picture1->show();
    }
    Canvas* canvas() { return ui->Picture1; }
    void press(QPoint p) { QTest::mousePress(canvas(), Qt::LeftButton, Qt::NoModifier, p); }
    void move(QPoint p) { QTest::mouseMove(canvas(), p); }
    void release(QPoint p) { QTest::mouseRelease(canvas(), Qt::LeftButton, Qt::NoModifier, p); }
    int scratches() const
    {
        int n = 0;
        for (const auto& r : sound->requests)
            n += r.name == QStringLiteral("scratch.wav");
        return n;
    }
    // Let the render timer run a while; true when it delivered that many ticks.
    bool letTick(quint64 ticks)
    {
        return testsupport::waitFor([&] { return ui->Timer1->ticksDelivered() >= ticks; }, 5000);
    }

private slots:
    void init()
    {
        sound = std::make_unique<testsupport::RecordingSound>();
        QVERIFY(testsupport::startWithParts(form, ui));
        load(picture(111, 85));
    }
    void cleanup()
    {
        form.reset();
        sound.reset();
        QVERIFY(!stts::exists());
    }

    void dragRendersTheFace()
    {
        ui->HScroll1->setValue(-77);
        QCOMPARE(ui->expressionDegree, float(-77 / 100.0));
        press({40, 30});
        QCOMPARE(canvas()->drawMode(), DrawMode::Invert);
        QCOMPARE(scratches(), 1);
        move({60, 50});
        // The rubber band is in the picture while the button is held.
        QCOMPARE(canvas()->image(), withBox(original, {40, 30}, {60, 50}));

        bool sawWindow = false;
        QTimer::singleShot(0, this, [&] {
            QWidget* m = testsupport::waitForModal();
            sawWindow = m && stts::exists() && m == stts::instance();
            if (!sawWindow)
                return;
            QCOMPARE(stts::instance()->seleX->text(), QString("35"));
            QCOMPARE(stts::instance()->seleY->text(), QString("42"));
            QCOMPARE(int(ui->selecting), 1);
            QVERIFY(ui->Timer1->enabled());
            QCOMPARE(canvas()->drawMode(), DrawMode::Copy);
        });
        release({75, 72});
        // The release returns once the rendering is over and the window has gone.
        QVERIFY(sawWindow);
        QCOMPARE(scratches(), 2);
        QVERIFY(!stts::exists());
        QVERIFY(!ui->Timer1->enabled());
        QCOMPARE(int(ui->selecting), 0);
        QCOMPARE(int(ui->selLeft), 0);
        QCOMPARE(int(ui->selRight), 0);
        QCOMPARE(int(ui->renderCol), 76);
        // Exactly the pixels of the same rectangle rendered without windows: no box left.
        QCOMPARE(canvas()->image(), expectedAfter(original, {40, 30}, {75, 72}, float(-77 / 100.0)));
    }

    // On a picture shown scaled down (a viewport a quarter of its size), the drag names the
    // picture pixels under the pointer: the same as a drag at 100 % over the same spot.
    void dragOnScaledViewIsInPicturePixels()
    {
        load(picture(440, 320));
        canvas()->setViewport(QSize(110, 80));
        QCOMPARE(canvas()->QWidget::size(), QSize(110, 80));
        // View pixel v shows picture pixels 4v .. 4v + 3; the pointer names the middle, 4v + 1.
        press({10, 8});
        move({20, 14});
        QCOMPARE(canvas()->image(), withBox(original, {41, 33}, {81, 57}));
        QTimer::singleShot(0, this, [&] {
            if (testsupport::waitForModal()) {
                QCOMPARE(stts::instance()->seleX->text(), QString("60"));
                QCOMPARE(stts::instance()->seleY->text(), QString("80"));
            }
        });
        release({25, 28});
        QVERIFY(!stts::exists());
        QCOMPARE(canvas()->image(), expectedAfter(original, {41, 33}, {101, 113}, 0.75f));
    }

    void rectangleTest_data()
    {
        QTest::addColumn<QPoint>("from");
        QTest::addColumn<QPoint>("to");
        QTest::addColumn<bool>("window");
        QTest::addColumn<bool>("renders");
        QTest::addColumn<QString>("width");
        QTest::newRow("right to left") << QPoint(75, 72) << QPoint(40, 30) << false << false << "";
        QTest::newRow("bottom to top") << QPoint(40, 72) << QPoint(75, 30) << false << false << "";
        QTest::newRow("a click") << QPoint(40, 30) << QPoint(40, 30) << false << false << "";
        QTest::newRow("column 0") << QPoint(0, 30) << QPoint(35, 72) << false << true << "";
        QTest::newRow("row 0") << QPoint(40, 0) << QPoint(75, 42) << true << true << "35";
        QTest::newRow("released outside") << QPoint(40, 30) << QPoint(150, 60) << true << true << "110";
    }
    void rectangleTest()
    {
        QFETCH(QPoint, from);
        QFETCH(QPoint, to);
        QFETCH(bool, window);
        QFETCH(bool, renders);
        QFETCH(QString, width);

        bool modal = false;
        QString shownWidth;
        if (window) {
            QTimer::singleShot(0, this, [&] {
                if (testsupport::waitForModal()) {
                    modal = true;
                    shownWidth = stts::instance()->seleX->text();
                }
            });
        }
        press(from);
        if (from != to)
            move((from + to) / 2);
        release(to);
        QCOMPARE(modal, window);
        QCOMPARE(shownWidth, width);
        QCOMPARE(int(ui->selecting), 0);

        if (!window) {
            // No window, but the timer was enabled all the same, the cursor at the anchor.
            QVERIFY(!QApplication::activeModalWidget());
            QVERIFY(ui->Timer1->enabled());
            QCOMPARE(int(ui->renderCol), from.x());
            QCOMPARE(int(ui->renderRow), from.y());
            if (!renders) {
                QVERIFY(letTick(30));
                QVERIFY(ui->Timer1->enabled());
            } else {
                QVERIFY(testsupport::waitFor([&] { return !ui->Timer1->enabled(); }));
                QVERIFY(!stts::exists());
            }
            QVERIFY(!QApplication::activeModalWidget());
        }
        QCOMPARE(canvas()->image(), renders ? expectedAfter(original, from, to, 0.75f) : original);
    }

    void renderingWithoutWindowKeepsItHidden()
    {
        load(picture(300, 85));
        press({0, 10});
        release({250, 70});
        QVERIFY(testsupport::waitFor([] { return stts::exists(); }));
        QVERIFY(!stts::instance()->isVisible());
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(testsupport::waitFor([&] { return !ui->Timer1->enabled(); }));
        QVERIFY(!stts::exists());
        QCOMPARE(canvas()->image(), expectedAfter(original, {0, 10}, {250, 70}, 0.75f));
    }

    void rubberBandLeavesPictureUnchanged()
    {
        // Moving with no button held draws nothing.
        move({20, 20});
        move({60, 60});
        QCOMPARE(canvas()->image(), original);
        // A drag that renders nothing takes every box away again.
        press({90, 70});
        for (QPoint p : {QPoint(80, 60), QPoint(50, 20), QPoint(30, 40), QPoint(10, 5)}) {
            move(p);
            QCOMPARE(canvas()->image(), withBox(original, {90, 70}, p));
        }
        release({20, 10});
        QCOMPARE(canvas()->image(), original);
        QCOMPARE(canvas()->drawMode(), DrawMode::Copy);
    }

    void cancelHalfWay()
    {
        load(picture(900, 120));
        ui->HScroll1->setValue(60);
        int reached = -1;
        bool stoppedByTheClick = false;
        QTimer::singleShot(0, this, [&] {
            QWidget* m = testsupport::waitForModal();
            if (!m)
                return;
            testsupport::waitFor([&] { return ui->renderCol >= 400; });
            QTest::mouseClick(stts::instance()->Command1, Qt::LeftButton);
            reached = ui->renderCol;
            // Stopped by the click itself, before the modal show has even returned, so no
            // tick slips in to bring up a new progress window.
            stoppedByTheClick = !ui->Timer1->enabled() && !stts::exists();
        });
        press({10, 10});
        move({500, 60});
        release({860, 110});
        QVERIFY(reached >= 400 && reached < 860);
        QVERIFY(stoppedByTheClick);
        // Cancel answers at once: nothing rendered after the click, no window left behind.
        QCOMPARE(int(ui->renderCol), reached);
        QVERIFY(!ui->Timer1->enabled());
        QVERIFY(!stts::exists());
        const QImage full = expectedAfter(original, {10, 10}, {860, 110}, 0.6f);
        QCOMPARE(columns(canvas()->image(), 0, reached), columns(full, 0, reached));
        QCOMPARE(columns(canvas()->image(), reached + 1, 899), columns(original, reached + 1, 899));
        // The timer stays off afterwards.
        QTest::qWait(20);
        QCOMPARE(int(ui->renderCol), reached);
    }

    void ticksDuringANewDragChangeNothing()
    {
        // Left to right but bottom to top: no window, the timer keeps ticking, and the
        // ticks do nothing.
        press({30, 70});
        release({80, 20});
        QVERIFY(ui->Timer1->enabled());
        QVERIFY(letTick(10));
        QCOMPARE(canvas()->image(), original);
        // A new anchor above and left of the old release makes the rectangle usable for the
        // ticks, which now write in invert mode while the band is drawn.
        press({10, 5});
        move({50, 40});
        QVERIFY(testsupport::waitFor([&] { return !ui->Timer1->enabled(); }));
        QCOMPARE(int(ui->renderCol), 81);
        QCOMPARE(canvas()->image(), withBox(original, {10, 5}, {50, 40}));
        move({5, 2});
        release({5, 2});
        QCOMPARE(canvas()->image(), original);
    }

    void releaseWithoutPressDoesNothing()
    {
        form->activationReset();
        form->Picture1_MouseUp(50, 40);
        QVERIFY(!ui->Timer1->enabled());
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(canvas()->image(), original);
    }

    void selectionWorksWithoutASoundDevice()
    {
        sound->devices = 0;
        QTimer::singleShot(0, this, [] { testsupport::waitForModal(); });
        press({40, 30});
        release({60, 50});
        QCOMPARE(scratches(), 0);
        QCOMPARE(canvas()->image(), expectedAfter(original, {40, 30}, {60, 50}, 0.75f));
    }
};

QTEST_MAIN(TestSelection)
#include "test_selection.moc"
