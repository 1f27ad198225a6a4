// Start-up, paste, undo and the window fitting rule.
#include "auxiliary/ErrRet.h"
#include "main/Form1.h"
#include "platform/twips.h"
#include "mainwindow.h"
#include "testsupport.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using testsupport::RecordingSound;

namespace {

// One flat colour fills the whole picture, so a single pixel read back tells which picture the
// canvas holds. In fittingRule() a local of the same name hides this function, hence ::picture
// there.
QImage picture(int w, int h, QRgb c)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(c);
    return img;
}

// The two lines of the error window that comes up while run() runs; it is closed with OK.
// Empty when none came.
QStringList errorLinesDuring(const std::function<void()>& run)
{
    // An error window holds run() in its own modal loop, so reading it is left to a timer set
    // before run() starts and served by that loop. look() tries again after a millisecond until it
    // finds a window or run() is over. It handles one window and then stops: a second one within
    // the same run() would stay open and block the test.
    QStringList lines;
    bool running = true;
    QObject guard; // cancels a look still pending when this returns
    // Held as a std::function and captured by reference so that the body can name itself and
    // schedule the next look.
    std::function<void()> look = [&] {
        if (auto* e = qobject_cast<ErrRet*>(QApplication::activeModalWidget())) {
            lines << e->Label1->text() << e->Label2->text();
            QTest::mouseClick(e->Command1, Qt::LeftButton);
        } else if (running) {
            QTimer::singleShot(1, &guard, look);
        }
    };
    QTimer::singleShot(0, &guard, look);
    run();
    running = false;
    // When run() enters no event loop, the first look is still waiting at this point. It fires now
    // and, with running false, sets no further one.
    QCoreApplication::processEvents();
    return lines;
}

// Compared as whole pairs, Label1 then Label2, with the half-width kana and full-width marks as
// they stand: the first pair for a start-up that fails, the second for a paste that finds no
// picture.
const QString startLine1 = QString::fromUtf8("妙なモン投げ込むんぢゃない！！");
const QString startLine2 = QString::fromUtf8("ﾋﾞｯﾄﾏｯﾌﾟ以外は開けないのら～ (TTﾒ)");
const QString pasteLine1 = QString::fromUtf8("クリップボードが空っぽ！　か、");
const QString pasteLine2 = QString::fromUtf8("画像が入って無いそぉです。");

} // namespace

// Each test makes its own Form1, but the temporary directory lives as long as this object, so
// files written by one test or row are still there for the next. Relative names such as "face.bmp"
// lead into it because init() makes it the current directory.
class TestAcquisition : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Put back in cleanup(), since one undo() row moves to yet another directory and the temporary
    // one is removed at the end.
    QString oldCwd;
    // Made anew by init() and deleted by cleanup(), so a test counts the sound requests of its own
    // windows and not those of the test before.
    RecordingSound* rec = nullptr;

    // The format is given outright, which lets a name without an extension, such as "Cliped", be
    // written as a BMP. An empty result means that writing failed.
    QString save(const QString& name, const QImage& img)
    {
        const QString path = dir.filePath(name);
        if (!img.save(path, "BMP"))
            return {};
        return path;
    }

    // The outer size the window really has, in pixels.
    static QSize outerPixels(const Form1& f) { return f.frameGeometry().size(); }

private slots:
    void init()
    {
        oldCwd = QDir::currentPath();
        QDir::setCurrent(dir.path());
        rec = new RecordingSound;
    }
    void cleanup()
    {
        delete rec;
        QDir::setCurrent(oldCwd);
        // A picture left on the clipboard would otherwise be there for the next test's paste or
        // undo.
        QGuiApplication::clipboard()->clear();
    }

    void fittingRule_data()
    {
        // The sizes are outer ones in twips. Up to 280 pixels the width stays at 4600, above that
        // it is w * 15.1 + 320, and the change is not smooth: 281 gives 4243.1 + 320 = 4563.1,
        // below the base, while 284 gives 4288.4 + 320 = 4608.4.
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::newRow("200 x 150") << QSize(200, 150) << 4600.0 << 150 * 15.1 + 1250;
        QTest::newRow("280 keeps the base width") << QSize(280, 10) << 4600.0 << 10 * 15.1 + 1250;
        QTest::newRow("281 is narrower") << QSize(281, 10) << 281 * 15.1 + 320 << 10 * 15.1 + 1250;
        QTest::newRow("284 is wider") << QSize(284, 10) << 284 * 15.1 + 320 << 10 * 15.1 + 1250;
        QTest::newRow("640 x 480") << QSize(640, 480) << 640 * 15.1 + 320 << 480 * 15.1 + 1250;
    }
    void fittingRule()
    {
        QFETCH(QSize, picture);
        QFETCH(double, width);
        QFETCH(double, height);
        Form1 f;
        QVERIFY(testsupport::startShown(f));
        Form1Parts ui(f);
        const QPoint topLeft = f.frameGeometry().topLeft();
        ui.Picture1->setPicture(::picture(picture.width(), picture.height(), qRgb(1, 2, 3)));
        f.fitWindow(true);
        // The exact size in fractions of a twip is checked apart from the whole pixels the window
        // gets. At 15 twips to the pixel, 4600 x 3515 is 306.67 x 234.33, so the window measures
        // 307 x 234.
        QCOMPARE(twips::outerSizeF(&f), QSizeF(width, height));
        // Frame included, half pixels to the nearest; the window grows right and down.
        QVERIFY(testsupport::waitFor([&] { return outerPixels(f) == QSize(twips::toPixels(width), twips::toPixels(height)); }));
        QCOMPARE(f.frameGeometry().topLeft(), topLeft);
        // Guards the table itself: a width under 4600 is allowed only for a picture wider than
        // 280, and the 281 row has to be such a case.
        QVERIFY(width >= 4600 || picture.width() > 280);
        if (picture.width() == 281)
            QVERIFY(width < 4600);
    }

    void marginsLearntAfterSizingAreMadeGood()
    {
        // Sized before the window has a frame: once shown, the frame is taken into account.
        Form1 f;
        Form1Parts ui(f);
        QVERIFY(f.startUp(QString()));
        ui.Picture1->setPicture(picture(640, 480, qRgb(1, 2, 3)));
        // Asks for 9984 x 8498 twips, which is 665.6 x 566.53 pixels and so the 666 x 567 expected
        // after show().
        f.fitWindow(true);
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        // On a platform that puts no frame around windows the last check would show nothing about
        // margins, so this one fails first.
        QVERIFY(f.frameGeometry().size() != f.geometry().size()); // the platform framed it
        QVERIFY(testsupport::waitFor([&] { return outerPixels(f) == QSize(666, 567); }));
    }

    void startUpWithoutArgument()
    {
        Form1 f;
        Form1Parts ui(f);
        // Switched on by hand, so that finding it off once the window is up is not merely its
        // initial state.
        ui.Timer1->setEnabled(true);
        QVERIFY(f.startUp(QString()));
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        // 4575 x 6655 twips is 305 x 443.67 pixels, hence the 305 x 444 below. That one is waited
        // for because a window system may apply a size some time after it was asked for.
        QCOMPARE(twips::outerSize(&f), QSize(4575, 6655));
        QVERIFY(testsupport::waitFor([&] { return outerPixels(f) == QSize(305, 444); }));
        QVERIFY(!ui.Picture1->isVisible());
        QCOMPARE(ui.BmpName->text(), QString());
        QCOMPARE(ui.expressionDegree, 0.75f);
        QCOMPARE(ui.Timer1->interval(), 1);
        QVERIFY(!ui.Timer1->enabled());
        QCOMPARE(f.windowTitle(), QStringLiteral("rupelo"));
    }

    void startUpWithAPicture_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("format");
        QTest::newRow("relative bmp") << "face.bmp" << "BMP";
        QTest::newRow("name with spaces") << "my face.bmp" << "BMP";
        QTest::newRow("png") << "face.png" << "PNG";
    }
    void startUpWithAPicture()
    {
        QFETCH(QString, name);
        QFETCH(QString, format);
        QImage img = picture(200, 150, qRgb(10, 200, 30));
        // The last pixel of the last row differs from the rest, so a picture cut short or shifted
        // on loading is noticed.
        img.setPixel(199, 149, qRgb(1, 2, 3));
        QVERIFY(img.save(dir.filePath(name), qPrintable(format)));
        Form1 f;
        Form1Parts ui(f);
        QStringList lines;
        bool ok = false;
        // Run this way, an unexpected error window is closed and its lines reported instead of
        // holding up the test.
        lines = errorLinesDuring([&] { ok = f.startUp(name); });
        QVERIFY(ok);
        QVERIFY(lines.isEmpty());
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        QVERIFY(ui.Picture1->isVisible());
        QCOMPARE(ui.Picture1->geometry(), QRect(8, 28, 200, 150));
        // point() gives the colour as 0xRRGGBB without alpha: qRgb(10, 200, 30) reads back as
        // 0x0AC81E.
        QCOMPARE(ui.Picture1->point(199, 149), qint64(0x010203));
        QCOMPARE(ui.Picture1->point(0, 0), qint64(0x0AC81E));
        QCOMPARE(ui.BmpName->text(), name);
        QCOMPARE(f.windowTitle(), QStringLiteral("rupelo"));
        QVERIFY(!ui.Timer1->enabled());
        QCOMPARE(twips::outerSizeF(&f), QSizeF(4600, 150 * 15.1 + 1250));
        QVERIFY(testsupport::waitFor([&] { return outerPixels(f) == QSize(307, 234); }));
    }

    void startUpFailure_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file at all
        // Has to stay the first row: the others write bad.bmp into the shared directory, where it
        // remains.
        QTest::newRow("missing file") << QByteArray();
        QTest::newRow("not a picture") << QByteArray("hello, I am text\n");
        // The length is passed because the data holds zero bytes; without it the array would end
        // at the first of them.
        QTest::newRow("truncated bmp") << QByteArray("BM\x3e\x04\0\0\0\0\0\0\x3e\0\0\0\x28\0\0\0\x7f\0\0\0\x40\0\0\0\x01\0\x01\0", 30);
    }
    void startUpFailure()
    {
        QFETCH(QByteArray, content);
        if (!content.isEmpty()) {
            QFile file(dir.filePath("bad.bmp"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        Form1 f;
        Form1Parts ui(f);
        // Starts as true so that the false checked below must come from startUp().
        bool ok = true;
        const QStringList lines = errorLinesDuring([&] { ok = f.startUp("bad.bmp"); });
        QVERIFY(!ok);
        QCOMPARE(lines, (QStringList{startLine1, startLine2}));
        QVERIFY(!f.isVisible());
        QCOMPARE(ui.BmpName->text(), QString());
        QCOMPARE(rec->requests.size(), 1);
        QCOMPARE(rec->requests[0].name, QStringLiteral("error.wav"));
    }

    void pasteWithoutAPicture_data()
    {
        QTest::addColumn<QString>("clipboard");
        QTest::newRow("empty") << QString();
        QTest::newRow("text only") << "some text";
        // This word is a marker that the test compares with, not clipboard text: it selects a
        // payload labelled image/png that does not decode.
        QTest::newRow("bogus image payload") << "bogus";
    }
    void pasteWithoutAPicture()
    {
        QFETCH(QString, clipboard);
        // At 300 pixels the window is 300 * 15.1 + 320 = 4850 twips wide, away from the base
        // width, so a failed paste that refitted the window would show in the size.
        const QString path = save("a.bmp", picture(300, 20, qRgb(5, 5, 5)));
        Form1 f;
        Form1Parts ui(f);
        QVERIFY(f.startUp(path));
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        const QSizeF before = twips::outerSizeF(&f);
        QClipboard* cb = QGuiApplication::clipboard();
        cb->clear();
        if (clipboard == "bogus") {
            // The clipboard takes ownership of the data, so it is not deleted here.
            auto* md = new QMimeData;
            md->setData("image/png", "definitely not a PNG");
            cb->setMimeData(md);
        } else if (!clipboard.isEmpty()) {
            cb->setText(clipboard);
        }
        // Set so that the reset after the error window can be seen: selLeft has to return to 0 and
        // the timer has to stop.
        ui.selLeft = 4;
        ui.Timer1->setEnabled(true);
        // The wait for pending readings belongs inside the watched call, so that an error window
        // coming up during it is still read and closed.
        const QStringList lines = errorLinesDuring([&] {
            f.Mpast_Click();
            testsupport::readingsDone();
        });
        QCOMPARE(lines, (QStringList{pasteLine1, pasteLine2}));
        QCOMPARE(ui.BmpName->text(), path);
        QCOMPARE(ui.Picture1->size(), QSize(300, 20));
        QCOMPARE(ui.Picture1->point(0, 0), qint64(0x050505));
        QCOMPARE(twips::outerSizeF(&f), before);
        // The main window was active again when the error window went.
        QCOMPARE(ui.selLeft, int16_t(0));
        QVERIFY(!ui.Timer1->enabled());
    }

    void pasteAPicture()
    {
        Form1 f;
        QVERIFY(testsupport::startShown(f));
        Form1Parts ui(f);
        ui.Picture1->setPicture(picture(640, 480, qRgb(1, 1, 1)));
        f.fitWindow(true);
        // Set after the window is shown, because becoming active would switch the timer off again.
        ui.Timer1->setEnabled(true);
        QGuiApplication::clipboard()->setImage(picture(100, 50, qRgb(7, 8, 9)));
        QVERIFY(errorLinesDuring([&] {
            f.Mpast_Click();
            testsupport::readingsDone();
        }).isEmpty());
        QVERIFY(ui.Picture1->isVisible());
        QCOMPARE(ui.Picture1->size(), QSize(100, 50));
        QCOMPARE(ui.Picture1->point(99, 49), qint64(0x070809));
        QCOMPARE(ui.BmpName->text(), QStringLiteral("Cliped"));
        // A narrow picture keeps the window's width; only the height follows it.
        QCOMPARE(twips::outerSizeF(&f), QSizeF(9984, 50 * 15.1 + 1250));
        // The width is still that of the 640 pixel picture, 9984 twips or 666 pixels, and not the
        // 4600 a narrow picture gets at start-up. The height is 2005 twips, 133.67 pixels, so 134.
        QVERIFY(testsupport::waitFor([&] { return outerPixels(f) == QSize(666, 134); }));
        QCOMPARE(f.windowTitle(), QStringLiteral("rupelo"));
        QVERIFY(ui.Timer1->enabled()); // paste leaves the render timer alone
        // A wide one sets the width by the formula.
        QGuiApplication::clipboard()->setImage(picture(300, 10, qRgb(7, 8, 9)));
        f.Mpast_Click();
        testsupport::readingsDone();
        QCOMPARE(twips::outerSizeF(&f), QSizeF(300 * 15.1 + 320, 10 * 15.1 + 1250));
    }

    void undo_data()
    {
        // how the picture came, what happens between, what undo must show afterwards
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("between");
        QTest::addColumn<QRgb>("expected");
        // Each source has a colour of its own, so one pixel shows where undo took the picture
        // from. Red is what the test draws; where it is expected, undo found nothing to read or
        // found the drawing itself.
        const QRgb file = qRgb(10, 20, 30), clip = qRgb(40, 50, 60), drawn = qRgb(255, 0, 0);
        QTest::newRow("after open") << "file" << "" << file;
        QTest::newRow("after open, file gone") << "file" << "delete file" << drawn;
        QTest::newRow("after open, file no longer a picture") << "file" << "spoil file" << drawn;
        // The name is kept as given, so a relative one is looked up in the directory current at
        // the time of the undo, and the other face.bmp is read.
        QTest::newRow("after open, other directory") << "file" << "change directory" << qRgb(70, 80, 90);
        QTest::newRow("after paste") << "paste" << "" << clip;
        // Copying puts the drawn canvas on the clipboard in place of the pasted picture, so undo
        // reads the red back.
        QTest::newRow("after paste and copy") << "paste" << "copy" << drawn;
        QTest::newRow("after paste, clipboard emptied") << "paste" << "clear clipboard" << drawn;
        QTest::newRow("after paste, text on clipboard") << "paste" << "text clipboard" << drawn;
        // A file named as the old program's clipboard marker is a file like any other.
        QTest::newRow("file really named Cliped, undone to itself") << "Cliped" << "" << file;
        QTest::newRow("nothing yet") << "none" << "" << qRgb(255, 255, 255);
    }
    void undo()
    {
        QFETCH(QString, source);
        QFETCH(QString, between);
        QFETCH(QRgb, expected);
        QDir().mkdir("elsewhere");
        // Written again for each row, since earlier rows remove or spoil face.bmp in the same
        // directory.
        QVERIFY(!save("face.bmp", picture(40, 30, qRgb(10, 20, 30))).isEmpty());
        QVERIFY(!save("Cliped", picture(40, 30, qRgb(10, 20, 30))).isEmpty());
        QVERIFY(!save("elsewhere/face.bmp", picture(40, 30, qRgb(70, 80, 90))).isEmpty());
        // Also there in the file rows, where an undo that wrongly read the clipboard would show
        // this colour.
        QGuiApplication::clipboard()->setImage(picture(40, 30, qRgb(40, 50, 60)));

        Form1 f;
        Form1Parts ui(f);
        QVERIFY(f.startUp(source == "file" ? "face.bmp" : source == "Cliped" ? "Cliped" : QString()));
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        if (source == "paste") {
            f.Mpast_Click();
            testsupport::readingsDone();
        }
        if (source == "none")
            QVERIFY(!ui.Picture1->isVisible());
        // These three are noted before the undo, which may change the pixels but not the
        // visibility, the name or the window size.
        const bool visible = ui.Picture1->isVisible();
        const QString record = ui.BmpName->text();
        const QSizeF outer = twips::outerSizeF(&f);
        // "Render" something into the picture.
        if (source != "none")
            for (int x = 0; x < 40; ++x)
                for (int y = 0; y < 30; ++y)
                    ui.Picture1->pset(x, y, qRgb(255, 0, 0));
        if (between == "delete file")
            QVERIFY(QFile::remove("face.bmp"));
        if (between == "spoil file") {
            QFile spoil("face.bmp");
            QVERIFY(spoil.open(QIODevice::WriteOnly | QIODevice::Truncate));
            spoil.write("no longer");
        }
        if (between == "change directory")
            QVERIFY(QDir::setCurrent("elsewhere"));
        if (between == "copy")
            f.Mcpy_Click();
        if (between == "clear clipboard")
            QGuiApplication::clipboard()->clear();
        if (between == "text clipboard")
            QGuiApplication::clipboard()->setText("hello");
        // Drops what start-up and paste may have requested, so that the one request counted below
        // is undo's.
        rec->requests.clear();

        QVERIFY(errorLinesDuring([&] { f.goUndo_Click(); }).isEmpty());
        // qRgb() sets the alpha byte and point() gives none, so it is masked off before comparing.
        QCOMPARE(ui.Picture1->point(5, 5), qint64(expected & 0xFFFFFF));
        QCOMPARE(rec->requests.size(), 1);
        QCOMPARE(rec->requests[0].name, QStringLiteral("undo.wav"));
        QCOMPARE(rec->requests[0].flags, uint16_t(1));
        QCOMPARE(ui.BmpName->text(), record);
        QCOMPARE(ui.Picture1->isVisible(), visible);
        QCOMPARE(twips::outerSizeF(&f), outer);
        QCOMPARE(f.windowTitle(), QStringLiteral("rupelo"));
    }

    void undoSoundSkipsTheDeviceTest()
    {
        // Made while the recorder from init() is still in place; the undo request is expected in
        // this newer one. Declared before the window, it also outlives it.
        RecordingSound silent(0);
        Form1 f;
        QVERIFY(f.startUp(QString()));
        f.goUndo_Click();
        QCOMPARE(silent.requests.size(), 1);
        QCOMPARE(silent.requests[0].name, QStringLiteral("undo.wav"));
    }
};

QTEST_MAIN(TestAcquisition)
#include "test_acquisition.moc"
