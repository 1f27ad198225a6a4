// A picture read off the caller's thread: the same picture picture::read() gives, handed
// over from the event loop (which goes on running while a large file decodes), and never
// once the reading has been cancelled, let go of, or its context deleted.
#include "imaging/picture.h"
#include "imaging/reading.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

const QString kPlasma = QStringLiteral(RUPELO_SOURCE_DIR "/tests/fixtures/pictures/plasma.png");

struct Outcome {
    int calls = 0;
    std::optional<QImage> picture;
    QString why;
};

picture::Reading::Done recordInto(Outcome& o)
{
    return [&o](std::optional<QImage> img, const QString& why) {
        ++o.calls;
        o.picture = std::move(img);
        o.why = why;
    };
}

} // namespace

class TestReading : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        // A picture that takes a while to decode: noise does not compress.
        big_ = dir_.filePath("noise.png");
        QImage noise(4000, 3000, QImage::Format_RGB32);
        auto* rng = QRandomGenerator::global();
        for (int y = 0; y < noise.height(); ++y)
            rng->fillRange(reinterpret_cast<quint32*>(noise.scanLine(y)), noise.width());
        QVERIFY(noise.save(big_, "PNG", 100));
    }

    void sameAsReadFromTheEventLoop_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("why"); // empty: a picture
        QTest::newRow("a picture") << kPlasma << QString();
        QTest::newRow("a missing file") << dir_.filePath("missing.png") << QStringLiteral("No such file or directory");
        QTest::newRow("not a picture") << QStringLiteral(RUPELO_SOURCE_DIR "/README.md") << QStringLiteral("not a picture");
    }
    void sameAsReadFromTheEventLoop()
    {
        QFETCH(QString, path);
        QFETCH(QString, why);
        QObject context;
        Outcome o;
        const auto r = picture::Reading::file(path, &context, recordInto(o));
        QCOMPARE(o.calls, 0); // never from within start()
        QVERIFY(r->pending());
        QTRY_COMPARE_WITH_TIMEOUT(o.calls, 1, 30000);
        QVERIFY(!r->pending());
        QString syncWhy;
        const std::optional<QImage> expected = picture::read(path, &syncWhy);
        QCOMPARE(o.picture.has_value(), why.isEmpty());
        QCOMPARE(expected.has_value(), why.isEmpty());
        if (expected)
            QCOMPARE(*o.picture, *expected);
        else
            QCOMPARE(o.why, syncWhy);
        QCOMPARE(o.why, why);
    }

    // While a large file decodes, the event loop runs: a timer due at once fires before the
    // picture comes.
    void theEventLoopRunsMeanwhile()
    {
        QObject context;
        Outcome o;
        bool timerFired = false;
        int callsWhenFired = -1;
        const auto r = picture::Reading::file(big_, &context, recordInto(o));
        QTimer::singleShot(0, &context, [&] {
            timerFired = true;
            callsWhenFired = o.calls;
        });
        QTRY_COMPARE_WITH_TIMEOUT(o.calls, 1, 60000);
        QVERIFY(timerFired);
        QCOMPARE(callsWhenFired, 0);
        QVERIFY(o.picture);
        QCOMPARE(o.picture->size(), QSize(4000, 3000));
    }

    // Cancelled, let go of, or with its context gone: done never comes, even once the
    // decoder has finished (a second reading of the same file, started after, has come).
    void droppedReadingsSayNothing_data()
    {
        QTest::addColumn<int>("how"); // 0 cancel, 1 let go, 2 context deleted
        QTest::newRow("cancelled") << 0;
        QTest::newRow("let go of") << 1;
        QTest::newRow("context deleted") << 2;
    }
    void droppedReadingsSayNothing()
    {
        QFETCH(int, how);
        auto context = std::make_unique<QObject>();
        Outcome dropped, after;
        std::shared_ptr<picture::Reading> r = picture::Reading::file(big_, context.get(), recordInto(dropped));
        if (how == 0)
            r->cancel();
        else if (how == 1)
            r.reset();
        else
            context.reset();
        if (r)
            QVERIFY(!r->pending());
        QObject other;
        const auto second = picture::Reading::file(big_, &other, recordInto(after));
        QTRY_COMPARE_WITH_TIMEOUT(after.calls, 1, 60000);
        QTest::qWait(200); // anything queued by the first is delivered by now
        QCOMPARE(dropped.calls, 0);
    }

    // At the program's end a reading given up on is waited for until its work has ended, and
    // only for as long as asked: settle() is true once no work runs any more.
    void settleWaitsForTheWorkGivenUpOn()
    {
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        std::atomic<bool> began{false}, ended{false};
        QObject context;
        Outcome o;
        auto r = picture::Reading::start(
            [&](QString*) -> std::optional<QImage> {
                began = true;
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return release; });
                ended = true;
                return QImage(2, 2, QImage::Format_RGB32);
            },
            &context, recordInto(o));
        QTRY_VERIFY_WITH_TIMEOUT(began, 10000);
        r->cancel();
        r.reset();
        QElapsedTimer t;
        t.start();
        QVERIFY(!picture::Reading::settle(300));
        QVERIFY2(t.elapsed() >= 250, qPrintable(QString::number(t.elapsed())));
        QVERIFY(!ended);
        // The work ends a while later: settle() waits for it.
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard<std::mutex> lock(m);
            release = true;
            cv.notify_all();
        });
        QVERIFY(picture::Reading::settle(30000));
        QVERIFY(ended);
        later.join();
        QTest::qWait(50);
        QCOMPARE(o.calls, 0);
        // Nothing running: at once.
        t.restart();
        QVERIFY(picture::Reading::settle(0));
        QVERIFY(t.elapsed() < 100);
    }

    // Bytes (a clipboard's payload) decode as readData() decodes them, taken as they come.
    void bytesAsReadData()
    {
        QFile f(kPlasma);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QObject context;
        Outcome o;
        const auto r = picture::Reading::data(bytes, &context, recordInto(o));
        QTRY_COMPARE_WITH_TIMEOUT(o.calls, 1, 30000);
        const std::optional<QImage> expected = picture::readData(bytes, nullptr, false);
        QVERIFY(expected && o.picture);
        QCOMPARE(*o.picture, *expected);
    }

private:
    QTemporaryDir dir_;
    QString big_;
};

QTEST_MAIN(TestReading)
#include "test_reading.moc"
