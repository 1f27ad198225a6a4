#pragma once
// What a photo carries beside its pixels: EXIF, XMP and IPTC (read and written through
// exiv2, and libheif for HEIC and AVIF), and the density it states.
#include "imaging/formats.h"

#include <QByteArray>
#include <QImage>
#include <QString>

class QFile;

namespace metadata {

struct Carried {
    QByteArray exif; // from its TIFF header on, as EXIF's APP1 segment holds it after "Exif\0\0"
    QByteArray xmp;  // the XMP packet, UTF-8
    QByteArray iptc; // IPTC IIM datasets
    bool isEmpty() const { return exif.isEmpty() && xmp.isEmpty() && iptc.isEmpty(); }
};

// The density a picture is written with when its file stated none (96 dpi, the platform's
// pixel), so that both programs write the same bytes whatever screen either runs on.
constexpr int kDotsPerMeter = 3780;

// After a picture file has been read into img: what the file carries goes with the picture
// (see attach()); a colour profile that only exiv2 finds (HEIC, AVIF) becomes its colour
// space; and a density the file does not state is set to kDotsPerMeter. What Qt's reader
// took for the picture's text under this program's keys is dropped first.
void takeFrom(QImage& img, QFile& file);

// Kept in the picture's own text, so that it follows the picture through the canvas, the
// renderer and undo without anyone passing it along.
void attach(QImage& img, const Carried& c);
Carried of(const QImage& img);
// The picture without it, at kDotsPerMeter (a pasted picture, the copy to the clipboard).
QImage without(QImage img);

// Whether a format has a place for EXIF, XMP or IPTC: JPEG, PNG, WebP, TIFF, HEIC, AVIF.
bool holds(formats::Format f);

// What is written in format f: the orientation 1 (the pixels are upright already), no
// stored thumbnail (it shows the picture before the change); for formats with no place for
// IPTC's own datasets (WebP, HEIC, AVIF) the IPTC fields go into the XMP, as photo tools
// map them.
Carried forWriting(const Carried& c, formats::Format f);

// Puts it into the bytes of an encoded JPEG, PNG, WebP or TIFF file. false with *why.
bool embed(QByteArray* file, formats::Format f, const Carried& c, QString* why);

// The metadata of a picture file, read by exiv2 (for a test's fixture and the reader).
Carried readFile(const QByteArray& nativePath, QByteArray* icc = nullptr);

} // namespace metadata
