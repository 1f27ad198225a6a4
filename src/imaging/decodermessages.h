#pragma once
// What the decoders say while they read, caught instead of reaching standard error: libtiff
// prints its warnings and errors there itself ("Sorry, can not handle images with 5-bit
// samples.", "TIFFReadDirectory: Warning, ..."), beside or instead of the one line a
// failed read is reported in.
#include <QString>
#include <QStringList>

namespace decoders {

// While one lives, libtiff's messages on this thread are kept in it and shown nowhere; the
// messages of other threads, and all of them when none lives, go where they went before.
class Messages {
public:
    Messages();
    ~Messages();
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;

    // libtiff's errors, in order, without the trailing full stop; its warnings are dropped.
    const QStringList& errors() const { return errors_; }
    void addError(const QString& text);

    // Takes libtiff's messages once Qt's TIFF plugin has loaded it (a reader that has
    // picked its handler calls this again); nothing until then, as there are none.
    static void hook();

private:
    Messages* outer_;
    QStringList errors_;
};

} // namespace decoders
