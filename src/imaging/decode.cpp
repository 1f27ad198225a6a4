// The reader: a file or bytes judged against the limits from their header, decoded, converted
// to 32 bits a pixel and turned upright.

#include "imaging/picture.h"
#include "imaging/picturedetail.h"

#include "imaging/budget.h"
#include "imaging/decodermessages.h"
#include "imaging/filename.h"
#include "imaging/heifitems.h"
#include "imaging/metadata.h"
#include "imaging/orientation.h"
#include "imaging/qtsection.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {

using namespace detail;

namespace detail {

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

} // namespace detail

namespace {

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

// What reading a HEIF file takes at most, from its boxes and its streams' headers.
std::optional<qint64> heifBytes(QIODevice* dev, QString* why)
{
    const std::optional<formats::HeifInfo> info = formats::heifInfo(dev, why);
    if (!info || !withinLimits(info->size, why) || !withinLimits(info->coded, why))
        return std::nullopt;
    const qint64 pixels = std::max(qint64(info->size.width()) * info->size.height(),
                                   qint64(info->coded.width()) * info->coded.height());
    if (!inProportion(pixels, dev->size(), why))
        return std::nullopt;
    const std::optional<heifitems::Plan> plan = heifAcceptable(dev, why);
    if (!plan)
        return std::nullopt;
    return heifitems::decodeBytes(*plan, dev->size());
}

// What reading a file Qt decodes takes at most, from what judge() found in its header.
qint64 judgedBytes(const Judged& j, QIODevice* dev)
{
    // Unknown size: whatever the decoder may allocate under the proportion rule.
    const qint64 pixels = j.size.isValid() ? qint64(j.size.width()) * j.size.height()
                                           : std::min(maxPixels, dev->size() * maxPixelsPerByte + (1 << 20));
    qint64 bytes = pixels * 4 + j.workingBytes;
    // A decoder that gives another format needs that picture beside the converted one;
    // one of 32 bits a pixel is converted in place. Qt's WebP reader does not say its
    // format before it reads: it is one of 32 bits.
    const QImage::Format decodedAs = j.format == QImage::Format_Invalid && j.name == "webp" ? QImage::Format_ARGB32 : j.format;
    if (decodedAs == QImage::Format_Invalid)
        bytes += pixels * 8;
    else if (decodedAs != QImage::Format_RGB32 && QImage::toPixelFormat(decodedAs).bitsPerPixel() != 32)
        bytes += pixels * ((QImage::toPixelFormat(decodedAs).bitsPerPixel() + 7) / 8);
    // libwebp decodes a lossless picture into pixels of its own first (measured: one
    // more picture of 4 bytes a pixel; a lossy one it decodes into Qt's).
    if (j.name == "webp" && formats::sourceQuality(Format::WebP, dev) == 100)
        bytes += pixels * 4;
    // Turning it upright by a quarter makes a second picture.
    if (j.transform & QImageIOHandler::TransformationRotate90)
        bytes += pixels * 4;
    if (const formats::Entry* e = formats::byQtName(j.name); e && e->holdsFile)
        bytes += dev->size();
    return bytes;
}

// With `admit`, the memory the reading will take is offered to it after the header is judged
// and before anything is decoded; it may refuse, its reason in *why.
std::optional<QImage> decode(QIODevice* dev, QString* why, bool upright = true, const Admit* admit = nullptr)
{
    installLimits();
    decoders::Messages messages;
    try {
        if (formats::sniffHeif(dev)) {
            if (admit) {
                const std::optional<qint64> bytes = heifBytes(dev, why);
                if (!bytes || !(*admit)(*bytes, why))
                    return std::nullopt;
            }
            return settled(decodeHeif(dev, why), why);
        }
        const FileState checked = stateOf(dev);
        QImageReader r(dev);
        // The orientation is applied here, after the limits and on the converted picture.
        r.setAutoTransform(false);
        // A BMP the project decodes itself is decoded while it is judged: one to be admitted
        // first is judged once for its memory, then again to be read.
        std::optional<Judged> j = judge(dev, r, !admit, why);
        if (!j)
            return std::nullopt;
        if (admit) {
            if (!(*admit)(judgedBytes(*j, dev), why))
                return std::nullopt;
            if (j->name == "bmp") {
                if (!dev->seek(0)) {
                    fail(why, dev->errorString());
                    return std::nullopt;
                }
                return decode(dev, why, upright);
            }
        }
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

} // namespace

QString errnoText(int error)
{
    return QString::fromStdString(std::error_code(error, std::generic_category()).message());
}

void installAllocationLimit()
{
    if (QImageReader::allocationLimit() != allocationLimitMB)
        QImageReader::setAllocationLimit(allocationLimitMB);
}

void installLimits()
{
    installAllocationLimit();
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

namespace {

std::optional<QImage> readFile(const QString& path, QString* why, const Admit* admit)
{
    try {
        QFile f;
        if (!openForReading(path, f, why))
            return std::nullopt;
        std::optional<QImage> img = decode(&f, why, true, admit);
        if (img)
            metadata::takeFrom(*img, f);
        return img;
    } catch (const std::bad_alloc&) {
        fail(why, QStringLiteral("out of memory"));
        return std::nullopt;
    }
}

} // namespace

std::optional<QImage> read(const QString& path, QString* why)
{
    return readFile(path, why, nullptr);
}

std::optional<QImage> read(const QString& path, const Admit& admit, QString* why)
{
    return readFile(path, why, &admit);
}

std::optional<qint64> memoryToRead(const QString& path, QString* why)
{
    try {
        QFile f;
        if (!openForReading(path, f, why))
            return std::nullopt;
        installLimits();
        decoders::Messages messages; // the header's warnings are no one's business
        if (formats::sniffHeif(&f))
            return heifBytes(&f, why);
        QImageReader r(&f);
        r.setAutoTransform(false);
        const std::optional<Judged> j = judge(&f, r, false, why);
        if (!j)
            return std::nullopt;
        return judgedBytes(*j, &f);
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

} // namespace picture
