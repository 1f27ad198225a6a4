// The whole road, 300 times: open or paste, drag, render (half of them cancelled), copy,
// undo, save. The heap must not grow between the first and the last hundred cycles.
#include "dialog/fileactions.h"
#include "main/Form1.h"
#include "render/stts.h"
#include "testsupport.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QPixmapCache>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes the program holds on the heap now. Qt's style keeps pixmaps of every new window's
// buttons in QPixmapCache, bounded by its limit: that is a cache, not growth, so it is
// emptied first.
qint64 heapInUse()
{
    QPixmapCache::clear();
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return qint64(m.uordblks + m.hblkhd);
#endif
}

QImage gradient(int w, int h, int seed)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb((x * 3 + seed) % 256, (y * 5 + seed) % 256, (x + y) % 256));
    return img;
}

} // namespace

class TestSoak : public QObject {
    Q_OBJECT
private slots:
    void threeHundredCycles()
    {
        testsupport::RecordingSound rec;
        QTemporaryDir dir;
        const QString oldCwd = QDir::currentPath();
        QDir::setCurrent(dir.path());
        QVERIFY(gradient(120, 90, 0).save("face.bmp", "BMP"));
        // Errors are not expected on this road; one would stop the soak, so record it.
        QStringList errors;
        auto previous = fileactions::setReporter([&](const QString& a, const QString& b) { errors << a + b; });

        Form1 f;
        QVERIFY(f.startUp("face.bmp"));
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));

        qint64 after100 = 0, after300 = 0;
        int cancelled = 0, finished = 0;
        for (int i = 0; i < 300; ++i) {
            if (i % 2 == 0) {
                QVERIFY(fileactions::openPicture("face.bmp"));
            } else {
                QGuiApplication::clipboard()->setImage(gradient(110, 80, i));
                f.Mpast_Click();
                QCOMPARE(f.BmpName->text(), QStringLiteral("Cliped"));
            }
            const bool cancel = i % 4 >= 2;
            bool sawProgress = false;
            QTimer::singleShot(0, &f, [&] {
                auto* w = qobject_cast<stts*>(testsupport::waitForModal());
                if (!w)
                    return;
                sawProgress = true;
                if (cancel) {
                    testsupport::waitFor([&] { return f.renderCol > f.selLeft + 5; });
                    QTest::mouseClick(w->Command1, Qt::LeftButton);
                }
            });
            f.Picture1_MouseDown(10, 10);
            f.Picture1_MouseMove(40, 30);
            f.Picture1_MouseMove(70, 60);
            f.Picture1_MouseUp(70, 60); // returns once the progress window has gone
            QVERIFY(sawProgress);
            QVERIFY(!stts::exists() || !stts::instance()->isVisible());
            QVERIFY(!f.Timer1->enabled());
            (f.renderCol >= 70 ? finished : cancelled) += 1;
            f.Mcpy_Click();
            f.goUndo_Click();
            QVERIFY(fileactions::savePicture(QString("out%1.bmp").arg(i % 3)));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (i == 99)
                after100 = heapInUse();
        }
        after300 = heapInUse();
        fileactions::setReporter(previous);
        QDir::setCurrent(oldCwd);
        QCOMPARE(errors, QStringList());
        QVERIFY(finished >= 140 && cancelled >= 140);
        qInfo("heap after 100 cycles: %lld bytes, after 300: %lld bytes", after100, after300);
        QVERIFY2(after300 - after100 < 1024 * 1024,
                 qPrintable(QString("the heap grew by %1 bytes").arg(after300 - after100)));
    }
};

QTEST_MAIN(TestSoak)
#include "test_soak.moc"
