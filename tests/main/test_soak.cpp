// The whole road, 300 times over: open a picture through the file dialog or paste one from
// the clipboard, drag a rectangle on the canvas and let it render (every other time cut
// short with "cancel"), copy, undo, save through the file dialog. Every cycle's outcome is
// checked, no window may be left behind, and the heap must not grow between the first and
// the last hundred cycles. Under the sanitizer build LeakSanitizer checks the exit as well.
#include "auxiliary/ErrRet.h"
#include "dialog/fileactions.h"
#include "dialog/frmOpen.h"
#include "main/Form1.h"
#include "imaging/picture.h"
#include "render/renderer.h"
#include "progress/stts.h"
#include "mainwindow.h"
#include "naive.h"
#include "testsupport.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPixmapCache>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>

#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_ASAN 1
#endif
#endif
#ifdef SOAK_ASAN
// From the sanitizer runtime (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr int cycles = 300;

const QString openFirst = QStringLiteral("そのやうなファイルは、");
const QString openSecond = QStringLiteral("　　無　　　い　　！　！　！");
const QString pasteFirst = QStringLiteral("クリップボードが空っぽ！　か、");
const QString pasteSecond = QStringLiteral("画像が入って無いそぉです。");

// Bytes the program holds on the heap now. The sanitizer's allocator keeps freed blocks in
// quarantine, so there only its own count of live blocks means anything.
qint64 heapInUse()
{
#ifdef SOAK_ASAN
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 mi = mallinfo2();
    return qint64(mi.uordblks + mi.hblkhd);
#endif
}

qint64 residentBytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

// A picture whose every row and column differ, so any moved pixel shows.
QImage pattern(int w, int h, int seed)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb((0x40 + x * 7 + seed) % 256, (x * 3 + y * 5 + seed) & 0xFF, (y * 11 + seed) & 0xFF));
    return img;
}

QImage withBox(const QImage& before, QPoint a, QPoint b) { return naive::withBox(before, a.x(), a.y(), b.x(), b.y()); }

// The picture after the drag from `from` to `to` has rendered up to column lastCol (all of
// it when lastCol < 0).
QImage rendered(const QImage& before, QPoint from, QPoint to, float degree, int lastCol)
{
    return naive::render(before, from.x(), from.y(), to.x(), to.y(), degree, lastCol);
}

QImage clipboardImage()
{
    auto img = picture::fromClipboard();
    return img ? *img : QImage();
}

} // namespace

class TestSoak : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::RecordingSound> sound;
    std::unique_ptr<Form1> form;
    std::optional<Form1Parts> ui;
    std::unique_ptr<QTemporaryDir> tmp;
    QString startDir;
    QVector<QImage> files; // face<k>.bmp as the reader gives them back
    int largestPictureBytes = 0;
    QList<QWidget*> baseWindows;
    quint32 rng = 12345;

    int random(int lo, int hi) // lo..hi, the same sequence every run
    {
        rng = rng * 1103515245u + 12345u;
        return lo + int((rng >> 8) % quint32(hi - lo + 1));
    }

    Canvas* canvas() const { return ui->Picture1; }

    // What onModal() hands back: whether the window came; and the scope of the wait, which
    // ends with the caller, so a wait for a window that never came cannot outlive the
    // caller's variables that act writes to.
    struct Expected {
        std::unique_ptr<QObject> scope = std::make_unique<QObject>();
        std::shared_ptr<bool> seen = std::make_shared<bool>(false);
        explicit operator bool() const { return *seen; }
    };

    // act runs once a window of type W is the active modal window. A W still open a while
    // after (a check failed half-way) is closed, so the soak fails instead of hanging.
    template <class W>
    Expected onModal(std::function<void(W*)> act)
    {
        Expected e;
        testsupport::whenModal(e.scope.get(), [seen = e.seen, act](QWidget* modal) {
            W* w = qobject_cast<W*>(modal);
            if (!w)
                return false;
            *seen = true;
            // Owned by the window, so it goes with it (a single-shot's context would only
            // cancel the call and keep its timer alive till the time is up).
            auto* guard = new QTimer(w);
            guard->setSingleShot(true);
            QObject::connect(guard, &QTimer::timeout, w, &QWidget::close);
            guard->start(10000);
            act(w);
            return true;
        });
        return e;
    }

    // An error report comes up during the next modal step: its lines are checked, then "OK".
    Expected expectError(const QString& first, const QString& second)
    {
        return onModal<ErrRet>([first, second](ErrRet* e) {
            const QString a = e->Label1->text(), b = e->Label2->text();
            QTest::mouseClick(e->Command1, Qt::LeftButton);
            QCOMPARE(a, first);
            QCOMPARE(b, second);
        });
    }

    // Open face<k>.bmp by typing its name into the dialog and pressing "O   k"; with
    // missFirst, a missing name is tried first and its report closed.
    void openFile(int k, bool missFirst)
    {
        const QString name = QStringLiteral("face%1.bmp").arg(k);
        bool stayedAfterMiss = !missFirst;
        Expected missReported;
        auto seen = onModal<frmOpen>([&](frmOpen* d) {
            QCOMPARE(d->Label2->text(), frmOpen::openTitle);
            if (missFirst) {
                missReported = expectError(openFirst, openSecond);
                d->BmpOpen->setText(QStringLiteral("no such face.bmp"));
                QTest::mouseClick(d->cmdOpen[0], Qt::LeftButton);
                testsupport::readingsDone();
                stayedAfterMiss = frmOpen::exists() && d->isVisible();
            }
            d->BmpOpen->setText(name);
            QTest::mouseClick(d->cmdOpen[0], Qt::LeftButton);
            testsupport::readingsDone();
        });
        ui->Mopen->trigger();
        QVERIFY(seen);
        if (missFirst)
            QVERIFY(missReported);
        QVERIFY(stayedAfterMiss);
        QVERIFY(!frmOpen::exists());
        QCOMPARE(form->windowTitle(), name + QStringLiteral(" / rupelo"));
        QCOMPARE(ui->BmpName->text(), name);
        QVERIFY(canvas()->isVisible());
        QCOMPARE(canvas()->image(), files[k]);
    }

    // Paste img from the clipboard; with emptyFirst, paste from an empty clipboard first.
    void paste(const QImage& img, bool emptyFirst)
    {
        QClipboard* cb = QGuiApplication::clipboard();
        if (emptyFirst) {
            const QImage before = canvas()->image();
            const QString name = ui->BmpName->text();
            cb->clear();
            auto reported = expectError(pasteFirst, pasteSecond);
            ui->Mpast->trigger();
            testsupport::readingsDone();
            QVERIFY(reported);
            QCOMPARE(canvas()->image(), before);
            QCOMPARE(ui->BmpName->text(), name);
        }
        cb->setImage(img);
        ui->Mpast->trigger();
        testsupport::readingsDone();
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(ui->BmpName->text(), QStringLiteral("Cliped"));
        QVERIFY(canvas()->isVisible());
        QCOMPARE(canvas()->image(), img);
    }

    // Press, two moves, release on the canvas; the release renders under the progress
    // window, cancelled half-way when asked.
    void dragAndRender(bool cancel)
    {
        const QImage before = canvas()->image();
        const int w = before.width(), h = before.height();
        const int width = random(10, 30), height = random(15, h / 2);
        const QPoint from(random(1, w - width - 3), random(0, h - height - 4));
        const QPoint to = from + QPoint(width, height);
        const QPoint mid1 = from + QPoint(width / 3, height / 4), mid2 = from + QPoint(width / 2, height + 3);
        const float degree = ui->expressionDegree;
        // Half-way, right after the tick that rendered that column, as a user's click would.
        const int cancelAt = from.x() + width / 2;

        QMetaObject::Connection canceller;
        if (cancel) {
            canceller = connect(ui->Timer1, &VbTimer::tick, this, [&] {
                if (ui->renderCol == cancelAt && stts::exists()
                    && QApplication::activeModalWidget() == stts::instance())
                    QTest::mouseClick(stts::instance()->Command1, Qt::LeftButton);
            });
        }
        QTest::mousePress(canvas(), Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(canvas(), mid1);
        QTest::mouseMove(canvas(), mid2);
        const bool boxShown = canvas()->image() == withBox(before, from, mid2);
        QString shownX, shownY;
        auto seen = onModal<stts>([&](stts* s) {
            shownX = s->seleX->text();
            shownY = s->seleY->text();
        });
        // The ticks run inside the progress window's modal loop: under load a short rendering
        // can come and go between two of the poll's looks, never between two ticks.
        bool seenByTick = false;
        const QMetaObject::Connection watcher = connect(ui->Timer1, &VbTimer::tick, this, [&] {
            if (!seenByTick && stts::exists() && QApplication::activeModalWidget() == stts::instance()) {
                seenByTick = true;
                shownX = stts::instance()->seleX->text();
                shownY = stts::instance()->seleY->text();
            }
        });
        QTest::mouseRelease(canvas(), Qt::LeftButton, Qt::NoModifier, to);
        disconnect(canceller);
        disconnect(watcher);

        QVERIFY(boxShown);
        QVERIFY(seen || seenByTick);
        QCOMPARE(shownX, QString::number(width));
        QCOMPARE(shownY, QString::number(height));
        QVERIFY(!stts::exists());
        QVERIFY(!ui->Timer1->enabled());
        QCOMPARE(int(ui->selecting), 0);
        QCOMPARE(int(ui->renderCol), cancel ? cancelAt : to.x() + 1);
        const QImage all = rendered(before, from, to, degree, -1);
        QVERIFY(all != before);
        if (cancel) {
            // The columns done stay done; the rest are as they were.
            const QImage part = rendered(before, from, to, degree, cancelAt);
            QVERIFY(part != before && part != all);
            QCOMPARE(canvas()->image(), part);
        } else {
            QCOMPARE(canvas()->image(), all);
        }
    }

    void copy()
    {
        ui->Mcpy->trigger();
        QCOMPARE(clipboardImage(), canvas()->image());
    }

    void undo(const QImage& expected)
    {
        const QString title = form->windowTitle(), name = ui->BmpName->text();
        QTest::mouseClick(ui->goUndo, Qt::LeftButton);
        QCOMPARE(canvas()->image(), expected);
        QCOMPARE(form->windowTitle(), title);
        QCOMPARE(ui->BmpName->text(), name);
    }

    void save()
    {
        const QString name = QStringLiteral("saved.bmp");
        QFile::remove(name);
        const QString title = form->windowTitle(), source = ui->BmpName->text();
        auto seen = onModal<frmOpen>([&](frmOpen* d) {
            QCOMPARE(d->Label2->text(), frmOpen::saveTitle);
            d->BmpOpen->setText(name);
            QTest::mouseClick(d->cmdOpen[0], Qt::LeftButton);
            testsupport::readingsDone();
        });
        ui->Msave->trigger();
        QVERIFY(seen);
        QVERIFY(!frmOpen::exists());
        QVERIFY(testsupport::waitFor([] { return !fileactions::saveUnderWay(); }, 30000));
        QVERIFY(QFile::exists(name));
        const auto back = picture::read(name);
        QVERIFY(back);
        QCOMPARE(*back, canvas()->image());
        QCOMPARE(form->windowTitle(), title);
        QCOMPARE(ui->BmpName->text(), source);
    }

    int soundCount(const QString& name) const
    {
        int n = 0;
        for (const auto& r : sound->requests)
            n += r.name == name;
        return n;
    }

    // Windows that close are deleted once control is back at the top: do that now.
    static void settle()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The style draws buttons into QPixmapCache under keys that hold the palette's identity,
    // and every window made anew brings new palettes: that cache fills up to its fixed limit
    // (10 MB) and then recycles. It is emptied before each measurement so the figures show
    // the program's own memory.
    static void dropStyleCache() { QPixmapCache::clear(); }

    void checkNoWindowLeft(int cycle)
    {
        settle();
        QVERIFY2(!QApplication::activeModalWidget(), qPrintable(QString("cycle %1").arg(cycle)));
        QVERIFY(!stts::exists());
        QVERIFY(!frmOpen::exists());
        QVERIFY(!ErrRet::exists());
        const QList<QWidget*> now = QApplication::topLevelWidgets();
        for (QWidget* w : now) {
            QVERIFY2(!qobject_cast<stts*>(w) && !qobject_cast<frmOpen*>(w) && !qobject_cast<ErrRet*>(w),
                     qPrintable(QString("cycle %1: %2 left over").arg(cycle).arg(w->objectName())));
            QVERIFY2(baseWindows.contains(w),
                     qPrintable(QString("cycle %1: a new top-level %2 (%3)")
                                    .arg(cycle)
                                    .arg(w->metaObject()->className(), w->objectName())));
        }
    }

    void oneCycle(int i)
    {
        // Open and paste take turns; each of them is cancelled every other time.
        const bool open = i % 2 == 0;
        const bool cancel = (i / 2) % 2 == 1;
        // Every tenth open and paste goes through its error report first.
        const bool failFirst = i % 10 >= 8;
        ui->HScroll1->setValue(random(-100, 100));

        QImage source;
        if (open) {
            const int k = i % files.size();
            openFile(k, failFirst);
            source = files[k];
        } else {
            source = pattern(random(120, 180), random(90, 130), i);
            paste(source, failFirst);
        }
        if (QTest::currentTestFailed())
            return;
        dragAndRender(cancel);
        if (QTest::currentTestFailed())
            return;
        copy();
        // After a paste the clipboard is where undo looks, and the copy has just put the
        // rendered picture there; an opened file comes back from its file.
        undo(open ? source : clipboardImage());
        if (QTest::currentTestFailed())
            return;
        if (!open)
            QVERIFY(canvas()->image() != source);
        save();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(soundCount(QStringLiteral("scratch.wav")), 2);
        QCOMPARE(soundCount(QStringLiteral("undo.wav")), 1);
        QCOMPARE(soundCount(QStringLiteral("error.wav")), failFirst ? 1 : 0);
        sound->requests.clear();
        checkNoWindowLeft(i);
    }

private slots:
    void initTestCase()
    {
        startDir = QDir::currentPath();
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        QVERIFY(QDir::setCurrent(tmp->path()));
        const QList<QSize> sizes{{160, 120}, {181, 131}, {140, 100}};
        for (int k = 0; k < sizes.size(); ++k) {
            const QString name = QStringLiteral("face%1.bmp").arg(k);
            QVERIFY(pattern(sizes[k].width(), sizes[k].height(), 50 * k).save(name, "BMP"));
            const auto img = picture::read(name);
            QVERIFY(img);
            files << *img;
        }
        // The largest picture either road brings in.
        largestPictureBytes = 181 * 131 * 4;

        sound = std::make_unique<testsupport::RecordingSound>();
        QVERIFY(testsupport::startWithParts(form, ui));
        settle();
        baseWindows = QApplication::topLevelWidgets();
    }

    void cleanupTestCase()
    {
        form.reset();
        sound.reset();
        QGuiApplication::clipboard()->clear();
        QDir::setCurrent(startDir);
        tmp.reset();
    }

    void wholeRoad()
    {
        QElapsedTimer clock;
        clock.start();
        qint64 heapAfterFirst = 0, rssAfterFirst = 0, historyAfterFirst = 0;
        for (int i = 0; i < cycles; ++i) {
            oneCycle(i);
            if (QTest::currentTestFailed()) {
                qWarning("soak failed in cycle %d", i);
                return;
            }
            if (i + 1 == 100) {
                settle();
                dropStyleCache();
                heapAfterFirst = heapInUse();
                rssAfterFirst = residentBytes();
                historyAfterFirst = ui->document.historyBytes();
            }
        }
        settle();
        dropStyleCache();
        // The undo history keeps what it is meant to keep (its bound is the history's own
        // test): what it holds is not a leak.
        const qint64 historyGrowth = ui->document.historyBytes() - historyAfterFirst;
        const qint64 heapGrowth = heapInUse() - heapAfterFirst - historyGrowth;
        const qint64 rssGrowth = residentBytes() - rssAfterFirst;
        const qint64 limit = 20 * qint64(largestPictureBytes);
        qInfo("%d cycles in %lld ms; from cycle 100 to %d: heap in use %+lld bytes beside the history's "
              "%+lld, resident %+lld bytes (limit %lld)",
              cycles, clock.elapsed(), cycles, heapGrowth, historyGrowth, rssGrowth, limit);
        // 200 more cycles leaking one picture each would be ten times over the limit.
        QVERIFY2(heapGrowth < limit, qPrintable(QString("the heap grew by %1 bytes").arg(heapGrowth)));
    }
};

QTEST_MAIN(TestSoak)
#include "test_soak.moc"
