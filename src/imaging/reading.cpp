#include "imaging/reading.h"

#include "imaging/picture.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

namespace picture {

// Shared by the reading, its thread and the call that delivers the result: whichever ends
// last frees it.
struct Reading::State {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> delivered{false};
    QPointer<QObject> context;
    Done done;
};

namespace {

void deliver(const std::shared_ptr<Reading::State>& s, std::optional<QImage> img, const QString& why)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || s->cancelled.load())
        return;
    // Queued to the application's thread, where the context lives and is looked at (a
    // QPointer is no guard across threads), after the caller's own code has returned.
    QMetaObject::invokeMethod(
        app,
        [s, img = std::move(img), why]() mutable {
            if (!s->context || s->cancelled.load() || s->delivered.exchange(true))
                return;
            Reading::Done done = std::move(s->done);
            done(std::move(img), why);
        },
        Qt::QueuedConnection);
}

void run(const std::shared_ptr<Reading::State>& s, const Reading::Work& work)
{
    QString why;
    std::optional<QImage> img;
    try {
        if (!s->cancelled.load())
            img = work(&why);
    } catch (const std::bad_alloc&) {
        img.reset();
        why = QStringLiteral("out of memory");
    }
    deliver(s, std::move(img), why);
}

} // namespace

std::shared_ptr<Reading> Reading::start(Work work, QObject* context, Done done)
{
    std::shared_ptr<Reading> r(new Reading);
    r->state_ = std::make_shared<State>();
    r->state_->context = context;
    r->state_->done = std::move(done);
    std::shared_ptr<State> s = r->state_;
    try {
        std::thread([s, work] { run(s, work); }).detach();
    } catch (const std::system_error&) {
        run(s, work); // no thread to be had: decoded here, handed over all the same
    }
    return r;
}

std::shared_ptr<Reading> Reading::file(const QString& path, QObject* context, Done done)
{
    return start([path](QString* why) { return picture::read(path, why); }, context, std::move(done));
}

std::shared_ptr<Reading> Reading::data(const QByteArray& bytes, QObject* context, Done done)
{
    return start([bytes](QString* why) { return picture::readData(bytes, why, false); }, context, std::move(done));
}

void Reading::cancel()
{
    state_->cancelled.store(true);
}

bool Reading::pending() const
{
    return !state_->cancelled.load() && !state_->delivered.load() && state_->context;
}

Reading::~Reading()
{
    cancel(); // a reading no one holds any more is no one's
}

} // namespace picture
