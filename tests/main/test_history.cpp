// Undo and redo step by step through the main window, as a user works it: drags rendered
// under the progress window, paste, open, Ctrl+F on a group, 復活!!, Ctrl+Z, Ctrl+Shift+Z and
// Ctrl+Y. Each history is checked after every step against a model that keeps every
// picture whole and computes each rendering with the plain second renderer (naive), and the
// faces with the face finder itself: nothing of the history's own bookkeeping.
#include "dialog/fileactions.h"
#include "faces/facefinder.h"
#include "main/Form1.h"
#include "mainwindow.h"
#include "naive.h"
#include "testsupport.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kPortrait = QStringLiteral(RUPELO_SOURCE_DIR "/assets/astronaut.bmp");

// Three portraits side by side on grey: a group the finder sees three faces in.
QImage groupPicture() { return testsupport::groupOfPortraits(kPortrait); }

QImage gradient(int w, int h, int seed)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb((x * 7 + seed) % 256, (y * 5 + seed * 3) % 256, (x + y + seed) % 256));
    return img;
}

// The model: every picture whole, the one shown, and where 復活!! goes back to.
struct Model {
    QList<QImage> pictures;
    int at = -1;
    QImage source;
    void push(const QImage& p)
    {
        pictures.resize(at + 1);
        pictures << p;
        at = int(pictures.size()) - 1;
    }
};

} // namespace

class TestHistory : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::RecordingSound> sound;
    std::unique_ptr<QTemporaryDir> tmp;
    QString startDir;

    // Everything the window is busy with is over: the search, the drags, their windows.
    static bool idle(Form1& f, Form1Parts& ui)
    {
        return testsupport::waitFor([&] {
            return f.cursor().shape() != Qt::BusyCursor && !ui.Timer1->enabled() && !QApplication::activeModalWidget();
        }, 60000);
    }

    // A key as the user presses it: on the main window, active again after a modal window
    // (offscreen no window becomes active by itself when one closes).
    static void press(Form1& f, Qt::Key key, Qt::KeyboardModifiers mods)
    {
        f.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f));
        QTest::keyClick(&f, key, mods);
    }

private slots:
    void initTestCase()
    {
        startDir = QDir::currentPath();
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        QVERIFY(QDir::setCurrent(tmp->path()));
        QVERIFY(groupPicture().save("group.bmp", "BMP"));
        QVERIFY(gradient(400, 300, 5).save("other.bmp", "BMP"));
        sound = std::make_unique<testsupport::RecordingSound>();
    }
    void cleanupTestCase()
    {
        sound.reset();
        QDir::setCurrent(startDir);
        tmp.reset();
    }

    // Each row: the steps, separated by ";". render L,T,R,B is a drag from (L, T) to (R, B);
    // paste puts a 300 x 200 picture on the clipboard and pastes it; open NAME opens a file
    // as the dialog does; face is Ctrl+F; revive is 復活!!; undo is Ctrl+Z; redo is
    // Ctrl+Shift+Z and redoY Ctrl+Y. Every row starts from group.bmp named on the command line.
    void histories_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::newRow("render, render, undo, redo, paste, undo, open, face, undo")
            << "render 30,100,200,260; render 100,150,260,300; undo; redo; paste; undo; open group.bmp; face; undo";
        QTest::newRow("back to the start and forward again")
            << "render 30,100,200,260; render 400,60,640,380; undo; undo; undo; redoY; redo; redo";
        QTest::newRow("a new step drops what could be redone")
            << "render 30,100,200,260; undo; render 400,60,640,380; redo; undo; undo";
        QTest::newRow("open and paste across sizes")
            << "open other.bmp; render 20,20,150,120; paste; render 40,30,200,150; undo; undo; undo; undo; redo; redo";
        QTest::newRow("Ctrl+F is one step")
            << "face; undo; redo; render 800,120,1000,400; undo; undo; redo; redo";
        QTest::newRow("revive is a step that undoes")
            << "render 30,100,200,260; revive; undo; redo; undo; undo";
        QTest::newRow("revive after a paste takes the clipboard again")
            << "paste; render 20,20,150,120; revive; undo; undo";
        QTest::newRow("nothing to step to") << "undo; redo; redoY";
    }
    void histories()
    {
        QFETCH(QString, steps);
        Form1 f;
        Form1Parts ui(f);
        QVERIFY(f.startUp(QStringLiteral("group.bmp")));
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        const float degree = 0.75f;
        Model m;
        m.source = groupPicture();
        m.push(m.source);
        int n = 0;
        for (const QString& raw : steps.split(QLatin1Char(';'))) {
            const QStringList w = raw.trimmed().split(QLatin1Char(' '));
            const QString what = QStringLiteral("step %1 (%2)").arg(++n).arg(raw.trimmed());
            if (w[0] == "render") {
                const QStringList c = w[1].split(QLatin1Char(','));
                const int l = c[0].toInt(), t = c[1].toInt(), r = c[2].toInt(), b = c[3].toInt();
                m.push(naive::render(m.pictures[m.at], l, t, r, b, degree));
                f.Picture1_MouseDown(float(l), float(t));
                f.Picture1_MouseMove(float(r), float(b));
                f.Picture1_MouseUp(float(r), float(b));
            } else if (w[0] == "paste") {
                const QImage p = gradient(300, 200, n);
                QGuiApplication::clipboard()->setImage(p);
                m.push(p);
                m.source = p;
                f.Mpast_Click();
                QVERIFY(testsupport::readingsDone());
            } else if (w[0] == "open") {
                const QImage p = QImage(w[1]).convertToFormat(QImage::Format_RGB32);
                m.push(p);
                m.source = p;
                QVERIFY(fileactions::openPicture(w[1]));
            } else if (w[0] == "face") {
                QImage p = m.pictures[m.at];
                for (const faces::Rect& r : faces::leftToRight(faces::find(p)))
                    p = naive::render(p, r.left, r.top, r.right, r.bottom, degree);
                QVERIFY2(p != m.pictures[m.at], qPrintable(what + ": the finder sees no face"));
                m.push(p);
                press(f, Qt::Key_F, Qt::ControlModifier);
            } else if (w[0] == "revive") {
                if (m.source != m.pictures[m.at])
                    m.push(m.source);
                f.goUndo_Click();
            } else if (w[0] == "undo") {
                m.at = std::max(0, m.at - 1);
                press(f, Qt::Key_Z, Qt::ControlModifier);
            } else if (w[0] == "redo" || w[0] == "redoY") {
                m.at = std::min(int(m.pictures.size()) - 1, m.at + 1);
                if (w[0] == "redo")
                    press(f, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
                else
                    press(f, Qt::Key_Y, Qt::ControlModifier);
            } else {
                QFAIL(qPrintable("no such step: " + w[0]));
            }
            QVERIFY2(idle(f, ui), qPrintable(what + ": still busy"));
            const QImage shown = ui.Picture1->image();
            QVERIFY2(shown.size() == m.pictures[m.at].size(),
                     qPrintable(QStringLiteral("%1: %2 x %3 shown, %4 x %5 expected")
                                    .arg(what).arg(shown.width()).arg(shown.height())
                                    .arg(m.pictures[m.at].width()).arg(m.pictures[m.at].height())));
            QVERIFY2(shown == m.pictures[m.at], qPrintable(what + ": the picture differs"));
            QVERIFY2(f.picture() == m.pictures[m.at], qPrintable(what + ": what save takes differs"));
            QCOMPARE(ui.Mundo->isEnabled(), m.at > 0);
            QCOMPARE(ui.Mredo->isEnabled(), m.at + 1 < m.pictures.size());
        }
    }

    // A file named as the old program's clipboard marker: 復活!! reads that file again, not
    // the clipboard's picture.
    void fileNamedClipedUndoneToItself()
    {
        const QImage file = gradient(40, 30, 1), clip = gradient(50, 20, 2);
        QVERIFY(file.save("Cliped", "BMP"));
        Form1 f;
        Form1Parts ui(f);
        QVERIFY(f.startUp(QString()));
        f.show();
        QVERIFY(fileactions::openPicture(QStringLiteral("Cliped")));
        QCOMPARE(ui.Picture1->image(), file);
        for (int x = 0; x < 40; ++x)
            ui.Picture1->pset(float(x), 3, qRgb(255, 0, 0));
        QGuiApplication::clipboard()->setImage(clip);
        f.goUndo_Click();
        QCOMPARE(ui.Picture1->image(), file);
        QCOMPARE(ui.BmpName->text(), QStringLiteral("Cliped"));
        QCOMPARE(f.windowTitle(), QStringLiteral("Cliped / rupelo"));
        QVERIFY(QFile::remove("Cliped"));
    }

    // A rendering's step keeps the rectangle of the pixels it changed, no more: on a
    // 4000 x 3000 photo one drag costs that rectangle, worked out here from the pictures
    // before and after.
    void renderStepKeepsOnlyItsRectangle()
    {
        QVERIFY(gradient(4000, 3000, 9).save("big.bmp", "BMP"));
        Form1 f;
        Form1Parts ui(f);
        QVERIFY(f.startUp(QStringLiteral("big.bmp")));
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        QCOMPARE(ui.document.historyBytes(), 0);
        const QImage before = ui.Picture1->image();
        f.Picture1_MouseDown(1000, 1000);
        f.Picture1_MouseMove(1120, 1100);
        f.Picture1_MouseUp(1120, 1100);
        QVERIFY(idle(f, ui));
        const QImage after = ui.Picture1->image();
        QRect changed;
        for (int y = 0; y < after.height(); ++y)
            for (int x = 990; x < 1130; ++x)
                if (after.pixel(x, y) != before.pixel(x, y))
                    changed |= QRect(x, y, 1, 1);
        QVERIFY(!changed.isEmpty());
        QCOMPARE(ui.document.historyBytes(), qint64(changed.width()) * changed.height() * 4);
        QVERIFY(QFile::remove("big.bmp"));
    }
};

QTEST_MAIN(TestHistory)
#include "test_history.moc"
