#pragma once
// A photo's metadata for the tests, written and read through exiv2 (and libheif's own
// blocks for HEIC and AVIF), without the program's code.
#include <QByteArray>
#include <QString>

namespace testsupport {

// The tags a phone writes that the tests follow.
struct PhotoTags {
    QString make;        // Exif.Image.Make
    QString taken;       // Exif.Photo.DateTimeOriginal
    QString latitude;    // Exif.GPSInfo.GPSLatitude
    int orientation = 0; // Exif.Image.Orientation, 0 when absent
    bool thumbnail = false;
    QString title;       // Xmp.dc.title
    QString xmpOrientation; // Xmp.tiff.Orientation
    QString keyword;     // Iptc.Application2.Keywords
    QString xmpKeyword;  // Xmp.dc.subject (where IPTC's keywords go without a place for IPTC)
};

// The encoded file with these tags (and a 16 x 16 JPEG thumbnail) written into it by exiv2;
// empty when exiv2 cannot.
QByteArray withTags(const QByteArray& file, int orientation);
// The tags of an encoded file, as exiv2 reads them (for HEIC and AVIF, from the EXIF and
// XMP blocks libheif finds).
PhotoTags tagsOf(const QByteArray& file);

} // namespace testsupport
