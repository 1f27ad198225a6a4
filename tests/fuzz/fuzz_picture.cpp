// Feeds arbitrary bytes to the picture reader: it must load them or refuse them, within the
// program's limits and in proportion to the bytes it was given, and never crash, hang or
// allocate without bound. The bytes are also opened as a file, the way every open goes
// (the regular-file checks, the header checks, the decoder, the orientation, the limits),
// and the memory count the batch tool takes before reading must cover the picture read.
//
// Most mutations of a picture break its header, and the reader's header checks refuse them
// before any decoder runs. So every input is also read wrapped: a well-formed BMP header is
// made from its first bytes (size, depth, compression, header kind, bit fields) and the
// rest becomes the colour table and the pixels, which then reach Qt's BMP decoder and the
// project's own.
#include "imaging/picture.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QtEndian>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace {

void put16(QByteArray& b, int at, quint16 v) { qToLittleEndian(v, b.data() + at); }
void put32(QByteArray& b, int at, quint32 v) { qToLittleEndian(v, b.data() + at); }

QByteArray wrapAsBmp(const uint8_t* d, size_t n)
{
    if (n < 24)
        return {};
    static const int depths[] = {1, 4, 8, 16, 24, 32};
    static const int compressions[] = {0, 1, 2, 3, 6};
    static const int headers[] = {40, 52, 56, 108, 124};
    const int w = 1 + d[0] % 64, h = 1 + d[1] % 64;
    const bool topDown = d[2] & 1;
    const int bpp = depths[d[3] % 6];
    const int compression = compressions[d[4] % 5];
    const int hs = headers[d[5] % 5];
    const uint8_t* masks = d + 6; // 16 bytes: red, green, blue, alpha
    const uint8_t* rest = d + 22;
    const size_t restSize = n - 22;
    const int fields = hs == 40 && (compression == 3 || compression == 6) ? (compression == 6 ? 16 : 12) : 0;
    const int palette = bpp <= 8 ? (4 << bpp) : 0;
    const int offBits = 14 + hs + fields + palette;
    QByteArray f(offBits, '\0');
    f[0] = 'B';
    f[1] = 'M';
    f.append(reinterpret_cast<const char*>(rest), qsizetype(restSize));
    put32(f, 2, quint32(f.size()));
    put32(f, 10, quint32(offBits));
    put32(f, 14, quint32(hs));
    put32(f, 18, quint32(w));
    put32(f, 22, quint32(topDown ? -h : h));
    put16(f, 26, 1);
    put16(f, 28, quint16(bpp));
    put32(f, 30, quint32(compression));
    put32(f, 34, quint32(f.size() - offBits));
    for (int i = 0; i < 16 && 14 + 40 + i < offBits; ++i)
        f[14 + 40 + i] = char(masks[i]);
    // The colour table comes from the data too: the palette bytes are the first of the rest.
    for (int i = 0; i < palette && size_t(i) < restSize; ++i)
        f[14 + hs + fields + i] = char(rest[i]);
    return f;
}

} // namespace

namespace {

// Qt's decoders complain of every broken input (QBuffer's reads past the end, the XPM
// reader's missing pixels, libpng's warnings): thousands of lines a second that would bury
// what the fuzzer finds. Warnings and what is quieter go nowhere; Qt's criticals and fatal
// errors still print (a fatal one aborts, which is a finding).
void quietDecoders(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Qt's image plugins (JPEG, GIF, ICO) are found through the application.
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(quietDecoders);
    return 0;
}

namespace {

// What the reader hands out: 32 bits a pixel, with the alpha only where some pixel is less
// than opaque.
bool readFormat(const QImage& img)
{
    return img.format() == QImage::Format_RGB32 || img.format() == QImage::Format_ARGB32;
}

void check(const QByteArray& bytes)
{
    if (auto img = picture::readData(bytes)) {
        const qint64 pixels = qint64(img->width()) * img->height();
        if (!readFormat(*img) || img->width() <= 0 || img->height() <= 0
            || img->width() > picture::maxSide || img->height() > picture::maxSide || pixels > picture::maxPixels)
            std::abort();
        // No picture may be far larger than the bytes that made it.
        if (pixels > bytes.size() * picture::maxPixelsPerByte + (1 << 20))
            std::abort();
        // Touch every row, so a short buffer behind the image shows up.
        volatile uint32_t sum = 0;
        for (int y = 0; y < img->height(); ++y)
            sum = sum + reinterpret_cast<const uint32_t*>(img->constScanLine(y))[img->width() - 1];
    }
}

} // namespace

// The input as a file: a file in memory, named through /proc so that it is opened by name.
void checkAsFile(const uint8_t* data, size_t size)
{
    static const int fd = ::memfd_create("fuzz-picture", MFD_CLOEXEC);
    static const QString name = QStringLiteral("/proc/self/fd/%1").arg(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size))
        std::abort();
    const std::optional<qint64> counted = picture::memoryToRead(name);
    if (const std::optional<QImage> img = picture::read(name)) {
        if (!readFormat(*img) || img->width() > picture::maxSide || img->height() > picture::maxSide)
            std::abort();
        // A picture that reads was counted before, at least as large as itself.
        if (!counted || *counted < qint64(img->width()) * img->height() * 4) {
            std::fprintf(stderr, "read %d x %d, counted %lld bytes\n", img->width(), img->height(),
                         counted ? (long long)*counted : -1LL);
            std::abort();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    checkAsFile(data, size);
    const QByteArray wrapped = wrapAsBmp(data, size);
    if (!wrapped.isEmpty())
        check(wrapped);
    return 0;
}
