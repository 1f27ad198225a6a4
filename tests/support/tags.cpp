/*
 * Writes a fixed set of Exif, XMP and IPTC tags into an encoded file and reads the same tags back
 * into PhotoTags. Both directions work on bytes in memory through exiv2, except that HEIF files
 * are read by decodedHeif first and only their raw blocks go to exiv2. Both readings end in fill,
 * so the tags are looked up the same way.
 */
#include "tags.h"

#include "encoded.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

namespace testsupport {

namespace {

// The pointer is borrowed: it holds only while b lives unchanged.
const Exiv2::byte* bytes(const QByteArray& b) { return reinterpret_cast<const Exiv2::byte*>(b.constData()); }

QString text(const Exiv2::ExifData& d, const char* key)
{
    // An absent key gives an empty string instead of an exception, which fill relies on for the
    // orientation.
    const auto i = d.findKey(Exiv2::ExifKey(key));
    return i == d.end() ? QString() : QString::fromStdString(i->toString());
}

QString text(const Exiv2::XmpData& d, const char* key)
{
    const auto i = d.findKey(Exiv2::XmpKey(key));
    return i == d.end() ? QString() : QString::fromStdString(i->toString());
}

// exif is not const because ExifThumb's constructor takes a changeable reference.
void fill(PhotoTags& t, Exiv2::ExifData& exif, const Exiv2::XmpData& xmp, const Exiv2::IptcData& iptc)
{
    t.make = text(exif, "Exif.Image.Make");
    t.taken = text(exif, "Exif.Photo.DateTimeOriginal");
    t.latitude = text(exif, "Exif.GPSInfo.GPSLatitude");
    const QString o = text(exif, "Exif.Image.Orientation");
    t.orientation = o.isEmpty() ? 0 : o.toInt();
    t.thumbnail = Exiv2::ExifThumb(exif).copy().size_ > 0;
    t.title = text(xmp, "Xmp.dc.title");
    t.xmpOrientation = text(xmp, "Xmp.tiff.Orientation");
    t.xmpKeyword = text(xmp, "Xmp.dc.subject");
    const auto k = iptc.findKey(Exiv2::IptcKey("Iptc.Application2.Keywords"));
    t.keyword = k == iptc.end() ? QString() : QString::fromStdString(k->toString());
}

} // namespace

QByteArray withTags(const QByteArray& file, int orientation)
{
    try {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(bytes(file), long(file.size()));
        image->readMetadata();
        // The three sets start empty and are set whole, so they replace the file's own tags
        // instead of merging with them.
        Exiv2::ExifData exif;
        exif["Exif.Image.Make"] = "RupeloCam";
        exif["Exif.Photo.DateTimeOriginal"] = "2026:05:04 10:11:12";
        exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
        Exiv2::URationalValue lat;
        // Degrees, minutes and seconds as three fractions: 35° 41' 2".
        lat.read("35/1 41/1 2/1");
        exif["Exif.GPSInfo.GPSLatitude"] = lat;
        // The cast picks exiv2's unsigned short value, the type Exif gives this tag.
        exif["Exif.Image.Orientation"] = uint16_t(orientation);
        QImage small(16, 16, QImage::Format_RGB32);
        small.fill(Qt::red);
        const QByteArray thumb = encodedWithQt(small, "jpeg");
        Exiv2::ExifThumb(exif).setJpegThumbnail(bytes(thumb), long(thumb.size()));
        image->setExifData(exif);
        Exiv2::XmpData xmp;
        // A title is stored per language, so the value names its language before the text.
        xmp["Xmp.dc.title"] = "lang=\"x-default\" Picnic";
        xmp["Xmp.tiff.Orientation"] = std::to_string(orientation);
        image->setXmpData(xmp);
        Exiv2::IptcData iptc;
        iptc["Iptc.Application2.Keywords"] = "beach";
        image->setIptcData(iptc);
        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        // After writeMetadata the image's io holds the new file; it has to be open to be read.
        io.open();
        Exiv2::DataBuf b = io.read(io.size());
        io.close();
        return QByteArray(reinterpret_cast<const char*>(b.pData_), b.size_);
    } catch (const std::exception&) {
        // exiv2's errors derive from std::exception, so a file it cannot handle ends here.
        return {};
    }
}

PhotoTags tagsOf(const QByteArray& file)
{
    PhotoTags t;
    try {
        if (file.mid(4, 4) == "ftyp") {
            const HeifFile h = decodedHeif(file);
            Exiv2::ExifData exif;
            Exiv2::XmpData xmp;
            // libheif's block starts with the offset of the TIFF header behind it.
            if (h.exif.size() > 4) {
                // The offset is big-endian. Bytes 0 0 0 6 give 6, so the TIFF header is at 4 + 6 =
                // 10, behind the six bytes "Exif" and two zeros.
                const quint32 skip = quint32(uchar(h.exif[0])) << 24 | quint32(uchar(h.exif[1])) << 16
                    | quint32(uchar(h.exif[2])) << 8 | uchar(h.exif[3]);
                const QByteArray tiff = h.exif.mid(4 + qsizetype(skip));
                Exiv2::ExifParser::decode(exif, bytes(tiff), uint32_t(tiff.size()));
            }
            if (!h.xmp.isEmpty())
                Exiv2::XmpParser::decode(xmp, h.xmp.toStdString());
            // This path has no IPTC, so keyword stays empty.
            fill(t, exif, xmp, Exiv2::IptcData());
            return t;
        }
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(bytes(file), long(file.size()));
        image->readMetadata();
        fill(t, image->exifData(), image->xmpData(), image->iptcData());
    } catch (const std::exception&) {
    }
    // fill comes last in both paths, so an exception before it returns t with its defaults.
    return t;
}

} // namespace testsupport
