// The memory count the batch tool takes before it reads a picture (picture::memoryToRead)
// against the peak the read really reaches, for every bit depth and chroma of HEIC and AVIF
// and for TIFF, WebP, JPEG and PNG: 3000 x 2000 pictures made here, each read in a process
// of its own (the peak of the resident memory above what the process held before). The
// count should be within 1.2 x of the peak either way. (libaom, through libheif, cannot
// make AV1 of 4:2:2 or deeper than 8 bits here: those were measured with avifenc's files.)
#include "imaging/picture.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr int W = 3000, H = 2000;

// Smooth colours with some grain: a photo's statistics, not a flat field.
QImage photo(bool deep)
{
    QImage img(W, H, deep ? QImage::Format_RGBX64 : QImage::Format_RGB32);
    unsigned seed = 7;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            seed = seed * 1103515245u + 12345u;
            const int grain = int((seed >> 16) % 24) - 12;
            const int r = std::clamp(int(128 + 100 * std::sin(x / 300.0) + grain), 0, 255);
            const int g = std::clamp(int(128 + 100 * std::cos(y / 250.0) + grain), 0, 255);
            const int b = std::clamp(int(128 + 80 * std::sin((x + y) / 400.0) + grain), 0, 255);
            img.setPixelColor(x, y, QColor(r, g, b));
        }
    return img;
}

heif_error writeBytes(heif_context*, const void* data, size_t size, void* userdata)
{
    static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(data), qsizetype(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// A HEIC or AVIF of the picture at the bit depth and chroma ("420", "422", "444"); lossless
// AV1 when lossless. Empty when this libheif cannot encode it.
QByteArray heif(heif_compression_format codec, int bits, const char* chroma, bool lossless = false)
{
    heif_context* ctx = heif_context_alloc();
    heif_encoder* enc = nullptr;
    QByteArray out;
    if (heif_context_get_encoder_for_format(ctx, codec, &enc).code == heif_error_Ok) {
        heif_encoder_set_parameter_string(enc, "chroma", chroma);
        heif_encoder_set_parameter_integer(enc, "speed", 9);
        if (lossless)
            heif_encoder_set_lossless(enc, 1);
        else
            heif_encoder_set_lossy_quality(enc, 60);
        const QImage src = photo(bits > 8);
        heif_image* img = nullptr;
        heif_image_create(W, H, heif_colorspace_RGB, bits > 8 ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB,
                          &img);
        heif_image_add_plane(img, heif_channel_interleaved, W, H, bits);
        int stride = 0;
        uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const QColor c = src.pixelColor(x, y);
                if (bits > 8) {
                    const int shift = 16 - bits;
                    auto* q = reinterpret_cast<uint16_t*>(p + y * stride) + 3 * x;
                    q[0] = uint16_t(c.rgba64().red() >> shift);
                    q[1] = uint16_t(c.rgba64().green() >> shift);
                    q[2] = uint16_t(c.rgba64().blue() >> shift);
                } else {
                    uint8_t* q = p + y * stride + 3 * x;
                    q[0] = uint8_t(c.red()), q[1] = uint8_t(c.green()), q[2] = uint8_t(c.blue());
                }
            }
        heif_encoding_options* options = heif_encoding_options_alloc();
        if (lossless)
            options->macOS_compatibility_workaround_no_nclx_profile = 0;
        if (heif_context_encode_image(ctx, img, enc, options, nullptr).code == heif_error_Ok) {
            heif_writer writer{1, writeBytes};
            heif_context_write(ctx, &writer, &out);
        }
        heif_encoding_options_free(options);
        heif_image_release(img);
        heif_encoder_release(enc);
    }
    heif_context_free(ctx);
    return out;
}

QByteArray qtEncoded(const QImage& img, const char* format, int quality = -1, int compression = -1)
{
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    QImageWriter w(&b, format);
    if (quality >= 0)
        w.setQuality(quality);
    if (compression >= 0)
        w.setCompression(compression);
    w.write(img);
    return out;
}

// The peak of this process's resident memory (VmHWM: ru_maxrss would carry the high-water
// mark of the process it was forked from across the exec).
qint64 maxRss()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

// The count and the peak of reading the file, in a fresh process of this program (a forked
// one would start from this one's high-water mark); false when it could not be read.
bool measure(const QString& path, qint64* counted, qint64* peak)
{
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--one"), path});
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return false;
    const QList<QByteArray> v = p.readAllStandardOutput().trimmed().split(' ');
    if (v.size() != 2)
        return false;
    *counted = v[0].toLongLong();
    *peak = v[1].toLongLong();
    return true;
}

// In the fresh process: the count, then the read's peak above what the process held.
int measureOne(const QString& path)
{
    picture::installLimits();
    const std::optional<qint64> c = picture::memoryToRead(path);
    const qint64 before = maxRss();
    if (!c || !picture::read(path))
        return 1;
    std::printf("%lld %lld\n", (long long)*c, (long long)(maxRss() - before));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 3 && QByteArray(argv[1]) == "--one")
        return measureOne(QString::fromLocal8Bit(argv[2]));
    QTemporaryDir dir;
    struct Case {
        const char* name;
        std::function<QByteArray()> make;
    };
    const QImage rgb = photo(false), deep = photo(true);
    const std::vector<Case> cases = {
        {"AVIF 8-bit 4:2:0", [] { return heif(heif_compression_AV1, 8, "420"); }},
        {"AVIF 8-bit 4:4:4", [] { return heif(heif_compression_AV1, 8, "444"); }},
        {"AVIF lossless", [] { return heif(heif_compression_AV1, 8, "444", true); }},
        {"HEIC 8-bit 4:2:0", [] { return heif(heif_compression_HEVC, 8, "420"); }},
        {"HEIC 8-bit 4:4:4", [] { return heif(heif_compression_HEVC, 8, "444"); }},
        {"HEIC 10-bit 4:2:0", [] { return heif(heif_compression_HEVC, 10, "420"); }},
        {"HEIC 10-bit 4:4:4", [] { return heif(heif_compression_HEVC, 10, "444"); }},
        {"TIFF 8-bit LZW", [&] { return qtEncoded(rgb.convertToFormat(QImage::Format_RGB888), "tiff", -1, 1); }},
        {"TIFF 16-bit", [&] { return qtEncoded(deep, "tiff"); }},
        {"WebP lossy", [&] { return qtEncoded(rgb, "webp", 80); }},
        {"WebP lossless", [&] { return qtEncoded(rgb, "webp", 100); }},
        {"JPEG", [&] { return qtEncoded(rgb, "jpeg", 90); }},
        {"PNG 16-bit", [&] { return qtEncoded(deep, "png"); }},
    };
    std::printf("%-20s %10s %10s %7s\n", "picture", "counted", "peak", "ratio");
    int outside = 0;
    for (const Case& c : cases) {
        const QByteArray bytes = c.make();
        if (bytes.isEmpty()) {
            std::printf("%-20s not made: no encoder\n", c.name);
            ++outside;
            continue;
        }
        const QString path = dir.filePath(QStringLiteral("picture"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return 1;
        f.close();
        qint64 counted = 0, peak = 0;
        if (!measure(path, &counted, &peak)) {
            std::printf("%-20s not read\n", c.name);
            ++outside;
            continue;
        }
        const double ratio = double(counted) / double(std::max<qint64>(peak, 1));
        const bool ok = ratio >= 1 / 1.2 && ratio <= 1.2;
        outside += !ok;
        std::printf("%-20s %7.1f MiB %7.1f MiB %7.2f%s\n", c.name, counted / 1048576.0, peak / 1048576.0, ratio,
                    ok ? "" : "  outside 1.2 x");
    }
    std::printf("%d of %zu outside 1.2 x of the peak\n", outside, cases.size());
    return outside == 0 ? 0 : 1;
}
