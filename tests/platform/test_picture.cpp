// The picture reader: the BMP conformance set, the program's size limits, files that lie.
#include "platform/picture.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QMimeData>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

namespace {

// Root of the conformance set, fixed at build time. Its folders g, q and b hold the good,
// questionable and bad files.
const QString suite = QStringLiteral(RUPELO_BMPSUITE);

// Byte by byte: a pointer cast into the byte array confuses GCC's bounds analysis under the
// sanitizers.
quint32 le(const QByteArray& b, int at, int bytes)
{
    // Reads from the highest address down, so the first byte ends up lowest: 28 00 gives 0x0028 =
    // 40. Without the uchar cast a byte from 0x80 up would be sign-extended and fill the bits
    // above it. The bytes from at to at + bytes - 1 must exist.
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
    // f must be a whole, well-formed file, since the offsets found in it are used as they stand.
    // Byte 10 holds where the pixels start, byte 14 the size of the info header that follows the
    // 14-byte file header.
    const int off = int(u32(f, 10));
    const int hs = int(u32(f, 14));
    int w, h, bpp, comp = 0, colours = 0;
    // The 12-byte OS/2 header has 16-bit sizes and no compression field, and its palette entries
    // take 3 bytes instead of 4.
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
    // A negative height means that the top row is stored first. The sign has to be read before abs
    // drops it.
    const bool topDown = h < 0;
    h = std::abs(h);
    const int palEntry = hs == 12 ? 3 : 4;
    if (bpp <= 8 && colours == 0)
        colours = 1 << bpp;
    // Without masks in the file, 16-bit pixels are 5-5-5 and the deeper ones 8-8-8, in the order
    // red, green, blue.
    quint32 masks[3] = {0x7C00, 0x03E0, 0x001F};
    if (bpp == 24 || bpp == 32)
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    if (comp == 3) {
        // Both cases give byte 54: the masks follow a 40-byte header directly, and a longer header
        // has them as its own fields at the same place.
        const int at = hs >= 52 ? 14 + 40 : 14 + hs;
        for (int i = 0; i < 3; ++i)
            masks[i] = u32(f, at + 4 * i);
    }
    // Scales a channel to 0..255 with rounding. Mask 0x03E0 gives shift 5 and max 31, so v =
    // 0x0200 is 16, and 16 * 255 / 31 + 0.5 is cut to 132. A zero mask has to return early,
    // because the shift loop stops only at a set bit.
    auto channel = [](quint32 v, quint32 mask) {
        if (!mask)
            return 0;
        int shift = 0;
        while (!(mask >> shift & 1))
            ++shift;
        const quint32 max = mask >> shift;
        return int(((v & mask) >> shift) * 255.0 / max + 0.5);
    };
    // The 12 bytes of masks push the palette back only behind a 40-byte header; a longer header
    // already counts them in hs.
    const int palAt = 14 + hs + (comp == 3 && hs == 40 ? 12 : 0);
    // Each row is padded to a multiple of 4 bytes: 127 pixels of 24 bits are 3048 bits, or 381
    // bytes, and (3048 + 31) / 32 * 4 gives 384.
    const int stride = (w * bpp + 31) / 32 * 4;
    QImage img(w, h, QImage::Format_RGB32);
    for (int row = 0; row < h; ++row) {
        const int y = topDown ? row : h - 1 - row;
        const uchar* p = reinterpret_cast<const uchar*>(f.constData()) + off + row * stride;
        for (int x = 0; x < w; ++x) {
            QRgb c;
            if (bpp <= 8) {
                // Pixels are packed from the high bit down. At 4 bits, x = 3 gives bit 12: byte 1,
                // shift 8 - 4 - 4 = 0, the low half. x = 2 gives shift 4, the high half of the
                // same byte.
                const int bit = x * bpp;
                const int idx = (p[bit / 8] >> (8 - bpp - bit % 8)) & ((1 << bpp) - 1);
                const uchar* e = reinterpret_cast<const uchar*>(f.constData()) + palAt + idx * palEntry;
                // Palette entries are stored blue, green, red.
                c = qRgb(e[2], e[1], e[0]);
            } else {
                // Assembled with the first byte lowest, so that the masks apply at each depth: in
                // a 24-bit pixel the first byte is blue and falls under mask 0xFF.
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
            // Alpha is left out of the comparison.
            d = std::max({d, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q))});
        }
    return d;
}

// A file that cannot be opened gives an empty array.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Overwrites four bytes in place, so b must already reach at + 4. Other arrays sharing b's data
// stay as they are, because data() detaches.
void put32(QByteArray& b, int at, quint32 v) { qToLittleEndian(v, b.data() + at); }

// A BITMAPINFOHEADER BMP header with the given size, depth and compression, followed by
// dataBytes bytes of pixel data (a 2-colour palette for depths up to 8).
QByteArray bmpHeader(qint32 w, qint32 h, int bpp, int compression, int dataBytes)
{
    // Four bytes an entry: 8 for 1 bit, 1024 for 8 bits, none for the deeper pixels.
    const int palette = bpp <= 8 ? (1 << bpp) * 4 : 0;
    QByteArray b(14 + 40 + palette + dataBytes, '\0');
    b[0] = 'B';
    b[1] = 'M';
    // The length and pixel offset are true ones, which leaves the size, depth, compression or
    // amount of data as the thing a test row gets wrong.
    put32(b, 2, b.size());
    put32(b, 10, 14 + 40 + palette);
    put32(b, 14, 40);
    // The cast keeps the bits of a negative number, so a top-down height survives: -32768 is
    // written as 0xFFFF8000.
    put32(b, 18, quint32(w));
    put32(b, 22, quint32(h));
    qToLittleEndian<quint16>(1, b.data() + 26);
    qToLittleEndian<quint16>(quint16(bpp), b.data() + 28);
    put32(b, 30, compression);
    // Entry 0 is black and the others white; the fourth byte of each entry stays 0.
    for (int i = 0; i < palette; i += 4)
        b[54 + i] = b[55 + i] = b[56 + i] = char(i ? 0xFF : 0);
    return b;
}

// The chunk needs a right checksum: with a wrong one a reader could refuse it as damaged, and the
// size it claims would never be put to the test.
QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    // The checksum covers type and data, while the length written in front counts the data alone.
    const QByteArray body = type + data;
    quint32 crc = 0xFFFFFFFF;
    for (uchar c : body) {
        crc ^= c;
        // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied only for a set bit, without a branch.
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
    // The three bytes left at zero are compression, filter and interlace method.
    QByteArray fields(13, '\0');
    qToBigEndian(w, fields.data());
    qToBigEndian(h, fields.data() + 4);
    fields[8] = 8; // bit depth
    fields[9] = 2; // RGB
    // The image data holds a zero byte, where a plain C string would end, so its length is given.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", fields)
        + pngChunk("IDAT", QByteArray("\x78\x9c\x03\x00", 4));
}

} // namespace

// Goes at the reader through its three entrances: read for a path, readData for bytes and fromMime
// for the clipboard. Each result is tested as a yes or no before its picture is used, and where a
// reason is asked for, it must say why there is none. The helpers above supply the expected pixels
// and the files with false headers.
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
        // Qt widens a 5- or 6-bit channel by shifting, so full intensity reads 248, not 255:
        // less than one step of the narrow channel.
        for (const char* f : {"rgb16", "rgb16bfdef", "rgb16-565", "rgb16-565pal"})
            QTest::newRow(f) << QString(f) << QString() << 7;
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
        // referenceDecode knows no run-length coding, so those two files are held against their
        // uncompressed twins.
        const QImage expected = referenceDecode(fileBytes(suite + "/g/" + (sameAs.isEmpty() ? file : sameAs) + ".bmp"));
        // Compared first, so that a wrong size is reported as such and not as a difference of
        // INT_MAX.
        QCOMPARE(img->size(), expected.size());
        QVERIFY2(maxDifference(*img, expected) <= tolerance,
                 qPrintable(QString("differs by %1").arg(maxDifference(*img, expected))));
    }

    void goodSetIsComplete()
    {
        // The table above must not silently miss a file of the set.
        const QStringList files = QDir(suite + "/g").entryList({"*.bmp"});
        // The table has 21 plain files, 4 of 16 bits and 2 run-length coded: 27. A different count
        // in the folder means that the table needs a change too.
        QCOMPARE(files.size(), 27);
        int loaded = 0;
        for (const QString& f : files)
            loaded += bool(picture::read(suite + "/g/" + f));
        QCOMPARE(loaded, 27);
    }

    void questionableAndBadEndCleanly_data()
    {
        QTest::addColumn<QString>("path");
        // The rows come from the folders themselves, so a file added there is tested without a
        // change here.
        for (const QString sub : {"q", "b"})
            for (const QString& f : QDir(suite + "/" + sub).entryList({"*.bmp"}))
                QTest::newRow(qPrintable(sub + "/" + f)) << suite + "/" + sub + "/" + f;
    }
    void questionableAndBadEndCleanly()
    {
        // Either outcome is accepted for these files, but it has to be a clear one: a picture in
        // the usual format, or a refusal with a reason.
        QFETCH(QString, path);
        QElapsedTimer t;
        t.start();
        QString why;
        const auto img = picture::read(path, &why);
        if (img) {
            QCOMPARE(img->format(), QImage::Format_RGB32);
            // A larger picture would mean that a size was misread.
            QVERIFY(img->width() <= 127 && img->height() <= 64);
        } else {
            QVERIFY(!why.isEmpty());
        }
        // Catches a reader that labours through a false size instead of giving up.
        QVERIFY(t.elapsed() < 5000);
    }

    void refusedBeforeAllocating_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        QTest::newRow("reallybig") << fileBytes(suite + "/b/reallybig.bmp") << "wider or taller";
        QTest::newRow("shortfile") << fileBytes(suite + "/b/shortfile.bmp") << "shorter";
        // 32768 * 3 bytes are a full row, so nothing is missing and the width alone can be the
        // reason. The next row does the same for the height, with each 1-pixel row padded to 4
        // bytes.
        QTest::newRow("wider than 32767") << bmpHeader(32768, 1, 24, 0, 32768 * 3 + 4) << "wider or taller";
        QTest::newRow("taller than 32767") << bmpHeader(1, -32768, 8, 0, 32768 * 4) << "wider or taller";
        // Both sides and the 240,000,000 pixels are within the limits, but 60000 * 12000 =
        // 720,000,000 bytes of pixels are claimed and 64 are there.
        QTest::newRow("huge in a tiny file") << bmpHeader(20000, 12000, 24, 0, 64) << "shorter";
        // 16385 * 16385 = 268,468,225, just over 256 Mi = 268,435,456. The data is far too short
        // as well, so this reason comes out only if the pixel count is tested before the length.
        QTest::newRow("over 256 Mi pixels") << bmpHeader(16385, 16385, 1, 0, 100) << "more than";
        // 256,000,000 pixels are within the limit. A run-length coded file has no length that
        // follows from its size, so the claim is weighed against the bytes present.
        QTest::newRow("RLE claiming far more than its bytes") << bmpHeader(16000, 16000, 8, 1, 100) << "far too small";
        QTest::newRow("PNG header of 40000 x 10") << pngHeaderOnly(40000, 10) << "wider or taller";
        // 400,000,000 pixels are too many though each side is allowed. The next row, with
        // 256,000,000, passes that limit and fails for its few bytes.
        QTest::newRow("PNG header of 20000 x 20000") << pngHeaderOnly(20000, 20000) << "more than";
        QTest::newRow("PNG header of 16000 x 16000") << pngHeaderOnly(16000, 16000) << "far too small";
        QByteArray cut = fileBytes(suite + "/g/rgb24.bmp");
        cut.chop(1);
        QTest::newRow("rgb24 one byte short") << cut << "shorter";
        QByteArray offBeyond = fileBytes(suite + "/g/rgb24.bmp");
        // Only the offset is changed, to 1,048,576; the pixels are all still there.
        put32(offBeyond, 10, 1 << 20);
        QTest::newRow("pixel data beyond the end") << offBeyond << "beyond";
    }
    void refusedBeforeAllocating()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QString why;
        QVERIFY(!picture::readData(bytes, &why));
        // Without the reason, a file refused for some other fault would pass as well.
        QVERIFY2(why.contains(reason), qPrintable(why));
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
        // The last pixel differs from the rest, so a row or column lost at the far end shows.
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
        // Makes sure that the tails below really come after the end marker.
        QVERIFY(plain.endsWith("\xFF\xD9"));
        const auto want = picture::readData(plain);
        QVERIFY(want);
        // A single zero byte, a long run of filler, and a start marker that looks like a second
        // picture. The zero byte needs its length given, or the array would be empty.
        for (const QByteArray& tail : {QByteArray("\0", 1), QByteArray(4000, 'x'), QByteArray("\xFF\xD8 next picture")}) {
            QString why;
            const auto img = picture::readData(plain + tail, &why);
            QVERIFY2(img, qPrintable(QString::number(tail.size()) + ": " + why));
            QCOMPARE(*img, *want);
        }
    }

    void truncatedAtEveryHeaderField_data()
    {
        QTest::addColumn<QString>("file");
        // Chosen for their different headers: palettes, the short OS/2 header, a long one, bit
        // masks and run-length coding.
        for (const char* f : {"pal8", "pal8os2", "pal8v5", "pal4rle", "pal8rle", "rgb16-565", "rgb32bf", "rgb24"})
            QTest::newRow(f) << QString(f);
    }
    void truncatedAtEveryHeaderField()
    {
        // Every prefix of a good file up to a little way into its pixels is refused.
        QFETCH(QString, file);
        const QByteArray whole = fileBytes(suite + "/g/" + file + ".bmp");
        const int pixelsAt = int(u32(whole, 10));
        // Starts with the empty file. With pixels at byte 54 the prefixes have 0 to 70 bytes, so
        // each header field, mask and palette entry is cut at each of its bytes.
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
        // Both names must give the PNG's pixels; (2, 1) is the last pixel of the 3 x 2 picture.
        for (const QString name : {"a.png", "png-named.bmp"}) {
            const auto img = picture::read(dir.filePath(name));
            QVERIFY(img);
            QCOMPARE(img->pixel(2, 1), qRgb(200, 100, 50));
        }
        QFile text(dir.filePath("text.bmp"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("not a picture at all\n");
        // Closed here so that the text is on disk when the reader opens it.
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
            // Holds for each file in the folder, so a new fixture must be 40 x 30 too.
            QCOMPARE(img->size(), QSize(40, 30));
        }
        // No file, no name and no regular file: each gives no picture.
        QVERIFY(!picture::read(dir.filePath("missing.bmp")));
        QVERIFY(!picture::read(QString()));
        QVERIFY(!picture::read(dir.path())); // a directory
    }

    void namesAreFilesOfTheCurrentDirectory_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "face.bmp";
        QTest::newRow("leading colon") << ":face.bmp";
        // Qt's file classes take a name starting with ":/" for a resource built into the program.
        QTest::newRow("looks like a resource") << ":/face.bmp";
    }
    void namesAreFilesOfTheCurrentDirectory()
    {
        // Whatever the name looks like, what is saved under it opens again under it, from the
        // current directory, and nothing else does.
        QFETCH(QString, name);
        QTemporaryDir dir;
        // The current directory belongs to the whole process, so the old one is kept to be put
        // back.
        const QString old = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        // A folder named ":" makes ":/face.bmp" an ordinary relative path that can be written.
        QVERIFY(QDir().mkdir(dir.path() + "/:"));
        QImage img(4, 3, QImage::Format_RGB32);
        img.fill(qRgb(9, 8, 7));
        QString why;
        // The results are only collected here and checked after the directory is restored, because
        // a failed QVERIFY leaves the function at once.
        const bool written = picture::writeBmp(img, name, &why);
        // The full path begins with the folder, so the leading colon has no special meaning in
        // this check.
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
        // A fixed start value gives the same picture in each run.
        quint32 noise = 12345; // enough noise that no encoder makes the file tiny
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 60; ++x) {
                // The product wraps at 32 bits. Only the top 8 bits are used below, as the low
                // bits of such a generator repeat quickly.
                noise = noise * 1103515245 + 12345;
                img.setPixel(x, y, qRgb(x * 4, y * 6, int(noise >> 24)));
            }
        // Encodes the noisy picture in memory; progressive matters for JPEG only.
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
        // A cut of 2 takes just the end marker, the last one leaves 700 bytes, and the others fall
        // in between.
        QTest::newRow("jpeg") << jpeg << QList<int>{2, 100, int(jpeg.size() / 2), int(jpeg.size() - 700)};
        QTest::newRow("progressive jpeg") << progressive << QList<int>{2, 100, int(progressive.size() / 2)};
        QTest::newRow("png") << png << QList<int>{100, int(png.size() / 2)};
        QTest::newRow("gif") << gif << QList<int>{2, 100, int(gif.size() / 2)};
    }
    void otherFormatsCutShortAreRefused()
    {
        QFETCH(QByteArray, whole);
        QFETCH(QList<int>, cutsFromEnd);
        // Keeps each cut shorter than the file: above 800 bytes, size - 700 is more than 100.
        QVERIFY(whole.size() > 800);
        QString why;
        // The whole file has to load first, or the refusals below would prove nothing about the
        // cuts.
        QVERIFY2(picture::readData(whole, &why), qPrintable(why));
        for (int cut : cutsFromEnd)
            QVERIFY2(!picture::readData(whole.left(whole.size() - cut)), qPrintable(QString::number(cut)));
    }

    void regressionInputsEndCleanly_data()
    {
        QTest::addColumn<QString>("path");
        const QDir d(QStringLiteral(RUPELO_SOURCE_DIR "/tests/fixtures/reader"));
        for (const QString& f : d.entryList(QDir::Files))
            QTest::newRow(qPrintable(f)) << d.filePath(f);
        // An empty folder still gets one row, whose empty path the test turns into a skip.
        if (d.entryList(QDir::Files).isEmpty())
            QTest::newRow("none yet") << QString();
    }
    void regressionInputsEndCleanly()
    {
        QFETCH(QString, path);
        if (path.isEmpty())
            QSKIP("no regression inputs kept");
        // Loading and refusing are both fine here; reaching the next line is most of the test, and
        // a picture that loads must keep to the side limit.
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
            // The block ends both buffers before their arrays are copied into the rows.
            QBuffer b(&png);
            b.open(QIODevice::WriteOnly);
            small.save(&b, "PNG");
            QBuffer c(&bmp);
            c.open(QIODevice::WriteOnly);
            small.save(&c, "BMP");
        }
        QTest::newRow("png") << "image/png" << png << true;
        QTest::newRow("bmp") << "image/bmp" << bmp << true;
        // The type promises a PNG and the bytes are none, so the type alone must not be believed.
        QTest::newRow("bogus png") << "image/png" << QByteArray("GIF89a? no, nothing") << false;
        QTest::newRow("empty png") << "image/png" << QByteArray() << false;
        // Each side is allowed, but 900,000,000 pixels are over the limit: the clipboard has to
        // keep to the same limits as files.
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
        // A null QImage still counts as image data being present, yet it must not come out as a
        // picture.
        md.setImageData(QImage());
        QVERIFY(!picture::fromMime(&md));
        QImage img(5, 5, QImage::Format_ARGB32);
        img.fill(qRgba(9, 8, 7, 255));
        // Replaces the null image. The QImage itself is handed over here, where the rows above
        // pass encoded bytes.
        md.setImageData(img);
        const auto got = picture::fromMime(&md);
        QVERIFY(got);
        // The source has an alpha channel, so the reader has to convert it to the format it gives
        // for files.
        QCOMPARE(got->format(), QImage::Format_RGB32);
        QCOMPARE(got->pixel(4, 4), qRgb(9, 8, 7));
        // A null pointer is allowed and means no picture.
        QVERIFY(!picture::fromMime(nullptr));
    }
};

QTEST_MAIN(TestPicture)
#include "test_picture.moc"
