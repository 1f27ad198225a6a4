// BMP: the header as Qt will read it, the pixel data it promises, and the own decoder of
// 16- and 32-bit bit fields.

#include "imaging/picturedetail.h"

#include <QImage>
#include <QIODevice>

#include <algorithm>
#include <bit>

namespace picture {

using namespace detail;

using bytes::readAt;

namespace detail {

Parse parseBmp(QIODevice* dev, BmpHeader* out, QString* why)
{
    const QByteArray h = readAt(dev, 0, 14 + 64);
    if (h.size() < 14 + 4 || h[0] != 'B' || h[1] != 'M')
        return Parse::NotBmp;
    auto refuse = [&](const QString& text) {
        fail(why, text);
        return Parse::Refused;
    };
    BmpHeader b;
    b.fileSize = dev->size();
    b.offBits = u32(h, 10);
    b.headerSize = u32(h, 14);
    const quint32 hs = b.headerSize;
    // Qt reads a header of 40, 64, 108 or 124 bytes as such, and every other size (0
    // included) as the old 12-byte one with signed 16-bit sides: judged as Qt will read it.
    // 52 and 56 bytes are the project's own decoder's (bit fields; Qt refuses the rest).
    if (hs != 40 && hs != 52 && hs != 56 && hs != 64 && hs != 108 && hs != 124) {
        if (h.size() < 14 + 12)
            return refuse(QStringLiteral("the file ends inside its header"));
        b.width = qint16(u16(h, 18));
        b.height = qint16(u16(h, 20));
        b.bpp = u16(h, 24);
        if (b.width <= 0)
            return Parse::NotBmp; // Qt refuses it
    } else {
        if (h.size() < 14 + 16)
            return refuse(QStringLiteral("the file ends inside its header"));
        b.width = i32(h, 18);
        b.height = i32(h, 22);
        b.bpp = u16(h, 28);
        if (hs >= 20 && h.size() >= 14 + 20)
            b.compression = u32(h, 30);
        if (hs >= 24 && h.size() >= 14 + 24)
            b.sizeImage = u32(h, 34);
        if (hs > 16 && h.size() < 14 + qint64(std::min<quint32>(hs, 40)))
            return refuse(QStringLiteral("the file ends inside its header"));
        // Bit fields follow a 40-byte header, or lie inside a longer one.
        for (int i = 0; i < 4 && 14 + 40 + 4 * i + 4 <= h.size(); ++i)
            b.masks[i] = u32(h, 14 + 40 + 4 * i);
    }
    if (b.height < 0) {
        b.height = -b.height;
        b.topDown = true;
    }
    *out = b;
    return Parse::Ok;
}

} // namespace detail

namespace {

// Pixels an RLE stream really codes (runs and literal runs; skips and early ends code none),
// read in pieces so a large file costs no more memory than a small one.
qint64 rleCodedPixels(QIODevice* dev, qint64 from, bool fourBits)
{
    const qint64 pos = dev->pos();
    qint64 coded = 0;
    if (dev->seek(from)) {
        QByteArray buf;
        int at = 0;
        auto next = [&](uchar* c) {
            if (at >= buf.size()) {
                buf = dev->read(65536);
                at = 0;
                if (buf.isEmpty())
                    return false;
            }
            *c = uchar(buf[at++]);
            return true;
        };
        uchar n, c;
        while (next(&n) && next(&c)) {
            if (n > 0) {
                coded += n;
            } else if (c == 1) {
                break; // end of the picture
            } else if (c == 2) {
                uchar dx, dy;
                if (!next(&dx) || !next(&dy))
                    break;
            } else if (c >= 3) {
                coded += c;
                // Literal pixels, padded to a whole 16-bit word.
                const int bytes = fourBits ? (c + 1) / 2 : c;
                uchar skip;
                for (int i = 0; i < bytes + (bytes & 1); ++i)
                    if (!next(&skip))
                        break;
            }
        }
    }
    dev->seek(pos);
    return coded;
}

} // namespace

namespace detail {

// Qt's BMP reader fills rows that the file does not have with black and reports success,
// and allocates the whole picture before it reads a byte of it. So the header's promise is
// held against the length of the file first. Headers Qt refuses anyway are left to it.
bool bmpDataPresent(QIODevice* dev, const BmpHeader& b, QString* why)
{
    const qint64 w = b.width, height = b.height;
    if (!withinLimits(QSize(int(std::min<qint64>(w, maxSide + 1)), int(std::min<qint64>(height, maxSide + 1))), why))
        return false;
    if (b.offBits > b.fileSize)
        return fail(why, QStringLiteral("the pixel data lies beyond the end of the file"));
    const qint64 data = b.fileSize - b.offBits;
    const qint64 pixels = w * height;
    switch (b.compression) {
    case 0: // BI_RGB
    case 3: // BI_BITFIELDS
    case 6: // BI_ALPHABITFIELDS
        if (b.bpp == 0 || b.bpp > 64)
            return true;
        if ((w * b.bpp + 31) / 32 * 4 * height > data)
            return fail(why, QStringLiteral("the file is shorter than its header promises"));
        return true;
    case 1: // BI_RLE8
    case 2: // BI_RLE4
        if (b.sizeImage != 0 && b.sizeImage > data)
            return fail(why, QStringLiteral("the file is shorter than its header promises"));
        // A run codes at most 255 pixels in two bytes; skips can code more, but a picture
        // that claims a thousand pixels for every byte it has is a trap, not a picture.
        if (pixels > data * 1024 + 65536)
            return fail(why, QStringLiteral("the file is far too small for the picture it claims"));
        // Skips and an early end leave pixels uncoded at no cost in bytes: a large picture
        // must have most of its pixels really in the file.
        if (pixels > (1 << 20) && rleCodedPixels(dev, b.offBits, b.compression == 2) * 4 < pixels)
            return fail(why, QStringLiteral("the file codes only a small part of the picture it claims"));
        return true;
    default:
        return true;
    }
}

} // namespace detail

namespace {

bool contiguous(quint32 mask)
{
    if (mask == 0)
        return true;
    const quint32 m = mask >> std::countr_zero(mask);
    return (m & (m + 1)) == 0;
}

// The red, green and blue masks of a 16- or 32-bit picture; false with *why when they are
// missing or cannot be decoded.
bool bitFieldMasks(const BmpHeader& b, quint32 masks[3], QString* why)
{
    if (b.compression == 0) {
        if (b.bpp == 16)
            masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
        else
            masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    } else {
        // After a 40-byte header the fields come between it and the pixels.
        const qint64 fieldsEnd = 14 + 40 + (b.compression == 6 ? 16 : 12);
        if (b.headerSize == 40 && b.offBits < fieldsEnd)
            return fail(why, QStringLiteral("the picture's colour masks are missing"));
        std::copy(b.masks, b.masks + 3, masks);
    }
    const quint32 limit = b.bpp == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    for (int i = 0; i < 3; ++i)
        if (!contiguous(masks[i]) || (masks[i] & ~limit))
            return fail(why, QStringLiteral("the picture's colour masks cannot be decoded"));
    if ((masks[0] | masks[1] | masks[2]) == 0)
        return fail(why, QStringLiteral("the picture's colour masks are empty"));
    return true;
}

// One channel of a bit field: its value scaled so that its full value is 255, looked up for
// channels of up to 16 bits and worked out for wider ones.
class Channel {
public:
    explicit Channel(quint32 mask) : mask_(mask)
    {
        if (!mask)
            return;
        shift_ = std::countr_zero(mask);
        max_ = mask >> shift_;
        if (max_ <= 0xFFFF) {
            levels_.resize(max_ + 1);
            for (quint32 x = 0; x <= max_; ++x)
                levels_[x] = uchar(scaled(x));
        }
    }
    quint32 operator()(quint32 v) const
    {
        if (!max_)
            return 0;
        const quint64 x = (v & mask_) >> shift_;
        return levels_.empty() ? scaled(x) : levels_[x];
    }

private:
    quint32 scaled(quint64 x) const { return quint32((x * 510 + max_) / (2 * quint64(max_))); }

    quint32 mask_;
    int shift_ = 0;
    quint32 max_ = 0;
    std::vector<uchar> levels_;
};

// The rows of a 16- or 32-bit picture, bottom up unless it is top down.
bool decodeBitFieldRows(QIODevice* dev, const BmpHeader& b, const quint32 masks[3], QImage& img, QString* why)
{
    const Channel red(masks[0]), green(masks[1]), blue(masks[2]);
    const int w = img.width(), h = img.height();
    std::vector<QRgb> table;
    if (b.bpp == 16) {
        table.resize(65536);
        for (quint32 v = 0; v < 65536; ++v)
            table[v] = qRgb(int(red(v)), int(green(v)), int(blue(v)));
    }
    const qint64 stride = (qint64(w) * b.bpp + 31) / 32 * 4;
    QByteArray row(stride, Qt::Uninitialized);
    if (!dev->seek(b.offBits))
        return fail(why, QStringLiteral("the file cannot be read"));
    for (int r = 0; r < h; ++r) {
        if (dev->read(row.data(), stride) != stride)
            return fail(why, QStringLiteral("the file is shorter than its header promises"));
        QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(b.topDown ? r : h - 1 - r));
        const uchar* p = reinterpret_cast<const uchar*>(row.constData());
        if (b.bpp == 16) {
            for (int x = 0; x < w; ++x)
                line[x] = table[p[2 * x] | p[2 * x + 1] << 8];
        } else {
            for (int x = 0; x < w; ++x) {
                const quint32 v = quint32(p[4 * x]) | quint32(p[4 * x + 1]) << 8 | quint32(p[4 * x + 2]) << 16
                    | quint32(p[4 * x + 3]) << 24;
                line[x] = qRgb(int(red(v)), int(green(v)), int(blue(v)));
            }
        }
    }
    return true;
}

} // namespace

namespace detail {

Decoded decodeBitFields(QIODevice* dev, const BmpHeader& b, QString* why)
{
    Decoded d;
    const quint32 hs = b.headerSize;
    if ((b.bpp != 16 && b.bpp != 32) || (hs != 40 && hs != 52 && hs != 56 && hs != 108 && hs != 124))
        return d;
    if (b.compression != 0 && b.compression != 3 && b.compression != 6)
        return d;
    d.mine = true;
    quint32 masks[3];
    if (!bitFieldMasks(b, masks, why))
        return d;
    QImage img(int(b.width), int(b.height), QImage::Format_RGB32);
    if (img.isNull()) {
        fail(why, QStringLiteral("out of memory"));
        return d;
    }
    if (decodeBitFieldRows(dev, b, masks, img, why))
        d.image = std::move(img);
    return d;
}

} // namespace detail

} // namespace picture
