#include "platform/vbtimer.h"

#include <QPointer>

VbTimer::VbTimer(QObject* parent, int intervalMs, bool enabled) : QObject(parent), interval_(intervalMs)
{
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &VbTimer::wake);
    setEnabled(enabled);
}

void VbTimer::setInterval(int ms)
{
    interval_ = ms;
    restart();
}

void VbTimer::setEnabled(bool on)
{
    if (on == enabled_)
        return;
    enabled_ = on;
    restart();
}

void VbTimer::restart()
{
    ++generation_;
    delivered_ = 0;
    // An interval of 0 means the timer does not tick at all.
    if (enabled_ && interval_ > 0) {
        clock_.start();
        dueNs_ = qint64(interval_) * 1'000'000;
        arm();
    } else {
        timer_.stop();
    }
}

void VbTimer::arm()
{
    // Wake at the next deadline, never before it (the wait rounds up to whole milliseconds);
    // a timer still behind its schedule wakes as soon as pending events are served.
    const qint64 wait = dueNs_ - clock_.nsecsElapsed();
    timer_.start(wait <= 0 ? 0 : int((wait + 999'999) / 1'000'000));
}

int VbTimer::ticksDue(qint64& dueNs, qint64 nowNs, int intervalMs)
{
    const qint64 period = qint64(intervalMs) * 1'000'000;
    if (nowNs - dueNs > maxLagNs)
        dueNs = nowNs;
    // Catching up is for short intervals only: two blinks in a row would show nothing.
    const int burst = intervalMs < 10 ? maxBurst : 1;
    int n = 0;
    while (n < burst && nowNs >= dueNs) {
        dueNs += period;
        ++n;
    }
    return n;
}

void VbTimer::wake()
{
    const int n = ticksDue(dueNs_, clock_.nsecsElapsed(), interval_);
    const quint64 gen = generation_;
    QPointer<VbTimer> self(this);
    for (int i = 0; i < n; ++i) {
        ++delivered_;
        emit tick();
        // The handler may have stopped, restarted or deleted the timer.
        if (!self || gen != generation_)
            return;
    }
    arm();
}
