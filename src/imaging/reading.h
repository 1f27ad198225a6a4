#pragma once
// A picture decoded on a thread of its own, so that the window that asked goes on answering
// while a large or slow file decodes, and can give up on it.
#include <QByteArray>
#include <QImage>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace picture {

class Reading {
public:
    // The picture, or std::nullopt and why; called from the event loop, never from within
    // start().
    using Done = std::function<void(std::optional<QImage> picture, const QString& why)>;
    using Work = std::function<std::optional<QImage>(QString* why)>;

    // Runs work on a thread of its own and hands its result to done on the application's
    // thread (context must live there), unless cancel() came first, the reading has been
    // let go of, or context is gone by then. When no thread can be started
    // (the system's limits), the work runs here and now, and done still comes later.
    static std::shared_ptr<Reading> start(Work work, QObject* context, Done done);
    // picture::read() of a file / readData() of bytes (a clipboard payload, taken as it comes).
    static std::shared_ptr<Reading> file(const QString& path, QObject* context, Done done);
    static std::shared_ptr<Reading> data(const QByteArray& bytes, QObject* context, Done done);

    // done will not be called. The decoder cannot be stopped midway: it runs on to its end
    // on its thread, and what it makes is dropped.
    void cancel();
    // Until done has been called, cancel(), or the context is gone (call on its thread).
    bool pending() const;

    // Waits, at most timeoutMs, until no reading's work runs any more (a cancelled one runs on
    // to its end); true when none does. For the program's end: a decoder still at work while
    // the application and the statics it uses are destroyed could crash the exit.
    static bool settle(int timeoutMs);

    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading();

    struct State; // shared with the thread and the delivery

private:
    Reading() = default;
    std::shared_ptr<State> state_;
};

} // namespace picture
