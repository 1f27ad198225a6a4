#pragma once
// What the file dialog does with a name: open it as the picture to work on, or save the
// picture under it. A file dropped on the main window opens the same way.
#include <QString>
#include <functional>

class QObject;

class QWidget;

namespace fileactions {

// Loads the named file (relative to the current directory, exactly as given) and hands it to
// the main window to work on. On failure reports it and changes nothing; returns false.
bool openPicture(const QString& name);
// The same with the file decoded on a thread of its own, so the window goes on answering:
// decoded() as soon as the decoder is done, then then(true) once the main window has the
// picture, or then(false) after the failure's report; from the event loop, and never once
// the returned function has given up on it, or context is gone.
std::function<void()> openPictureLater(const QString& name, QObject* context, std::function<void()> decoded,
                                       std::function<void(bool)> then);

// Writes the main window's picture under exactly that name, in the format its suffix asks
// for (PNG, JPEG, WebP, TIFF, HEIC, AVIF; picture::formatForName), otherwise as a 24-bit
// BMP, with the metadata and colour profile the picture carries. A name holding a wildcard,
// or naming a format that is not written (GIF), is refused; an existing file is replaced
// only by a completely written one.
bool savePicture(const QString& name);
// The dialog's save: the same, written off the window's thread (saving.h) so that the
// window answers meanwhile, with the busy cursor; a second save waits for the first. A
// refused name or a failed write is said on standard error and reported (reportSaveFailure)
// once known. The picture saved is the one at this moment, whatever is drawn meanwhile.
void startSave(const QString& name);
// Whether a save started so is still being written (or waits to be).
bool saveUnderWay();
// Whether a name holds a wildcard ("*" or "?"): never a file name for this program.
bool hasWildcard(const QString& name);
// The save failure's report (shown once the dialog has gone).
void reportSaveFailure();

// Lets files be dropped onto the main window: the first local file opens as above.
void acceptPictureDrops(QWidget* window);

// The error report (first line, second line, modal show). Tests may replace it; the
// previous reporter is returned.
using Reporter = std::function<void(const QString& first, const QString& second)>;
Reporter setReporter(Reporter r);
void report(const QString& first, const QString& second);

} // namespace fileactions
