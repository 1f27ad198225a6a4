#pragma once
// A timer as the layouts use it: an interval in milliseconds and an enabled flag; it ticks
// while enabled, also inside modal loops.
//
// Ticks keep to a schedule of deadlines (start + k × interval) rather than to the gaps
// between wake-ups: a plain 1 ms QTimer wakes late often enough to deliver only about 910
// ticks a second, so a wake-up that finds two deadlines passed delivers both. A wake-up
// delivers only a few ticks, so other events are served in between, and a long stall (a
// modal loop starting, the window being dragged) drops its backlog rather than bursting.
//
// It wakes at the deadline itself, to the microsecond, through a timerfd: a QTimer's wait
// is whole milliseconds, rounded up, so its wake-ups drifted up to a millisecond behind the
// schedule before a catch-up, and the last tick of a rendering came that much late.
#include <QObject>
#include <QTimer>

class QSocketNotifier;

class VbTimer : public QObject {
    Q_OBJECT
public:
    explicit VbTimer(QObject* parent = nullptr, int intervalMs = 0, bool enabled = false);
    ~VbTimer() override;

    int interval() const { return interval_; }
    // Changing the interval starts the count-down again.
    void setInterval(int ms);
    bool enabled() const { return enabled_; }
    void setEnabled(bool on);

    // Ticks delivered since the timer was last enabled or given a new interval.
    quint64 ticksDelivered() const { return delivered_; }

    // The most ticks one wake-up may deliver, and how far behind its schedule the timer
    // may fall before it forgets the missed ticks.
    static constexpr int maxBurst = 4;
    static constexpr qint64 maxLagNs = 50'000'000;

    // The schedule's arithmetic for one wake-up at `nowNs` (nanoseconds since the timer
    // started): how many ticks it delivers; `dueNs`, the next deadline, moves on past them.
    static int ticksDue(qint64& dueNs, qint64 nowNs, int intervalMs);

signals:
    void tick();

private:
    void restart();
    void arm();
    void wake();
    void fdReady();

    // The timerfd and its notifier; without them (timerfd refused) a QTimer wakes instead.
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    QTimer timer_;
    // When the schedule started, in nanoseconds of CLOCK_MONOTONIC.
    qint64 startNs_ = 0;
    qint64 dueNs_ = 0;
    quint64 generation_ = 0;
    quint64 delivered_ = 0;
    int interval_ = 0;
    bool enabled_ = false;
};
