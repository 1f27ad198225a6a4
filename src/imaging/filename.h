#pragma once
// File names are bytes on this system, and not every name is valid UTF-8. Inside the
// program a name is a QString that still gives back exactly its bytes: valid UTF-8 decodes
// as usual, and every byte that is not part of valid UTF-8 becomes the lone low surrogate
// U+DC00 + byte (the "surrogate escape" scheme), which no real text contains.
//
// Qt's own QFile::encodeName()/decodeName() lose such bytes, so a name that may have come
// from outside is opened with toNative() and POSIX calls, never through QFile(QString).
#include <QByteArray>
#include <QString>

namespace filename {

// A name as the system gave it (argv, readdir) to the program's form.
QString fromNative(const QByteArray& bytes);

// The program's form back to the exact bytes.
QByteArray toNative(const QString& name);

// For showing a name in a window or a message: escaped bytes as U+FFFD.
QString forDisplay(const QString& name);

// The folder part of a native path: everything before its last slash ("/" for a name just
// under the root, "." for a bare name).
QByteArray folderOf(const QByteArray& path);

} // namespace filename
