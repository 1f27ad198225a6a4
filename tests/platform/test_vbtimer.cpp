// The timer's schedule: late wake-ups deliver the ticks they missed, a few at a time; a long
// stall forgets its backlog; a handler that stops the timer gets no further tick.
#include "platform/vbtimer.h"

#include <QElapsedTimer>
#include <QtTest>

namespace {

// Block the event loop, as a long handler elsewhere would.
void stall(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
    }
}

} // namespace

class TestVbTimer : public QObject {
    Q_OBJECT
private slots:
    void lateWakeUpCatchesUp_data()
    {
        QTest::addColumn<int>("interval");
        QTest::addColumn<int>("stallMs");
        QTest::addColumn<int>("ticks");
        QTest::newRow("1 ms, 20 ms late: a burst") << 1 << 20 << VbTimer::maxBurst;
        QTest::newRow("1 ms, stalled past the lag limit: one") << 1 << 120 << 1;
        QTest::newRow("20 ms, two missed: one") << 20 << 45 << 1;
    }
    void lateWakeUpCatchesUp()
    {
        QFETCH(int, interval);
        QFETCH(int, stallMs);
        QFETCH(int, ticks);
        VbTimer t(nullptr, interval, true);
        int n = 0;
        connect(&t, &VbTimer::tick, this, [&] { ++n; });
        stall(stallMs);
        // One pass of the event loop: one wake-up.
        QCoreApplication::processEvents();
        QCOMPARE(n, ticks);
        QCOMPARE(t.ticksDelivered(), quint64(ticks));
    }

    void handlerThatStopsTheTimerGetsNoMore()
    {
        VbTimer t(nullptr, 1, true);
        int n = 0;
        connect(&t, &VbTimer::tick, this, [&] {
            ++n;
            t.setEnabled(false);
        });
        stall(20);
        QCoreApplication::processEvents();
        QTest::qWait(20);
        QCOMPARE(n, 1);
        QVERIFY(!t.enabled());
    }

    void handlerThatDeletesTheTimer()
    {
        auto* t = new VbTimer(nullptr, 1, true);
        int n = 0;
        connect(t, &VbTimer::tick, this, [&] {
            ++n;
            delete t;
        });
        stall(20);
        QCoreApplication::processEvents();
        QCOMPARE(n, 1);
    }

    void zeroIntervalNeverTicks()
    {
        VbTimer t(nullptr, 0, true);
        int n = 0;
        connect(&t, &VbTimer::tick, this, [&] { ++n; });
        QTest::qWait(30);
        QCOMPARE(n, 0);
        t.setInterval(1);
        QTRY_VERIFY(n > 0);
    }
};

QTEST_GUILESS_MAIN(TestVbTimer)
#include "test_vbtimer.moc"
