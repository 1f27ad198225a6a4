// The writer's encoding: the picture into a file descriptor in the format asked for, and the
// check that all of it arrived.

#include "imaging/picture.h"
#include "imaging/picturedetail.h"

#include "imaging/heifwriter.h"
#include "imaging/metadata.h"
#include "imaging/qtsection.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageWriter>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {

using namespace detail;

namespace {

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

} // namespace

namespace detail {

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

} // namespace detail

} // namespace picture
