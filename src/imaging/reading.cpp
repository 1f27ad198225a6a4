#include "imaging/reading.h"

#include "imaging/picture.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// The works running on threads of their own, for settle().
struct Running {
    std::mutex m;
    std::condition_variable none;
    int n = 0;
    void begin()
    {
        std::lock_guard<std::mutex> lock(m);
        ++n;
    }
    void end()
    {
        std::lock_guard<std::mutex> lock(m);
        if (--n == 0)
            none.notify_all();
    }
};

// Never destroyed: a thread may end after the statics are gone.
Running& running()
{
    static Running* r = new Running;
    return *r;
}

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
    running().begin();
    try {
        std::thread([s, work]() mutable {
            run(s, work);
            // What the work and the delivery hold goes first: after end() the program may
            // be ending.
            s.reset();
            work = nullptr;
            running().end();
        }).detach();
    } catch (const std::system_error&) {
        running().end();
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

bool Reading::settle(int timeoutMs)
{
    Running& r = running();
    std::unique_lock<std::mutex> lock(r.m);
    return r.none.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return r.n == 0; });
}

Reading::~Reading()
{
    cancel(); // a reading no one holds any more is no one's
}

} // namespace picture
