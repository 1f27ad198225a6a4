#pragma once
// The one picture reader and the one picture writer every path uses.
#include "imaging/formats.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QByteArray;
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

// Set Qt's process-wide allocation limit and have Qt load its format plugins (once); read()
// and fromMime() call it themselves, start-up calls it early so Qt's own decoding (the
// clipboard's) is bounded too.
void installLimits();
// The allocation limit alone, without the plugins (which take milliseconds to load): set on
// the window's thread before a reader on another thread loads them.
void installAllocationLimit();

// Load a picture file (a relative name is taken from the current directory) as
// Format_RGB32, upright: a JPEG's or TIFF's orientation tag and a HEIF's rotation and
// mirroring are applied, and the limits hold for the upright picture. A JPEG's estimated
// quality (and a lossless WebP's 100) is noted in its text under formats::qualityKey(); its
// EXIF, XMP and IPTC go with it there too (metadata.h), its colour profile is its colour
// space, and a density the file does not state is metadata::kDotsPerMeter.
// The formats are formats.h's. The name is in filename.h's form: its bytes are the file's name. Only a
// regular file is opened; a device, pipe, socket or folder is refused without waiting on
// it. std::nullopt when it is missing, unreadable, not a picture, too large, shorter than
// its header promises, far larger than its bytes could code, damaged so that the decoder
// would have to make up pixels, or changed while it was read; *why then says what went
// wrong, in words a person can act on.
std::optional<QImage> read(const QString& path, QString* why = nullptr);

// The same, with the memory memoryToRead() would count offered to `admit` once the header
// is judged and before anything is decoded (the file opened and judged once); when it
// returns false, nothing is decoded and its reason is in *why.
using Admit = std::function<bool(qint64 bytes, QString* why)>;
std::optional<QImage> read(const QString& path, const Admit& admit, QString* why = nullptr);

// How many bytes reading the picture file will take at most, judged from its header alone
// (the decoded picture, what its conversion needs, and what the decoder keeps beside it); std::nullopt with *why when the file
// cannot be opened or is refused by read() before decoding.
std::optional<qint64> memoryToRead(const QString& path, QString* why = nullptr);

// The same for a picture held in memory (a fuzz input). With upright false the orientation
// is left as stored (a clipboard payload is taken as it comes).
std::optional<QImage> readData(const QByteArray& bytes, QString* why = nullptr, bool upright = true);

// The picture a clipboard payload holds, through the same checks: encoded image data from
// another program is decoded by readData(); an image placed by this process is checked
// against the same limits. std::nullopt when there is no usable picture.
std::optional<QImage> fromMime(const QMimeData* md, QString* why = nullptr);

// fromMime() on the system clipboard.
std::optional<QImage> fromClipboard(QString* why = nullptr);

// The MIME types a pasted picture is taken in, in the order they are tried: PNG first
// (lossless, and what most programs offer), BMP under its several names, then every other
// type the readers decode, by name.
const QStringList& pasteFormats();

using Format = formats::Format;

// The format of a picture file by its content (std::nullopt when it is none the program
// reads, or cannot be opened); only a regular file is looked at.
std::optional<Format> formatOf(const QString& path);

// The format a name asks for (formats::forOutputName): PNG, JPEG, WebP, TIFF, HEIC or AVIF
// by its suffix, in any case; BMP for a suffix of no format, or none. A suffix of a format
// that is not written (GIF) is refused: std::nullopt, with *why.
std::optional<Format> formatForName(const QString& path, QString* why = nullptr);

struct WriteOptions {
    Format format = Format::Bmp;
    // An existing file is replaced; when false, the write fails if the name exists, decided
    // at the moment the new file takes its place.
    bool replace = true;
    // Start writing the data to the disk at once, without waiting for it: a batch that
    // syncs once at its end then finds most of it written already.
    bool startWriteback = false;
    // JPEG's and WebP's quality (1-100; WebP's 100 is lossless); -1: the one the picture's
    // text notes for that format (formats::qualityKey), else the format table's.
    int quality = -1;
    // JPEG's optimised Huffman tables: 2-4 % fewer bytes for half as much time again and a
    // second copy of the picture's coefficients (70 MB at 24 MP). Off for both programs, so
    // that "save as" and a batch write the same bytes for the same picture.
    bool optimizeHuffman = false;
    // The EXIF, XMP and IPTC the picture carries (metadata.h) are written where the format
    // has a place for them; false writes the pixels alone.
    bool keepMetadata = true;
};

// For a program that writes pictures, at its start: a write beyond the file size limit
// (ulimit -f) fails with "File too large" like any failed write, instead of killing the
// program; and on SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE the temporaries of the writes
// under way are removed before the program ends by the signal as it would have.
void installSignalHandlers();

// Write a picture (a 24-bit BMP, a PNG, a JPEG, a WebP, an LZW TIFF, a HEIC or an AVIF),
// with its colour profile and metadata where the format holds them, under a name in
// filename.h's form. The new file is written beside the old, without a name where the file
// system allows it (otherwise under a hidden temporary one), checked to hold the whole
// picture, and only then renamed into place, with the old file's permission bits: after any
// failure the old file is untouched. A symbolic link is written through, dangling or not,
// and stays a link. Only a regular file is replaced; a device, pipe, socket or folder
// of that name is refused and left as it is. The data is handed to the system, not forced
// to the disk (syncToDisk() does that for a batch). false with *why on failure.
bool write(const QImage& img, const QString& path, const WriteOptions& options, QString* why = nullptr);

// write() as a 24-bit BMP, replacing an existing file.
bool writeBmp(const QImage& img, const QString& path, QString* why = nullptr);

// Force files written by write() onto the disk, with the folders that name them; false with
// *why when the system reports an error. Much cheaper after writes with startWriteback.
bool syncToDisk(const QStringList& paths, QString* why = nullptr);

// The system's words for an errno value ("No space left on device").
QString errnoText(int error);

} // namespace picture
