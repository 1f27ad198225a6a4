#pragma once
// A timer as the layouts use it: an interval in milliseconds and an enabled flag; it ticks
// while enabled, also inside modal loops.
//
// Ticks keep to a schedule of deadlines (start + k × interval) rather than to the gaps
// between wake-ups: a plain 1 ms QTimer wakes late often enough to deliver only about 910
// ticks a second, so a wake-up that finds two deadlines passed delivers both. A wake-up
// delivers only a few ticks, so other events are served in between, and a long stall (a
// modal loop starting, the window being dragged) drops its backlog rather than bursting.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class VbTimer : public QObject {
    Q_OBJECT
public:
    explicit VbTimer(QObject* parent = nullptr, int intervalMs = 0, bool enabled = false);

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

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 dueNs_ = 0;
    quint64 generation_ = 0;
    quint64 delivered_ = 0;
    int interval_ = 0;
    bool enabled_ = false;
};
