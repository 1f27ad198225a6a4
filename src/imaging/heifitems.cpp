#include "imaging/heifitems.h"
#include "imaging/reason.h"

#include "imaging/bytes.h"

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QList>

#include <dav1d/dav1d.h>

#include <algorithm>
#include <map>
#include <vector>

namespace heifitems {

namespace {

using reason::fail;

using bytes::readAt;

// A window on bytes, read big-endian; reading past its end gives zeros and marks it bad.
class Reader {
public:
    explicit Reader(const QByteArray& b, qsizetype from = 0, qsizetype to = -1)
        : b_(b), at_(from), end_(to < 0 ? b.size() : std::min(to, b.size())) {}
    quint64 n(int bytes)
    {
        quint64 v = 0;
        for (int i = 0; i < bytes; ++i) {
            if (at_ >= end_) {
                bad_ = true;
                return 0;
            }
            v = v << 8 | uchar(b_[at_++]);
        }
        return v;
    }
    void skip(qint64 k) { at_ = qsizetype(std::min<qint64>(at_ + std::max<qint64>(k, 0), end_)); }
    QByteArray take(qint64 k)
    {
        const qsizetype len = qsizetype(std::clamp<qint64>(k, 0, end_ - at_));
        const QByteArray out = b_.mid(at_, len);
        at_ += len;
        if (len < k)
            bad_ = true;
        return out;
    }
    qsizetype at() const { return at_; }
    qsizetype end() const { return end_; }
    bool bad() const { return bad_; }
    bool left() const { return at_ < end_; }

private:
    const QByteArray& b_;
    qsizetype at_, end_;
    bool bad_ = false;
};

struct Box {
    QByteArray type;
    qsizetype body = 0, end = 0; // within the bytes it was read from
};

// The boxes in [from, to) of b.
QList<Box> boxesIn(const QByteArray& b, qsizetype from, qsizetype to)
{
    QList<Box> out;
    Reader r(b, from, to);
    while (r.left() && out.size() < 10000) {
        const qsizetype start = r.at();
        quint64 size = r.n(4);
        const QByteArray type = r.take(4);
        if (size == 1)
            size = r.n(8);
        else if (size == 0)
            size = quint64(r.end() - start);
        if (r.bad() || size < quint64(r.at() - start) || size > quint64(r.end() - start))
            break;
        out << Box{type, r.at(), start + qsizetype(size)};
        r.skip(qint64(start + qsizetype(size)) - r.at());
    }
    return out;
}

struct Extent {
    qint64 offset = 0, length = 0;
};
struct Location {
    int method = 0; // 0: the file, 1: the meta box's idat
    std::vector<Extent> extents;
};

struct Items {
    quint32 primary = 0;
    QHash<quint32, QByteArray> type;
    QHash<quint32, Location> location;
    std::multimap<quint32, quint32> dimg;    // from -> to, in order
    std::multimap<quint32, quint32> auxlTo;  // auxiliary picture -> the picture it serves
    QList<QByteArray> properties;            // ipco's boxes, whole, 1-based by position + 1
    QHash<quint32, QList<int>> associated;   // item -> property indices
    QByteArray idat;
};

// A box's bytes as a whole (header included), from a list read out of b.
QByteArray whole(const QByteArray& b, const Box& box, qsizetype headerStart)
{
    return b.mid(headerStart, box.end - headerStart);
}

bool readMeta(const QByteArray& meta, Items& it)
{
    // meta is a full box: version and flags, then its children.
    for (const Box& c : boxesIn(meta, 4, meta.size())) {
        Reader r(meta, c.body, c.end);
        if (c.type == "pitm") {
            const int v = int(r.n(1));
            r.skip(3);
            it.primary = quint32(r.n(v == 0 ? 2 : 4));
        } else if (c.type == "iinf") {
            const int v = int(r.n(1));
            r.skip(3);
            r.skip(v == 0 ? 2 : 4);
            for (const Box& e : boxesIn(meta, r.at(), c.end)) {
                if (e.type != "infe")
                    continue;
                Reader f(meta, e.body, e.end);
                const int ev = int(f.n(1));
                f.skip(3);
                if (ev < 2)
                    continue;
                const quint32 id = quint32(f.n(ev == 2 ? 2 : 4));
                f.skip(2); // protection index
                it.type.insert(id, f.take(4));
            }
        } else if (c.type == "iloc") {
            const int v = int(r.n(1));
            r.skip(3);
            const int sizes = int(r.n(1)), more = int(r.n(1));
            const int offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = more >> 4;
            const int indexSize = v == 1 || v == 2 ? more & 15 : 0;
            const quint64 count = r.n(v < 2 ? 2 : 4);
            for (quint64 i = 0; i < count && !r.bad(); ++i) {
                const quint32 id = quint32(r.n(v < 2 ? 2 : 4));
                Location loc;
                if (v == 1 || v == 2)
                    loc.method = int(r.n(2) & 15);
                r.skip(2); // data reference index
                const qint64 base = qint64(r.n(baseSize));
                const quint64 extents = r.n(2);
                for (quint64 k = 0; k < extents && !r.bad(); ++k) {
                    r.n(indexSize);
                    Extent e;
                    e.offset = base + qint64(r.n(offsetSize));
                    e.length = qint64(r.n(lengthSize));
                    if (loc.extents.size() < 4096)
                        loc.extents.push_back(e);
                }
                it.location.insert(id, loc);
            }
        } else if (c.type == "iref") {
            const int v = int(r.n(1));
            r.skip(3);
            const int idSize = v == 0 ? 2 : 4;
            for (const Box& ref : boxesIn(meta, r.at(), c.end)) {
                Reader f(meta, ref.body, ref.end);
                const quint32 from = quint32(f.n(idSize));
                const quint64 n = f.n(2);
                for (quint64 k = 0; k < n && !f.bad(); ++k) {
                    const quint32 to = quint32(f.n(idSize));
                    if (f.bad())
                        break;
                    if (ref.type == "dimg")
                        it.dimg.emplace(from, to);
                    else if (ref.type == "auxl")
                        it.auxlTo.emplace(from, to);
                }
            }
        } else if (c.type == "iprp") {
            for (const Box& p : boxesIn(meta, c.body, c.end)) {
                if (p.type == "ipco") {
                    for (const Box& prop : boxesIn(meta, p.body, p.end)) {
                        // Keep the box from its header: type at 4, body after its header.
                        const qsizetype header = prop.body - 8;
                        it.properties << whole(meta, prop, header);
                    }
                } else if (p.type == "ipma") {
                    Reader f(meta, p.body, p.end);
                    const int v = int(f.n(1));
                    const int flags = int(f.n(3));
                    const quint64 entries = f.n(4);
                    for (quint64 e = 0; e < entries && !f.bad(); ++e) {
                        const quint32 id = quint32(f.n(v < 1 ? 2 : 4));
                        const int n = int(f.n(1));
                        QList<int>& list = it.associated[id];
                        for (int k = 0; k < n && !f.bad(); ++k)
                            list << int(f.n((flags & 1) ? 2 : 1) & ((flags & 1) ? 0x7FFF : 0x7F));
                    }
                }
            }
        } else if (c.type == "idat") {
            it.idat = meta.mid(c.body, c.end - c.body);
        }
    }
    return it.primary != 0;
}

// A property of an item by its type (the body after the box header), or empty.
QByteArray property(const Items& it, quint32 id, const char* type)
{
    for (int index : it.associated.value(id)) {
        if (index < 1 || index > it.properties.size())
            continue;
        const QByteArray& p = it.properties[index - 1];
        if (p.mid(4, 4) == type)
            return p.mid(8);
    }
    return {};
}

std::optional<QSize> ispeOf(const Items& it, quint32 id)
{
    const QByteArray p = property(it, id, "ispe");
    if (p.size() < 12)
        return std::nullopt;
    Reader r(p, 4);
    const quint64 w = r.n(4), h = r.n(4);
    return QSize(int(std::min<quint64>(w, INT_MAX)), int(std::min<quint64>(h, INT_MAX)));
}

// An item's data (at most `most` bytes of it) and its whole length.
QByteArray dataOf(QIODevice* dev, const Items& it, quint32 id, qint64 most, qint64* length)
{
    QByteArray out;
    *length = 0;
    const auto loc = it.location.find(id);
    if (loc == it.location.end())
        return out;
    for (const Extent& e : loc->extents) {
        *length += e.length;
        const qint64 want = std::min(e.length, most - qint64(out.size()));
        if (want <= 0)
            continue;
        if (loc->method == 1)
            out += it.idat.mid(qsizetype(std::clamp<qint64>(e.offset, 0, it.idat.size())), qsizetype(want));
        else if (loc->method == 0)
            out += readAt(dev, e.offset, want);
    }
    return out;
}

// An exp-Golomb and plain bit reader over an HEVC NAL unit's payload (emulation prevention
// bytes removed).
class Bits {
public:
    explicit Bits(QByteArray b) : b_(std::move(b)) {}
    quint32 u(int n)
    {
        quint32 v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= qint64(b_.size()) * 8) {
                bad_ = true;
                return 0;
            }
            v = v << 1 | ((uchar(b_[qsizetype(pos_ >> 3)]) >> (7 - (pos_ & 7))) & 1);
            ++pos_;
        }
        return v;
    }
    quint32 ue()
    {
        int zeros = 0;
        while (u(1) == 0 && !bad_)
            if (++zeros > 31) {
                bad_ = true;
                return 0;
            }
        return zeros ? (quint32(1) << zeros) - 1 + u(zeros) : 0;
    }
    void skip(int n) { pos_ += n; }
    bool bad() const { return bad_ || pos_ > qint64(b_.size()) * 8; }

private:
    QByteArray b_;
    qint64 pos_ = 0;
    bool bad_ = false;
};

std::optional<Stream> hevcSps(const QByteArray& nal)
{
    if (nal.size() < 3 || ((uchar(nal[0]) >> 1) & 0x3F) != 33)
        return std::nullopt;
    QByteArray rbsp;
    rbsp.reserve(nal.size());
    int zeros = 0;
    for (qsizetype i = 2; i < nal.size(); ++i) {
        const uchar c = uchar(nal[i]);
        if (zeros >= 2 && c == 3) {
            zeros = 0;
            continue;
        }
        zeros = c == 0 ? zeros + 1 : 0;
        rbsp += char(c);
    }
    Bits b(rbsp);
    b.u(4);
    const int subLayers = int(b.u(3));
    b.u(1);
    b.skip(96); // the general profile, tier and level
    bool profile[8] = {}, level[8] = {};
    for (int i = 0; i < subLayers; ++i) {
        profile[i] = b.u(1);
        level[i] = b.u(1);
    }
    if (subLayers > 0)
        for (int i = subLayers; i < 8; ++i)
            b.u(2);
    for (int i = 0; i < subLayers; ++i) {
        if (profile[i])
            b.skip(88);
        if (level[i])
            b.skip(8);
    }
    b.ue(); // its id
    Stream s;
    s.hevc = true;
    s.chroma = int(b.ue());
    if (s.chroma == 3)
        b.u(1);
    const quint32 w = b.ue(), h = b.ue();
    if (b.u(1))
        for (int i = 0; i < 4; ++i)
            b.ue();
    s.bits = 8 + int(b.ue());
    if (b.bad() || s.chroma > 3)
        return std::nullopt;
    s.size = QSize(int(std::min<quint32>(w, INT_MAX)), int(std::min<quint32>(h, INT_MAX)));
    return s;
}

Stream widest(const std::optional<Stream>& a, const Stream& b)
{
    if (!a)
        return b;
    Stream s;
    s.size = a->size.expandedTo(b.size);
    s.bits = std::max(a->bits, b.bits);
    s.chroma = std::max(a->chroma, b.chroma);
    s.hevc = a->hevc || b.hevc;
    return s;
}

// What the decoder will make of a coded item: the largest of the stream headers it will
// see (those of its configuration box, and any in its data, which replace them).
std::optional<Stream> streamOf(QIODevice* dev, const Items& it, quint32 id, qint64* length)
{
    const QByteArray type = it.type.value(id);
    // The headers come first; the frames' data behind them is not needed.
    const QByteArray data = dataOf(dev, it, id, 1 << 16, length);
    std::optional<Stream> found;
    if (type == "av01") {
        auto parseOne = [&](const QByteArray& obu) {
            Dav1dSequenceHeader seq {};
            if (dav1d_parse_sequence_header(&seq, reinterpret_cast<const uint8_t*>(obu.constData()), size_t(obu.size())) != 0)
                return;
            Stream s;
            s.size = QSize(seq.max_width, seq.max_height);
            s.bits = seq.hbd == 0 ? 8 : seq.hbd == 1 ? 10 : 12;
            s.chroma = seq.layout == DAV1D_PIXEL_LAYOUT_I400 ? 0 : seq.layout == DAV1D_PIXEL_LAYOUT_I420 ? 1
                     : seq.layout == DAV1D_PIXEL_LAYOUT_I422 ? 2 : 3;
            found = widest(found, s);
        };
        // Each sequence header OBU on its own: dav1d refuses a buffer whose last OBU (a
        // frame, here cut off) is incomplete.
        auto parse = [&](const QByteArray& obus) {
            for (qsizetype at = 0; at < obus.size();) {
                const uchar header = uchar(obus[at]);
                const qsizetype start = at;
                at += 1 + ((header >> 2) & 1); // the extension byte
                qint64 size = 0;
                if (header & 2) { // a size field, LEB128
                    for (int k = 0; k < 8 && at < obus.size(); ++k) {
                        const uchar c = uchar(obus[at++]);
                        size |= qint64(c & 0x7F) << (7 * k);
                        if (!(c & 0x80))
                            break;
                    }
                } else {
                    size = obus.size() - at;
                }
                if (size < 0 || size > obus.size() - at)
                    return;
                at += qsizetype(size);
                if (((header >> 3) & 15) == 1)
                    parseOne(obus.mid(start, at - start));
            }
        };
        const QByteArray config = property(it, id, "av1C");
        if (config.size() > 4)
            parse(config.mid(4));
        parse(data);
    } else if (type == "hvc1") {
        const QByteArray config = property(it, id, "hvcC");
        if (config.size() < 23)
            return std::nullopt;
        const int lengthSize = (uchar(config[21]) & 3) + 1;
        Reader r(config, 22);
        const int arrays = int(r.n(1));
        for (int a = 0; a < arrays && !r.bad(); ++a) {
            r.n(1);
            const int n = int(r.n(2));
            for (int k = 0; k < n && !r.bad(); ++k)
                if (const auto s = hevcSps(r.take(qint64(r.n(2)))))
                    found = widest(found, *s);
        }
        Reader d(data);
        for (int k = 0; k < 64 && d.left() && !d.bad(); ++k)
            if (const auto s = hevcSps(d.take(qint64(d.n(lengthSize)))))
                found = widest(found, *s);
    }
    return found;
}

// The canvas of a grid or overlay from its own data (libheif allocates that, whatever its
// `ispe` says).
std::optional<QSize> canvasOf(QIODevice* dev, const Items& it, quint32 id, int* rows, int* columns)
{
    qint64 length = 0;
    const QByteArray d = dataOf(dev, it, id, 64, &length);
    Reader r(d);
    r.n(1);
    const bool wide = r.n(1) & 1;
    if (it.type.value(id) == "grid") {
        *rows = int(r.n(1)) + 1;
        *columns = int(r.n(1)) + 1;
    } else {
        r.skip(8); // the overlay's fill colour
    }
    const quint64 w = r.n(wide ? 4 : 2), h = r.n(wide ? 4 : 2);
    if (r.bad())
        return std::nullopt;
    return QSize(int(std::min<quint64>(w, INT_MAX)), int(std::min<quint64>(h, INT_MAX)));
}

bool coded(const QByteArray& type) { return type == "av01" || type == "hvc1"; }

// Adds what decoding a coded item takes to the plan; false with *why when its stream is
// larger than its `ispe` says (an 8-pixel allowance for HEVC's coding blocks).
bool addCoded(QIODevice* dev, const Items& it, quint32 id, Plan& p, QList<quint32>& seen, QString* why)
{
    qint64 length = 0;
    const std::optional<Stream> s = streamOf(dev, it, id, &length);
    if (!s)
        return fail(why, QStringLiteral("the picture's coded stream has no header that can be read"));
    if (const std::optional<QSize> ispe = ispeOf(it, id)) {
        const int slack = it.type.value(id) == "hvc1" ? 64 : 0;
        if (s->size.width() > ispe->width() + slack || s->size.height() > ispe->height() + slack)
            return fail(why, QStringLiteral("the picture's stream is %1 × %2 where its header says %3 × %4")
                                 .arg(s->size.width()).arg(s->size.height()).arg(ispe->width()).arg(ispe->height()));
    }
    ++p.decodes;
    p.decodedPixels += qint64(s->size.width()) * s->size.height();
    p.stream = widest(p.decodes == 1 ? std::nullopt : std::optional<Stream>(p.stream), *s);
    if (!seen.contains(id)) {
        seen << id;
        p.codedBytes += length;
    }
    return true;
}

// Adds a picture (coded, a grid, an overlay, or an identity transform of one) to the plan.
bool addPicture(QIODevice* dev, const Items& it, quint32 id, Plan& p, QList<quint32>& seen, int depth, QString* why)
{
    const QByteArray type = it.type.value(id);
    if (coded(type))
        return addCoded(dev, it, id, p, seen, why);
    if (depth > 2)
        return fail(why, QStringLiteral("the picture's items refer to each other too deeply"));
    QList<quint32> refs;
    for (auto [a, b] = it.dimg.equal_range(id); a != b; ++a)
        refs << a->second;
    if (type == "iden")
        return refs.size() == 1 ? addPicture(dev, it, refs.first(), p, seen, depth + 1, why)
                                : fail(why, QStringLiteral("the picture's items cannot be followed"));
    if (type != "grid" && type != "iovl")
        return true; // libheif refuses what it cannot decode
    int rows = 0, columns = 0;
    const std::optional<QSize> canvas = canvasOf(dev, it, id, &rows, &columns);
    if (!canvas)
        return fail(why, QStringLiteral("the picture's grid cannot be read"));
    Plan inner;
    for (quint32 ref : refs)
        if (!addPicture(dev, it, ref, inner, seen, depth + 1, why))
            return false;
    if (type == "grid" && inner.decodes > 0) {
        // Tiles of one size, rows x columns of them covering the canvas and no more than
        // one tile beyond it: otherwise the decoder decodes what is never shown.
        const qint64 tile = inner.decodedPixels / inner.decodes;
        const qint64 cover = tile * rows * columns;
        const qint64 canvasPixels = qint64(canvas->width()) * canvas->height();
        if (inner.decodes != rows * columns || canvasPixels > cover
            || cover > canvasPixels + qint64(rows + columns) * tile)
            return fail(why, QStringLiteral("the picture's %1 tiles do not fit its grid of %2 × %3 on %4 × %5 pixels")
                                 .arg(inner.decodes).arg(columns).arg(rows).arg(canvas->width()).arg(canvas->height()));
    }
    p.canvas = p.canvas.expandedTo(*canvas);
    p.decodes += inner.decodes;
    p.decodedPixels += inner.decodedPixels;
    p.codedBytes += inner.codedBytes;
    p.stream = widest(p.decodes == inner.decodes ? std::nullopt : std::optional<Stream>(p.stream), inner.stream);
    return true;
}

} // namespace

std::optional<Plan> plan(QIODevice* dev, QString* why)
{
    // The meta box, read whole: it holds no pixels, and a file's is small.
    QByteArray meta;
    for (qint64 at = 0; at + 8 <= dev->size();) {
        const QByteArray h = readAt(dev, at, 16);
        qint64 size = bytes::be(h, 0, 4);
        qint64 header = 8;
        if (size == 1 && h.size() >= 16) {
            size = qint64(bytes::be(h, 8, 4)) << 32 | bytes::be(h, 12, 4);
            header = 16;
        } else if (size == 0) {
            size = dev->size() - at;
        }
        if (size < header)
            break;
        if (h.mid(4, 4) == "meta") {
            if (size > (qint64(16) << 20)) {
                fail(why, QStringLiteral("the picture's item boxes are too large"));
                return std::nullopt;
            }
            meta = readAt(dev, at + header, size - header);
            break;
        }
        at += size;
    }
    Items it;
    if (meta.isEmpty() || !readMeta(meta, it)) {
        fail(why, QStringLiteral("the picture's items cannot be read"));
        return std::nullopt;
    }
    Plan p;
    QList<quint32> seen;
    if (!addPicture(dev, it, it.primary, p, seen, 0, why))
        return std::nullopt;
    if (p.canvas.isEmpty())
        p.canvas = p.stream.size;
    p.libavif = it.type.value(it.primary) == "av01" && property(it, it.primary, "clap").isEmpty()
                && property(it, it.primary, "irot").isEmpty() && property(it, it.primary, "imir").isEmpty();
    // The alpha picture that serves the primary one is decoded with it.
    for (auto [from, to] : it.auxlTo) {
        if (to != it.primary || !property(it, from, "auxC").contains("alpha"))
            continue;
        Plan a;
        if (!addPicture(dev, it, from, a, seen, 0, why))
            return std::nullopt;
        p.alpha = true;
        p.libavif = false;
        p.decodes += a.decodes;
        p.decodedPixels += a.decodedPixels;
        p.codedBytes += a.codedBytes;
    }
    return p;
}

qint64 decodeBytes(const Plan& p, qint64 fileSize)
{
    // Bytes a pixel at the peak, measured on 4000 x 3000 pictures of each bit depth and
    // chroma (the program's picture of 4 included): monochrome, 4:2:0, 4:2:2 and 4:4:4, at
    // 8 bits and deeper; libheif 1.15 with dav1d for AV1, with libde265 for HEVC, and
    // libavif's path (dav1d's frame, libyuv's conversion straight into the picture), which
    // takes far less. An alpha picture's decode (libheif's) comes after the colour's peak:
    // it raises the peak of the lighter layouts only.
    static constexpr double av1[2][4] = {{8.5, 11, 11, 15}, {10, 15, 21, 28.5}};
    static constexpr double hevc[2][4] = {{8.5, 9.5, 9.2, 8.8}, {12, 14, 14, 14}};
    static constexpr double libavif[2][4] = {{6.5, 7, 7.5, 8.8}, {7.5, 8.8, 10, 12.3}};
    const Stream& s = p.stream;
    const int deep = s.bits > 8 ? 1 : 0, chroma = std::clamp(s.chroma, 0, 3);
    double k = s.hevc ? hevc[deep][chroma] : p.libavif ? libavif[deep][chroma] : av1[deep][chroma];
    if (p.alpha)
        k = std::max(k, deep ? 20.0 : 13.0);
    const qint64 canvas = qint64(p.canvas.width()) * p.canvas.height();
    // Tiles are decoded one at a time into the canvas; a single picture is its one frame.
    const qint64 frame = p.decodes > 0 ? p.decodedPixels / p.decodes : 0;
    // libheif holds the coded data it hands to the decoder.
    return qint64(k * double(std::max(canvas, frame))) + fileSize;
}

} // namespace heifitems
