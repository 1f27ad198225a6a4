#include "imaging/decodermessages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <dlfcn.h>

namespace decoders {

namespace {

// libtiff's handler type (tiffio.h's TIFFErrorHandler), a stable part of its interface.
using Handler = void (*)(const char* module, const char* fmt, va_list args);
using SetHandler = Handler (*)(Handler);

thread_local Messages* current = nullptr;
Handler previousError = nullptr, previousWarning = nullptr;
std::atomic<bool> hooked{false};

QString format(const char* module, const char* fmt, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    QString s = QString::fromLocal8Bit(text).trimmed();
    while (s.endsWith(QLatin1Char('.')))
        s.chop(1);
    // The module is a libtiff function's name or the name Qt gave the file ("foo"): not for a person.
    (void)module;
    return s;
}

void onError(const char* module, const char* fmt, va_list args)
{
    if (Messages* m = current) {
        m->addError(format(module, fmt, args));
        return;
    }
    if (previousError)
        previousError(module, fmt, args);
}

void onWarning(const char* module, const char* fmt, va_list args)
{
    // A warning is about a file that still reads (libtiff mends what it warns of); what
    // matters of it shows as an error or as the picture.
    if (current)
        return;
    if (previousWarning)
        previousWarning(module, fmt, args);
}

} // namespace

void Messages::hook()
{
    if (hooked.load(std::memory_order_acquire))
        return;
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    if (hooked.load())
        return;
    // The libtiff Qt's TIFF plugin has loaded, if it has: linking it here would load it (and
    // the libraries it needs) at every start for nothing.
    for (const char* name : {"libtiff.so.6", "libtiff.so.5"}) {
        void* lib = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
        if (!lib)
            continue;
        auto setError = reinterpret_cast<SetHandler>(::dlsym(lib, "TIFFSetErrorHandler"));
        auto setWarning = reinterpret_cast<SetHandler>(::dlsym(lib, "TIFFSetWarningHandler"));
        if (setError && setWarning) {
            previousError = setError(onError);
            previousWarning = setWarning(onWarning);
            hooked.store(true, std::memory_order_release);
        }
        ::dlclose(lib); // the plugin keeps it loaded
        return;
    }
}

Messages::Messages() : outer_(current)
{
    hook();
    current = this;
}

Messages::~Messages()
{
    current = outer_;
}

void Messages::addError(const QString& text)
{
    if (errors_.size() < 16)
        errors_ << text;
}

} // namespace decoders
