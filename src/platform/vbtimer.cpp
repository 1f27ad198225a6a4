#include "platform/vbtimer.h"

VbTimer::VbTimer(QObject* parent, int intervalMs, bool enabled) : QObject(parent), interval_(intervalMs)
{
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &VbTimer::tick);
    setEnabled(enabled);
}

void VbTimer::setInterval(int ms)
{
    interval_ = ms;
    restart();
}

void VbTimer::setEnabled(bool on)
{
    enabled_ = on;
    restart();
}

void VbTimer::restart()
{
    // An interval of 0 means the timer does not tick at all.
    if (enabled_ && interval_ > 0)
        timer_.start(interval_);
    else
        timer_.stop();
}
