#pragma once
// A JPEG's EXIF orientation as the file stores it. Qt's JPEG reader takes the tag only when
// it is a SHORT, as the standard says; cameras and tools also write it as a LONG, which
// exiftool, libtiff (for a TIFF) and browsers read, so the picture came out on its side.
#include <QImageIOHandler>
#include <optional>

class QIODevice;

namespace orientation {

// The orientation in IFD0 of the JPEG's Exif segment, SHORT or LONG, as Qt's
// transformation; std::nullopt when there is none or it is not 1 to 8.
std::optional<QImageIOHandler::Transformations> jpegExif(QIODevice* dev);

} // namespace orientation
