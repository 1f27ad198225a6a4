#include "platform/picture.h"

#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>
#include <QSaveFile>

namespace picture {

namespace {

bool fail(QString* why, const QString& text)
{
    if (why) *why = text;
    return false;
}

bool withinLimits(QSize s, QString* why)
{
    if (s.width() <= 0 || s.height() <= 0)
        return fail(why, QStringLiteral("the picture has no pixels"));
    if (s.width() > maxSide || s.height() > maxSide)
        return fail(why, QStringLiteral("the picture is wider or taller than %1 pixels").arg(maxSide));
    if (qint64(s.width()) * s.height() > maxPixels)
        return fail(why, QStringLiteral("the picture has more than %1 pixels").arg(maxPixels));
    return true;
}

// Little-endian fields of a header that has been checked to be long enough. Byte by byte:
// a pointer cast into the byte array confuses GCC's bounds analysis under the sanitizers.
quint32 le(const QByteArray& b, int at, int bytes)
{
    quint32 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | uchar(b.at(at + i));
    return v;
}
quint16 u16(const QByteArray& b, int at) { return quint16(le(b, at, 2)); }
quint32 u32(const QByteArray& b, int at) { return le(b, at, 4); }
qint32 i32(const QByteArray& b, int at) { return qint32(le(b, at, 4)); }

// Qt's BMP reader fills rows that the file does not have with black and reports success,
// and allocates the whole picture before it reads a byte of it. So the header's promise is
// held against the length of the file first. Headers Qt refuses anyway are left to it.
bool bmpDataPresent(QIODevice* dev, QString* why)
{
    // The reader may have moved on past the header already: look at the file's start.
    const qint64 pos = dev->pos();
    if (!dev->seek(0))
        return fail(why, QStringLiteral("the file cannot be read"));
    const QByteArray h = dev->read(14 + 64);
    dev->seek(pos);
    if (h.size() < 14 + 4 || h[0] != 'B' || h[1] != 'M')
        return true;
    const qint64 fileSize = dev->size();
    const qint64 offBits = u32(h, 10);
    const quint32 hs = u32(h, 14);
    qint64 w = 0, height = 0;
    quint32 bpp = 0, compression = 0, sizeImage = 0;
    if (hs == 12) {
        if (h.size() < 14 + 12)
            return fail(why, QStringLiteral("the file ends inside its header"));
        w = u16(h, 18);
        height = u16(h, 20);
        bpp = u16(h, 24);
    } else if (hs >= 16) {
        if (h.size() < 14 + 16)
            return fail(why, QStringLiteral("the file ends inside its header"));
        w = i32(h, 18);
        height = i32(h, 22);
        bpp = u16(h, 28);
        if (hs >= 20 && h.size() >= 14 + 20)
            compression = u32(h, 30);
        if (hs >= 24 && h.size() >= 14 + 24)
            sizeImage = u32(h, 34);
        if (hs > 16 && h.size() < 14 + qint64(std::min<quint32>(hs, 40)))
            return fail(why, QStringLiteral("the file ends inside its header"));
    } else {
        return true; // Qt refuses it
    }
    if (height < 0)
        height = -height;
    if (!withinLimits(QSize(int(std::min<qint64>(w, maxSide + 1)), int(std::min<qint64>(height, maxSide + 1))), why))
        return false;
    if (offBits > fileSize)
        return fail(why, QStringLiteral("the pixel data lies beyond the end of the file"));
    const qint64 data = fileSize - offBits;
    const qint64 pixels = w * height;
    switch (compression) {
    case 0: // BI_RGB
    case 3: // BI_BITFIELDS
    case 6: // BI_ALPHABITFIELDS
        if (bpp == 0 || bpp > 64)
            return true;
        if ((w * bpp + 31) / 32 * 4 * height > data)
            return fail(why, QStringLiteral("the file is shorter than its header promises"));
        return true;
    case 1: // BI_RLE8
    case 2: // BI_RLE4
        if (sizeImage != 0 && sizeImage > data)
            return fail(why, QStringLiteral("the file is shorter than its header promises"));
        // A run codes at most 255 pixels in two bytes; skips can code more, but a picture
        // that claims a thousand pixels for every byte it has is a trap, not a picture.
        if (pixels > data * 1024 + 65536)
            return fail(why, QStringLiteral("the file is far too small for the picture it claims"));
        return true;
    default:
        return true;
    }
}

// Reads size bytes at an offset, leaving the device where it was; short at the end of file.
QByteArray readAt(QIODevice* dev, qint64 at, qint64 size)
{
    if (at < 0 || at >= dev->size())
        return {};
    const qint64 pos = dev->pos();
    QByteArray b;
    if (dev->seek(at))
        b = dev->read(size);
    dev->seek(pos);
    return b;
}

// Qt's JPEG reader fills what a cut-off file lacks with grey and reports success. A complete
// file has its end-of-image marker after the start of its scan (an Exif thumbnail's own end
// marker comes before that, in the header segments).
bool jpegComplete(QIODevice* dev, QString* why)
{
    const qint64 size = dev->size();
    qint64 at = 2; // past the start-of-image marker
    for (;;) {
        const QByteArray m = readAt(dev, at, 4);
        if (m.size() < 4 || uchar(m[0]) != 0xFF)
            return fail(why, QStringLiteral("the file ends inside its header"));
        const uchar kind = uchar(m[1]);
        if (kind == 0xFF) { // fill byte
            at += 1;
            continue;
        }
        if (kind == 0xDA)
            break; // start of scan
        if (kind == 0xD9)
            return fail(why, QStringLiteral("the picture ends before its pixels"));
        at += 2 + (uchar(m[2]) << 8 | uchar(m[3]));
        if (at >= size)
            return fail(why, QStringLiteral("the file ends inside its header"));
    }
    // Inside the scan, 0xFF is always followed by 0x00 or a restart marker, so the end
    // marker cannot appear by accident. Trailing junk after it is common; look in the tail.
    const qint64 from = std::max(at, size - 65536);
    if (!readAt(dev, from, size - from).contains("\xFF\xD9"))
        return fail(why, QStringLiteral("the file is shorter than its picture"));
    return true;
}

// Qt's GIF reader, too, shows what it has of a cut-off file. Walk the blocks to the end of the
// first image's data.
bool gifComplete(QIODevice* dev, QString* why)
{
    const QByteArray head = readAt(dev, 0, 13);
    if (head.size() < 13)
        return fail(why, QStringLiteral("the file ends inside its header"));
    qint64 at = 13;
    const uchar flags = uchar(head[10]);
    if (flags & 0x80)
        at += 3 * (qint64(1) << ((flags & 7) + 1));
    // Skips a chain of data sub-blocks starting at at; false when the file ends inside it.
    auto skipSubBlocks = [&] {
        for (;;) {
            const QByteArray n = readAt(dev, at, 1);
            if (n.isEmpty())
                return false;
            at += 1 + uchar(n[0]);
            if (uchar(n[0]) == 0)
                return true;
        }
    };
    for (;;) {
        const QByteArray b = readAt(dev, at, 1);
        if (b.isEmpty())
            return fail(why, QStringLiteral("the file is shorter than its picture"));
        const uchar kind = uchar(b[0]);
        if (kind == 0x21) { // extension: label, then sub-blocks
            at += 2;
            if (!skipSubBlocks())
                return fail(why, QStringLiteral("the file is shorter than its picture"));
        } else if (kind == 0x2C) { // image descriptor, colour table, code size, data
            const QByteArray d = readAt(dev, at, 10);
            if (d.size() < 10)
                return fail(why, QStringLiteral("the file is shorter than its picture"));
            at += 10;
            const uchar f = uchar(d[9]);
            if (f & 0x80)
                at += 3 * (qint64(1) << ((f & 7) + 1));
            at += 1; // the LZW minimum code size
            if (!skipSubBlocks())
                return fail(why, QStringLiteral("the file is shorter than its picture"));
            return true;
        } else {
            return true; // the trailer, or something Qt will judge for itself
        }
    }
}

} // namespace

void installLimits()
{
    if (QImageReader::allocationLimit() != allocationLimitMB)
        QImageReader::setAllocationLimit(allocationLimitMB);
}

std::optional<QImage> readDevice(QIODevice* dev, QString* why)
{
    installLimits();
    QImageReader r(dev);
    r.setDecideFormatFromContent(true);
    const QByteArray format = r.format();
    if (format.isEmpty()) {
        fail(why, QStringLiteral("not a picture"));
        return std::nullopt;
    }
    // Everything is judged from the header, before the reader allocates the picture.
    if (format == "bmp" && !bmpDataPresent(dev, why))
        return std::nullopt;
    if (format == "jpeg" && !jpegComplete(dev, why))
        return std::nullopt;
    if (format == "gif" && !gifComplete(dev, why))
        return std::nullopt;
    if (r.supportsOption(QImageIOHandler::Size)) {
        // A bottom-up BMP reports its height negative; an unknown size is left to read().
        const QSize s = r.size();
        if (s.isValid() && !withinLimits(QSize(std::abs(s.width()), std::abs(s.height())), why))
            return std::nullopt;
        // No real picture codes thousands of pixels in every byte; a tiny file that claims a
        // huge picture would only make the decoder allocate it and fill it with nothing.
        if (s.isValid() && qint64(std::abs(s.width())) * std::abs(s.height()) > dev->size() * maxPixelsPerByte + (1 << 20)) {
            fail(why, QStringLiteral("the file is far too small for the picture it claims"));
            return std::nullopt;
        }
    }
    QImage img;
    if (!r.read(&img)) {
        fail(why, r.errorString());
        return std::nullopt;
    }
    if (!withinLimits(img.size(), why))
        return std::nullopt;
    img = img.convertToFormat(QImage::Format_RGB32);
    if (img.isNull()) {
        fail(why, QStringLiteral("out of memory"));
        return std::nullopt;
    }
    return img;
}

std::optional<QImage> read(const QString& path, QString* why)
{
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly)) {
        fail(why, path.isEmpty() ? QStringLiteral("no file name") : f.errorString());
        return std::nullopt;
    }
    return readDevice(&f, why);
}

std::optional<QImage> readData(const QByteArray& bytes, QString* why)
{
    QBuffer b;
    b.setData(bytes);
    b.open(QIODevice::ReadOnly);
    return readDevice(&b, why);
}

std::optional<QImage> fromMime(const QMimeData* md, QString* why)
{
    installLimits();
    if (!md) {
        fail(why, QStringLiteral("the clipboard holds no picture"));
        return std::nullopt;
    }
    // Another program's picture arrives encoded: decode it with the same checks as a file.
    QStringList formats;
    for (const char* f : {"image/png", "image/bmp", "image/x-bmp", "image/x-MS-bmp"})
        if (md->hasFormat(QLatin1String(f)))
            formats << QLatin1String(f);
    for (const QString& f : md->formats())
        if (f.startsWith(QLatin1String("image/")) && !formats.contains(f))
            formats << f;
    for (const QString& f : formats) {
        const QByteArray bytes = md->data(f);
        if (bytes.isEmpty())
            continue;
        if (auto img = readData(bytes, why))
            return img;
    }
    // A picture this process placed is held as an image already. When encoded data was
    // offered and refused, Qt is not asked to decode it again without our checks.
    if (!formats.isEmpty() || !md->hasImage()) {
        if (formats.isEmpty())
            fail(why, QStringLiteral("the clipboard holds no picture"));
        return std::nullopt;
    }
    const QImage img = qvariant_cast<QImage>(md->imageData());
    if (img.isNull()) {
        fail(why, QStringLiteral("the clipboard's picture is empty"));
        return std::nullopt;
    }
    if (!withinLimits(img.size(), why))
        return std::nullopt;
    QImage rgb = img.convertToFormat(QImage::Format_RGB32);
    if (rgb.isNull()) {
        fail(why, QStringLiteral("out of memory"));
        return std::nullopt;
    }
    return rgb;
}

std::optional<QImage> fromClipboard(QString* why)
{
    return fromMime(QGuiApplication::clipboard()->mimeData(), why);
}

bool writeBmp(const QImage& img, const QString& path, QString* why)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        if (why) *why = f.errorString();
        return false;
    }
    QImageWriter w(&f, "BMP");
    if (!w.write(img.convertToFormat(QImage::Format_RGB888))) {
        if (why) *why = w.errorString();
        f.cancelWriting();
        return false;
    }
    if (!f.commit()) {
        if (why) *why = f.errorString();
        return false;
    }
    return true;
}

} // namespace picture
