#include "platform/vbtimer.h"

#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

qint64 monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

VbTimer::VbTimer(QObject* parent, int intervalMs, bool enabled) : QObject(parent), interval_(intervalMs)
{
    fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ >= 0) {
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &VbTimer::fdReady);
    } else {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, &VbTimer::wake);
    }
    setEnabled(enabled);
}

VbTimer::~VbTimer()
{
    delete notifier_;
    if (fd_ >= 0)
        ::close(fd_);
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
        startNs_ = monotonicNs();
        dueNs_ = qint64(interval_) * 1'000'000;
        arm();
    } else if (fd_ >= 0) {
        const itimerspec off{};
        ::timerfd_settime(fd_, 0, &off, nullptr);
    } else {
        timer_.stop();
    }
}

void VbTimer::arm()
{
    if (fd_ >= 0) {
        // At the deadline itself; one already passed fires at once, after pending events.
        const qint64 at = std::max<qint64>(startNs_ + dueNs_, 1);
        itimerspec when{};
        when.it_value.tv_sec = time_t(at / 1'000'000'000);
        when.it_value.tv_nsec = long(at % 1'000'000'000);
        ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr);
        return;
    }
    // Wake at the next deadline, never before it (the wait rounds up to whole milliseconds);
    // a timer still behind its schedule wakes as soon as pending events are served.
    const qint64 wait = dueNs_ - (monotonicNs() - startNs_);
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
    const int n = ticksDue(dueNs_, monotonicNs() - startNs_, interval_);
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

void VbTimer::fdReady()
{
    // Only an expiry of the present setting wakes: a readiness seen before the timer was
    // stopped or set again finds nothing to read.
    std::uint64_t expiries = 0;
    if (::read(fd_, &expiries, sizeof expiries) != ssize_t(sizeof expiries) || !enabled_ || interval_ <= 0)
        return;
    wake();
}
