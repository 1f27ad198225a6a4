// The main window's "face" (Ctrl+F): on the sample portrait it is the drag a user makes
// around the face, from the sounds to the pixels, and undo takes it back; on a group it is
// one drag per face, left to right, with the pixels rupelo-render --face writes, and
// "cancel" stops the rest; the window answers while the search runs and a second Ctrl+F
// then does nothing; on a picture without a face it reports so and changes nothing.
#include "auxiliary/ErrRet.h"
#include "dialog/fileactions.h"
#include "main/Form1.h"
#include "mainwindow.h"
#include "progress/stts.h"
#include "faces/facefinder.h"
#include "testsupport.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

namespace {

const QString kPortrait = QStringLiteral(RUPELO_SOURCE_DIR "/assets/astronaut.bmp");

// What can be seen of a drag while its progress window is up, and once it is over.
struct Seen {
    bool progressShown = false;
    QString seleX, seleY;
    SharedState during, after;
    QStringList sounds;
    QImage picture;
    int progressWindows = 0; // how many progress windows came up, one per drag
};

SharedState stateOf(const Form1Parts& f)
{
    SharedState s;
    s.selLeft = f.selLeft;
    s.selTop = f.selTop;
    s.selRight = f.selRight;
    s.selBottom = f.selBottom;
    s.dragX = f.dragX;
    s.dragY = f.dragY;
    s.selecting = f.selecting;
    s.renderCol = f.renderCol;
    s.renderRow = f.renderRow;
    s.expressionDegree = f.expressionDegree;
    return s;
}

bool sameState(const SharedState& a, const SharedState& b)
{
    return a.selLeft == b.selLeft && a.selTop == b.selTop && a.selRight == b.selRight &&
           a.selBottom == b.selBottom && a.dragX == b.dragX && a.dragY == b.dragY &&
           a.selecting == b.selecting && a.renderCol == b.renderCol && a.renderRow == b.renderRow &&
           a.expressionDegree == b.expressionDegree;
}

QString stateText(const SharedState& s)
{
    return QStringLiteral("sel %1,%2,%3,%4 drag %5,%6 selecting %7 cursor %8,%9")
        .arg(s.selLeft).arg(s.selTop).arg(s.selRight).arg(s.selBottom).arg(s.dragX).arg(s.dragY)
        .arg(s.selecting).arg(s.renderCol).arg(s.renderRow);
}

// Three portraits side by side on grey, the middle one larger.
QImage groupPicture() { return testsupport::groupOfPortraits(kPortrait); }

} // namespace

class TestFace : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::RecordingSound> sound;
    std::unique_ptr<Form1> form;
    std::unique_ptr<Form1Parts> ui;

    // Run `act` (which ends a drag or asks for "face") and record what it shows: the first
    // progress window's captions and the state while it is up, and how many came up;
    // `onProgress` runs in each progress window's own loop.
    Seen watch(const std::function<void()>& act, const std::function<void(stts*)>& onProgress = {})
    {
        Seen s;
        const qsizetype before = sound->requests.size();
        // Each progress window is seen as it is shown, before the first tick of its render.
        struct OnShow : QObject {
            std::function<void(stts*)> seen;
            bool eventFilter(QObject* o, QEvent* e) override
            {
                if (e->type() == QEvent::Show)
                    if (auto* w = qobject_cast<stts*>(o))
                        seen(w);
                return false;
            }
        } onShow;
        onShow.seen = [&](stts* w) {
            if (s.progressWindows++ == 0) {
                s.progressShown = true;
                s.seleX = w->seleX->text();
                s.seleY = w->seleY->text();
                s.during = stateOf(*ui);
            }
            if (onProgress)
                QTimer::singleShot(0, w, [w, onProgress] { onProgress(w); });
        };
        qApp->installEventFilter(&onShow);
        act();
        // The search runs with the busy cursor; then the drags, each in its progress window.
        testsupport::waitFor([&] {
            return form->cursor().shape() != Qt::BusyCursor && !ui->Timer1->enabled() && !QApplication::activeModalWidget();
        }, 60000);
        qApp->removeEventFilter(&onShow);
        s.after = stateOf(*ui);
        for (qsizetype i = before; i < sound->requests.size(); ++i)
            s.sounds << sound->requests[i].name;
        s.picture = ui->Picture1->image();
        return s;
    }

private slots:
    void init()
    {
        sound = std::make_unique<testsupport::RecordingSound>();
        form = testsupport::startedForm1();
        QVERIFY(form);
        ui = std::make_unique<Form1Parts>(*form);
        QTimer::singleShot(120000, form.get(), [] {
            if (QWidget* w = QApplication::activeModalWidget())
                w->close();
        });
    }
    void cleanup()
    {
        ui.reset();
        form.reset();
        sound.reset();
        QVERIFY(!stts::exists());
    }

    // Ctrl+F and a drag by mouse around the same rectangle: the same sounds, the same
    // progress window, the same shared state during and after, the same pixels; undo
    // brings the picture back after either.
    void faceIsTheDrag()
    {
        QVERIFY(fileactions::openPicture(kPortrait));
        const QImage original = ui->Picture1->image();
        ui->HScroll1->setValue(-64);
        const std::vector<faces::Rect> found = faces::find(original);
        QVERIFY(!found.empty());
        const faces::Rect f = found.front();

        const Seen byKey = watch([&] { QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier); });
        QVERIFY(byKey.progressShown);
        QCOMPARE(byKey.seleX, QString::number(f.right - f.left));
        QCOMPARE(byKey.seleY, QString::number(f.bottom - f.top));
        QCOMPARE(byKey.sounds, QStringList({"scratch.wav", "scratch.wav"}));
        QCOMPARE(int(byKey.during.selLeft), f.left);
        QCOMPARE(int(byKey.during.selBottom), f.bottom);
        QVERIFY(byKey.picture != original);

        form->goUndo_Click();
        QCOMPARE(ui->Picture1->image(), original);

        Canvas* c = ui->Picture1;
        const Seen byMouse = watch([&] {
            QTest::mousePress(c, Qt::LeftButton, Qt::NoModifier, QPoint(f.left, f.top));
            QTest::mouseMove(c, QPoint((f.left + f.right) / 2, (f.top + f.bottom) / 2));
            QTest::mouseMove(c, QPoint(f.right, f.bottom));
            QTest::mouseRelease(c, Qt::LeftButton, Qt::NoModifier, QPoint(f.right, f.bottom));
        });
        QVERIFY(byMouse.progressShown);
        QCOMPARE(byKey.seleX, byMouse.seleX);
        QCOMPARE(byKey.seleY, byMouse.seleY);
        QCOMPARE(byKey.sounds, byMouse.sounds);
        QVERIFY2(sameState(byKey.during, byMouse.during),
                 qPrintable(stateText(byKey.during) + " / " + stateText(byMouse.during)));
        QVERIFY2(sameState(byKey.after, byMouse.after),
                 qPrintable(stateText(byKey.after) + " / " + stateText(byMouse.after)));
        QVERIFY(byKey.picture == byMouse.picture);

        form->goUndo_Click();
        QCOMPARE(ui->Picture1->image(), original);
    }

    // A group of three: three drags, left to right, and the very pixels rupelo-render
    // --face writes for the same picture at the same degree.
    void groupAsTheBatchTool()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString in = dir.filePath("group.bmp"), out = dir.filePath("out.bmp");
        QVERIFY(groupPicture().save(in, "BMP"));
        QVERIFY(fileactions::openPicture(in));
        const QImage original = ui->Picture1->image();
        ui->HScroll1->setValue(40);

        std::vector<int> lefts;
        const Seen seen = watch([&] { QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier); },
                                [&](stts*) { lefts.push_back(ui->selLeft); });
        QCOMPARE(int(lefts.size()), 3);
        QCOMPARE(seen.progressWindows, 3);
        QVERIFY(std::is_sorted(lefts.begin(), lefts.end()));
        QCOMPARE(seen.sounds, QStringList({"scratch.wav", "scratch.wav", "scratch.wav", "scratch.wav", "scratch.wav",
                                           "scratch.wav"}));
        QVERIFY(seen.picture != original);

        QProcess render;
        render.start(QStringLiteral(RUPELO_RENDER), {"--face", "--degree", "40", "-o", out, in});
        QVERIFY(render.waitForFinished(120000));
        QCOMPARE(render.exitCode(), 0);
        const QImage batch = QImage(out).convertToFormat(seen.picture.format());
        QCOMPARE(batch.size(), seen.picture.size());
        QVERIFY(batch == seen.picture);
    }

    // "cancel" in the first face's progress window: the other faces are not rendered.
    void cancelStopsTheRest()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString in = dir.filePath("group.bmp");
        QVERIFY(groupPicture().save(in, "BMP"));
        QVERIFY(fileactions::openPicture(in));
        const Seen seen = watch([&] { QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier); },
                                [](stts* w) { QTest::mouseClick(w->Command1, Qt::LeftButton); });
        QCOMPARE(seen.progressWindows, 1);
        QCOMPARE(seen.sounds, QStringList({"scratch.wav", "scratch.wav"}));
    }

    // A search of a 24 MP picture on few threads takes seconds: meanwhile the window
    // moves its scroll bar, and a second Ctrl+F starts nothing (one drag in the end).
    void answersWhileSearching()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString in = dir.filePath("big.bmp");
        {
            QImage big(6000, 4000, QImage::Format_RGB32);
            big.fill(qRgb(120, 124, 130));
            QPainter p(&big);
            const QImage portrait = QImage(kPortrait);
            p.drawImage(QRect(2800, 1800, 600, 660), portrait);
            p.end();
            QVERIFY(big.save(in, "BMP"));
        }
        QVERIFY(fileactions::openPicture(in));
        QThreadPool* pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        pool->setMaxThreadCount(1);
        bool answered = false, stillSearching = false;
        const Seen seen = watch([&] {
            QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier);
            QVERIFY(form->cursor().shape() == Qt::BusyCursor);
            // Handled by the window's event loop, not after the search.
            QTimer::singleShot(0, this, [&] {
                ui->HScroll1->triggerAction(QAbstractSlider::SliderSingleStepAdd);
                QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier);
                answered = true;
                stillSearching = form->cursor().shape() == Qt::BusyCursor;
            });
        });
        pool->setMaxThreadCount(threads);
        QVERIFY(answered);
        QVERIFY(stillSearching);
        QCOMPARE(seen.progressWindows, 1);
    }

    // No face: the error window with its two lines and its sound, and nothing else; the
    // menu item does the same as the shortcut.
    void noFace_data()
    {
        QTest::addColumn<bool>("byMenu");
        QTest::newRow("Ctrl+F") << false;
        QTest::newRow("the menu item") << true;
    }
    void noFace()
    {
        QFETCH(bool, byMenu);
        QImage gradient(320, 240, QImage::Format_RGB32);
        for (int y = 0; y < gradient.height(); ++y)
            for (int x = 0; x < gradient.width(); ++x)
                gradient.setPixel(x, y, qRgb(x * 255 / 319, 80, y * 255 / 239));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString name = dir.filePath("gradient.bmp");
        QVERIFY(gradient.save(name, "BMP"));
        QVERIFY(fileactions::openPicture(name));
        const QImage before = ui->Picture1->image();
        const QString title = form->windowTitle();
        const qsizetype soundsBefore = sound->requests.size();

        QStringList lines;
        bool sttsSeen = false;
        // The error window comes up once the search is over, in a loop of its own.
        QTimer look;
        look.setInterval(1);
        connect(&look, &QTimer::timeout, this, [&] {
            auto* e = qobject_cast<ErrRet*>(QApplication::activeModalWidget());
            if (!e || !lines.isEmpty())
                return;
            sttsSeen = stts::exists();
            lines << e->Label1->text() << e->Label2->text();
            QTest::mouseClick(e->Command1, Qt::LeftButton);
        });
        look.start();
        if (byMenu)
            ui->Mface->trigger();
        else
            QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier);
        QVERIFY(testsupport::waitFor([&] {
            return form->cursor().shape() != Qt::BusyCursor && !QApplication::activeModalWidget();
        }, 60000));
        look.stop();
        QCOMPARE(lines, QStringList({QString::fromUtf8("顔なんて、どこにも無いぢゃない！！"),
                                     QString::fromUtf8("　　マウスで囲んで下さいな。")}));
        QVERIFY(!sttsSeen);
        QStringList sounds;
        for (qsizetype i = soundsBefore; i < sound->requests.size(); ++i)
            sounds << sound->requests[i].name;
        QCOMPARE(sounds, QStringList({"error.wav"}));
        QCOMPARE(ui->Picture1->image(), before);
        QCOMPARE(form->windowTitle(), title);
        QCOMPARE(ui->Picture1->drawMode(), DrawMode::Copy);
        QCOMPARE(int(ui->selecting), 0);
        QVERIFY(!ui->Timer1->enabled());
    }
};

QTEST_MAIN(TestFace)
#include "test_face.moc"
