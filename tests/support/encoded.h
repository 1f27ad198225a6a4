#pragma once
// Pictures encoded as the libraries make them, for the suites that read or write files of
// every format: Qt's writers, and libheif's HEVC and AV1 encoders (x265, aom).
#include <QByteArray>
#include <QImage>
#include <QString>

namespace testsupport {

// The picture as Qt's writer for `format` writes it (at `quality`, when given); empty when
// it cannot.
QByteArray encodedWithQt(const QImage& img, const char* format, int quality = -1);

enum class Heif { Hevc, Av1 };
// The picture as a HEIC (Hevc) or AVIF (Av1) at quality 95; empty when this libheif has no
// such encoder.
QByteArray encodedHeif(const QImage& img, Heif codec);

// A HEIC or AVIF file as libheif decodes it, without the program's reader: the primary
// picture (Format_ARGB32 when it has alpha, else Format_RGB32; null when it cannot be
// decoded), its raw ICC profile, its EXIF block (as stored: a 4-byte offset to the TIFF
// header first) and its XMP.
struct HeifFile {
    QImage picture;
    QByteArray icc, exif, xmp;
};
HeifFile decodedHeif(const QByteArray& file);

// What encoded bytes are, by their signature alone: "bmp", "png", "jpeg", "webp", "tiff",
// "gif", a HEIF file's brand ("heic", "avif", ...), "missing" for no bytes, else "?".
QString signatureOf(const QByteArray& b);

} // namespace testsupport
