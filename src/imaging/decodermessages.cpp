#include "imaging/decodermessages.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace decoders {

namespace {

thread_local Messages* current = nullptr;
TIFFErrorHandler previousError = nullptr, previousWarning = nullptr;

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

Messages::Messages() : outer_(current)
{
    // libtiff keeps one handler for the process: set once, it tells the threads apart.
    static std::once_flag once;
    std::call_once(once, [] {
        previousError = TIFFSetErrorHandler(onError);
        previousWarning = TIFFSetWarningHandler(onWarning);
    });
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
