// The picture reader: the BMP conformance set, the program's size limits, files that lie.
#include "imaging/filename.h"
#include "imaging/metadata.h"
#include "imaging/picture.h"
#include "encoded.h"
#include "testsupport.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QMimeData>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define RUPELO_ASAN 1 // its shadow memory takes terabytes of address space: no RLIMIT_AS
#endif

using testsupport::namesIn;

namespace {

const QString suite = QStringLiteral(RUPELO_BMPSUITE);

// Byte by byte: a pointer cast into the byte array confuses GCC's bounds analysis under the
// sanitizers.
quint32 le(const QByteArray& b, int at, int bytes)
{
    quint32 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | uchar(b.at(at + i));
    return v;
}
quint32 u32(const QByteArray& b, int at) { return le(b, at, 4); }
quint16 u16(const QByteArray& b, int at) { return quint16(le(b, at, 2)); }

// A plain decoder for uncompressed BMPs, written from the file format alone, to tell what
// the pixels of a file really are.
QImage referenceDecode(const QByteArray& f)
{
    const int off = int(u32(f, 10));
    const int hs = int(u32(f, 14));
    int w, h, bpp, comp = 0, colours = 0;
    if (hs == 12) {
        w = u16(f, 18);
        h = qint16(u16(f, 20));
        bpp = u16(f, 24);
    } else {
        w = qint32(u32(f, 18));
        h = qint32(u32(f, 22));
        bpp = u16(f, 28);
        comp = int(u32(f, 30));
        colours = int(u32(f, 46));
    }
    const bool topDown = h < 0;
    h = std::abs(h);
    const int palEntry = hs == 12 ? 3 : 4;
    if (bpp <= 8 && colours == 0)
        colours = 1 << bpp;
    quint32 masks[3] = {0x7C00, 0x03E0, 0x001F};
    if (bpp == 24 || bpp == 32)
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    if (comp == 3 || comp == 6) {
        const int at = hs >= 52 ? 14 + 40 : 14 + hs;
        for (int i = 0; i < 3; ++i)
            masks[i] = u32(f, at + 4 * i);
    }
    auto channel = [](quint32 v, quint32 mask) {
        if (!mask)
            return 0;
        int shift = 0;
        while (!(mask >> shift & 1))
            ++shift;
        const quint32 max = mask >> shift;
        return int(((v & mask) >> shift) * 255.0 / max + 0.5);
    };
    const int palAt = 14 + hs + (comp == 3 && hs == 40 ? 12 : 0);
    const int stride = (w * bpp + 31) / 32 * 4;
    QImage img(w, h, QImage::Format_RGB32);
    for (int row = 0; row < h; ++row) {
        const int y = topDown ? row : h - 1 - row;
        const uchar* p = reinterpret_cast<const uchar*>(f.constData()) + off + row * stride;
        for (int x = 0; x < w; ++x) {
            QRgb c;
            if (bpp <= 8) {
                const int bit = x * bpp;
                const int idx = (p[bit / 8] >> (8 - bpp - bit % 8)) & ((1 << bpp) - 1);
                const uchar* e = reinterpret_cast<const uchar*>(f.constData()) + palAt + idx * palEntry;
                c = qRgb(e[2], e[1], e[0]);
            } else {
                const int bytes = bpp / 8;
                quint32 v = 0;
                for (int i = 0; i < bytes; ++i)
                    v |= quint32(p[x * bytes + i]) << (8 * i);
                c = qRgb(channel(v, masks[0]), channel(v, masks[1]), channel(v, masks[2]));
            }
            img.setPixel(x, y, c);
        }
    }
    return img;
}

// The largest difference of any channel of any pixel (INT_MAX when the sizes differ).
int maxDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return INT_MAX;
    int d = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            d = std::max({d, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q))});
        }
    return d;
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void put32(QByteArray& b, int at, quint32 v) { qToLittleEndian(v, b.data() + at); }

// A BITMAPINFOHEADER BMP header with the given size, depth and compression, followed by
// dataBytes bytes of pixel data (a 2-colour palette for depths up to 8).
QByteArray bmpHeader(qint32 w, qint32 h, int bpp, int compression, int dataBytes)
{
    const int palette = bpp <= 8 ? (1 << bpp) * 4 : 0;
    QByteArray b(14 + 40 + palette + dataBytes, '\0');
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, b.size());
    put32(b, 10, 14 + 40 + palette);
    put32(b, 14, 40);
    put32(b, 18, quint32(w));
    put32(b, 22, quint32(h));
    qToLittleEndian<quint16>(1, b.data() + 26);
    qToLittleEndian<quint16>(quint16(bpp), b.data() + 28);
    put32(b, 30, compression);
    for (int i = 0; i < palette; i += 4)
        b[54 + i] = b[55 + i] = b[56 + i] = char(i ? 0xFF : 0);
    return b;
}

QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    const QByteArray body = type + data;
    quint32 crc = 0xFFFFFFFF;
    for (uchar c : body) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    crc ^= 0xFFFFFFFF;
    QByteArray len(4, '\0'), c(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), len.data());
    qToBigEndian(crc, c.data());
    return len + body + c;
}

// A PNG whose header chunk claims the given size, followed by a few bytes of image data:
// enough for the size to be known, nowhere near enough for the picture.
QByteArray pngHeaderOnly(quint32 w, quint32 h)
{
    QByteArray fields(13, '\0');
    qToBigEndian(w, fields.data());
    qToBigEndian(h, fields.data() + 4);
    fields[8] = 8; // bit depth
    fields[9] = 2; // RGB
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", fields)
        + pngChunk("IDAT", QByteArray("\x78\x9c\x03\x00", 4));
}

// A 1 x 1 BMP of the given depth whose one pixel is value, with bit fields after a 40-byte
// header (compression 3), or none (compression 0).
QByteArray bitFieldsBmp(int bpp, int compression, quint32 r, quint32 g, quint32 b, quint32 value)
{
    const int fields = compression == 3 ? 12 : 0;
    QByteArray f(14 + 40 + fields + 4, '\0');
    f[0] = 'B';
    f[1] = 'M';
    put32(f, 2, f.size());
    put32(f, 10, 14 + 40 + fields);
    put32(f, 14, 40);
    put32(f, 18, 1);
    put32(f, 22, 1);
    qToLittleEndian<quint16>(1, f.data() + 26);
    qToLittleEndian<quint16>(quint16(bpp), f.data() + 28);
    put32(f, 30, compression);
    if (fields) {
        put32(f, 54, r);
        put32(f, 58, g);
        put32(f, 62, b);
    }
    put32(f, 14 + 40 + fields, value);
    return f;
}

QByteArray nativeName(const QString& path) { return filename::toNative(path); }

// A picture of noise, so every pixel of a saved file tells.
QImage noise(int w, int h, QImage::Format format, quint32 seed)
{
    QImage img(w, h, format);
    for (int y = 0; y < h; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            line[x] = 0xFF000000u | (seed >> 8);
        }
    }
    return img;
}

using testsupport::addressSpaceInUse;
using testsupport::inChild;

} // namespace

class TestPicture : public QObject {
    Q_OBJECT
private slots:
    void goodSetLoadsWithTheRightPixels_data()
    {
        // file, what its pixels must equal (empty: its own plain decoding), largest
        // channel difference allowed (bit-field channels narrower than 8 bits are scaled).
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("sameAs");
        QTest::addColumn<int>("tolerance");
        const QStringList plain = {"pal1", "pal1bg", "pal1wb", "pal4", "pal4gs", "pal8-0", "pal8",
                                   "pal8gs", "pal8nonsquare", "pal8os2", "pal8topdown", "pal8v4",
                                   "pal8v5", "pal8w124", "pal8w125", "pal8w126", "rgb24",
                                   "rgb24pal", "rgb32", "rgb32bf", "rgb32bfdef"};
        for (const QString& f : plain)
            QTest::newRow(qPrintable(f)) << f << QString() << 0;
        // A 5- or 6-bit channel is scaled, so that its full intensity is 255 as in 24 bits.
        for (const char* f : {"rgb16", "rgb16bfdef", "rgb16-565", "rgb16-565pal"})
            QTest::newRow(f) << QString(f) << QString() << 0;
        // Run-length coded: the same picture as the uncompressed file.
        QTest::newRow("pal4rle") << "pal4rle" << "pal4" << 0;
        QTest::newRow("pal8rle") << "pal8rle" << "pal8" << 0;
    }
    void goodSetLoadsWithTheRightPixels()
    {
        QFETCH(QString, file);
        QFETCH(QString, sameAs);
        QFETCH(int, tolerance);
        const QString path = suite + "/g/" + file + ".bmp";
        QString why;
        const auto img = picture::read(path, &why);
        QVERIFY2(img, qPrintable(why));
        QCOMPARE(img->format(), QImage::Format_RGB32);
        const QImage expected = referenceDecode(fileBytes(suite + "/g/" + (sameAs.isEmpty() ? file : sameAs) + ".bmp"));
        QCOMPARE(img->size(), expected.size());
        QVERIFY2(maxDifference(*img, expected) <= tolerance,
                 qPrintable(QString("differs by %1").arg(maxDifference(*img, expected))));
    }

    void goodSetIsComplete()
    {
        // The table above must not silently miss a file of the set.
        const QStringList files = QDir(suite + "/g").entryList({"*.bmp"});
        QCOMPARE(files.size(), 27);
        int loaded = 0;
        for (const QString& f : files)
            loaded += bool(picture::read(suite + "/g/" + f));
        QCOMPARE(loaded, 27);
    }

    void bitFieldsScaledToFullIntensity_data()
    {
        // Hand-worked: a channel of n bits with value v reads round(v * 255 / (2^n - 1)).
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("rgb"); // -1: refused
        QTest::newRow("565 white") << bitFieldsBmp(16, 3, 0xF800, 0x07E0, 0x001F, 0xFFFF) << 0xFFFFFF;
        // r = 16/31, g = 32/63, b = 16/31 of full: 131.6, 129.5, 131.6.
        QTest::newRow("565 middle") << bitFieldsBmp(16, 3, 0xF800, 0x07E0, 0x001F, 0x8410) << 0x848284;
        QTest::newRow("555 default white") << bitFieldsBmp(16, 0, 0, 0, 0, 0x7FFF) << 0xFFFFFF;
        // 2, 3 and 1 bits: 1/3, 2/7 and 1/1 of full.
        QTest::newRow("2-3-1 bits") << bitFieldsBmp(16, 3, 0x0030, 0x000E, 0x0001, 0x0015) << 0x5549FF;
        // 10 bits each: 1023, 512 and 0 of 1023.
        QTest::newRow("10-10-10 bits") << bitFieldsBmp(32, 3, 0x3FF00000, 0x000FFC00, 0x000003FF, 0x3FF80000) << 0xFF8000;
        QTest::newRow("one bit red") << bitFieldsBmp(32, 3, 0x80000000, 0x0000FF00, 0x000000FF, 0x80000000) << 0xFF0000;
        QTest::newRow("mask with a gap") << bitFieldsBmp(32, 3, 0x00F0F000, 0x0000000F, 0x000000F0, 0x00F0F000) << -1;
        QTest::newRow("no masks at all") << bitFieldsBmp(32, 3, 0, 0, 0, 0xFFFFFFFF) << -1;
        QTest::newRow("16-bit mask beyond 16 bits") << bitFieldsBmp(16, 3, 0x1F0000, 0x07E0, 0x001F, 0xFFFF) << -1;
    }
    void bitFieldsScaledToFullIntensity()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, rgb);
        QString why;
        const auto img = picture::readData(file, &why);
        if (rgb < 0) {
            QVERIFY(!img);
            QVERIFY(!why.isEmpty());
            return;
        }
        QVERIFY2(img, qPrintable(why));
        QCOMPARE(QString::number(img->pixel(0, 0) & 0xFFFFFF, 16), QString::number(rgb, 16));
    }

    void questionableBitFieldsRightOrRefused_data()
    {
        // Every 16- and 32-bit file of the questionable set: read with the colours its
        // masks give, or refused; never a picture in other colours.
        QTest::addColumn<QString>("file");
        for (const QString& f : QDir(suite + "/q").entryList({"*.bmp"})) {
            const QByteArray b = fileBytes(suite + "/q/" + f);
            if (b.size() < 54 || u32(b, 14) < 40)
                continue;
            const int bpp = u16(b, 28), comp = int(u32(b, 30));
            if ((bpp == 16 || bpp == 32) && (comp == 0 || comp == 3 || comp == 6))
                QTest::newRow(qPrintable(f)) << f;
        }
    }
    void questionableBitFieldsRightOrRefused()
    {
        QFETCH(QString, file);
        QString why;
        const auto img = picture::read(suite + "/q/" + file, &why);
        if (!img) {
            QVERIFY(!why.isEmpty());
            return;
        }
        const QImage expected = referenceDecode(fileBytes(suite + "/q/" + file));
        QCOMPARE(maxDifference(*img, expected), 0);
    }

    void questionableAndBadEndCleanly_data()
    {
        QTest::addColumn<QString>("path");
        for (const QString sub : {"q", "b"})
            for (const QString& f : QDir(suite + "/" + sub).entryList({"*.bmp"}))
                QTest::newRow(qPrintable(sub + "/" + f)) << suite + "/" + sub + "/" + f;
    }
    void questionableAndBadEndCleanly()
    {
        QFETCH(QString, path);
        QElapsedTimer t;
        t.start();
        QString why;
        const auto img = picture::read(path, &why);
        if (img) {
            QCOMPARE(img->format(), QImage::Format_RGB32);
            QVERIFY(img->width() <= 127 && img->height() <= 64);
        } else {
            QVERIFY(!why.isEmpty());
        }
        QVERIFY(t.elapsed() < 5000);
    }

    void refusedBeforeAllocating_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        QTest::newRow("reallybig") << fileBytes(suite + "/b/reallybig.bmp") << "wider or taller";
        QTest::newRow("shortfile") << fileBytes(suite + "/b/shortfile.bmp") << "shorter";
        QTest::newRow("wider than 32767") << bmpHeader(32768, 1, 24, 0, 32768 * 3 + 4) << "wider or taller";
        QTest::newRow("taller than 32767") << bmpHeader(1, -32768, 8, 0, 32768 * 4) << "wider or taller";
        QTest::newRow("huge in a tiny file") << bmpHeader(20000, 12000, 24, 0, 64) << "shorter";
        QTest::newRow("over 256 Mi pixels") << bmpHeader(16385, 16385, 1, 0, 100) << "more than";
        QTest::newRow("RLE claiming far more than its bytes") << bmpHeader(16000, 16000, 8, 1, 100) << "far too small";
        QTest::newRow("PNG header of 40000 x 10") << pngHeaderOnly(40000, 10) << "wider or taller";
        QTest::newRow("PNG header of 20000 x 20000") << pngHeaderOnly(20000, 20000) << "more than";
        QTest::newRow("PNG header of 16000 x 16000") << pngHeaderOnly(16000, 16000) << "far too small";
        QByteArray cut = fileBytes(suite + "/g/rgb24.bmp");
        cut.chop(1);
        QTest::newRow("rgb24 one byte short") << cut << "shorter";
        // A 35-byte GIF whose screen, which Qt allocates whole, is 32767 x 8192.
        const QByteArray gif = QByteArray("GIF89a\xff\x7f\x00\x20\x80\x00\x00", 13)
            + QByteArray("\x00\x00\x00\xff\xff\xff", 6) + QByteArray(",\0\0\0\0\1\0\1\0\0", 10)
            + QByteArray("\x02\x02\x44\x01\x00;", 6);
        QTest::newRow("GIF screen of 32767 x 8192 in 35 bytes") << gif << "far too small";
        // 16384 x 16384 in RLE8 whose data is nothing but end-of-line codes: every row
        // skipped, no pixel present.
        QTest::newRow("RLE of skips only") << bmpHeader(16384, 16384, 8, 1, 281 * 1024) << "small part";
        QByteArray offBeyond = fileBytes(suite + "/g/rgb24.bmp");
        put32(offBeyond, 10, 1 << 20);
        QTest::newRow("pixel data beyond the end") << offBeyond << "beyond";
    }
    void refusedBeforeAllocating()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QString why;
        QVERIFY(!picture::readData(bytes, &why));
        QVERIFY2(why.contains(reason), qPrintable(why));
    }

    void largeRleWithItsPixelsLoads()
    {
        // 2048 x 2048 coded by runs of 255 pixels: four million pixels in 40 KB, all there.
        QByteArray data;
        for (int y = 0; y < 2048; ++y) {
            for (int n = 0; n < 8; ++n)
                data += QByteArray("\xff\x01", 2);
            data += QByteArray("\x08\x01\x00\x00", 4);
        }
        data += QByteArray("\x00\x01", 2);
        QByteArray f = bmpHeader(2048, 2048, 8, 1, 0) + data;
        put32(f, 2, f.size());
        QString why;
        const auto img = picture::readData(f, &why);
        QVERIFY2(img, qPrintable(why));
        QCOMPARE(img->size(), QSize(2048, 2048));
        QCOMPARE(img->pixel(2047, 0), qRgb(255, 255, 255));
        QCOMPARE(img->pixel(1000, 2047), qRgb(255, 255, 255));
    }

    void onlyRegularFiles_data()
    {
        // What stands under the name, and the reason a person is given.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("named pipe") << "fifo" << "Is a named pipe";
        QTest::newRow("device") << "device" << "Is a device";
        QTest::newRow("socket") << "socket" << "Is a socket";
        QTest::newRow("folder") << "folder" << "Is a directory";
        QTest::newRow("symbolic link to a pipe") << "link" << "Is a named pipe";
    }
    void onlyRegularFiles()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray node = nativeName(dir.filePath("node.bmp"));
        mode_t type = 0;
        if (kind == "fifo" || kind == "link") {
            QCOMPARE(::mkfifo(kind == "link" ? nativeName(dir.filePath("pipe")).constData() : node.constData(), 0644), 0);
            if (kind == "link")
                QCOMPARE(::symlink("pipe", node.constData()), 0);
            type = S_IFIFO;
        } else if (kind == "device") {
            // The null device's numbers: harmless even if it were opened.
            if (::mknod(node.constData(), S_IFCHR | 0644, makedev(1, 3)) != 0)
                QSKIP(qPrintable("cannot make a device node here: " + picture::errnoText(errno)));
            type = S_IFCHR;
        } else if (kind == "socket") {
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a {};
            a.sun_family = AF_UNIX;
            if (size_t(node.size()) >= sizeof a.sun_path)
                QSKIP("the temporary folder's name is too long for a socket");
            std::memcpy(a.sun_path, node.constData(), size_t(node.size()));
            QCOMPARE(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ::close(s);
            type = S_IFSOCK;
        } else {
            QCOMPARE(::mkdir(node.constData(), 0755), 0);
            type = S_IFDIR;
        }
        const QList<QByteArray> before = namesIn(dir.path());
        // Read on another thread, so that a read that blocks fails here instead of hanging.
        auto reading = std::async(std::launch::async, [&] {
            QString why;
            return picture::read(dir.filePath("node.bmp"), &why) ? QString() : why;
        });
        if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Unblock it, so the test can end: a writer for the pipe.
            const int fd = ::open(node.constData(), O_WRONLY | O_NONBLOCK);
            reading.wait();
            ::close(fd);
            QFAIL("reading waited on the node");
        }
        const QString readWhy = reading.get();
        QVERIFY2(readWhy.contains(reason), qPrintable(readWhy));

        QImage img(8, 8, QImage::Format_RGB32);
        img.fill(qRgb(1, 2, 3));
        QString why;
        QVERIFY(!picture::writeBmp(img, dir.filePath("node.bmp"), &why));
        QVERIFY2(why.contains(reason), qPrintable(why));
        struct stat st {};
        QCOMPARE(::stat(node.constData(), &st), 0);
        QCOMPARE(st.st_mode & S_IFMT, type);
        QCOMPARE(namesIn(dir.path()), before); // no temporary file left behind
    }

    void namesAreBytes_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("Latin-1 e acute") << QByteArray("latin\xe9.bmp");
        QTest::newRow("bytes that never start UTF-8") << QByteArray("\xff\xfe\xc0.bmp");
        QTest::newRow("valid UTF-8") << QByteArray("\xe9\xa1\x94.bmp");
    }
    void namesAreBytes()
    {
        QFETCH(QByteArray, name);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = filename::fromNative(nativeName(dir.path()) + '/' + name);
        // QTemporaryDir cannot remove a name that is not UTF-8.
        const auto remove = qScopeGuard([&] { ::unlink(nativeName(path).constData()); });
        const QImage img = noise(5, 4, QImage::Format_RGB32, 7);
        QString why;
        QVERIFY2(picture::writeBmp(img, path, &why), qPrintable(why));
        QCOMPARE(namesIn(dir.path()), QList<QByteArray>{name});
        const auto back = picture::read(path, &why);
        QVERIFY2(back, qPrintable(why));
        QCOMPARE(*back, img);
        // Saved again over itself, under the same bytes.
        QVERIFY2(picture::writeBmp(noise(5, 4, QImage::Format_RGB32, 8), path, &why), qPrintable(why));
        QCOMPARE(namesIn(dir.path()), QList<QByteArray>{name});
    }

    void replacingKeepsPermissions_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("read-only") << 0444;
        QTest::newRow("owner only") << 0600;
        QTest::newRow("group readable") << 0640;
        QTest::newRow("executable") << 0755;
    }
    void replacingKeepsPermissions()
    {
        QFETCH(int, mode);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("old.bmp");
        QVERIFY(picture::writeBmp(noise(3, 3, QImage::Format_RGB32, 1), path));
        QCOMPARE(::chmod(nativeName(path).constData(), mode_t(mode)), 0);
        const QImage img = noise(6, 2, QImage::Format_RGB32, 2);
        QString why;
        QVERIFY2(picture::writeBmp(img, path, &why), qPrintable(why));
        struct stat st {};
        QCOMPARE(::stat(nativeName(path).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), mode);
        QCOMPARE(*picture::read(path), img);
    }

    void savingThroughSymbolicLinks_data()
    {
        // The links made before saving under out.bmp, each as name -> what it says; the file
        // the save must end in; "" when the save must be refused.
        QTest::addColumn<QList<QByteArray>>("links");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("fileExists");
        QTest::newRow("to a file") << QList<QByteArray>{"out.bmp", "real.bmp"} << QByteArray("real.bmp") << true;
        QTest::newRow("dangling") << QList<QByteArray>{"out.bmp", "missing.bmp"} << QByteArray("missing.bmp") << false;
        QTest::newRow("dangling, into a folder")
            << QList<QByteArray>{"out.bmp", "sub/missing.bmp"} << QByteArray("sub/missing.bmp") << false;
        QTest::newRow("dangling, absolute") << QList<QByteArray>{"out.bmp", "@/abs.bmp"} << QByteArray("abs.bmp") << false;
        QTest::newRow("chain to a missing file")
            << QList<QByteArray>{"out.bmp", "sub/hop.bmp", "sub/hop.bmp", "end.bmp"} << QByteArray("sub/end.bmp") << false;
        QTest::newRow("loop") << QList<QByteArray>{"out.bmp", "a.bmp", "a.bmp", "out.bmp"} << QByteArray() << false;
    }
    void savingThroughSymbolicLinks()
    {
        QFETCH(QList<QByteArray>, links);
        QFETCH(QByteArray, file);
        QFETCH(bool, fileExists);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray root = nativeName(dir.path());
        QCOMPARE(::mkdir((root + "/sub").constData(), 0755), 0);
        if (fileExists)
            QVERIFY(picture::writeBmp(noise(3, 3, QImage::Format_RGB32, 1), dir.filePath(QString::fromLatin1(file))));
        // A link's text is relative to the folder the link is in.
        for (int i = 0; i + 1 < links.size(); i += 2) {
            QByteArray to = links[i + 1];
            to.replace("@", root);
            QCOMPARE(::symlink(to.constData(), (root + '/' + links[i]).constData()), 0);
        }
        struct stat before {};
        QCOMPARE(::lstat((root + "/out.bmp").constData(), &before), 0);
        const QImage img = noise(5, 4, QImage::Format_RGB32, 2);
        QString why;
        const bool saved = picture::writeBmp(img, dir.filePath("out.bmp"), &why);
        // The link is still the same link.
        struct stat after {};
        QCOMPARE(::lstat((root + "/out.bmp").constData(), &after), 0);
        QVERIFY(S_ISLNK(after.st_mode));
        QCOMPARE(after.st_ino, before.st_ino);
        if (file.isEmpty()) {
            QVERIFY(!saved);
            QCOMPARE(why, QString("Too many levels of symbolic links"));
        } else {
            QVERIFY2(saved, qPrintable(why));
            const auto back = picture::read(dir.filePath(QString::fromLatin1(file)));
            QVERIFY(back);
            QCOMPARE(*back, img);
            QCOMPARE(*picture::read(dir.filePath("out.bmp")), img);
        }
        // Nothing else was made: no temporary, no plain file in the link's place.
        QList<QByteArray> expected{"out.bmp", "sub"};
        for (int i = 2; i < links.size(); i += 2)
            if (!links[i].contains('/'))
                expected << links[i];
        if (!file.isEmpty() && !file.contains('/'))
            expected << file;
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        QCOMPARE(namesIn(dir.path()), expected);
    }

    void formatFollowsTheNamesSuffix_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("magic");
        QTest::newRow("png") << "a.png" << QByteArray("\x89PNG\r\n\x1a\n");
        QTest::newRow("PNG") << "B.PNG" << QByteArray("\x89PNG\r\n\x1a\n");
        QTest::newRow("Png") << "c.Png" << QByteArray("\x89PNG\r\n\x1a\n");
        QTest::newRow("bmp") << "d.bmp" << QByteArray("BM");
        QTest::newRow("png inside the name") << "e.png.bmp" << QByteArray("BM");
        QTest::newRow("no suffix") << "f" << QByteArray("BM");
    }
    void formatFollowsTheNamesSuffix()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, magic);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        picture::WriteOptions o;
        o.format = picture::formatForName(path).value();
        const QImage img = noise(4, 4, QImage::Format_RGB32, 3);
        QVERIFY(picture::write(img, path, o));
        QVERIFY(fileBytes(path).startsWith(magic));
        QCOMPARE(*picture::read(path), img);
    }

    // Under ulimit -f a write beyond the limit fails like any other, and the old file stays.
    void fileSizeLimitIsAnError()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("keep.bmp");
        QVERIFY(picture::writeBmp(noise(16, 16, QImage::Format_RGB32, 5), path));
        const QByteArray old = fileBytes(path);
        const int status = inChild([&] {
            // The signal as a freshly started program has it.
            ::signal(SIGXFSZ, SIG_DFL);
            picture::installSignalHandlers();
            const rlimit lim{64 << 10, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                return 11;
            QString why;
            if (picture::writeBmp(noise(400, 400, QImage::Format_RGB32, 6), path, &why))
                return 1;
            return why == "File too large" ? 0 : 2;
        });
        QCOMPARE(status, 0);
        QCOMPARE(fileBytes(path), old);
        QCOMPARE(namesIn(dir.path()), QList<QByteArray>{"keep.bmp"});
    }

    // A temporary left by a program killed outright (kill -9 in the moment between naming
    // the new file and renaming it) is removed by the next save into that folder, when it is
    // surely nobody's: its process is gone and it has not changed for a while.
    void staleTemporariesAreRemoved()
    {
        QTemporaryDir dir;
        const QByteArray root = nativeName(dir.path());
        const pid_t dead = ::fork();
        if (dead == 0)
            ::_exit(0);
        ::waitpid(dead, nullptr, 0);
        const QByteArray deadName = ".photo.bmp." + QByteArray::number(dead) + ".7.tmp";
        const QByteArray liveName = ".photo.bmp." + QByteArray::number(::getppid()) + ".7.tmp";
        const QByteArray freshName = ".photo.bmp." + QByteArray::number(dead) + ".8.tmp";
        const QList<QByteArray> others{"keep.tmp", ".other.tmp", ".x.y.tmp"};
        for (const QByteArray& n : QList<QByteArray>{deadName, liveName, freshName} + others) {
            QFile f(QString::fromLatin1(root + '/' + n));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("part of a picture");
        }
        const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        for (const QByteArray& n : QList<QByteArray>{deadName, liveName} + others)
            QCOMPARE(::utimensat(AT_FDCWD, (root + '/' + n).constData(), old, 0), 0);
        QVERIFY(picture::writeBmp(noise(4, 4, QImage::Format_RGB32, 1), dir.filePath("new.bmp")));
        QList<QByteArray> expected = QList<QByteArray>{liveName, freshName, "new.bmp"} + others;
        std::sort(expected.begin(), expected.end());
        QCOMPARE(namesIn(dir.path()), expected);
    }

    void savedFileIsTheWholePicture_data()
    {
        // BMP rows are padded to four bytes: widths of each remainder.
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("format");
        QTest::addColumn<bool>("png");
        for (int w : {1, 2, 3, 4, 5})
            QTest::newRow(qPrintable(QString("bmp %1 wide").arg(w))) << w << int(QImage::Format_RGB32) << false;
        QTest::newRow("bmp from ARGB32") << 7 << int(QImage::Format_ARGB32) << false;
        QTest::newRow("bmp from RGB888") << 7 << int(QImage::Format_RGB888) << false;
        QTest::newRow("png") << 9 << int(QImage::Format_RGB32) << true;
    }
    void savedFileIsTheWholePicture()
    {
        QFETCH(int, width);
        QFETCH(int, format);
        QFETCH(bool, png);
        QTemporaryDir dir;
        const QImage img = noise(width, 3, QImage::Format_RGB32, quint32(width));
        const QString path = dir.filePath(png ? "p.png" : "p.bmp");
        QString why;
        picture::WriteOptions o;
        o.format = png ? picture::Format::Png : picture::Format::Bmp;
        QVERIFY2(picture::write(img.convertToFormat(QImage::Format(format)), path, o, &why), qPrintable(why));
        const QByteArray bytes = fileBytes(path);
        if (!png) {
            QCOMPARE(bytes.size(), 54 + ((width * 3 + 3) / 4 * 4) * 3);
            QCOMPARE(referenceDecode(bytes), img);
        }
        QCOMPARE(*picture::read(path), img);
        // Without replacing, an existing name is refused and kept.
        o.replace = false;
        QVERIFY(!picture::write(noise(2, 2, QImage::Format_RGB32, 99), path, o, &why));
        QVERIFY2(why.contains("exists"), qPrintable(why));
        QCOMPARE(fileBytes(path), bytes);
        QCOMPARE(namesIn(dir.path()).size(), 1);
    }

    void saveUnderMemoryLimit_data()
    {
        // The picture is made first; then the process may take only a little more address
        // space. A picture that needs a converted copy cannot be saved and says so; one in
        // the program's own formats (RGB32, and ARGB32 for a picture with transparency) is
        // written whole.
        QTest::addColumn<int>("format");
        QTest::addColumn<bool>("fits");
        QTest::newRow("ARGB32 is written as it is") << int(QImage::Format_ARGB32) << true;
        QTest::newRow("premultiplied ARGB32 needs a copy") << int(QImage::Format_ARGB32_Premultiplied) << false;
        QTest::newRow("RGB888 needs a copy") << int(QImage::Format_RGB888) << false;
        QTest::newRow("RGB32 is written as it is") << int(QImage::Format_RGB32) << true;
    }
    void saveUnderMemoryLimit()
    {
        QFETCH(int, format);
        QFETCH(bool, fits);
#ifdef RUPELO_ASAN
        QSKIP("an address space limit cannot be set under AddressSanitizer");
#endif
        QTemporaryDir dir;
        const QString path = dir.filePath("keep.bmp");
        const QImage small = noise(16, 16, QImage::Format_RGB32, 5);
        QVERIFY(picture::writeBmp(small, path));
        const QByteArray old = fileBytes(path);
        constexpr int side = 4096; // 64 MiB in 32 bits
        const int status = inChild([&] {
            const QImage big = noise(side, side, QImage::Format_RGB32, 6).convertToFormat(QImage::Format(format));
            if (big.isNull())
                return 10;
            const rlimit lim{addressSpaceInUse() + (24 << 20), RLIM_INFINITY};
            if (::setrlimit(RLIMIT_AS, &lim) != 0)
                return 11;
            QString why;
            const bool ok = picture::writeBmp(big, path, &why);
            return ok ? 1 : why.isEmpty() ? 2 : 0;
        });
        if (fits) {
            QCOMPARE(status, 1);
            const auto back = picture::read(path);
            QVERIFY(back);
            QCOMPARE(*back, noise(side, side, QImage::Format_RGB32, 6));
        } else {
            QCOMPARE(status, 0); // failed, with a reason
            QCOMPARE(fileBytes(path), old);
        }
        QCOMPARE(namesIn(dir.path()).size(), 1);
    }

    void fullDiskKeepsTheOldFile()
    {
        QTemporaryDir dir;
        const QByteArray mnt = nativeName(dir.path());
        if (::mount("rupelo-test", mnt.constData(), "tmpfs", 0, "size=256k") != 0)
            QSKIP(qPrintable("cannot mount a small file system here: " + picture::errnoText(errno)));
        const auto unmount = qScopeGuard([&] { ::umount2(mnt.constData(), MNT_DETACH); });
        const QString path = dir.filePath("keep.bmp");
        QVERIFY(picture::writeBmp(noise(40, 40, QImage::Format_RGB32, 3), path));
        const QByteArray old = fileBytes(path);
        QString why;
        QVERIFY(!picture::writeBmp(noise(400, 400, QImage::Format_RGB32, 4), path, &why));
        QCOMPARE(why, QString("No space left on device"));
        QCOMPARE(fileBytes(path), old);
        QCOMPARE(namesIn(dir.path()), QList<QByteArray>{"keep.bmp"});
    }

    void limitsThemselvesAreAccepted_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QByteArray>("format");
        // 32767 pixels a side is allowed: a narrow picture that long, or that wide, loads.
        QTest::newRow("1 x 32767 PNG") << QSize(1, 32767) << QByteArray("PNG");
        QTest::newRow("32767 x 1 PNG") << QSize(32767, 1) << QByteArray("PNG");
        QTest::newRow("32767 x 2 BMP") << QSize(32767, 2) << QByteArray("BMP");
    }
    void limitsThemselvesAreAccepted()
    {
        QFETCH(QSize, size);
        QFETCH(QByteArray, format);
        QImage edge(size, QImage::Format_RGB32);
        edge.fill(qRgb(10, 20, 30));
        edge.setPixel(size.width() - 1, size.height() - 1, qRgb(1, 2, 3));
        QByteArray bytes;
        QBuffer buf(&bytes);
        buf.open(QIODevice::WriteOnly);
        QVERIFY(edge.save(&buf, format.constData()));
        QString why;
        const auto img = picture::readData(bytes, &why);
        QVERIFY2(img, qPrintable(why));
        QCOMPARE(img->size(), size);
        QCOMPARE(img->pixel(0, 0), qRgb(10, 20, 30));
        QCOMPARE(img->pixel(size.width() - 1, size.height() - 1), qRgb(1, 2, 3));
    }

    void jpegWithBytesAfterItsEnd()
    {
        // Cameras and editors append data after the end-of-image marker: the picture is
        // whole, and loads as it would without them.
        const QByteArray plain = fileBytes(QStringLiteral(RUPELO_SOURCE_DIR "/tests/fixtures/pictures/plasma.jpg"));
        QVERIFY(plain.endsWith("\xFF\xD9"));
        const auto want = picture::readData(plain);
        QVERIFY(want);
        for (const QByteArray& tail : {QByteArray("\0", 1), QByteArray(4000, 'x'), QByteArray("\xFF\xD8 next picture"),
                                       QByteArray(300000, 'x')}) {
            QString why;
            const auto img = picture::readData(plain + tail, &why);
            QVERIFY2(img, qPrintable(QString::number(tail.size()) + ": " + why));
            QCOMPARE(*img, *want);
        }
    }

    // A small picture at the start of a huge sparse file: the search for its end is bounded
    // by what a picture of its size can take, not by the file (bytes read, from the system's
    // count, far below the file's size).
    void smallJpegInAHugeFile_data()
    {
        QTest::addColumn<bool>("whole");
        QTest::newRow("whole picture, then a hole") << true;
        QTest::newRow("cut picture, then a hole") << false;
    }
    void smallJpegInAHugeFile()
    {
        QFETCH(bool, whole);
        const QByteArray plain = fileBytes(QStringLiteral(RUPELO_SOURCE_DIR "/tests/fixtures/pictures/plasma.jpg"));
        QVERIFY(plain.size() > 400);
        QTemporaryDir dir;
        const QString path = dir.filePath("huge.jpg");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(whole ? plain : plain.left(plain.size() - 100));
            QVERIFY(f.resize(qint64(16) << 30));
        }
        auto bytesRead = [] {
            QFile io("/proc/self/io");
            if (!io.open(QIODevice::ReadOnly))
                return qint64(-1);
            for (const QByteArray& line : io.readAll().split('\n'))
                if (line.startsWith("rchar:"))
                    return line.mid(6).trimmed().toLongLong();
            return qint64(-1);
        };
        const qint64 before = bytesRead();
        QVERIFY(before >= 0);
        QString why;
        const auto need = picture::memoryToRead(path, &why);
        const auto img = picture::read(path, &why);
        const qint64 read = bytesRead() - before;
        QVERIFY2(read < (qint64(64) << 20), qPrintable(QString::number(read)));
        QCOMPARE(bool(need), whole);
        QCOMPARE(bool(img), whole);
        if (whole)
            QCOMPARE(*img, *picture::readData(plain));
        else
            QCOMPARE(why, QString("the file is shorter than its picture"));
    }

    // libjpeg keeps every coefficient of a progressive file (or one of a scan per component)
    // while it decodes: the count of memory to read one includes them. Oracles: the
    // coefficient arithmetic from the file's own frame header, read here, and the peak of
    // the memory really taken when the picture is read.
    void progressiveJpegMemory()
    {
        QImage img(3000, 2000, QImage::Format_RGB32);
        quint32 n = 99;
        for (int y = 0; y < img.height(); ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < img.width(); ++x) {
                n = n * 1664525u + 1013904223u;
                line[x] = qRgb(x / 12, y / 8, int(n >> 28) * 8);
            }
        }
        QTemporaryDir dir;
        const QString baseline = dir.filePath("baseline.jpg"), progressive = dir.filePath("progressive.jpg");
        for (const QString& path : {baseline, progressive}) {
            QImageWriter w(path, "JPEG");
            w.setProgressiveScanWrite(path == progressive);
            QVERIFY(w.write(img));
        }
        // The frame header: components and their sampling.
        const QByteArray p = fileBytes(progressive);
        const qsizetype sof = p.indexOf("\xFF\xC2");
        QVERIFY(sof > 0);
        const int components = uchar(p[sof + 9]);
        int hMax = 0, vMax = 0;
        QList<QPair<int, int>> sampling;
        for (int c = 0; c < components; ++c) {
            const uchar s = uchar(p[sof + 11 + 3 * c]);
            sampling << qMakePair(s >> 4, s & 15);
            hMax = std::max(hMax, s >> 4);
            vMax = std::max(vMax, s & 15);
        }
        // Blocks of each component, rounded up to whole blocks and to its sampling, as libjpeg
        // sizes its coefficient arrays.
        qint64 coefficients = 0;
        for (const auto& [h, v] : sampling) {
            const qint64 across = qint64(std::ceil(3000.0 * h / hMax / 8)), down = qint64(std::ceil(2000.0 * v / vMax / 8));
            coefficients += qint64(std::ceil(double(across) / h)) * h * qint64(std::ceil(double(down) / v)) * v * 128;
        }
        const auto plain = picture::memoryToRead(baseline), more = picture::memoryToRead(progressive);
        QVERIFY(plain && more);
        QCOMPARE(*more - *plain, coefficients);
#ifndef RUPELO_ASAN
        // The peak of the resident memory while the picture is read stays within the count.
        for (const QString& path : {baseline, progressive}) {
            const qint64 counted = *picture::memoryToRead(path);
            const int status = inChild([&] {
                auto field = [](const char* name) {
                    QFile f("/proc/self/status");
                    f.open(QIODevice::ReadOnly);
                    for (const QByteArray& line : f.readAll().split('\n'))
                        if (line.startsWith(name))
                            return line.mid(int(std::strlen(name))).trimmed().split(' ')[0].toLongLong() << 10;
                    return qint64(-1);
                };
                picture::installLimits();
                QFile reset("/proc/self/clear_refs");
                if (!reset.open(QIODevice::WriteOnly) || reset.write("5") != 1)
                    return 11;
                reset.close();
                const qint64 start = field("VmRSS:");
                if (!picture::read(path))
                    return 12;
                const qint64 peak = field("VmHWM:") - start;
                // Within the count and the few MiB of the decoder's own buffers that the
                // batch tool adds to every job.
                return peak <= counted + (4 << 20) ? 0 : 1;
            });
            QVERIFY2(status == 0, qPrintable(path + ": " + QString::number(status)));
        }
#endif
    }

    void truncatedAtEveryHeaderField_data()
    {
        QTest::addColumn<QString>("file");
        for (const char* f : {"pal8", "pal8os2", "pal8v5", "pal4rle", "pal8rle", "rgb16-565", "rgb32bf", "rgb24"})
            QTest::newRow(f) << QString(f);
    }
    void truncatedAtEveryHeaderField()
    {
        // Every prefix of a good file up to a little way into its pixels is refused.
        QFETCH(QString, file);
        const QByteArray whole = fileBytes(suite + "/g/" + file + ".bmp");
        const int pixelsAt = int(u32(whole, 10));
        for (int n = 0; n <= pixelsAt + 16; ++n) {
            QString why;
            QVERIFY2(!picture::readData(whole.left(n), &why), qPrintable(QString::number(n)));
        }
    }

    void otherFormatsAndNonPictures()
    {
        QTemporaryDir dir;
        QImage small(3, 2, QImage::Format_RGB32);
        small.fill(qRgb(200, 100, 50));
        QVERIFY(small.save(dir.filePath("a.png"), "PNG"));
        // The content decides, not the name.
        QVERIFY(small.save(dir.filePath("png-named.bmp"), "PNG"));
        for (const QString name : {"a.png", "png-named.bmp"}) {
            const auto img = picture::read(dir.filePath(name));
            QVERIFY(img);
            QCOMPARE(img->pixel(2, 1), qRgb(200, 100, 50));
        }
        QFile text(dir.filePath("text.bmp"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("not a picture at all\n");
        text.close();
        QString why;
        QVERIFY(!picture::read(text.fileName(), &why));
        QVERIFY(!why.isEmpty());
        // Small pictures of each kind Qt reads (a progressive JPEG among them) all load.
        const QDir fixtures(QStringLiteral(RUPELO_SOURCE_DIR "/tests/fixtures/pictures"));
        for (const QString& f : fixtures.entryList(QDir::Files)) {
            QString why;
            const auto img = picture::read(fixtures.filePath(f), &why);
            QVERIFY2(img, qPrintable(f + ": " + why));
            QCOMPARE(img->size(), QSize(40, 30));
        }
        QVERIFY(!picture::read(dir.filePath("missing.bmp")));
        QVERIFY(!picture::read(QString()));
        QVERIFY(!picture::read(dir.path())); // a directory
    }

    void namesAreFilesOfTheCurrentDirectory_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "face.bmp";
        QTest::newRow("leading colon") << ":face.bmp";
        QTest::newRow("looks like a resource") << ":/face.bmp";
    }
    void namesAreFilesOfTheCurrentDirectory()
    {
        // Whatever the name looks like, what is saved under it opens again under it, from the
        // current directory, and nothing else does.
        QFETCH(QString, name);
        QTemporaryDir dir;
        const QString old = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        QVERIFY(QDir().mkdir(dir.path() + "/:"));
        QImage img(4, 3, QImage::Format_RGB32);
        img.fill(qRgb(9, 8, 7));
        QString why;
        const bool written = picture::writeBmp(img, name, &why);
        const bool onDisk = QFile::exists(dir.path() + '/' + name);
        const auto back = picture::read(name, &why);
        QDir::setCurrent(old);
        QVERIFY2(written, qPrintable(why));
        QVERIFY(onDisk);
        QVERIFY2(back, qPrintable(why));
        QCOMPARE(back->pixel(3, 2), qRgb(9, 8, 7));
        // The program's own artwork is no file of the current directory.
        QVERIFY(!picture::read(QStringLiteral(":/art/erricon.ico")));
    }

    void otherFormatsCutShortAreRefused_data()
    {
        // Qt's JPEG and GIF readers show whatever part of a cut-off file they got.
        QTest::addColumn<QByteArray>("whole");
        QTest::addColumn<QList<int>>("cutsFromEnd");
        QImage img(60, 40, QImage::Format_RGB32);
        quint32 noise = 12345; // enough noise that no encoder makes the file tiny
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 60; ++x) {
                noise = noise * 1103515245 + 12345;
                img.setPixel(x, y, qRgb(x * 4, y * 6, int(noise >> 24)));
            }
        auto encode = [&](const char* format, bool progressive) {
            QByteArray b;
            QBuffer buf(&b);
            buf.open(QIODevice::WriteOnly);
            QImageWriter w(&buf, format);
            w.setProgressiveScanWrite(progressive);
            w.write(img);
            return b;
        };
        const QByteArray jpeg = encode("JPEG", false), progressive = encode("JPEG", true), png = encode("PNG", false);
        const QByteArray gif = fileBytes(QStringLiteral(RUPELO_SOURCE_DIR "/tests/fixtures/pictures/plasma.gif"));
        QTest::newRow("jpeg") << jpeg << QList<int>{2, 100, int(jpeg.size() / 2), int(jpeg.size() - 700)};
        QTest::newRow("progressive jpeg") << progressive << QList<int>{2, 100, int(progressive.size() / 2)};
        QTest::newRow("png") << png << QList<int>{100, int(png.size() / 2)};
        QTest::newRow("gif") << gif << QList<int>{2, 100, int(gif.size() / 2)};
    }
    void otherFormatsCutShortAreRefused()
    {
        QFETCH(QByteArray, whole);
        QFETCH(QList<int>, cutsFromEnd);
        QVERIFY(whole.size() > 800);
        QString why;
        QVERIFY2(picture::readData(whole, &why), qPrintable(why));
        for (int cut : cutsFromEnd)
            QVERIFY2(!picture::readData(whole.left(whole.size() - cut)), qPrintable(QString::number(cut)));
    }

    // Files that end properly but lack most of their picture: the decoder would fill in
    // what is missing (grey, the background, zeros) and report success.
    void damagedButProperlyEndedAreRefused_data()
    {
        QTest::addColumn<QByteArray>("whole");
        QTest::addColumn<QByteArray>("damaged");
        QImage img(64, 48, QImage::Format_RGB32);
        quint32 n = 777;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                n = n * 1103515245 + 12345;
                img.setPixel(x, y, qRgb(x * 4, y * 5, int(n >> 24)));
            }
        auto encode = [&](const QImage& i, const char* format, bool progressive = false) {
            QByteArray b;
            QBuffer buf(&b);
            buf.open(QIODevice::WriteOnly);
            QImageWriter w(&buf, format);
            w.setProgressiveScanWrite(progressive);
            w.write(i);
            return b;
        };
        // A JPEG's scan: the bytes after the start-of-scan segment.
        auto scanStart = [](const QByteArray& j) {
            const qsizetype sos = j.indexOf("\xFF\xDA");
            return sos + 2 + (uchar(j[sos + 2]) << 8 | uchar(j[sos + 3]));
        };
        const QByteArray jpeg = encode(img, "JPEG");
        QTest::newRow("jpeg, its scan cut after a few bytes") << jpeg << jpeg.left(scanStart(jpeg) + 12) + "\xFF\xD9";
        QTest::newRow("jpeg, its scan cut halfway")
            << jpeg << jpeg.left(scanStart(jpeg) + (jpeg.size() - scanStart(jpeg)) / 2) + "\xFF\xD9";
        const QByteArray progressive = encode(img, "JPEG", true);
        QTest::newRow("progressive jpeg, its first scan cut")
            << progressive << progressive.left(scanStart(progressive) + 12) + "\xFF\xD9";

        // A GIF: the first image's data sub-blocks, only the first kept.
        const QByteArray gif = fileBytes(QStringLiteral(RUPELO_SOURCE_DIR "/tests/fixtures/pictures/plasma.gif"));
        qsizetype at = 13;
        if (uchar(gif[10]) & 0x80)
            at += 3 << ((uchar(gif[10]) & 7) + 1);
        while (uchar(gif[at]) == 0x21) { // extensions
            at += 2;
            while (uchar(gif[at]))
                at += 1 + uchar(gif[at]);
            at += 1;
        }
        QCOMPARE(uchar(gif[at]), uchar(0x2C));
        const uchar f = uchar(gif[at + 9]);
        at += 10 + ((f & 0x80) ? 3 << ((f & 7) + 1) : 0) + 1; // descriptor, colours, code size
        QVERIFY(uchar(gif[at + 1 + uchar(gif[at])]) != 0); // more than one sub-block
        QTest::newRow("gif, most of its data sub-blocks missing")
            << gif << gif.left(at + 1 + uchar(gif[at])) + QByteArray("\x00\x3B", 2);

        // An XBM, its bits cut off halfway (as a text file cut at a line's end).
        const QByteArray xbm = encode(img.convertToFormat(QImage::Format_Mono), "XBM");
        const qsizetype half = xbm.indexOf('\n', xbm.size() / 2) + 1;
        QTest::newRow("xbm cut halfway") << xbm << xbm.left(half);
        QTest::newRow("xbm cut halfway, its end kept") << xbm << xbm.left(half) + "};\n";
    }
    // While reads listen for the JPEG decoder's warnings, every other message still reaches
    // the program's own handler: another thread's, all of them, in their order. And each
    // read hears its own decoder only: a whole picture read beside damaged ones loads.
    void otherMessagesGoOnDuringReads()
    {
        QImage img(64, 48, QImage::Format_RGB32);
        img.fill(qRgb(30, 60, 90));
        QByteArray jpeg;
        QBuffer buf(&jpeg);
        buf.open(QIODevice::WriteOnly);
        QVERIFY(img.save(&buf, "JPEG"));
        const qsizetype sos = jpeg.indexOf("\xFF\xDA");
        const QByteArray damaged = jpeg.left(sos + 2 + (uchar(jpeg[sos + 2]) << 8 | uchar(jpeg[sos + 3])) + 8) + "\xFF\xD9";

        static std::mutex m;
        static QStringList seen;
        seen.clear();
        const QtMessageHandler before = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            std::lock_guard<std::mutex> lock(m);
            seen << text;
        });
        std::atomic<bool> reading{true};
        int sent = 0;
        std::thread other([&] {
            while (reading) {
                qWarning("message %d", sent++);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        int wholeRefused = 0;
        std::thread beside([&] {
            for (int i = 0; i < 200; ++i)
                wholeRefused += !picture::readData(jpeg);
        });
        int refused = 0;
        for (int i = 0; i < 200; ++i)
            refused += !picture::readData(damaged);
        beside.join();
        reading = false;
        other.join();
        qWarning("after the reads");
        qInstallMessageHandler(before);
        QCOMPARE(refused, 200);
        QCOMPARE(wholeRefused, 0);
        QStringList want;
        for (int i = 0; i < sent; ++i)
            want << QStringLiteral("message %1").arg(i);
        want << "after the reads";
        QCOMPARE(seen, want);
    }

    // Stray bytes between the end of the scan and the end marker (some cameras write them)
    // leave every pixel as it was: libjpeg's warning about them does not refuse the file.
    void jpegWithStrayBytesBeforeItsEnd()
    {
        const QByteArray plain = fileBytes(QStringLiteral(RUPELO_SOURCE_DIR "/tests/fixtures/pictures/plasma.jpg"));
        QVERIFY(plain.endsWith("\xFF\xD9"));
        QString why;
        const auto stray = picture::readData(plain.chopped(2) + "stray\xFF\xD9", &why);
        QVERIFY2(stray, qPrintable(why));
        QCOMPARE(*stray, *picture::readData(plain));
    }

    void damagedButProperlyEndedAreRefused()
    {
        QFETCH(QByteArray, whole);
        QFETCH(QByteArray, damaged);
        QString why;
        QVERIFY2(picture::readData(whole, &why), qPrintable(why));
        const auto img = picture::readData(damaged, &why);
        QVERIFY2(!img, "accepted as whole");
        QVERIFY(!why.isEmpty());
        // The same for a file, and before its memory is counted.
        QTemporaryDir dir;
        const QString path = dir.filePath("damaged");
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(damaged) == damaged.size());
        out.close();
        QVERIFY(!picture::read(path));
    }

    // A file cut short while it is read, after its length was checked: the decoder would
    // fill the rows it no longer finds. Refused, or, if the reading was over before the
    // cut, read whole.
    void fileShrunkWhileReadIsRefused_data()
    {
        QTest::addColumn<int>("bpp");
        QTest::newRow("24 bits, Qt's decoder") << 24;
        QTest::newRow("32 bits, the program's decoder") << 32;
    }
    void fileShrunkWhileReadIsRefused()
    {
        QFETCH(int, bpp);
        QTemporaryDir dir;
        const QString path = dir.filePath("shrinking.bmp");
        const QImage img = noise(6000, 4000, QImage::Format_RGB32, 4);
        QVERIFY(img.convertToFormat(bpp == 24 ? QImage::Format_RGB888 : QImage::Format_RGB32).save(path, "BMP"));
        const QByteArray native = nativeName(path);
        int cutWhileReading = 0;
        for (int attempt = 0; attempt < 5 && cutWhileReading < 2; ++attempt) {
            QFile whole(path);
            QVERIFY(whole.open(QIODevice::ReadWrite));
            const qint64 size = whole.size();
            auto reading = std::async(std::launch::async, [&] {
                QString why;
                const auto back = picture::read(path, &why);
                return std::make_pair(back, why);
            });
            // The cut as soon as the reader has the file open.
            const QByteArray fds = "/proc/self/fd";
            for (bool open = false; !open && reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready;) {
                DIR* d = ::opendir(fds.constData());
                while (const dirent* e = d ? ::readdir(d) : nullptr) {
                    char to[4096];
                    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, to, sizeof to);
                    if (n > 0 && QByteArray(to, int(n)) == native && std::atoi(e->d_name) != whole.handle())
                        open = true;
                }
                if (d)
                    ::closedir(d);
            }
            QVERIFY(whole.resize(size / 3));
            const auto [back, why] = reading.get();
            if (back) {
                QCOMPARE(*back, img); // read before the cut
            } else {
                QVERIFY2(why == "the file changed while it was being read"
                             || why == "the file is shorter than its header promises",
                         qPrintable(why));
                ++cutWhileReading;
            }
            // Whole again for the next attempt.
            QVERIFY(img.convertToFormat(bpp == 24 ? QImage::Format_RGB888 : QImage::Format_RGB32).save(path, "BMP"));
        }
        if (!cutWhileReading)
            QSKIP("every read was over before the cut");
    }

    void regressionInputsEndCleanly_data()
    {
        QTest::addColumn<QString>("path");
        const QDir d(QStringLiteral(RUPELO_SOURCE_DIR "/tests/fixtures/reader"));
        for (const QString& f : d.entryList(QDir::Files))
            QTest::newRow(qPrintable(f)) << d.filePath(f);
        if (d.entryList(QDir::Files).isEmpty())
            QTest::newRow("none yet") << QString();
    }
    void regressionInputsEndCleanly()
    {
        QFETCH(QString, path);
        if (path.isEmpty())
            QSKIP("no regression inputs kept");
        const auto img = picture::read(path);
        if (img)
            QVERIFY(img->width() <= picture::maxSide && img->height() <= picture::maxSide);
    }

    void clipboardPayloads_data()
    {
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("loads");
        QImage small(4, 3, QImage::Format_RGB32);
        small.fill(qRgb(1, 2, 3));
        QByteArray png, bmp;
        {
            QBuffer b(&png);
            b.open(QIODevice::WriteOnly);
            small.save(&b, "PNG");
            QBuffer c(&bmp);
            c.open(QIODevice::WriteOnly);
            small.save(&c, "BMP");
        }
        QTest::newRow("png") << "image/png" << png << true;
        QTest::newRow("bmp") << "image/bmp" << bmp << true;
        QTest::newRow("bogus png") << "image/png" << QByteArray("GIF89a? no, nothing") << false;
        QTest::newRow("empty png") << "image/png" << QByteArray() << false;
        QTest::newRow("30000 x 30000 png") << "image/png" << pngHeaderOnly(30000, 30000) << false;
        QTest::newRow("text only") << "text/plain" << QByteArray("hello") << false;
    }
    void clipboardPayloads()
    {
        QFETCH(QString, mime);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, loads);
        QMimeData md;
        md.setData(mime, bytes);
        const auto img = picture::fromMime(&md);
        QCOMPARE(bool(img), loads);
        if (img) {
            QCOMPARE(img->size(), QSize(4, 3));
            QCOMPARE(img->pixel(3, 2), qRgb(1, 2, 3));
        }
    }

    void clipboardImageOfThisProcess()
    {
        QMimeData md;
        md.setImageData(QImage());
        QVERIFY(!picture::fromMime(&md));
        QImage img(5, 5, QImage::Format_ARGB32);
        img.fill(qRgba(9, 8, 7, 255));
        md.setImageData(img);
        const auto got = picture::fromMime(&md);
        QVERIFY(got);
        QCOMPARE(got->format(), QImage::Format_RGB32);
        QCOMPARE(got->pixel(4, 4), qRgb(9, 8, 7));
        QVERIFY(!picture::fromMime(nullptr));
    }

    // A pasted picture carries no metadata, even when the bytes pasted hold this program's
    // own notes of it (a PNG that Qt wrote from a picture read from a photo: its text).
    void pastedPictureCarriesNone()
    {
        QImage img(4, 3, QImage::Format_RGB32);
        img.fill(qRgb(1, 2, 3));
        metadata::attach(img, metadata::Carried{QByteArray("II*\0exif"), QByteArray("<x:xmpmeta/>"), QByteArray("iptc")});
        QVERIFY(!metadata::of(img).isEmpty());
        QMimeData md;
        md.setData(QStringLiteral("image/png"), testsupport::encodedWithQt(img, "png"));
        const auto pasted = picture::fromMime(&md);
        QVERIFY(pasted);
        QVERIFY(metadata::of(*pasted).isEmpty());
        QCOMPARE(pasted->dotsPerMeterX(), metadata::kDotsPerMeter);
        QVERIFY(metadata::of(metadata::without(img)).isEmpty());
    }
};

QTEST_MAIN(TestPicture)
#include "test_picture.moc"
