// Cut-off files that Qt's readers would fill out and call whole: JPEG, GIF and XBM.

#include "imaging/picturedetail.h"

#include <QIODevice>

#include <algorithm>

namespace picture {

using namespace detail;

using bytes::readAt;

namespace {

// The bytes a JPEG of the frame's size can take at most: every coefficient of every block
// at its longest code (27 bits), each byte stuffed; twice that for the refinement passes
// of a progressive file; and room for the tables and markers between its scans.
qint64 jpegDataBound(const JpegFrame& f)
{
    return f.width * f.height * std::max(1, f.components) * 16 + (qint64(1) << 20);
}

} // namespace

namespace detail {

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
    // The marker is mostly in the last few bytes: the first chunk is small, the later ones
    // grow to 64 KiB.
    qint64 chunk = 4096;
    for (qint64 to = end; to > at; chunk = std::min<qint64>(chunk * 2, 65536)) {
        const qint64 from = std::max(at, to - chunk);
        if (readAt(dev, from, to - from).contains("\xFF\xD9"))
            return true;
        if (from == at)
            break;
        to = from + 1;
    }
    return fail(why, QStringLiteral("the file is shorter than its picture"));
}

} // namespace detail

namespace {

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

} // namespace

namespace detail {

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

} // namespace detail

} // namespace picture
