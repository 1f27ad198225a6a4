/*
 * Reads a photo's EXIF, XMP and IPTC through exiv2, keeps them as base64 text inside the QImage,
 * and puts them into an encoded file again. On reading, takeFrom() clears the picture with
 * without(), gathers the blocks with carriedOf() and stores them with attach(). On writing, of()
 * takes them out, forWriting() adapts them to the target format and embed() patches them into the
 * encoded bytes. The public functions that use exiv2 run initOnce() first.
 */
#include "imaging/metadata.h"
#include "imaging/reason.h"

#include "imaging/bytes.h"

#include <QColorSpace>
#include <QFile>

// exiv2 0.27's headers still name std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <cstdio>
#include <mutex>
#include <string>

namespace metadata {

namespace {

using formats::Format;

const QString kExif = QStringLiteral("rupelo.exif");
const QString kXmp = QStringLiteral("rupelo.xmp");
const QString kIptc = QStringLiteral("rupelo.iptc");

using reason::fail;

// exiv2's XMP toolkit must be set up once before threads share it (the batch's workers),
// with a lock of its own; exiv2's warnings about odd files stay off standard error.
std::mutex xmpLock;
void xmpLockFct(void*, bool lock)
{
    if (lock)
        xmpLock.lock();
    else
        xmpLock.unlock();
}
void initOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(xmpLockFct, nullptr);
#ifdef EXV_ENABLE_BMFF
        Exiv2::enableBMFF(true);
#endif
    });
}

QByteArray fromBuf(const Exiv2::DataBuf& b)
{
    return b.size_ > 0 ? QByteArray(reinterpret_cast<const char*>(b.pData_), b.size_) : QByteArray();
}

// Needs readMetadata() to have run on the image. exiv2 may throw in here, which the callers catch.
Carried carriedOf(Exiv2::Image& image)
{
    Carried c;
    if (!image.exifData().empty()) {
        Exiv2::Blob blob;
        // EXIF values depend on the byte order, so the file's own is kept; a file that has none
        // gets little endian.
        Exiv2::ExifParser::encode(blob, image.byteOrder() == Exiv2::invalidByteOrder ? Exiv2::littleEndian
                                                                                     : image.byteOrder(),
                                  image.exifData());
        c.exif = QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
    }
    // The packet as the file stored it is preferred; one is built from the parsed properties only
    // if there is none.
    if (!image.xmpPacket().empty())
        c.xmp = QByteArray::fromStdString(image.xmpPacket());
    else if (!image.xmpData().empty()) {
        std::string packet;
        if (Exiv2::XmpParser::encode(packet, image.xmpData(), Exiv2::XmpParser::useCompactFormat) == 0)
            c.xmp = QByteArray::fromStdString(packet);
    }
    if (!image.iptcData().empty())
        c.iptc = fromBuf(Exiv2::IptcParser::encode(image.iptcData()));
    return c;
}

using bytes::be;
using bytes::le;
using bytes::readAt;

// Whether the file states its density, where Qt's readers take one from (JFIF's pixels per
// inch or centimetre, PNG's pHYs in metres, a BMP's header, a TIFF's resolution unit).
// For a BMP the stated density itself, which the project's own decoder does not set.
bool densityStated(QIODevice* dev, const Exiv2::Image* image, QSize* bmp)
{
    // Eighteen bytes reach to the end of JFIF's density: the unit at 13, x at 14 and y at 16. Unit
    // 0 gives only a pixel ratio, so it does not count.
    const QByteArray h = readAt(dev, 0, 18);
    if (h.startsWith("\xFF\xD8\xFF\xE0") && h.mid(6, 5) == QByteArray("JFIF\0", 5))
        return (h[13] == 1 || h[13] == 2) && be(h, 14, 2) > 0 && be(h, 16, 2) > 0;
    if (h.startsWith("\x89PNG\r\n\x1a\n")) {
        // Walks the chunks by their 8-byte heads and stops at IDAT, as pHYs has to come before the
        // pixel data.
        for (qint64 at = 8; at + 8 <= dev->size();) {
            const QByteArray c = readAt(dev, at, 8);
            if (c.size() < 8 || c.mid(4, 4) == "IDAT" || c.mid(4, 4) == "IEND")
                return false;
            if (c.mid(4, 4) == "pHYs") {
                const QByteArray p = readAt(dev, at + 8, 9);
                return p.size() == 9 && p[8] == 1 && be(p, 0, 4) > 0 && be(p, 4, 4) > 0;
            }
            // Length, type and checksum take 12 bytes beside the data: a 13-byte IHDR at 8 puts
            // the next chunk at 33.
            at += 12 + qint64(be(c, 0, 4));
        }
        return false;
    }
    if (h.startsWith("BM")) {
        const QByteArray b = readAt(dev, 14, 32);
        // A header under 40 bytes has no density fields. In b they are at 24 and 28, which is 38
        // and 42 in the file.
        if (b.size() < 32 || le(b, 0, 4) < 40)
            return false;
        const qint32 x = qint32(le(b, 24, 4)), y = qint32(le(b, 28, 4));
        if (x <= 0 || y <= 0)
            return false;
        *bmp = QSize(x, y);
        return true;
    }
    if ((h.startsWith("II*") || h.startsWith("MM\0*")) && image) {
        const Exiv2::ExifData& exif = const_cast<Exiv2::Image*>(image)->exifData();
        const auto unit = exif.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
        const auto x = exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
        // Unit 2 is the inch and 3 the centimetre; 1 means no absolute unit, so the resolution
        // then states no density.
        return unit != exif.end() && x != exif.end() && (unit->toLong() == 2 || unit->toLong() == 3);
    }
    return false;
}

// For descriptor 7 this gives /proc/self/fd/7. Opening that starts a file position of its own, so
// exiv2's reading does not move the QFile's; the descriptor must stay open meanwhile.
std::string procPath(int fd)
{
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    return name;
}

} // namespace

Carried readFile(const QByteArray& nativePath, QByteArray* icc)
{
    initOnce();
    try {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(nativePath.toStdString(), false);
        if (!image.get())
            return {};
        image->readMetadata();
        if (icc)
            *icc = image->iccProfileDefined() ? fromBuf(*image->iccProfile()) : QByteArray();
        return carriedOf(*image);
    } catch (const std::exception&) {
        return {};
    }
}

void takeFrom(QImage& img, QFile& file)
{
    // Taken before without() overwrites both with kDotsPerMeter.
    const int readX = img.dotsPerMeterX(), readY = img.dotsPerMeterY();
    img = without(std::move(img));
    initOnce();
    // The file as it was opened (the name may stand for another file by now).
    Exiv2::Image::AutoPtr image;
    try {
        image = Exiv2::ImageFactory::open(procPath(file.handle()), false);
        if (image.get())
            image->readMetadata();
    } catch (const std::exception&) {
        // Without an image nothing is attached and a TIFF's density counts as not stated; the
        // other formats are still judged from their bytes.
        image.reset();
    }
    if (image.get()) {
        try {
            attach(img, carriedOf(*image));
            if (!img.colorSpace().isValid() && image->iccProfileDefined()) {
                const QColorSpace cs = QColorSpace::fromIccProfile(fromBuf(*image->iccProfile()));
                if (cs.isValid())
                    img.setColorSpace(cs);
            }
        } catch (const std::exception&) {
            // Metadata exiv2 cannot take apart is left behind; the picture still opens.
        }
    }
    QSize bmp;
    if (densityStated(&file, image.get(), &bmp)) {
        // As Qt's reader took it (a BMP's straight from its header).
        img.setDotsPerMeterX(bmp.isValid() ? bmp.width() : readX);
        img.setDotsPerMeterY(bmp.isValid() ? bmp.height() : readY);
    }
    file.seek(0);
}

void attach(QImage& img, const Carried& c)
{
    // Image text is a QString, which raw bytes would not survive, hence base64: the bytes 4D 4D 00
    // become TU0A. An empty part is stored as empty text, which of() reads back as empty.
    img.setText(kExif, c.exif.isEmpty() ? QString() : QString::fromLatin1(c.exif.toBase64()));
    img.setText(kXmp, c.xmp.isEmpty() ? QString() : QString::fromLatin1(c.xmp.toBase64()));
    img.setText(kIptc, c.iptc.isEmpty() ? QString() : QString::fromLatin1(c.iptc.toBase64()));
}

Carried of(const QImage& img)
{
    Carried c;
    c.exif = QByteArray::fromBase64(img.text(kExif).toLatin1());
    c.xmp = QByteArray::fromBase64(img.text(kXmp).toLatin1());
    c.iptc = QByteArray::fromBase64(img.text(kIptc).toLatin1());
    return c;
}

// Changing a QImage detaches it from its shared copies, so text and density are set only where
// they differ.
QImage without(QImage img)
{
    bool had = false;
    for (const QString& k : {kExif, kXmp, kIptc})
        had = had || !img.text(k).isEmpty();
    if (had)
        attach(img, Carried{});
    if (img.dotsPerMeterX() != kDotsPerMeter || img.dotsPerMeterY() != kDotsPerMeter) {
        img.setDotsPerMeterX(kDotsPerMeter);
        img.setDotsPerMeterY(kDotsPerMeter);
    }
    return img;
}

bool holds(Format f)
{
    switch (f) {
    case Format::Jpeg:
    case Format::Png:
    case Format::WebP:
    case Format::Tiff:
    case Format::Heic:
    case Format::Avif:
        return true;
    default:
        return false;
    }
}

// EXIF, XMP and IPTC are handled in that order, and what was finished before exiv2 throws stays in
// out.
Carried forWriting(const Carried& in, Format f)
{
    initOnce();
    Carried out;
    if (!holds(f) || in.isEmpty())
        return out;
    const bool iimPlace = f == Format::Jpeg || f == Format::Png || f == Format::Tiff;
    try {
        if (!in.exif.isEmpty()) {
            Exiv2::ExifData exif;
            const Exiv2::ByteOrder order = Exiv2::ExifParser::decode(
                exif, reinterpret_cast<const Exiv2::byte*>(in.exif.constData()), uint32_t(in.exif.size()));
            Exiv2::ExifThumb(exif).erase();
            // Changed only where the tag exists; a photo without one counts as upright.
            const auto o = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
            if (o != exif.end())
                exif["Exif.Image.Orientation"] = uint16_t(1);
            if (!exif.empty()) {
                Exiv2::Blob blob;
                Exiv2::ExifParser::encode(blob, order == Exiv2::invalidByteOrder ? Exiv2::littleEndian : order, exif);
                out.exif = QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
            }
        }
        Exiv2::IptcData iptc;
        if (!in.iptc.isEmpty())
            Exiv2::IptcParser::decode(iptc, reinterpret_cast<const Exiv2::byte*>(in.iptc.constData()),
                                      uint32_t(in.iptc.size()));
        Exiv2::XmpData xmp;
        if (!in.xmp.isEmpty())
            Exiv2::XmpParser::decode(xmp, in.xmp.toStdString());
        // Merged before the packet is encoded below, or the IPTC fields would be lost for WebP,
        // HEIC and AVIF.
        if (!iimPlace && !iptc.empty())
            Exiv2::copyIptcToXmp(iptc, xmp);
        const auto o = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
        if (o != xmp.end())
            xmp["Xmp.tiff.Orientation"] = "1";
        if (!xmp.empty()) {
            std::string packet;
            if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) == 0)
                out.xmp = QByteArray::fromStdString(packet);
        }
        // The decoded datasets only show that there is something to write; the original bytes go
        // on unchanged.
        if (iimPlace && !iptc.empty())
            out.iptc = in.iptc;
    } catch (const std::exception&) {
        // What exiv2 cannot take apart is not written rather than written damaged.
    }
    return out;
}

// *file is assigned only at the end, so a failure leaves the encoded bytes as they were.
bool embed(QByteArray* file, Format f, const Carried& c, QString* why)
{
    initOnce();
    // HEIC and AVIF got their metadata from heifwriter::encode() already, through its Extras.
    if (c.isEmpty() || f == Format::Heic || f == Format::Avif)
        return true;
    try {
        Exiv2::Image::AutoPtr image =
            Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(file->constData()), long(file->size()));
        if (!image.get())
            return fail(why, QStringLiteral("the metadata cannot be written"));
        image->readMetadata();
        if (!c.exif.isEmpty()) {
            Exiv2::ExifData exif;
            Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(c.exif.constData()),
                                      uint32_t(c.exif.size()));
            if (f == Format::Tiff) {
                // The new file's own structure (size, strips, samples) stays as the encoder wrote it.
                Exiv2::ExifData& mine = image->exifData();
                // An ImageWidth carried in group Image does not replace the encoder's, while a
                // Make that the new file lacks is added; tags of other groups, such as Photo, are
                // taken over in any case.
                for (const Exiv2::Exifdatum& d : exif)
                    if (d.groupName() != "Image" || mine.findKey(Exiv2::ExifKey(d.key())) == mine.end())
                        mine[d.key()] = d.value();
            } else {
                image->setExifData(exif);
            }
        }
        if (!c.xmp.isEmpty()) {
            image->setXmpPacket(c.xmp.toStdString());
            // Has exiv2 write the packet as it stands rather than one built from its parsed
            // properties.
            image->writeXmpFromPacket(true);
        }
        // forWriting() has put the IPTC fields for WebP into the XMP.
        if (!c.iptc.isEmpty() && f != Format::WebP) {
            Exiv2::IptcData iptc;
            Exiv2::IptcParser::decode(iptc, reinterpret_cast<const Exiv2::byte*>(c.iptc.constData()),
                                      uint32_t(c.iptc.size()));
            image->setIptcData(iptc);
        }
        image->writeMetadata();
        // writeMetadata() has rebuilt the file in exiv2's memory; it is read back from there, and
        // a short read counts as a failure.
        Exiv2::BasicIo& io = image->io();
        if (io.open() != 0)
            return fail(why, QStringLiteral("the metadata cannot be written"));
        const long size = io.size();
        Exiv2::DataBuf b = io.read(size);
        io.close();
        if (b.size_ != size)
            return fail(why, QStringLiteral("the metadata cannot be written"));
        *file = fromBuf(b);
        return true;
    } catch (const std::bad_alloc&) {
        // Caught apart because std::bad_alloc is a std::exception too; the picture writer reports
        // it as out of memory.
        throw;
    } catch (const std::exception& e) {
        return fail(why, QStringLiteral("the metadata cannot be written (%1)").arg(QString::fromLocal8Bit(e.what())));
    }
}

} // namespace metadata
