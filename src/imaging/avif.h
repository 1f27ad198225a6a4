#pragma once
// AVIF pixels through libavif, with dav1d's threads and libyuv's colour conversion: three
// times faster than libheif's path for the same picture. libavif is loaded when the first
// AVIF is decoded (linked, it would bring some twenty libraries to every start).
#include <QImage>
#include <QString>
#include <optional>

class QIODevice;

namespace avif {

// The picture in the file, as Format_RGB32; std::nullopt with *why when libavif refuses it.
// *declined is set instead when this path leaves the file to libheif: libavif is not to be
// had, or the picture has what only libheif applies here (a crop, a rotation or mirroring,
// an alpha plane, several images).
std::optional<QImage> decode(QIODevice* dev, QString* why, bool* declined);

} // namespace avif
