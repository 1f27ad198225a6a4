#include "imaging/budget.h"
#include "imaging/reason.h"

#include "imaging/bytes.h"

#include <QIODevice>

#include <algorithm>
#include <climits>

namespace budget {

namespace {

using reason::fail;

using bytes::be;
using bytes::le;
using bytes::readAt;

// A file this much smaller than the bytes of its decoded samples is refused: deflate codes
// at most about a thousand bytes in one, and the rule for pixels (picture.h) allows four.
constexpr qint64 maxSampleBytesPerByte = 4096;
// More samples to a pixel than any photograph has (CMYK with alpha and a few extra
// channels); Qt shows at most four of them, libtiff decodes them all.
constexpr int maxSamplesPerPixel = 16;

} // namespace

std::optional<TiffLayout> tiffLayout(QIODevice* dev)
{
    const QByteArray h = readAt(dev, 0, 8);
    if (h.size() < 8)
        return std::nullopt;
    const bool little = h.startsWith("II");
    if (!little && !h.startsWith("MM"))
        return std::nullopt;
    auto num = [&](const QByteArray& b, int at, int n) { return little ? le(b, at, n) : be(b, at, n); };
    if (num(h, 2, 2) != 42)
        return std::nullopt; // BigTIFF: libtiff judges it
    const qint64 ifd = num(h, 4, 4);
    const QByteArray countBytes = readAt(dev, ifd, 2);
    if (countBytes.size() < 2)
        return std::nullopt;
    const int entries = int(num(countBytes, 0, 2));
    const QByteArray d = readAt(dev, ifd + 2, qint64(entries) * 12);
    if (d.size() < entries * 12)
        return std::nullopt;
    // The first value of a SHORT or LONG field, as libtiff takes a per-sample field whose
    // values must all be the same; fallback when it is absent.
    auto first = [&](int tag, qint64 fallback) -> qint64 {
        for (int i = 0; i < entries; ++i) {
            const int e = i * 12;
            if (int(num(d, e, 2)) != tag)
                continue;
            const int type = int(num(d, e + 2, 2));
            const qint64 count = num(d, e + 4, 4);
            if (count < 1 || (type != 3 && type != 4))
                return fallback;
            const int width = type == 3 ? 2 : 4;
            if (count * width <= 4)
                return num(d, e + 8, width);
            const QByteArray v = readAt(dev, num(d, e + 8, 4), width);
            return v.size() == width ? qint64(num(v, 0, width)) : fallback;
        }
        return fallback;
    };
    TiffLayout t;
    t.size = QSize(int(std::min<qint64>(first(256, 0), INT_MAX)), int(std::min<qint64>(first(257, 0), INT_MAX)));
    t.bitsPerSample = int(first(258, 1));
    t.samplesPerPixel = int(first(277, 1));
    t.separatePlanes = first(284, 1) == 2;
    t.compression = int(first(259, 1));
    const qint64 tileWidth = first(322, 0), tileLength = first(323, 0);
    t.tiled = tileWidth > 0 && tileLength > 0;
    if (t.tiled)
        t.tile = QSize(int(std::min<qint64>(tileWidth, INT_MAX)), int(std::min<qint64>(tileLength, INT_MAX)));
    t.rowsPerStrip = std::clamp<qint64>(first(278, t.size.height()), 1, std::max(1, t.size.height()));
    return t;
}

qint64 tiffChunkBytes(const TiffLayout& t)
{
    // Plain strips are read straight into the picture (measured: no buffer beside it).
    if (t.compression == 1)
        return 0;
    // A pixel's samples, or one of them where each has its plane.
    const qint64 bits = qint64(t.bitsPerSample) * (t.separatePlanes ? 1 : t.samplesPerPixel);
    if (t.tiled)
        return (qint64(t.tile.width()) * bits + 7) / 8 * t.tile.height();
    return (qint64(t.size.width()) * bits + 7) / 8 * t.rowsPerStrip;
}

qint64 tiffSampleBytes(const TiffLayout& t)
{
    return (qint64(t.size.width()) * t.bitsPerSample * t.samplesPerPixel + 7) / 8 * t.size.height();
}

bool tiffAcceptable(const TiffLayout& t, qint64 fileSize, QString* why)
{
    if (t.samplesPerPixel > maxSamplesPerPixel)
        return fail(why, QStringLiteral("the picture has %1 samples to a pixel; no more than %2 are read")
                             .arg(t.samplesPerPixel).arg(maxSamplesPerPixel));
    if (t.bitsPerSample < 1 || t.bitsPerSample > 64)
        return fail(why, QStringLiteral("the picture's samples of %1 bits cannot be decoded").arg(t.bitsPerSample));
    // Qt's reader takes samples deeper than 8 bits a line at a time as if they were
    // interleaved: kept in planes of their own they come out as noise.
    if (t.separatePlanes && t.samplesPerPixel > 1 && t.bitsPerSample > 8)
        return fail(why, QStringLiteral("the picture's %1-bit samples are stored in separate planes, which the TIFF reader "
                                        "cannot decode").arg(t.bitsPerSample));
    if (tiffSampleBytes(t) > fileSize * maxSampleBytesPerByte + (1 << 20))
        return fail(why, QStringLiteral("the file is far too small for the picture it claims"));
    return true;
}

} // namespace budget
