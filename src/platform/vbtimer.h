#pragma once
// A timer as the layouts use it: an interval in milliseconds and an enabled flag; it ticks
// while enabled, also inside modal loops.
#include <QObject>
#include <QTimer>

class VbTimer : public QObject {
    Q_OBJECT
public:
    explicit VbTimer(QObject* parent = nullptr, int intervalMs = 0, bool enabled = false);

    int interval() const { return interval_; }
    void setInterval(int ms);
    bool enabled() const { return enabled_; }
    void setEnabled(bool on);

signals:
    void tick();

private:
    void restart();

    QTimer timer_;
    int interval_ = 0;
    bool enabled_ = false;
};
