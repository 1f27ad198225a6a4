#include "imaging/formats.h"
#include "imaging/reason.h"

#include "imaging/avif.h"
#include "imaging/bytes.h"

#include <QColorSpace>
#include <QIODevice>
#include <QImageReader>

#include "imaging/heiflib.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace formats {

namespace {

using reason::fail;

using bytes::be;
using bytes::le;
using bytes::readAt;

const QString cutOff = QStringLiteral("the file is shorter than its picture");

// A PNG ends with its IEND chunk: libpng refuses a file cut inside the pixels, but not one
// whose last chunks are missing.
bool pngWhole(QIODevice* dev, QString* why)
{
    const qint64 size = dev->size();
    for (qint64 at = 8; at + 12 <= size;) {
        const QByteArray c = readAt(dev, at, 8);
        const qint64 end = at + 12 + be(c, 0, 4);
        if (end > size)
            return fail(why, cutOff);
        if (c.mid(4, 4) == "IEND")
            return true;
        at = end;
    }
    return fail(why, cutOff);
}

// A GIF ends with its trailer byte; the reader's own check walks only to the end of the
// first picture.
bool gifWhole(QIODevice* dev, QString* why)
{
    return readAt(dev, dev->size() - 1, 1) == ";" || fail(why, cutOff);
}

// A WebP file is one RIFF chunk, whose length its header gives.
bool webpWhole(QIODevice* dev, QString* why)
{
    const QByteArray h = readAt(dev, 0, 20);
    if (h.size() < 20 || !h.startsWith("RIFF") || h.mid(8, 4) != "WEBP")
        return fail(why, QStringLiteral("the file ends inside its header"));
    const qint64 riff = 8 + qint64(le(h, 4, 4));
    if (riff > dev->size())
        return fail(why, cutOff);
    // The first chunk (the picture, or the extended header before it) lies inside.
    if (20 + qint64(le(h, 16, 4)) > riff)
        return fail(why, cutOff);
    return true;
}

// A TIFF's first directory says where its strips or tiles are and how long each is: all
// of them must lie inside the file. (libtiff would read what is there and report rows of
// a cut-off strip as errors only as it meets them.) BigTIFF is left to libtiff.
bool tiffWhole(QIODevice* dev, QString* why)
{
    const qint64 size = dev->size();
    const QByteArray h = readAt(dev, 0, 8);
    if (h.size() < 8)
        return fail(why, QStringLiteral("the file ends inside its header"));
    const bool little = h.startsWith("II");
    if (!little && !h.startsWith("MM"))
        return fail(why, QStringLiteral("not a picture"));
    auto num = [&](const QByteArray& b, int at, int bytes) { return little ? le(b, at, bytes) : be(b, at, bytes); };
    if (num(h, 2, 2) == 43)
        return true;
    const qint64 ifd = num(h, 4, 4);
    const QByteArray countBytes = readAt(dev, ifd, 2);
    if (countBytes.size() < 2)
        return fail(why, QStringLiteral("the file ends before its picture's directory"));
    const int entries = int(num(countBytes, 0, 2));
    const QByteArray d = readAt(dev, ifd + 2, qint64(entries) * 12);
    if (d.size() < entries * 12)
        return fail(why, QStringLiteral("the file ends inside its picture's directory"));
    // An array of SHORT or LONG values, inline when it fits in four bytes.
    auto values = [&](int tag, std::vector<quint32>* out) -> int { // 1 found, 0 absent, -1 cut off
        for (int i = 0; i < entries; ++i) {
            const int e = i * 12;
            if (int(num(d, e, 2)) != tag)
                continue;
            const int type = int(num(d, e + 2, 2));
            const qint64 count = num(d, e + 4, 4);
            const int width = type == 3 ? 2 : type == 4 ? 4 : 0;
            if (width == 0 || count <= 0 || count * width > size)
                return 0; // libtiff judges it
            QByteArray raw;
            if (count * width <= 4)
                raw = d.mid(e + 8, int(count * width));
            else
                raw = readAt(dev, num(d, e + 8, 4), count * width);
            if (raw.size() < count * width)
                return -1;
            out->resize(size_t(count));
            for (qint64 k = 0; k < count; ++k)
                (*out)[size_t(k)] = num(raw, int(k * width), width);
            return 1;
        }
        return 0;
    };
    for (const auto& [offsetsTag, countsTag] : {std::pair{273, 279}, std::pair{324, 325}}) {
        std::vector<quint32> offsets, counts;
        const int o = values(offsetsTag, &offsets), c = values(countsTag, &counts);
        if (o < 0 || c < 0)
            return fail(why, cutOff);
        if (o == 0 || c == 0)
            continue;
        for (size_t k = 0; k < std::min(offsets.size(), counts.size()); ++k)
            if (qint64(offsets[k]) + counts[k] > size)
                return fail(why, cutOff);
        return true;
    }
    return true;
}

// A HEIF file is a row of boxes, each of the length its header gives; a cut-off file ends
// inside one of them (the picture's data, mostly).
bool boxesWhole(QIODevice* dev, QString* why)
{
    const qint64 size = dev->size();
    qint64 at = 0;
    bool meta = false;
    while (at < size) {
        const QByteArray h = readAt(dev, at, 16);
        if (h.size() < 8)
            return fail(why, cutOff);
        qint64 length = be(h, 0, 4);
        if (length == 1) {
            if (h.size() < 16)
                return fail(why, cutOff);
            length = qint64(be(h, 8, 4)) << 32 | be(h, 12, 4);
        } else if (length == 0) {
            length = size - at;
        }
        if (length < 8 || at + length > size)
            return fail(why, cutOff);
        meta = meta || h.mid(4, 4) == "meta";
        at += length;
    }
    return meta || fail(why, cutOff);
}

const Entry kTable[] = {
    // format, label, suffixes, decoder, Qt name, writable, batch writes, quality, compression,
    // whole-file check, decoder's bytes per pixel, holds the file, writer seeks
    {Format::Bmp, "BMP", {"bmp", nullptr, nullptr}, Decoder::Qt, "bmp", true, Format::Bmp, -1, -1, nullptr, 0, false, false},
    {Format::Png, "PNG", {"png", nullptr, nullptr}, Decoder::Qt, "png", true, Format::Png, -1, -1, pngWhole, 0, false, false},
    // Written at the input's estimated quality, or this one.
    {Format::Jpeg, "JPEG", {"jpg", "jpeg", "jpe"}, Decoder::Qt, "jpeg", true, Format::Jpeg, 92, -1, nullptr, 0, false, false},
    // No GIF writer: a GIF's few colours are kept losslessly as a PNG.
    {Format::Gif, "GIF", {"gif", nullptr, nullptr}, Decoder::Qt, "gif", false, Format::Png, -1, -1, gifWhole, 0, false, false},
    // Lossy at 90 (Qt's own 75 shows); a lossless input is written losslessly (100).
    {Format::WebP, "WebP", {"webp", nullptr, nullptr}, Decoder::Qt, "webp", true, Format::WebP, 90, -1, webpWhole, 0, true, false},
    // LZW, lossless and far smaller than the plain strips Qt writes by default.
    {Format::Tiff, "TIFF", {"tif", "tiff", nullptr}, Decoder::Qt, "tiff", true, Format::Tiff, -1, 1, tiffWhole, 0, false, true},
    // Photos from phones, written back as they came, through libheif's encoders (x265,
    // aom). The decoder's planes: YUV at up to 16 bits, and the interleaved RGB it converts to.
    {Format::Heic, "HEIC", {"heic", "heif", "hif"}, Decoder::Heif, nullptr, true, Format::Heic, 90, -1, boxesWhole, 10, true, true},
    {Format::Avif, "AVIF", {"avif", nullptr, nullptr}, Decoder::Heif, nullptr, true, Format::Avif, 90, -1, boxesWhole, 10, true, true},
};

} // namespace

const Entry* table(int* count)
{
    *count = int(std::size(kTable));
    return kTable;
}

const Entry& entry(Format f)
{
    for (const Entry& e : kTable)
        if (e.format == f)
            return e;
    return kTable[0];
}

const Entry* byQtName(const QByteArray& name)
{
    const QByteArray n = name.toLower();
    for (const Entry& e : kTable)
        if (e.qtName && (n == e.qtName || (e.format == Format::Jpeg && n == "jpg") || (e.format == Format::Tiff && n == "tif")))
            return &e;
    return nullptr;
}

const Entry* bySuffix(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return nullptr;
    // After a dot in a folder's name the rest holds a '/', as no suffix of the table does.
    const QString s = name.mid(dot + 1).toLower();
    for (const Entry& e : kTable)
        for (const char* x : e.suffixes)
            if (x && s == QLatin1String(x))
                return &e;
    return nullptr;
}

std::optional<Format> forOutputName(const QString& name, QString* why)
{
    const Entry* e = bySuffix(name);
    if (!e)
        return Format::Bmp;
    if (!writes(e->format)) {
        fail(why, QStringLiteral("%1 is not written by this program; name it .png, .jpg, .webp, .tif, .heic, .avif "
                                 "or .bmp").arg(QLatin1String(e->label)));
        return std::nullopt;
    }
    return e->format;
}

bool writes(Format f)
{
    const Entry& e = entry(f);
    if (!e.writable)
        return false;
    if (e.decoder == Decoder::Heif) {
        const heiflib::Api* H = heiflib::api();
        return H && H->heif_have_encoder_for_format(f == Format::Avif ? heif_compression_AV1 : heif_compression_HEVC) != 0;
    }
    return true;
}

QString suffix(Format f)
{
    return QLatin1String(entry(f).suffixes[0]);
}

std::optional<Format> sniffHeif(QIODevice* dev)
{
    const QByteArray h = readAt(dev, 0, 64);
    if (h.size() < 16 || h.mid(4, 4) != "ftyp")
        return std::nullopt;
    const int length = int(std::min<quint32>(be(h, 0, 4), quint32(h.size())));
    QList<QByteArray> brands{h.mid(8, 4)};
    for (int at = 16; at + 4 <= length; at += 4)
        brands << h.mid(at, 4);
    for (const QByteArray& b : brands)
        if (b == "avif" || b == "avis")
            return Format::Avif;
    for (const QByteArray& b : brands)
        if (b == "heic" || b == "heix" || b == "heim" || b == "heis" || b == "hevc" || b == "hevx" || b == "mif1"
            || b == "msf1")
            return Format::Heic;
    return std::nullopt;
}

namespace {

// libheif reads the file through the device, only the parts it needs.
int64_t heifPosition(void* d) { return static_cast<QIODevice*>(d)->pos(); }
int heifRead(void* data, size_t size, void* d)
{
    auto* dev = static_cast<QIODevice*>(d);
    return dev->read(static_cast<char*>(data), qint64(size)) == qint64(size) ? 0 : -1;
}
int heifSeek(int64_t at, void* d) { return static_cast<QIODevice*>(d)->seek(at) ? 0 : -1; }
heif_reader_grow_status heifWait(int64_t size, void* d)
{
    return size > static_cast<QIODevice*>(d)->size() ? heif_reader_grow_status_size_beyond_eof
                                                     : heif_reader_grow_status_size_reached;
}

const heif_reader kReader{1, heifPosition, heifRead, heifSeek, heifWait};

struct Heif {
    const heiflib::Api* H = heiflib::api();
    heif_context* ctx = nullptr;
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    ~Heif()
    {
        if (image)
            H->heif_image_release(image);
        if (handle)
            H->heif_image_handle_release(handle);
        if (ctx)
            H->heif_context_free(ctx);
    }
};

bool openHeif(QIODevice* dev, Heif& h, QString* why)
{
    if (!h.H)
        return fail(why, QStringLiteral("libheif cannot be loaded"));
    if (!dev->seek(0))
        return fail(why, QStringLiteral("the file cannot be read"));
    h.ctx = h.H->heif_context_alloc();
    if (!h.ctx)
        throw std::bad_alloc();
    // A coded plane no wider than the program takes at all.
    h.H->heif_context_set_maximum_image_size_limit(h.ctx, 32767);
    // The batch decodes pictures in parallel already.
    h.H->heif_context_set_max_decoding_threads(h.ctx, 0);
    heif_error e = h.H->heif_context_read_from_reader(h.ctx, &kReader, dev, nullptr);
    if (e.code == heif_error_Ok)
        e = h.H->heif_context_get_primary_image_handle(h.ctx, &h.handle);
    if (e.code == heif_error_Memory_allocation_error)
        throw std::bad_alloc();
    if (e.code != heif_error_Ok)
        return fail(why, QStringLiteral("the picture cannot be decoded (%1)").arg(QString::fromUtf8(e.message)));
    return true;
}

} // namespace

bool heifDecodes(Format f)
{
    const heiflib::Api* H = heiflib::api();
    return H && H->heif_have_decoder_for_format(f == Format::Avif ? heif_compression_AV1 : heif_compression_HEVC) != 0;
}

std::optional<HeifInfo> heifInfo(QIODevice* dev, QString* why)
{
    const std::optional<Format> f = sniffHeif(dev);
    if (!f) {
        fail(why, QStringLiteral("not a picture"));
        return std::nullopt;
    }
    if (!heifDecodes(*f)) {
        fail(why, QStringLiteral("this system has no %1 decoder").arg(QLatin1String(entry(*f).label)));
        return std::nullopt;
    }
    if (!boxesWhole(dev, why))
        return std::nullopt;
    Heif h;
    if (!openHeif(dev, h, why))
        return std::nullopt;
    HeifInfo info;
    info.size = QSize(h.H->heif_image_handle_get_width(h.handle), h.H->heif_image_handle_get_height(h.handle));
    info.coded = QSize(h.H->heif_image_handle_get_ispe_width(h.handle), h.H->heif_image_handle_get_ispe_height(h.handle));
    if (!info.coded.isValid() || info.coded.isEmpty())
        info.coded = info.size;
    return info;
}

std::optional<QImage> heifDecode(QIODevice* dev, QString* why)
{
    if (sniffHeif(dev) == Format::Avif) {
        bool declined = false;
        std::optional<QImage> img = avif::decode(dev, why, &declined);
        if (!declined)
            return img;
    }
    Heif h;
    if (!openHeif(dev, h, why))
        return std::nullopt;
    heif_decoding_options* options = h.H->heif_decoding_options_alloc();
    if (!options)
        throw std::bad_alloc();
    options->convert_hdr_to_8bit = 1;
    // A cut-off or damaged picture is refused rather than shown with what is missing.
    options->strict_decoding = 1;
    // A picture with an alpha plane keeps its transparency.
    const bool alpha = h.H->heif_image_handle_has_alpha_channel(h.handle) != 0;
    const heif_error e = h.H->heif_decode_image(h.handle, &h.image, heif_colorspace_RGB,
                                           alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options);
    h.H->heif_decoding_options_free(options);
    if (e.code == heif_error_Memory_allocation_error)
        throw std::bad_alloc();
    if (e.code != heif_error_Ok) {
        fail(why, QStringLiteral("the picture cannot be decoded (%1)").arg(QString::fromUtf8(e.message)));
        return std::nullopt;
    }
    int stride = 0;
    const uint8_t* p = h.H->heif_image_get_plane_readonly(h.image, heif_channel_interleaved, &stride);
    const int w = h.H->heif_image_get_width(h.image, heif_channel_interleaved);
    const int ht = h.H->heif_image_get_height(h.image, heif_channel_interleaved);
    if (!p || w <= 0 || ht <= 0) {
        fail(why, QStringLiteral("the picture cannot be decoded"));
        return std::nullopt;
    }
    QImage img(w, ht, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (img.isNull()) {
        fail(why, QStringLiteral("out of memory"));
        return std::nullopt;
    }
    for (int y = 0; y < ht; ++y) {
        const uint8_t* s = p + qint64(y) * stride;
        auto* d = reinterpret_cast<QRgb*>(img.scanLine(y));
        if (alpha)
            for (int x = 0; x < w; ++x)
                d[x] = qRgba(s[4 * x], s[4 * x + 1], s[4 * x + 2], s[4 * x + 3]);
        else
            for (int x = 0; x < w; ++x)
                d[x] = qRgb(s[3 * x], s[3 * x + 1], s[3 * x + 2]);
    }
    return img;
}

std::optional<QImage> upright(QImage img, QImageIOHandler::Transformations t)
{
    if (t == QImageIOHandler::TransformationNone)
        return img;
    const int w = img.width(), h = img.height();
    // Qt's order: mirror (left-right), flip (top-bottom), then a quarter turn clockwise.
    if (t & (QImageIOHandler::TransformationMirror | QImageIOHandler::TransformationFlip)) {
        if (!img.bits()) // its own copy, when it was shared
            return std::nullopt;
        const bool mirror = t & QImageIOHandler::TransformationMirror, flip = t & QImageIOHandler::TransformationFlip;
        if (flip)
            for (int y = 0; y < h / 2; ++y)
                std::swap_ranges(reinterpret_cast<QRgb*>(img.scanLine(y)), reinterpret_cast<QRgb*>(img.scanLine(y)) + w,
                                 reinterpret_cast<QRgb*>(img.scanLine(h - 1 - y)));
        if (mirror)
            for (int y = 0; y < h; ++y) {
                auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
                std::reverse(line, line + w);
            }
    }
    if (!(t & QImageIOHandler::TransformationRotate90))
        return img;
    QImage turned(h, w, img.format() == QImage::Format_ARGB32 ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (turned.isNull())
        return std::nullopt;
    // Stored (x, y) goes to (h - 1 - y, x); in blocks, so both pictures are read and written
    // a cache line at a time.
    constexpr int block = 64;
    const uchar* from = std::as_const(img).constBits();
    uchar* to = turned.bits();
    const qsizetype fromLine = img.bytesPerLine(), toLine = turned.bytesPerLine();
    for (int by = 0; by < h; by += block)
        for (int bx = 0; bx < w; bx += block)
            for (int y = by; y < std::min(h, by + block); ++y) {
                const auto* s = reinterpret_cast<const QRgb*>(from + y * fromLine);
                const int col = h - 1 - y;
                for (int x = bx; x < std::min(w, bx + block); ++x)
                    reinterpret_cast<QRgb*>(to + x * toLine)[col] = s[x];
            }
    // The density turns with the picture.
    turned.setDotsPerMeterX(img.dotsPerMeterY());
    turned.setDotsPerMeterY(img.dotsPerMeterX());
    turned.setColorSpace(img.colorSpace());
    return turned;
}

namespace {

// The IJG example tables (libjpeg's jcparam.c), in the order of the coefficients' zigzag,
// as a DQT segment stores them.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
constexpr int kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

} // namespace

std::optional<int> jpegQuality(QIODevice* dev)
{
    // The tables, in the natural order; 0 where a table is absent.
    int tables[2][64] = {};
    bool have[2] = {false, false};
    qint64 at = 2;
    for (int markers = 0; markers < 1000; ++markers) {
        const QByteArray m = readAt(dev, at, 4);
        if (m.size() < 4 || uchar(m[0]) != 0xFF)
            break;
        const uchar kind = uchar(m[1]);
        if (kind == 0xFF) {
            at += 1;
            continue;
        }
        if (kind == 0xDA || kind == 0xD9)
            break;
        const int length = int(be(m, 2, 2));
        if (kind == 0xDB) {
            const QByteArray s = readAt(dev, at + 4, length - 2);
            int p = 0;
            while (p < s.size()) {
                const int precision = uchar(s[p]) >> 4, id = uchar(s[p]) & 15;
                const int bytes = precision ? 2 : 1;
                if (p + 1 + 64 * bytes > s.size())
                    break;
                if (id < 2) {
                    for (int k = 0; k < 64; ++k)
                        tables[id][kZigzag[k]] = int(be(s, p + 1 + k * bytes, bytes));
                    have[id] = true;
                }
                p += 1 + 64 * bytes;
            }
        }
        at += 2 + length;
    }
    if (!have[0])
        return std::nullopt;
    // The quality whose scaled tables are nearest, as libjpeg's jpeg_set_quality scales them.
    int best = 0;
    qint64 bestError = -1;
    for (int q = 1; q <= 100; ++q) {
        const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
        qint64 error = 0;
        for (int t = 0; t < 2; ++t) {
            if (!have[t])
                continue;
            const int* base = t == 0 ? kLuminance : kChrominance;
            for (int k = 0; k < 64; ++k) {
                const int v = std::clamp((base[k] * scale + 50) / 100, 1, 255);
                error += std::abs(v - tables[t][k]);
            }
        }
        if (bestError < 0 || error <= bestError) {
            bestError = error;
            best = q;
        }
    }
    return best;
}

std::optional<int> sourceQuality(Format f, QIODevice* dev)
{
    if (f == Format::Jpeg)
        return jpegQuality(dev);
    if (f == Format::WebP && readAt(dev, 12, 4) == "VP8L")
        return 100;
    return std::nullopt;
}

QString qualityKey(Format f)
{
    if (f == Format::WebP)
        return QStringLiteral("rupelo.webp-quality");
    return f == Format::Jpeg ? QStringLiteral("rupelo.jpeg-quality") : QString();
}

bool qtReadable(const QByteArray& name)
{
    const QByteArray n = name.toLower();
    if (const Entry* e = byQtName(n))
        return e->decoder == Decoder::Qt;
    for (const char* old : {"ico", "cur", "pbm", "pgm", "ppm", "xbm", "xpm"})
        if (n == old)
            return true;
    return false;
}

bool writtenWhole(QIODevice* written, Format f, QSize s, QString* why)
{
    const Entry& e = entry(f);
    if (e.wholeFile && !e.wholeFile(written, why))
        return false;
    // libjpeg ends what it writes with the end-of-image marker.
    if (f == Format::Jpeg && readAt(written, written->size() - 2, 2) != "\xFF\xD9")
        return fail(why, QStringLiteral("the picture could not be encoded whole"));
    written->seek(0);
    if (e.decoder == Decoder::Heif) {
        const std::optional<HeifInfo> info = heifInfo(written, why);
        if (!info)
            return false;
        return info->size == s || fail(why, QStringLiteral("the picture could not be encoded whole"));
    }
    QImageReader r(written, e.qtName);
    if (r.size() != s)
        return fail(why, QStringLiteral("the picture could not be encoded whole"));
    return true;
}

} // namespace formats
