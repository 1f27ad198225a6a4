#pragma once
// HEIC and AVIF written through libheif's encoders (x265 for HEVC, aom for AV1).
#include "imaging/formats.h"

#include <QByteArray>
#include <QImage>
#include <QString>

namespace heifwriter {

// What goes into the file beside the pixels.
struct Extras {
    QByteArray icc;  // the colour profile, as an ICC file holds it
    QByteArray exif; // EXIF from its TIFF header on
    QByteArray xmp;  // the XMP packet
};

// Encodes the picture (Format_RGB32, or Format_ARGB32 whose alpha is then kept) as a whole
// HEIC or AVIF file into *out, at quality 1-100. false with *why when the encoder is missing
// or fails.
bool encode(const QImage& picture, formats::Format f, int quality, const Extras& extras, QByteArray* out,
            QString* why);

} // namespace heifwriter
