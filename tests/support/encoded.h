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

// What encoded bytes are, by their signature alone: "bmp", "png", "jpeg", "webp", "tiff",
// "gif", a HEIF file's brand ("heic", "avif", ...), "missing" for no bytes, else "?".
QString signatureOf(const QByteArray& b);

} // namespace testsupport
