#pragma once
// The one picture reader every path uses.
#include <QImage>
#include <QString>
#include <optional>

class QByteArray;
class QIODevice;
class QMimeData;

namespace picture {

// The program's coordinates are 16-bit, and a picture must fit in memory comfortably.
constexpr int maxSide = 32767;
constexpr qint64 maxPixels = qint64(256) * 1024 * 1024;
// A file this much smaller than its pixel count is refused before decoding (a flat 1-bit
// PNG, the most compressible real picture, stays well below it).
constexpr qint64 maxPixelsPerByte = 4096;
// Qt's image readers refuse to allocate more than this many megabytes (process-wide).
// A picture at maxPixels in 32 bits per pixel needs exactly this much.
constexpr int allocationLimitMB = int(maxPixels * 4 / (1024 * 1024));

// Set Qt's process-wide allocation limit; read() and fromMime() call it themselves,
// start-up calls it early so Qt's own decoding (the clipboard's) is bounded too.
void installLimits();

// Load a picture file (a relative name is taken from the current directory) as
// Format_RGB32. std::nullopt when it is missing, unreadable, not a picture, too large or
// shorter than its header promises; *why then says what went wrong.
std::optional<QImage> read(const QString& path, QString* why = nullptr);

// The same for a picture held in memory (a clipboard payload, a fuzz input).
std::optional<QImage> readData(const QByteArray& bytes, QString* why = nullptr);

// The same for an open device of the given total length.
std::optional<QImage> readDevice(QIODevice* dev, QString* why = nullptr);

// The picture a clipboard payload holds, through the same checks: encoded image data from
// another program is decoded by readData(); an image placed by this process is checked
// against the same limits. std::nullopt when there is no usable picture.
std::optional<QImage> fromMime(const QMimeData* md, QString* why = nullptr);

// fromMime() on the system clipboard.
std::optional<QImage> fromClipboard(QString* why = nullptr);

// Write a 24-bit BMP through QSaveFile: the old file is replaced only once the new one
// is completely written.
bool writeBmp(const QImage& img, const QString& path, QString* why = nullptr);

} // namespace picture
