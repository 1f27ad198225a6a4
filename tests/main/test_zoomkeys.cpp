// Zoom through the main window: Ctrl+plus, Ctrl+minus, Ctrl+0 and Ctrl+wheel on a photo
// bigger than the screen. Every step moves the view to another size, and the caption shows
// the zoom chosen after the name; a new picture starts without one.
#include "dialog/fileactions.h"
#include "main/Form1.h"
#include "mainwindow.h"
#include "testsupport.h"

#include <QApplication>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest>

class TestZoomKeys : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::RecordingSound> sound;
    QTemporaryDir tmp;

    static void press(Form1& f, Qt::Key key)
    {
        f.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f));
        QTest::keyClick(&f, key, Qt::ControlModifier);
    }
    // The percentage the caption shows at its end, or -1.
    static double captionZoom(const Form1& f)
    {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral(" \\((\\d+(\\.\\d)?)%\\)$")).match(f.windowTitle());
        return m.hasMatch() ? m.captured(1).toDouble() : -1;
    }
    static int shownWidth(Form1Parts& ui) { return int(std::llround(ui.Picture1->zoom() * ui.Picture1->width())); }

private slots:
    void initTestCase()
    {
        sound = std::make_unique<testsupport::RecordingSound>();
        QVERIFY(tmp.isValid());
        QImage big(4000, 3000, QImage::Format_RGB32);
        big.fill(qRgb(60, 90, 120));
        QVERIFY(big.save(tmp.filePath("big.bmp"), "BMP"));
    }

    void everyKeyAndWheelStepMovesAndIsShown()
    {
        Form1 f;
        Form1Parts ui(f);
        // Before any picture the keys do nothing.
        QVERIFY(f.startUp(QString()));
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        press(f, Qt::Key_Plus);
        QCOMPARE(f.windowTitle(), QStringLiteral("rupelo"));

        QVERIFY(fileactions::openPicture(tmp.filePath("big.bmp")));
        QVERIFY(ui.Picture1->hasViewport());
        const QString named = tmp.filePath("big.bmp") + QStringLiteral(" / rupelo");
        QVERIFY(captionZoom(f) < 0);
        QList<int> widths{shownWidth(ui)};
        for (int i = 0; i < 40 && ui.Picture1->zoomLevel() < 16; ++i) {
            press(f, Qt::Key_Plus);
            widths << shownWidth(ui);
            QVERIFY2(widths.last() > widths[widths.size() - 2],
                     qPrintable(QStringLiteral("Ctrl+plus %1 stayed at %2 pixels").arg(i).arg(widths.last())));
            QCOMPARE(f.windowTitle(), named + QStringLiteral(" (%1%)").arg(std::round(ui.Picture1->zoomLevel() * 1000) / 10));
        }
        QCOMPARE(ui.Picture1->zoomLevel(), 16.0);
        QCOMPARE(f.windowTitle(), named + QStringLiteral(" (1600%)"));
        press(f, Qt::Key_0);
        QCOMPARE(f.windowTitle(), named + QStringLiteral(" (100%)"));
        QCOMPARE(captionZoom(f), 100.0);
        // Out from 100 %: 2/3 then 1/2, as the wheel goes too.
        press(f, Qt::Key_Minus);
        QCOMPARE(f.windowTitle(), named + QStringLiteral(" (66.7%)"));
        QCOMPARE(shownWidth(ui), 2667);
        const QPointF at(20, 20);
        QWheelEvent down(at, ui.Picture1->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::ControlModifier,
                         Qt::NoScrollPhase, false);
        QApplication::sendEvent(ui.Picture1, &down);
        QCOMPARE(f.windowTitle(), named + QStringLiteral(" (50%)"));
        QCOMPARE(shownWidth(ui), 2000);
        QWheelEvent up(at, ui.Picture1->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                       Qt::NoScrollPhase, false);
        QApplication::sendEvent(ui.Picture1, &up);
        QCOMPARE(f.windowTitle(), named + QStringLiteral(" (66.7%)"));
        // Down to the whole view, each step smaller.
        int before = shownWidth(ui);
        for (int i = 0; i < 20 && ui.Picture1->zoomLevel() > ui.Picture1->fitZoom(); ++i) {
            press(f, Qt::Key_Minus);
            QVERIFY(shownWidth(ui) < before);
            before = shownWidth(ui);
        }
        QCOMPARE(shownWidth(ui), ui.Picture1->wholeView().width());

        // A new picture: its name alone.
        QVERIFY(fileactions::openPicture(tmp.filePath("big.bmp")));
        QCOMPARE(f.windowTitle(), named);
        QVERIFY(captionZoom(f) < 0);
    }
};

QTEST_MAIN(TestZoomKeys)
#include "test_zoomkeys.moc"
