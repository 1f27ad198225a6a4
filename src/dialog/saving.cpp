#include "dialog/saving.h"

#include "platform/mainhost.h"
#include "terminal/terminal.h"

#include <QPointer>
#include <QWidget>

#include <deque>
#include <thread>

namespace saving {

namespace {

struct Job {
    QImage picture;
    QString name;
    picture::WriteOptions options;
    std::function<void(bool, const QString&)> done;
};

// The saves of the main window, a child of it found by its name (the window keeps no member
// for it). Deleting it, with the window, waits for the write under way and writes those
// still waiting: a save asked for is never dropped (a failure then goes to standard error
// alone, the windows being gone).
class Saves : public QObject {
public:
    static constexpr const char* name = "pictureSaves";
    explicit Saves(QWidget* window) : QObject(window), window_(window) { setObjectName(QLatin1String(name)); }
    ~Saves() override
    {
        if (worker_.joinable())
            worker_.join();
        for (Job& job : waiting_) {
            QString why;
            if (!picture::write(job.picture, job.name, job.options, &why))
                terminal::complain(job.name, why.isEmpty() ? QStringLiteral("could not be written") : why);
        }
    }

    bool busy() const { return running_ || !waiting_.empty(); }

    void add(Job job)
    {
        waiting_.push_back(std::move(job));
        if (!running_)
            next();
    }

private:
    void next()
    {
        if (waiting_.empty()) {
            if (window_)
                window_->unsetCursor();
            return;
        }
        running_ = true;
        if (window_)
            window_->setCursor(Qt::BusyCursor);
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        worker_ = std::thread([this, job = std::move(job)]() mutable {
            QString why;
            const bool ok = picture::write(job.picture, job.name, job.options, &why);
            // The pixels are let go on this thread, not the window's.
            job.picture = QImage();
            QMetaObject::invokeMethod(this, [this, ok, why, done = std::move(job.done)] {
                worker_.join();
                running_ = false;
                if (done)
                    done(ok, why);
                next();
            }, Qt::QueuedConnection);
        });
    }

    QPointer<QWidget> window_;
    std::deque<Job> waiting_;
    std::thread worker_;
    bool running_ = false;
};

Saves* saves(bool make)
{
    QWidget* window = mainhost::widget();
    if (!window)
        return nullptr;
    auto* s = dynamic_cast<Saves*>(window->findChild<QObject*>(QLatin1String(Saves::name), Qt::FindDirectChildrenOnly));
    if (!s && make)
        s = new Saves(window);
    return s;
}

} // namespace

void start(const QImage& picture, const QString& name, const picture::WriteOptions& options,
           std::function<void(bool ok, const QString& why)> done)
{
    Saves* s = saves(true);
    if (!s) {
        QString why;
        const bool ok = picture::write(picture, name, options, &why);
        if (done)
            done(ok, why);
        return;
    }
    s->add(Job{picture, name, options, std::move(done)});
}

bool busy()
{
    const Saves* s = saves(false);
    return s && s->busy();
}

} // namespace saving
