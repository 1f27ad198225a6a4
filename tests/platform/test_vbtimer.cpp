// The timer's schedule: late wake-ups deliver the ticks they missed, a few at a time; a long
// stall forgets its backlog; a handler that stops the timer gets no further tick.
#include "platform/vbtimer.h"

#include <QElapsedTimer>
#include <QtTest>
#include <vector>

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
    // One wake-up, at a given time behind the deadline: how many ticks it owes, and where
    // the next deadline lies afterwards. Times in milliseconds since the start.
    void scheduleArithmetic_data()
    {
        QTest::addColumn<int>("interval");
        QTest::addColumn<double>("dueMs");
        QTest::addColumn<double>("nowMs");
        QTest::addColumn<int>("ticks");
        QTest::addColumn<double>("nextDueMs");
        QTest::newRow("early: nothing") << 1 << 5.0 << 4.9 << 0 << 5.0;
        QTest::newRow("on time: one") << 1 << 5.0 << 5.0 << 1 << 6.0;
        QTest::newRow("1 ms, two deadlines passed: both") << 1 << 5.0 << 6.2 << 2 << 7.0;
        QTest::newRow("1 ms, 20 late: a burst, the rest owed") << 1 << 5.0 << 25.0 << int(VbTimer::maxBurst) << 9.0;
        QTest::newRow("1 ms, past the lag limit: backlog forgotten") << 1 << 5.0 << 120.0 << 1 << 121.0;
        QTest::newRow("20 ms, two missed: one, schedule kept") << 20 << 20.0 << 65.0 << 1 << 40.0;
        QTest::newRow("200 ms bar, a little late: one") << 200 << 200.0 << 201.5 << 1 << 400.0;
    }
    void scheduleArithmetic()
    {
        QFETCH(int, interval);
        QFETCH(double, dueMs);
        QFETCH(double, nowMs);
        QFETCH(int, ticks);
        QFETCH(double, nextDueMs);
        qint64 due = qint64(dueMs * 1e6);
        QCOMPARE(VbTimer::ticksDue(due, qint64(nowMs * 1e6), interval), ticks);
        QCOMPARE(due, qint64(nextDueMs * 1e6));
    }

    void ticksOwedAreCaughtUpOverWakeUps()
    {
        // Woken 3 ms late again and again, a 1 ms timer still owes and pays one tick per ms.
        qint64 due = 1'000'000;
        int total = 0;
        for (qint64 now = 3'000'000; now <= 300'000'000; now += 3'000'000)
            total += VbTimer::ticksDue(due, now, 1);
        QCOMPARE(total, 300);
    }

    void lateWakeUpDeliversABurst()
    {
        VbTimer t(nullptr, 1, true);
        int n = 0;
        connect(&t, &VbTimer::tick, this, [&] { ++n; });
        stall(20);
        // One pass of the event loop: one wake-up, at least 19 ms late.
        QCoreApplication::processEvents();
        QVERIFY2(n == VbTimer::maxBurst || n == 1, qPrintable(QString::number(n)));
        QCOMPARE(t.ticksDelivered(), quint64(n));
        if (n == 1)
            QSKIP("the wake-up came past the lag limit (a busy machine)");
    }

    // Each tick comes at its deadline or after it, never before: the k-th tick of a 1 ms
    // timer no sooner than k ms after it was enabled.
    void noTickBeforeItsDeadline()
    {
        VbTimer t(nullptr, 1, false);
        std::vector<qint64> at;
        QElapsedTimer clock;
        connect(&t, &VbTimer::tick, this, [&] { at.push_back(clock.nsecsElapsed()); });
        clock.start();
        t.setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(at.size() >= 60, 5000);
        t.setEnabled(false);
        for (size_t k = 0; k < at.size(); ++k)
            QVERIFY2(at[k] >= qint64(k + 1) * 1'000'000,
                     qPrintable(QString("tick %1 at %2 ms").arg(k + 1).arg(at[k] / 1e6)));
    }

    // A wake-up that fell due before the timer was stopped, and not yet served, ticks nothing:
    // two timers fall due in one stall, and whichever ticks first stops the other.
    void stoppedTimerGetsNoWakeUpDueBefore()
    {
        VbTimer a(nullptr, 1, true), b(nullptr, 1, true);
        int ticksA = 0, ticksB = 0;
        connect(&a, &VbTimer::tick, this, [&] {
            ++ticksA;
            b.setEnabled(false);
        });
        connect(&b, &VbTimer::tick, this, [&] {
            ++ticksB;
            a.setEnabled(false);
        });
        stall(5);
        QCoreApplication::processEvents();
        QTest::qWait(10);
        QVERIFY2((ticksA == 0) != (ticksB == 0), qPrintable(QString("%1 and %2 ticks").arg(ticksA).arg(ticksB)));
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
