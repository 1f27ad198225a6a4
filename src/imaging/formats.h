#pragma once
// The picture formats the program reads and writes, in one table that the reader, the writer,
// "save as" and the batch tool all go by.
#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QSize>
#include <QString>
#include <optional>

class QIODevice;

namespace formats {

enum class Format { Bmp, Png, Jpeg, Gif, WebP, Tiff, Heic, Avif };

// Which library decodes a format.
enum class Decoder { Qt, Heif };

// A whole-file check: false with *why when the file lacks data its own structure promises
// (a cut-off file). Run on the file before it is decoded, and on every written file.
using WholeFileCheck = bool (*)(QIODevice* dev, QString* why);

struct Entry {
    Format format;
    const char* label;          // as an error message names it
    const char* suffixes[3];    // without the dot, lower case; the first is the one written
    Decoder decoder;
    const char* qtName;         // Qt's reader and writer name (also the key Qt reports)
    bool writable;              // this program writes it (Qt's writer, or libheif's encoder)
    Format batchWrites;         // what the batch tool writes for an input of this format
    int quality;                // the writer's quality (-1: none); JPEG: when the input's is unknown
    int compression;            // the writer's compression option (-1: none)
    // A check of a cut-off file beyond the reader's own (bmpreader.cpp, cutoff.cpp: BMP's,
    // JPEG's, GIF's first picture); nullptr where those are all.
    WholeFileCheck wholeFile;
    // Bytes the decoder holds beside the picture it hands over, per pixel (its own planes)
    // and whether it holds the whole file in memory while it decodes.
    int decoderBytesPerPixel;
    bool holdsFile;
    // The writer seeks back to patch what it wrote first (libtiff): it writes to memory, and
    // the whole encoded file is then written out.
    bool writerSeeks;
};

// Every format, in the order above.
const Entry* table(int* count);
const Entry& entry(Format f);
// The entry of the format Qt reports for a file ("jpeg", "tiff"), or nullptr.
const Entry* byQtName(const QByteArray& name);
// The entry whose suffix the name ends in (any case), or nullptr.
const Entry* bySuffix(const QString& name);

// What a name asks to be written as: a written format's suffix (.png, .jpg, .jpeg, .webp,
// .tif, .tiff, .heic, .heif, .avif, any case) gives that format; a suffix no other format
// has, or none, gives BMP. A suffix of a format that is not written (GIF, or a HEIF whose
// encoder this system lacks) is refused: std::nullopt, with *why.
std::optional<Format> forOutputName(const QString& name, QString* why = nullptr);
// Whether this program writes the format here (HEIC and AVIF: libheif has the encoder).
bool writes(Format f);
// The suffix a format is written under (without the dot).
QString suffix(Format f);

// HEIF's brands (HEIC, AVIF), from the file's first bytes; std::nullopt for any other file.
std::optional<Format> sniffHeif(QIODevice* dev);
// Whether this libheif has a decoder for the format (HEVC for HEIC, AV1 for AVIF).
bool heifDecodes(Format f);

// What a HEIF file's primary picture is, read from its boxes before anything is decoded.
struct HeifInfo {
    QSize size;   // upright, as it is handed over
    QSize coded;  // as it is stored (the decoder's planes)
};
std::optional<HeifInfo> heifInfo(QIODevice* dev, QString* why);
// The primary picture, upright (the file's own rotation and mirroring applied), as
// Format_RGB32. Call only after heifInfo() and the caller's limits.
std::optional<QImage> heifDecode(QIODevice* dev, QString* why);

// The upright picture from one stored as the transformation says (an EXIF orientation as
// Qt reports it): mirrored and flipped in place, turned by a quarter into a new picture.
// Format_RGB32 in and out; std::nullopt when there is no memory for the turn.
std::optional<QImage> upright(QImage img, QImageIOHandler::Transformations t);

// The quality (1-100) a JPEG file was written at, estimated from its luminance and
// chrominance quantisation tables against the IJG tables libjpeg scales; std::nullopt when
// it has none. The device is left where it was.
std::optional<int> jpegQuality(QIODevice* dev);

// What quality to note for a picture read from this file (see qualityKey): a JPEG's
// estimate, a lossless WebP's 100; std::nullopt for other files.
std::optional<int> sourceQuality(Format f, QIODevice* dev);

// The key under which read() notes, in the picture's text, the quality a JPEG was written
// at (estimated) or that a WebP was lossless (100), so that writing the picture in that
// format again keeps about that quality. Empty for the other formats: a quality noted
// for one format means nothing to another (Qt's PNG writer takes 90 as "no compression").
QString qualityKey(Format f);

// Whether a format Qt reports is one this program reads: the table's, and the few Qt reads
// by itself that the program has always taken (ICO, PBM/PGM/PPM, XBM, XPM). The other
// plugins of the same package (TGA, MNG, ICNS, WBMP) are not: TGA has no signature, and
// random bytes would pass for one.
bool qtReadable(const QByteArray& name);

// Whether a written file holds the whole picture of size s in format f: the format's
// whole-file check, and the size its header gives.
bool writtenWhole(QIODevice* written, Format f, QSize s, QString* why);

} // namespace formats
