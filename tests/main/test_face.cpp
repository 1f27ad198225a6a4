// The main window's "face" (Ctrl+F): on the sample portrait it is the drag a user makes
// around the face, from the sounds to the pixels, and undo takes it back; on a picture
// without a face it reports so and changes nothing.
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
#include <QTemporaryDir>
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

} // namespace

class TestFace : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::RecordingSound> sound;
    std::unique_ptr<Form1> form;
    std::unique_ptr<Form1Parts> ui;

    // Run `act` (which ends a drag or asks for "face") and record what it shows.
    Seen watch(const std::function<void()>& act)
    {
        Seen s;
        const qsizetype before = sound->requests.size();
        QTimer::singleShot(0, this, [&] {
            QWidget* m = testsupport::waitForModal();
            if (!m || !stts::exists() || m != stts::instance())
                return;
            s.progressShown = true;
            s.seleX = stts::instance()->seleX->text();
            s.seleY = stts::instance()->seleY->text();
            s.during = stateOf(*ui);
        });
        act();
        testsupport::waitFor([&] { return !ui->Timer1->enabled() && !QApplication::activeModalWidget(); }, 60000);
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
        QTimer::singleShot(0, this, [&] {
            auto* e = qobject_cast<ErrRet*>(testsupport::waitForModal());
            sttsSeen = stts::exists();
            if (!e)
                return;
            lines << e->Label1->text() << e->Label2->text();
            QTest::mouseClick(e->Command1, Qt::LeftButton);
        });
        if (byMenu)
            ui->Mface->trigger();
        else
            QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier);
        QVERIFY(testsupport::waitFor([] { return !QApplication::activeModalWidget(); }));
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
