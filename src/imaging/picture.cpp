#include "imaging/picture.h"

#include "imaging/budget.h"
#include "imaging/bytes.h"
#include "imaging/decodermessages.h"
#include "imaging/filename.h"
#include "imaging/heifitems.h"
#include "imaging/heifwriter.h"
#include "imaging/metadata.h"
#include "imaging/orientation.h"
#include "imaging/qtsection.h"

#include <QBuffer>
#include <QColorSpace>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include <climits>
#include <csignal>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// No real picture codes thousands of pixels in every byte; a tiny file that claims a huge
// picture would only make the decoder allocate it and fill it with nothing.
bool inProportion(qint64 pixels, qint64 fileSize, QString* why)
{
    if (pixels > fileSize * maxPixelsPerByte + (1 << 20))
        return fail(why, QStringLiteral("the file is far too small for the picture it claims"));
    return true;
}

using bytes::le;
quint16 u16(const QByteArray& b, int at) { return quint16(le(b, at, 2)); }
quint32 u32(const QByteArray& b, int at) { return le(b, at, 4); }
qint32 i32(const QByteArray& b, int at) { return qint32(le(b, at, 4)); }

using bytes::readAt;

// What a BMP header says, as far as the checks and the project's own decoder need it.
struct BmpHeader {
    qint64 fileSize = 0, offBits = 0;
    quint32 headerSize = 0;
    qint64 width = 0, height = 0;
    bool topDown = false;
    quint32 bpp = 0, compression = 0, sizeImage = 0;
    quint32 masks[4] = {0, 0, 0, 0}; // red, green, blue, alpha (bit fields only)
};

enum class Parse { NotBmp, Refused, Ok };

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

// Qt's reader widens narrow bit fields by shifting (full intensity of a 5-bit channel reads
// 248), and cannot decode channels of 1 or 2 bits or wider than 8 at all (they come out
// black or in wrong colours). 16- and 32-bit pictures are therefore decoded here, each
// channel scaled so that its full value is 255. Decided: this decoder's picture, or a
// refusal, or std::nullopt in *mine when the file is Qt's to decode.
struct Decoded {
    bool mine = false;
    std::optional<QImage> image;
};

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

// What a JPEG's header says about its frame, as far as the checks and the memory count
// need it.
struct JpegFrame {
    qint64 width = 0, height = 0;
    int components = 0; // libjpeg refuses more than kMaxComponents
    static constexpr int kMaxComponents = 10;
    int h[kMaxComponents] = {}, v[kMaxComponents] = {}; // each component's sampling factors
    bool progressive = false;
    int firstScanComponents = 0;
    qint64 scanAt = 0; // where the first scan's data begins
};

// The bytes a JPEG of the frame's size can take at most: every coefficient of every block
// at its longest code (27 bits), each byte stuffed; twice that for the refinement passes
// of a progressive file; and room for the tables and markers between its scans.
qint64 jpegDataBound(const JpegFrame& f)
{
    return f.width * f.height * std::max(1, f.components) * 16 + (qint64(1) << 20);
}

// libjpeg keeps all coefficients of a file that comes in several scans (progressive, or
// one scan per component): a block of 64 two-byte coefficients for every 8 x 8 pixels of
// every component, as libjpeg rounds them.
qint64 jpegCoefficientBytes(const JpegFrame& f)
{
    if (!f.progressive && f.firstScanComponents >= f.components)
        return 0;
    const int components = std::min(f.components, JpegFrame::kMaxComponents);
    int hMax = 1, vMax = 1;
    for (int c = 0; c < components; ++c)
        hMax = std::max(hMax, f.h[c]), vMax = std::max(vMax, f.v[c]);
    qint64 blocks = 0;
    for (int c = 0; c < components; ++c) {
        const int hc = std::max(1, f.h[c]), vc = std::max(1, f.v[c]);
        const qint64 across = (f.width * hc + 8 * hMax - 1) / (8 * hMax);
        const qint64 down = (f.height * vc + 8 * vMax - 1) / (8 * vMax);
        blocks += (across + hc - 1) / hc * hc * ((down + vc - 1) / vc * vc);
    }
    return blocks * 64 * 2;
}

// The header segments up to the first scan. false when the file ends inside them.
bool parseJpeg(QIODevice* dev, JpegFrame* f, QString* why)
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
        if (kind == 0xD9)
            return fail(why, QStringLiteral("the picture ends before its pixels"));
        const qint64 length = uchar(m[2]) << 8 | uchar(m[3]);
        // Start of frame: every SOFn but the tables and the reserved JPG marker.
        if (kind >= 0xC0 && kind <= 0xCF && kind != 0xC4 && kind != 0xC8 && kind != 0xCC) {
            const QByteArray sof = readAt(dev, at + 4, std::clamp<qint64>(length - 2, 0, 6 + 3 * JpegFrame::kMaxComponents));
            if (sof.size() >= 6) {
                f->height = uchar(sof[1]) << 8 | uchar(sof[2]);
                f->width = uchar(sof[3]) << 8 | uchar(sof[4]);
                f->components = uchar(sof[5]);
                for (int c = 0; c < std::min(f->components, int(JpegFrame::kMaxComponents)) && 6 + 3 * c + 2 < sof.size(); ++c) {
                    f->h[c] = uchar(sof[6 + 3 * c + 1]) >> 4;
                    f->v[c] = uchar(sof[6 + 3 * c + 1]) & 15;
                }
                f->progressive = kind == 0xC2 || kind == 0xC6 || kind == 0xCA || kind == 0xCE;
            }
        }
        if (kind == 0xDA) { // start of scan
            const QByteArray n = readAt(dev, at + 4, 1);
            f->firstScanComponents = n.isEmpty() ? 0 : uchar(n[0]);
            f->scanAt = at + 2 + length;
            return true;
        }
        at += 2 + length;
        if (at >= size)
            return fail(why, QStringLiteral("the file ends inside its header"));
    }
}

// Qt's JPEG reader fills what a cut-off file lacks with grey and reports success. A complete
// file has its end-of-image marker after the start of its scan (an Exif thumbnail's own end
// marker comes before that, in the header segments).
bool jpegComplete(QIODevice* dev, const JpegFrame& f, QString* why)
{
    // Inside the scan, 0xFF is always followed by 0x00 or a restart marker, so the end
    // marker cannot appear by accident. Data after it is common (cameras append previews),
    // so search from the end backwards, a chunk at a time; chunks overlap by one byte so a
    // marker across their border is found. The picture's data cannot reach further than
    // its size allows: a small picture in a huge file is not searched to the file's end.
    const qint64 at = f.scanAt;
    const qint64 end = f.width > 0 && f.height > 0 ? std::min(dev->size(), at + jpegDataBound(f)) : dev->size();
    constexpr qint64 chunk = 65536;
    for (qint64 to = end; to > at;) {
        const qint64 from = std::max(at, to - chunk);
        if (readAt(dev, from, to - from).contains("\xFF\xD9"))
            return true;
        if (from == at)
            break;
        to = from + 1;
    }
    return fail(why, QStringLiteral("the file is shorter than its picture"));
}

// Whether an image's LZW data, in its chain of sub-blocks from at, codes all its pixels:
// the codes are followed as far as the length of each string goes, no pixel is made. Qt's
// reader fills what the codes do not reach with the background and reports success.
bool gifDataComplete(QIODevice* dev, qint64 at, int minCodeSize, qint64 pixels, QString* why)
{
    if (minCodeSize < 1 || minCodeSize > 11)
        return fail(why, QStringLiteral("the picture's data cannot be decoded"));
    const int clear = 1 << minCodeSize, endCode = clear + 1;
    std::vector<quint16> length(4096, 1); // of each code's string
    int width = minCodeSize + 1, next = endCode + 1, previous = -1;
    qint64 coded = 0;
    quint32 bits = 0;
    int held = 0;
    bool ended = false; // by the end code, or by a code that cannot be decoded
    // Follows the codes in one sub-block's bytes.
    auto follow = [&](const QByteArray& block) {
        for (const char byte : block) {
            if (ended || coded >= pixels)
                return;
            bits |= quint32(uchar(byte)) << held;
            held += 8;
            while (held >= width && !ended && coded < pixels) {
                const int code = int(bits & ((1u << width) - 1));
                bits >>= width;
                held -= width;
                if (code == clear) {
                    width = minCodeSize + 1;
                    next = endCode + 1;
                    previous = -1;
                    continue;
                }
                if (code == endCode || code > next || (previous < 0 && code >= clear)) {
                    ended = true;
                    return;
                }
                if (previous >= 0) {
                    const int added = length[previous] + 1;
                    coded += code == next ? added : length[code];
                    if (next < 4096) {
                        length[next++] = quint16(std::min(added, 4096));
                        if (next == 1 << width && width < 12)
                            ++width;
                    }
                } else {
                    coded += 1;
                }
                previous = code;
            }
        }
    };
    for (;;) {
        const QByteArray n = readAt(dev, at, 1);
        if (n.isEmpty())
            return fail(why, QStringLiteral("the file is shorter than its picture"));
        if (uchar(n[0]) == 0)
            break;
        const int size = uchar(n[0]);
        if (!ended && coded < pixels)
            follow(readAt(dev, at + 1, size));
        at += 1 + size;
    }
    return coded >= pixels || fail(why, QStringLiteral("the picture's data ends before its last pixel"));
}

// Qt's XBM reader, too, leaves the bits a cut-off file lacks at zero and reports success: the
// file must hold a byte (0x..) for every eight pixels of every row. The search ends at
// what the text of so many bytes could take.
bool xbmComplete(QIODevice* dev, QSize size, QString* why)
{
    const qint64 needed = qint64((size.width() + 7) / 8) * size.height();
    const qint64 end = std::min(dev->size(), needed * 64 + (qint64(1) << 16));
    qint64 found = 0, at = 0;
    bool inBits = false;
    char last = 0;
    while (at < end && found < needed) {
        const QByteArray b = readAt(dev, at, std::min<qint64>(65536, end - at));
        if (b.isEmpty())
            break;
        at += b.size();
        for (const char c : b) {
            if (!inBits)
                inBits = c == '{';
            else if (last == '0' && c == 'x')
                ++found;
            last = c;
        }
    }
    return found >= needed || fail(why, QStringLiteral("the file is shorter than its picture"));
}

// Qt's GIF reader, too, shows what it has of a cut-off file. Walk the blocks to the end of the
// first image's data. Qt also allocates the whole logical screen, which the header gives and
// Qt's size() does not report: *screen gets it.
bool gifComplete(QIODevice* dev, QSize* screen, QString* why)
{
    const QByteArray head = readAt(dev, 0, 13);
    if (head.size() < 13)
        return fail(why, QStringLiteral("the file ends inside its header"));
    *screen = QSize(u16(head, 6), u16(head, 8));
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
            // The image may reach past the screen: Qt then allocates the larger of the two.
            *screen = screen->expandedTo(QSize(u16(d, 1) + u16(d, 5), u16(d, 3) + u16(d, 7)));
            at += 10;
            const uchar f = uchar(d[9]);
            if (f & 0x80)
                at += 3 * (qint64(1) << ((f & 7) + 1));
            const QByteArray codeSize = readAt(dev, at, 1);
            at += 1;
            if (codeSize.isEmpty())
                return fail(why, QStringLiteral("the file is shorter than its picture"));
            return gifDataComplete(dev, at, uchar(codeSize[0]), qint64(u16(d, 5)) * u16(d, 7), why);
        } else {
            return true; // the trailer, or something Qt will judge for itself
        }
    }
}

// Qt converts a large picture in pieces on its own thread pool and waits for them on a
// semaphore; when no thread can be started the wait never ends. Strips this small are
// converted on the calling thread. A picture of 32 bits a pixel is converted in place.
// Whether any pixel of a Format_ARGB32 picture is less than opaque.
bool transparent(const QImage& img)
{
    for (int y = 0; y < img.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(line[x]) != 255)
                return true;
    }
    return false;
}

// A picture read with an alpha channel that it does not use is an opaque one.
std::optional<QImage> settled(std::optional<QImage> img, QString* why)
{
    if (img && img->format() == QImage::Format_ARGB32 && !transparent(*img)
        && !img->reinterpretAsFormat(QImage::Format_RGB32)) {
        fail(why, QStringLiteral("out of memory"));
        return std::nullopt;
    }
    return img;
}

std::optional<QImage> toRgb32(QImage src, QString* why)
{
    // A picture with transparency keeps it, as Format_ARGB32 (not premultiplied: the
    // renderer moves the pixels as they are).
    const QImage::Format want = src.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    if (src.format() == want)
        return src;
    const int w = src.width(), h = src.height();
    const bool inPlace = src.depth() == 32;
    // In place, the picture is copied first only when someone else holds it too.
    QImage dst = inPlace ? std::move(src) : QImage(w, h, want);
    if (dst.isNull() || !dst.bits()) {
        fail(why, QStringLiteral("out of memory"));
        return std::nullopt;
    }
    if (!inPlace) {
        // What the picture says beside its pixels: its density and colour profile.
        dst.setDotsPerMeterX(src.dotsPerMeterX());
        dst.setDotsPerMeterY(src.dotsPerMeterY());
        dst.setColorSpace(src.colorSpace());
    }
    const QImage& from = inPlace ? dst : src;
    const int rows = std::max(1, 65535 / std::max(1, w));
    const QList<QRgb> colours = from.colorTable();
    for (int y = 0; y < h; y += rows) {
        const int n = std::min(rows, h - y);
        QImage strip(from.constScanLine(y), w, n, from.bytesPerLine(), from.format());
        if (!colours.isEmpty())
            strip.setColorTable(colours);
        const QImage c = strip.convertToFormat(want);
        if (c.isNull()) {
            fail(why, QStringLiteral("out of memory"));
            return std::nullopt;
        }
        for (int k = 0; k < n; ++k)
            std::memcpy(dst.scanLine(y + k), c.constScanLine(k), size_t(w) * 4);
    }
    if (inPlace && !dst.reinterpretAsFormat(want)) {
        fail(why, QStringLiteral("out of memory"));
        return std::nullopt;
    }
    return dst;
}

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return errnoText(EISDIR);
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("Is a device");
    if (S_ISFIFO(mode))
        return QStringLiteral("Is a named pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("Is a socket");
    return QStringLiteral("Is not a regular file");
}

// Opens a regular file for reading, or fails at once: a device, pipe or socket is never
// opened (the look at it cannot block), and the file opened is checked again to be regular.
int openRegular(const QString& path, QString* why)
{
    if (path.isEmpty()) {
        fail(why, QStringLiteral("no file name"));
        return -1;
    }
    const QByteArray native = filename::toNative(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) {
        fail(why, errnoText(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        fail(why, kindOf(st.st_mode));
        return -1;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fail(why, errnoText(errno));
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(why, kindOf(st.st_mode));
        ::close(fd);
        return -1;
    }
    return fd;
}

// What Qt's reader reports before decoding, after the project's own checks; the decoded
// picture of a file the project decodes itself comes back in *own.
struct Judged {
    QByteArray name;        // the format, as Qt names it
    QImageIOHandler::Transformations transform = QImageIOHandler::TransformationNone; // to upright
    QSize size;             // the pixels the decoder will allocate
    QImage::Format format = QImage::Format_Invalid; // what it will decode into
    qint64 workingBytes = 0; // what the decoder keeps beside the picture
    std::optional<QImage> own;
};

std::optional<Judged> judge(QIODevice* dev, QImageReader& r, bool decodeOwn, QString* why)
{
    Judged j;
    r.setDecideFormatFromContent(true);
    QByteArray format;
    {
        // The reader picks its handler here, under Qt's plugin lock.
        QtSection section;
        if (!section.ready()) {
            fail(why, QStringLiteral("out of memory"));
            return std::nullopt;
        }
        format = r.format();
    }
    if (format.isEmpty() || !formats::qtReadable(format)) {
        fail(why, QStringLiteral("not a picture"));
        return std::nullopt;
    }
    j.name = format;
    if (format == "tiff")
        decoders::Messages::hook(); // the plugin, and libtiff with it, may have just loaded
    QSize screen;
    // Everything is judged from the header, before the reader allocates the picture.
    if (format == "bmp") {
        BmpHeader b;
        const Parse p = parseBmp(dev, &b, why);
        if (p == Parse::Refused)
            return std::nullopt;
        if (p == Parse::Ok) {
            if (!bmpDataPresent(dev, b, why))
                return std::nullopt;
            if (decodeOwn) {
                Decoded d = decodeBitFields(dev, b, why);
                if (d.mine) {
                    if (!d.image)
                        return std::nullopt;
                    j.own = std::move(d.image);
                    j.size = j.own->size();
                    j.format = QImage::Format_RGB32;
                    return j;
                }
            }
        }
    }
    if (format == "jpeg") {
        JpegFrame f;
        if (!parseJpeg(dev, &f, why) || !jpegComplete(dev, f, why))
            return std::nullopt;
        j.workingBytes = jpegCoefficientBytes(f);
    }
    if (format == "gif" && !gifComplete(dev, &screen, why))
        return std::nullopt;
    if (format == "tiff") {
        // libtiff decodes a strip or tile at a time into a buffer of its own, every sample
        // at its depth, before Qt makes pixels of it.
        if (const std::optional<budget::TiffLayout> t = budget::tiffLayout(dev)) {
            if (!budget::tiffAcceptable(*t, dev->size(), why))
                return std::nullopt;
            j.workingBytes = budget::tiffChunkBytes(*t);
        }
    }
    if (r.supportsOption(QImageIOHandler::ImageTransformation))
        j.transform = r.transformation();
    // Qt takes a JPEG's orientation only when it is stored as a SHORT.
    if (format == "jpeg" && j.transform == QImageIOHandler::TransformationNone)
        if (const auto t = orientation::jpegExif(dev))
            j.transform = *t;
    if (r.supportsOption(QImageIOHandler::Size)) {
        // The size the header gives, where the format tells it before decoding; an unknown
        // size is left to read().
        // Qt reports a picture stored top down (a BMP's negative height) with its sign.
        QSize s = r.size();
        if (s.width() > 0 && s.height() < 0)
            s.setHeight(-s.height());
        if (s.isValid())
            j.size = s;
    }
    if (screen.isValid() && !screen.isEmpty())
        j.size = j.size.isValid() ? j.size.expandedTo(screen) : screen;
    if (j.size.isValid()) {
        // The limits are alike across and down, so the stored size is checked as it is.
        if (!withinLimits(j.size, why))
            return std::nullopt;
        if (!inProportion(qint64(j.size.width()) * j.size.height(), dev->size(), why))
            return std::nullopt;
    }
    if (const formats::Entry* e = formats::byQtName(format); e && e->wholeFile && !e->wholeFile(dev, why))
        return std::nullopt;
    if (format == "xbm" && j.size.isValid() && !xbmComplete(dev, j.size, why))
        return std::nullopt;
    // Only from a header the reader could read: Qt's JPEG reader leaves the format unset
    // (garbage) when it could not.
    if (j.size.isValid() && r.supportsOption(QImageIOHandler::ImageFormat))
        j.format = r.imageFormat();
    return j;
}

// The warnings Qt's JPEG decoder gives on this thread while it reads (libjpeg's: a scan
// that ends early, a bad code, a missing marker), each meaning pixels it had to make up.
// One message handler for the process while any read is under way; messages of other
// threads and other kinds go on to the handler before it.
class JpegWarnings {
public:
    JpegWarnings()
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (users()++ == 0)
            previous().store(qInstallMessageHandler(handle));
        mine() = &warnings_;
    }
    ~JpegWarnings()
    {
        mine() = nullptr;
        std::lock_guard<std::mutex> lock(mutex());
        if (--users() == 0)
            qInstallMessageHandler(previous().load());
    }
    // The first that says the picture is not whole; empty when none does.
    QString damage() const
    {
        // libjpeg's words for data it did not find or could not decode (bytes skipped
        // between segments change no pixel; its other warnings are about parameters).
        for (const QString& w : warnings_)
            if ((w.contains(QLatin1String("Corrupt JPEG data")) && !w.contains(QLatin1String("extraneous bytes")))
                || w.contains(QLatin1String("Premature end")) || w.contains(QLatin1String("Inconsistent progression")))
                return w;
        return {};
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static int& users()
    {
        static int n = 0;
        return n;
    }
    // Read by the handler on any thread without the mutex.
    static std::atomic<QtMessageHandler>& previous()
    {
        static std::atomic<QtMessageHandler> h{nullptr};
        return h;
    }
    static QStringList*& mine()
    {
        thread_local QStringList* list = nullptr;
        return list;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (mine() && type == QtWarningMsg && context.category
            && std::strcmp(context.category, "qt.gui.imageio.jpeg") == 0) {
            mine()->append(text);
            return;
        }
        if (QtMessageHandler h = previous().load())
            h(type, context, text);
    }

    QStringList warnings_;
};

// What a file's state is, to tell that it changed while it was read (the checks were made
// on what it was; the decoder would fill in what has gone).
struct FileState {
    bool known = false;
    off_t size = 0;
    timespec modified {};
    bool operator==(const FileState& o) const
    {
        return known == o.known && size == o.size && modified.tv_sec == o.modified.tv_sec
            && modified.tv_nsec == o.modified.tv_nsec;
    }
};

FileState stateOf(QIODevice* dev)
{
    FileState s;
    const auto* f = qobject_cast<QFileDevice*>(dev);
    struct stat st {};
    if (f && f->handle() >= 0 && ::fstat(f->handle(), &st) == 0) {
        s.known = true;
        s.size = st.st_size;
        s.modified = st.st_mtim;
    }
    return s;
}

// What libheif will decode held to the limits: its canvas, and the frames of all its coded
// pictures (every reference to a tile decoded again) in proportion to their coded bytes.
std::optional<heifitems::Plan> heifAcceptable(QIODevice* dev, QString* why)
{
    std::optional<heifitems::Plan> plan = heifitems::plan(dev, why);
    if (!plan || !withinLimits(plan->canvas, why))
        return std::nullopt;
    const qint64 canvas = qint64(plan->canvas.width()) * plan->canvas.height();
    if (!inProportion(std::max(canvas, plan->decodedPixels), plan->codedBytes, why))
        return std::nullopt;
    return plan;
}

// HEIC and AVIF: the size from the file's boxes is held to the limits before libheif
// decodes anything (it hands the picture over upright).
std::optional<QImage> decodeHeif(QIODevice* dev, QString* why)
{
    const std::optional<formats::HeifInfo> info = formats::heifInfo(dev, why);
    if (!info || !withinLimits(info->size, why) || !withinLimits(info->coded, why))
        return std::nullopt;
    if (!inProportion(qint64(info->coded.width()) * info->coded.height(), dev->size(), why))
        return std::nullopt;
    // What the decoder will really make: the streams' own sizes, a grid's canvas, every tile.
    if (!heifAcceptable(dev, why))
        return std::nullopt;
    std::optional<QImage> img = formats::heifDecode(dev, why);
    if (img && !withinLimits(img->size(), why))
        return std::nullopt;
    if (img && img->size() != info->size) { // the picture its boxes promised, or none
        fail(why, QStringLiteral("the decoder made a picture of %1 × %2 where the header says %3 × %4")
                      .arg(img->width()).arg(img->height()).arg(info->size.width()).arg(info->size.height()));
        return std::nullopt;
    }
    return img;
}

std::optional<QImage> decode(QIODevice* dev, QString* why, bool upright = true)
{
    installLimits();
    decoders::Messages messages;
    try {
        if (formats::sniffHeif(dev))
            return settled(decodeHeif(dev, why), why);
        const FileState checked = stateOf(dev);
        QImageReader r(dev);
        // The orientation is applied here, after the limits and on the converted picture.
        r.setAutoTransform(false);
        std::optional<Judged> j = judge(dev, r, true, why);
        if (!j)
            return std::nullopt;
        if (j->own) {
            if (!(stateOf(dev) == checked)) {
                fail(why, QStringLiteral("the file changed while it was being read"));
                return std::nullopt;
            }
            return std::move(j->own);
        }
        QImage img;
        JpegWarnings warnings;
        if (!r.read(&img)) {
            // Qt words a failed allocation as unreadable data: find out which it was (an
            // allocation that is never touched costs nothing).
            if (j->size.isValid() && QImage(j->size, QImage::Format_RGB32).isNull())
                fail(why, QStringLiteral("out of memory"));
            else if (!messages.errors().isEmpty())
                fail(why, QStringLiteral("the picture cannot be decoded (%1)").arg(messages.errors().first()));
            else
                fail(why, r.errorString());
            return std::nullopt;
        }
        // A decoder that reported an error and still gave a picture made some of it up.
        if (!messages.errors().isEmpty()) {
            fail(why, QStringLiteral("the picture is damaged (%1)").arg(messages.errors().first()));
            return std::nullopt;
        }
        // The picture must be the one the header promised (a GIF's is its screen's).
        if (j->size.isValid() && j->name != "gif" && img.size() != j->size) {
            fail(why, QStringLiteral("the decoder made a picture of %1 × %2 where the header says %3 × %4")
                          .arg(img.width()).arg(img.height()).arg(j->size.width()).arg(j->size.height()));
            return std::nullopt;
        }
        if (!(stateOf(dev) == checked)) {
            fail(why, QStringLiteral("the file changed while it was being read"));
            return std::nullopt;
        }
        const QString damage = warnings.damage();
        if (!damage.isEmpty()) {
            fail(why, QStringLiteral("the picture is damaged (%1)").arg(damage));
            return std::nullopt;
        }
        if (!withinLimits(img.size(), why))
            return std::nullopt;
        std::optional<QImage> rgb = settled(toRgb32(std::move(img), why), why);
        if (rgb && upright && j->transform != QImageIOHandler::TransformationNone) {
            rgb = formats::upright(std::move(*rgb), j->transform);
            if (!rgb)
                fail(why, QStringLiteral("out of memory"));
        }
        if (const formats::Entry* e = formats::byQtName(j->name); rgb && e)
            if (const std::optional<int> q = formats::sourceQuality(e->format, dev))
                rgb->setText(formats::qualityKey(e->format), QString::number(*q));
        return rgb;
    } catch (const std::bad_alloc&) {
        fail(why, QStringLiteral("out of memory"));
        return std::nullopt;
    }
}

// A QIODevice writing to a file descriptor through a buffer of its own, keeping the system's
// reason for a failed write, what was written first (the header, for checking) and how
// much was written in all.
class FdWriter : public QIODevice {
public:
    explicit FdWriter(int fd) : fd_(fd)
    {
        buffer_.reserve(kBuffer);
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    int error() const { return error_; }
    qint64 written() const { return written_; }
    const QByteArray& head() const { return head_; }

    bool finish()
    {
        flushBuffer();
        return error_ == 0;
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 n) override
    {
        if (error_)
            return -1;
        if (head_.size() < kHead)
            head_.append(data, std::min<qint64>(n, kHead - head_.size()));
        written_ += n;
        if (buffer_.size() + size_t(n) > kBuffer && !flushBuffer())
            return -1;
        if (size_t(n) >= kBuffer)
            return writeAll(data, n) ? n : -1;
        buffer_.insert(buffer_.end(), data, data + n);
        return n;
    }

private:
    static constexpr size_t kBuffer = 1 << 20;
    static constexpr qsizetype kHead = 64;

    bool writeAll(const char* p, qint64 n)
    {
        while (n > 0) {
            const ssize_t k = ::write(fd_, p, size_t(std::min<qint64>(n, 1 << 30)));
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0) {
                error_ = k < 0 ? errno : ENOSPC;
                return false;
            }
            p += k;
            n -= k;
        }
        return true;
    }
    bool flushBuffer()
    {
        const bool ok = writeAll(buffer_.data(), qint64(buffer_.size()));
        buffer_.clear();
        return ok;
    }

    int fd_;
    int error_ = 0;
    qint64 written_ = 0;
    std::vector<char> buffer_;
    QByteArray head_;
};

// Whether the encoder's output holds the whole picture: a BMP of W x H at 24 bits is exactly
// its 54-byte header and its padded rows; a PNG names its size in its header.
bool wholePicture(const QImage& img, Format format, const FdWriter& out, QString* why)
{
    const QByteArray& h = out.head();
    const int w = img.width(), height = img.height();
    bool ok;
    if (format == Format::Bmp) {
        const qint64 expected = 54 + qint64((w * 3 + 3) & ~3) * height;
        ok = out.written() == expected && h.size() >= 54 && h.startsWith("BM") && u32(h, 2) == expected
            && u32(h, 10) == 54 && i32(h, 18) == w && i32(h, 22) == height && u16(h, 28) == 24;
    } else {
        const auto be32 = [&](int at) {
            return quint32(uchar(h[at])) << 24 | quint32(uchar(h[at + 1])) << 16 | quint32(uchar(h[at + 2])) << 8
                | uchar(h[at + 3]);
        };
        ok = h.size() >= 24 && h.startsWith("\x89PNG\r\n\x1a\n") && h.mid(12, 4) == "IHDR"
            && be32(16) == quint32(w) && be32(20) == quint32(height) && out.written() > 33 + 12;
    }
    return ok || fail(why, QStringLiteral("the picture could not be encoded whole"));
}

// The format table's check of a written file, read back through a descriptor of its own
// (the writer's is write-only, and the file may have no name yet).
bool writtenWhole(int fd, Format format, QSize size, QString* why)
{
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    const int rfd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (rfd < 0)
        return fail(why, QStringLiteral("the written picture could not be checked: %1").arg(errnoText(errno)));
    QFile f;
    if (!f.open(rfd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(rfd);
        return fail(why, f.errorString());
    }
    QtSection section; // the reader picks its handler under Qt's plugin lock
    if (!section.ready())
        return fail(why, QStringLiteral("out of memory"));
    return formats::writtenWhole(&f, format, size, why);
}

// Qt writes a 32-bit picture to TIFF with a fourth channel; three bytes a pixel it writes as
// plain RGB. Row by row: no conversion on Qt's thread pool.
QImage threeChannels(const QImage& rgb32)
{
    QImage out(rgb32.size(), QImage::Format_RGB888);
    if (out.isNull())
        throw std::bad_alloc();
    out.setDotsPerMeterX(rgb32.dotsPerMeterX());
    out.setDotsPerMeterY(rgb32.dotsPerMeterY());
    out.setColorSpace(rgb32.colorSpace());
    for (int y = 0; y < rgb32.height(); ++y) {
        const auto* s = reinterpret_cast<const QRgb*>(rgb32.constScanLine(y));
        uchar* d = out.scanLine(y);
        for (int x = 0; x < rgb32.width(); ++x) {
            d[3 * x] = uchar(qRed(s[x]));
            d[3 * x + 1] = uchar(qGreen(s[x]));
            d[3 * x + 2] = uchar(qBlue(s[x]));
        }
    }
    return out;
}

// Quality and compression from the format table, or the picture's own noted quality.
void setWriterOptions(QImageWriter& w, const QImage& picture, const WriteOptions& options)
{
    const formats::Entry& kind = formats::entry(options.format);
    int quality = options.quality;
    if (quality < 0) {
        quality = kind.quality;
        // The quality noted when the picture was read, for writing it in that format again.
        if (const QString key = formats::qualityKey(options.format); !key.isEmpty()) {
            bool noted = false;
            const int q = picture.text(key).toInt(&noted);
            if (noted && q >= 1 && q <= 100)
                quality = q;
        }
    }
    if (quality > 0)
        w.setQuality(quality);
    if (kind.compression >= 0)
        w.setCompression(kind.compression);
    // libjpeg's optimised Huffman tables: the same pixels in a few per cent fewer bytes.
    if (options.format == Format::Jpeg && options.optimizeHuffman)
        w.setOptimizedWrite(true);
}

// The names of the temporaries this process has on the disk, for the signal handler: a
// fixed table, each slot claimed and given back with atomic operations only.
namespace live {

constexpr int kSlots = 256;
enum : int { Free, Filling, Named };
struct Slot {
    std::atomic<int> state{Free};
    char name[PATH_MAX]{};
};
// Zero in the program's image, not written slot by slot at start: that touched 256 pages (a
// megabyte) in every process.
constinit Slot table[kSlots];

// The slot holding name, or -1 when the name is too long or every slot is taken (the
// temporary is then only cleaned up by a later run).
int add(const QByteArray& name)
{
    if (name.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = Free;
        if (table[i].state.compare_exchange_strong(expected, Filling)) {
            std::memcpy(table[i].name, name.constData(), size_t(name.size()) + 1);
            table[i].state.store(Named);
            return i;
        }
    }
    return -1;
}

void remove(int slot)
{
    if (slot >= 0)
        table[slot].state.store(Free);
}

// A temporary is named on the disk inside a Naming: while one is, the handler waits before
// it looks at the table, and once the process is ending no new one begins (a name made on
// the disk after the handler had looked would be left behind).
std::atomic<bool> ending{false};
std::atomic<int> naming{0};
const int handled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

class Naming {
public:
    Naming()
    {
        // Not handled on this thread meanwhile: the handler would wait for itself.
        sigset_t block;
        sigemptyset(&block);
        for (int sig : handled)
            sigaddset(&block, sig);
        pthread_sigmask(SIG_BLOCK, &block, &old_);
        naming.fetch_add(1);
        if (ending.load()) {
            naming.fetch_sub(1);
            for (;;) // the handler's thread is ending the process
                ::pause();
        }
    }
    ~Naming()
    {
        naming.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    Naming(const Naming&) = delete;
    Naming& operator=(const Naming&) = delete;

private:
    sigset_t old_;
};

void onSignal(int sig)
{
    ending.store(true);
    // The names being made now, made (a file system that hangs is waited for 2 s at most).
    for (int waited = 0; naming.load() != 0 && waited < 2000; ++waited) {
        const timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
    }
    for (Slot& s : table)
        if (s.state.load() == Named)
            ::unlink(s.name);
    // Then the signal's own end, so the exit status says which signal it was.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig); // delivered as the handler returns
}

} // namespace live

// Temporaries of processes that were killed outright (the moment between naming the new
// file and renaming it): a name this writer gives, of a process that no longer exists,
// unchanged for a minute (a process of another PID namespace sharing the folder may still
// be writing it), owned by this user. Looked for once per folder and process.
void removeStaleTemporaries(const QByteArray& folder)
{
    static std::mutex m;
    static QList<QByteArray> done;
    {
        std::lock_guard<std::mutex> lock(m);
        if (done.contains(folder))
            return;
        done << folder;
    }
    DIR* d = ::opendir(folder.constData());
    if (!d)
        return;
    const time_t now = ::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        // .NAME.PID.N.tmp
        const QByteArray name(e->d_name);
        if (!name.startsWith('.') || !name.endsWith(".tmp"))
            continue;
        const QList<QByteArray> parts = name.chopped(4).split('.');
        if (parts.size() < 4)
            continue;
        bool pidOk = false, counterOk = false;
        const long pid = parts[parts.size() - 2].toLong(&pidOk);
        parts.last().toUInt(&counterOk);
        if (!pidOk || !counterOk || pid <= 0 || pid == long(::getpid()))
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || st.st_uid != ::geteuid() || now - st.st_mtime < 60)
            continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// The file being written: without a name while it is written where the file system allows
// (a kill then leaves nothing), named beside its target only for the moment before the
// rename; on other file systems named from the start. A named temporary is listed for the
// signal handler.
class Temporary {
public:
    ~Temporary()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!name_.isEmpty())
            ::unlink(name_.constData());
        live::remove(slot_);
    }
    int fd() const { return fd_; }
    const QByteArray& name() const { return name_; }

    // false with errno set.
    bool create(const QByteArray& target)
    {
        folder_ = filename::folderOf(target);
        base_ = target.mid(target.lastIndexOf('/') + 1);
        if (base_.size() > 200)
            base_ = base_.left(200);
        removeStaleTemporaries(folder_);
        if (anonymousLinkable()) {
            fd_ = ::open(folder_.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd_ >= 0)
                return true;
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                return false;
        }
        // A name that no other process and no other thread of this one picks, with O_EXCL.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QByteArray name = freshName();
            live::Naming naming;
            listName(name);
            fd_ = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd_ >= 0) {
                name_ = name;
                return true;
            }
            const int e = errno;
            unlistName();
            if (e != EEXIST) {
                errno = e;
                return false;
            }
        }
        errno = EEXIST;
        return false;
    }

    // Gives the written file its name beside the target and closes it; false with errno.
    bool nameAndClose()
    {
        if (name_.isEmpty()) {
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
            int e = EEXIST;
            for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
                const QByteArray name = freshName();
                live::Naming naming;
                listName(name);
                if (::linkat(AT_FDCWD, self, AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0) {
                    name_ = name;
                    e = 0;
                } else {
                    e = errno;
                    unlistName();
                }
            }
            if (e) {
                errno = e;
                return false;
            }
        }
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

    // A file without a name given the target's at once, where no other file has it (a
    // link never replaces): no moment in which a kill leaves anything. 1 when done, 0 with
    // errno on failure (EEXIST when the name is taken), -1 when the file has a name already.
    int linkAsNew(const QByteArray& target)
    {
        if (!name_.isEmpty())
            return -1;
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        if (::linkat(AT_FDCWD, self, AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW) != 0)
            return 0;
        const int fd = fd_;
        fd_ = -1;
        ::close(fd); // a file system that has O_TMPFILE reports no write error here
        return 1;
    }

    // After the rename: the name is the target's now.
    void renamed()
    {
        name_.clear();
        unlistName();
    }

private:
    // O_TMPFILE is linked through /proc (linkat's AT_EMPTY_PATH needs a privilege).
    static bool anonymousLinkable()
    {
        static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
        return proc;
    }
    QByteArray freshName()
    {
        static std::atomic<unsigned> counter{0};
        char tag[48];
        std::snprintf(tag, sizeof tag, ".%ld.%u.tmp", long(::getpid()), counter++);
        return folder_ + "/." + base_ + tag;
    }
    // Listed before the name exists, so that no moment is left in which a signal would
    // find it on the disk and not in the list.
    void listName(const QByteArray& name) { slot_ = live::add(name); }
    void unlistName()
    {
        live::remove(slot_);
        slot_ = -1;
    }

    int fd_ = -1;
    int slot_ = -1;
    QByteArray folder_, base_, name_;
};

// The file a name stands for: through symbolic links, to the file they end at, whether it
// exists yet or not (a dangling link is written through, and stays a link).
bool resolveTarget(QByteArray* target, QString* why)
{
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(target->constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        if (links == 40)
            return fail(why, errnoText(ELOOP));
        std::vector<char> to(size_t(std::max<off_t>(st.st_size, PATH_MAX)) + 1);
        const ssize_t n = ::readlink(target->constData(), to.data(), to.size());
        if (n < 0)
            return fail(why, errnoText(errno));
        if (size_t(n) >= to.size())
            return fail(why, errnoText(ENAMETOOLONG));
        const QByteArray link(to.data(), n);
        *target = link.startsWith('/') ? link : filename::folderOf(*target) + '/' + link;
    }
}

// The old file's permission bits (and, where this process may, its owner) for the new one.
bool takeOver(int fd, const struct stat& old, QString* why)
{
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Not ours to give away: the file becomes this user's, as any editor leaves it.
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0)
        return fail(why, errnoText(errno));
    return true;
}

// Encodes the picture into fd in the format the options name and checks that all of it
// arrived.
bool encodeInto(int fd, const QImage& picture, const WriteOptions& options, QString* why)
{
    std::optional<QImage> rgb = toRgb32(picture, why);
    if (!rgb)
        return false;
    const formats::Entry& kind = formats::entry(options.format);
    if (!formats::writes(options.format))
        return fail(why, QStringLiteral("%1 is not written by this program").arg(QLatin1String(kind.label)));
    const metadata::Carried carried =
        options.keepMetadata ? metadata::forWriting(metadata::of(picture), options.format) : metadata::Carried{};
    const bool heif = kind.decoder == formats::Decoder::Heif;
    FdWriter out(fd);
    // Encoded in memory first where the file is patched afterwards: by libtiff, by exiv2
    // for the metadata, by libheif (which writes its boxes once the picture is coded).
    const bool inMemory = kind.writerSeeks || heif || !carried.isEmpty();
    QBuffer memory;
    if (inMemory)
        memory.open(QIODevice::WriteOnly);
    // The pixels alone: the picture's text (the quality and metadata read() noted) is not
    // written out as text. The colour profile goes with them where the format has a place,
    // and so does transparency (BMP and JPEG take the colours as they are).
    const bool alpha = rgb->format() == QImage::Format_ARGB32 && options.format != Format::Bmp
        && options.format != Format::Jpeg && transparent(*rgb);
    QImage bare(rgb->constBits(), rgb->width(), rgb->height(), rgb->bytesPerLine(),
                alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    bare.setDotsPerMeterX(rgb->dotsPerMeterX());
    bare.setDotsPerMeterY(rgb->dotsPerMeterY());
    if (options.format != Format::Bmp && rgb->colorSpace().isValid())
        bare.setColorSpace(rgb->colorSpace());
    bool encoded;
    QString encodeError;
    if (heif) {
        heifwriter::Extras extras;
        if (bare.colorSpace().isValid())
            extras.icc = bare.colorSpace().iccProfile();
        extras.exif = carried.exif;
        extras.xmp = carried.xmp;
        int quality = options.quality > 0 ? options.quality : kind.quality;
        encoded = heifwriter::encode(bare, options.format, quality, extras, &memory.buffer(), &encodeError);
    } else {
        QImageWriter w(inMemory ? static_cast<QIODevice*>(&memory) : &out, kind.qtName);
        setWriterOptions(w, picture, options);
        {
            // The writer picks its handler here, under Qt's plugin lock.
            QtSection section;
            if (!section.ready())
                return fail(why, QStringLiteral("out of memory"));
            if (!w.canWrite())
                return fail(why, w.errorString());
        }
        encoded = w.write(options.format == Format::Tiff && !alpha ? threeChannels(bare) : bare);
        if (!encoded)
            encodeError = w.errorString();
    }
    if (encoded && !carried.isEmpty() && !metadata::embed(&memory.buffer(), options.format, carried, why))
        return false;
    if (encoded && inMemory) {
        out.write(memory.data());
        memory.buffer().clear();
    }
    if (!out.finish())
        return fail(why, errnoText(out.error()));
    if (!encoded)
        return fail(why, encodeError);
    QString whole;
    const bool checked = options.format == Format::Bmp || options.format == Format::Png
        ? wholePicture(*rgb, options.format, out, &whole)
        : writtenWhole(fd, options.format, rgb->size(), &whole);
    if (!checked)
        return fail(why, whole);
    struct stat written {};
    if (::fstat(fd, &written) != 0 || written.st_size != out.written())
        return fail(why, QStringLiteral("the picture could not be written whole"));
    return true;
}

// Puts the written temporary in the target's place.
bool putInPlace(Temporary& tmp, const QByteArray& target, bool replace, QString* why)
{
    if (!replace) {
        const int linked = tmp.linkAsNew(target);
        if (linked == 1)
            return true;
        if (linked == 0)
            return fail(why, errnoText(errno));
    }
    if (!tmp.nameAndClose())
        return fail(why, errnoText(errno));
    int renamed;
    if (replace) {
        // Something else may have taken the name meanwhile; it is replaced only if it is
        // still a regular file.
        struct stat st {};
        if (::stat(target.constData(), &st) == 0 && !S_ISREG(st.st_mode))
            return fail(why, kindOf(st.st_mode));
        renamed = ::rename(tmp.name().constData(), target.constData());
    } else {
        renamed = ::renameat2(AT_FDCWD, tmp.name().constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
        if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the exclusive rename: a hard link never replaces either
            // (and the temporary's name is then removed by the destructor).
            if (::link(tmp.name().constData(), target.constData()) != 0)
                return fail(why, errnoText(errno));
            return true;
        }
    }
    if (renamed != 0)
        return fail(why, errnoText(errno));
    tmp.renamed();
    return true;
}

bool writeFile(const QImage& picture, const QString& path, const WriteOptions& options, QString* why)
{
    if (path.isEmpty())
        return fail(why, QStringLiteral("no file name"));
    if (picture.isNull())
        return fail(why, QStringLiteral("the picture is empty"));
    if (!withinLimits(picture.size(), why))
        return false;
    // Through a symbolic link the file it names is written, and the link stays.
    QByteArray target = filename::toNative(path);
    if (!resolveTarget(&target, why))
        return false;
    struct stat st {};
    const bool exists = ::stat(target.constData(), &st) == 0;
    if (!exists && errno != ENOENT)
        return fail(why, errnoText(errno));
    if (exists && !S_ISREG(st.st_mode))
        return fail(why, kindOf(st.st_mode));
    if (exists && !options.replace)
        return fail(why, errnoText(EEXIST));

    Temporary tmp;
    if (!tmp.create(target))
        return fail(why, errnoText(errno));
    if (exists && !takeOver(tmp.fd(), st, why))
        return false;
    try {
        if (!encodeInto(tmp.fd(), picture, options, why))
            return false;
    } catch (const std::bad_alloc&) {
        return fail(why, QStringLiteral("out of memory"));
    }
    if (options.startWriteback)
        ::sync_file_range(tmp.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return putInPlace(tmp, target, options.replace, why);
}

} // namespace

QString errnoText(int error)
{
    return QString::fromStdString(std::error_code(error, std::generic_category()).message());
}

void installLimits()
{
    if (QImageReader::allocationLimit() != allocationLimitMB)
        QImageReader::setAllocationLimit(allocationLimitMB);
    // The format plugins are found and loaded once, here, rather than by whichever reader
    // comes first while the others wait (and while the pictures' memory is being taken).
    static std::once_flag plugins;
    std::call_once(plugins, [] {
        try {
            QtSection section;
            if (section.ready())
                QImageReader::supportedImageFormats();
        } catch (const std::bad_alloc&) {
            // Then the first reader loads them.
        }
    });
}

namespace {

// A regular file opened by its own bytes, as a QFile that closes it.
bool openForReading(const QString& path, QFile& f, QString* why)
{
    const int fd = openRegular(path, why);
    if (fd < 0)
        return false;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(why, f.errorString());
    }
    return true;
}

} // namespace

std::optional<QImage> read(const QString& path, QString* why)
{
    try {
        QFile f;
        if (!openForReading(path, f, why))
            return std::nullopt;
        std::optional<QImage> img = decode(&f, why);
        if (img)
            metadata::takeFrom(*img, f);
        return img;
    } catch (const std::bad_alloc&) {
        fail(why, QStringLiteral("out of memory"));
        return std::nullopt;
    }
}

std::optional<qint64> memoryToRead(const QString& path, QString* why)
{
    try {
        QFile f;
        if (!openForReading(path, f, why))
            return std::nullopt;
        installLimits();
        decoders::Messages messages; // the header's warnings are no one's business
        if (formats::sniffHeif(&f)) {
            const std::optional<formats::HeifInfo> info = formats::heifInfo(&f, why);
            if (!info || !withinLimits(info->size, why) || !withinLimits(info->coded, why))
                return std::nullopt;
            const qint64 pixels = std::max(qint64(info->size.width()) * info->size.height(),
                                           qint64(info->coded.width()) * info->coded.height());
            if (!inProportion(pixels, f.size(), why))
                return std::nullopt;
            const std::optional<heifitems::Plan> plan = heifAcceptable(&f, why);
            if (!plan)
                return std::nullopt;
            return heifitems::decodeBytes(*plan, f.size());
        }
        QImageReader r(&f);
        r.setAutoTransform(false);
        const std::optional<Judged> j = judge(&f, r, false, why);
        if (!j)
            return std::nullopt;
        // Unknown size: whatever the decoder may allocate under the proportion rule.
        const qint64 pixels = j->size.isValid() ? qint64(j->size.width()) * j->size.height()
                                                : std::min(maxPixels, f.size() * maxPixelsPerByte + (1 << 20));
        qint64 bytes = pixels * 4 + j->workingBytes;
        // A decoder that gives another format needs that picture beside the converted one;
        // one of 32 bits a pixel is converted in place. Qt's WebP reader does not say its
        // format before it reads: it is one of 32 bits.
        const QImage::Format decodedAs = j->format == QImage::Format_Invalid && j->name == "webp" ? QImage::Format_ARGB32 : j->format;
        if (decodedAs == QImage::Format_Invalid)
            bytes += pixels * 8;
        else if (decodedAs != QImage::Format_RGB32 && QImage::toPixelFormat(decodedAs).bitsPerPixel() != 32)
            bytes += pixels * ((QImage::toPixelFormat(decodedAs).bitsPerPixel() + 7) / 8);
        // libwebp decodes a lossless picture into pixels of its own first (measured: one
        // more picture of 4 bytes a pixel; a lossy one it decodes into Qt's).
        if (j->name == "webp" && formats::sourceQuality(Format::WebP, &f) == 100)
            bytes += pixels * 4;
        // Turning it upright by a quarter makes a second picture.
        if (j->transform & QImageIOHandler::TransformationRotate90)
            bytes += pixels * 4;
        if (const formats::Entry* e = formats::byQtName(j->name); e && e->holdsFile)
            bytes += f.size();
        return bytes;
    } catch (const std::bad_alloc&) {
        fail(why, QStringLiteral("out of memory"));
        return std::nullopt;
    }
}

std::optional<QImage> readData(const QByteArray& bytes, QString* why, bool upright)
{
    QBuffer b;
    b.setData(bytes);
    b.open(QIODevice::ReadOnly);
    return decode(&b, why, upright);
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
    for (const QString& f : pasteFormats())
        if (md->hasFormat(f))
            formats << f;
    for (const QString& f : formats) {
        const QByteArray bytes = md->data(f);
        if (bytes.isEmpty())
            continue;
        if (auto img = readData(bytes, why, false))
            return metadata::without(std::move(*img));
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
    std::optional<QImage> rgb = settled(toRgb32(img, why), why);
    if (rgb)
        rgb = metadata::without(std::move(*rgb));
    return rgb;
}

std::optional<QImage> fromClipboard(QString* why)
{
    return fromMime(QGuiApplication::clipboard()->mimeData(), why);
}

std::optional<Format> formatOf(const QString& path)
{
    try {
        QFile f;
        if (!openForReading(path, f, nullptr))
            return std::nullopt;
        if (const std::optional<Format> heif = formats::sniffHeif(&f))
            return heif;
        installLimits();
        decoders::Messages messages;
        QImageReader r(&f);
        r.setDecideFormatFromContent(true);
        QByteArray name;
        {
            QtSection section;
            if (!section.ready())
                return std::nullopt;
            name = r.format();
        }
        if (const formats::Entry* e = formats::byQtName(name))
            return e->format;
    } catch (const std::bad_alloc&) {
    }
    return std::nullopt;
}

const QStringList& pasteFormats()
{
    static const QStringList formats = [] {
        // The plugins are found the one way, as for any reader.
        installLimits();
        QStringList f{QStringLiteral("image/png"), QStringLiteral("image/bmp"), QStringLiteral("image/x-bmp"),
                      QStringLiteral("image/x-MS-bmp")};
        QStringList others;
        for (const QByteArray& t : QImageReader::supportedMimeTypes())
            if (t.startsWith("image/") && !f.contains(QLatin1String(t)))
                others << QString::fromLatin1(t);
        others.sort();
        others.removeDuplicates();
        return f + others;
    }();
    return formats;
}

std::optional<Format> formatForName(const QString& path, QString* why)
{
    return formats::forOutputName(path, why);
}

void installSignalHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct sigaction sa {};
        sa.sa_handler = live::onSignal;
        sigfillset(&sa.sa_mask);
        for (int sig : live::handled) {
            struct sigaction old {};
            // A signal ignored by whoever started the program (nohup) stays ignored.
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
                ::sigaction(sig, &sa, nullptr);
        }
    });
}

bool write(const QImage& picture, const QString& path, const WriteOptions& options, QString* why)
{
    try {
        return writeFile(picture, path, options, why);
    } catch (const std::bad_alloc&) {
        return fail(why, QStringLiteral("out of memory"));
    }
}

bool writeBmp(const QImage& img, const QString& path, QString* why)
{
    return write(img, path, WriteOptions{}, why);
}

bool syncToDisk(const QStringList& paths, QString* why)
{
    // Only these files and their folders: a sync of the whole file system would wait for
    // every other program's writes as well.
    QList<QByteArray> folders;
    for (const QString& path : paths) {
        const QByteArray native = filename::toNative(path);
        if (!folders.contains(filename::folderOf(native)))
            folders << filename::folderOf(native);
        const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return fail(why, errnoText(errno));
        const bool ok = ::fdatasync(fd) == 0;
        const int e = errno;
        ::close(fd);
        if (!ok)
            return fail(why, errnoText(e));
    }
    for (const QByteArray& folder : folders) {
        const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return fail(why, errnoText(errno));
        const bool ok = ::fsync(fd) == 0;
        const int e = errno;
        ::close(fd);
        if (!ok)
            return fail(why, errnoText(e));
    }
    return true;
}

} // namespace picture
