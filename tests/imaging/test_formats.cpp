// The format table: every format read and written, a cut-off file of each refused, a JPEG's
// quality estimated, and the orientation a file gives applied for all eight values.
#include "encoded.h"
#include "imaging/formats.h"
#include "imaging/picture.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>


using formats::Format;

namespace {

using testsupport::encodedHeif;
using testsupport::encodedWithQt;
using testsupport::Heif;
using testsupport::signatureOf;

const QString kPictures = QStringLiteral(RUPELO_SOURCE_DIR "/tests/fixtures/pictures");

// Asymmetric in both directions, smooth enough within 8-pixel blocks for a JPEG to keep it
// close: each quarter its own colour, a gradient across, a mark near the top-left corner.
QImage asymmetric(int w = 64, int h = 40)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool right = x >= w / 2, bottom = y >= h / 2;
            int r = right ? 220 : 30, g = bottom ? 200 : 40, b = 60 + 150 * x / w;
            if (x < 16 && y < 8)
                r = g = b = 250;
            img.setPixel(x, y, qRgb(r, g, b));
        }
    return img;
}

// The largest difference of any channel of any pixel, and the mean one.
struct Diff {
    int max = 0;
    double mean = 0;
};
Diff diff(const QImage& a, const QImage& b)
{
    Diff d;
    if (a.size() != b.size())
        return Diff{255, 255};
    qint64 sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (int c : {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))}) {
                d.max = std::max(d.max, c);
                sum += c;
            }
        }
    d.mean = double(sum) / (3.0 * a.width() * a.height());
    return d;
}

QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool save(const QByteArray& bytes, const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}


// An uncompressed RGB TIFF written from the format's description, with an orientation tag.
QByteArray tiffByHand(const QImage& img, int orientation)
{
    const int w = img.width(), h = img.height();
    QByteArray pixels;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const QRgb c = img.pixel(x, y);
            pixels += char(qRed(c));
            pixels += char(qGreen(c));
            pixels += char(qBlue(c));
        }
    struct Tag {
        quint16 tag, type;
        quint32 count, value;
    };
    const quint32 bpsAt = 8, dataAt = 16;
    const Tag tags[] = {{256, 4, 1, quint32(w)},          {257, 4, 1, quint32(h)},
                        {258, 3, 3, bpsAt},               {259, 3, 1, 1},
                        {262, 3, 1, 2},                   {273, 4, 1, dataAt},
                        {274, 3, 1, quint32(orientation)}, {277, 3, 1, 3},
                        {278, 4, 1, quint32(h)},          {279, 4, 1, quint32(pixels.size())}};
    QByteArray f("II*\0", 4);
    auto u16 = [&](quint16 v) { f += char(v & 0xFF), f += char(v >> 8); };
    auto u32 = [&](quint32 v) { u16(quint16(v & 0xFFFF)), u16(quint16(v >> 16)); };
    u32(dataAt + quint32(pixels.size())); // the directory after the pixels
    u16(8), u16(8), u16(8), u16(0);      // bits per sample, at 8
    f += pixels;
    u16(quint16(std::size(tags)));
    for (const Tag& t : tags) {
        u16(t.tag), u16(t.type), u32(t.count);
        if (t.type == 3 && t.count == 1)
            u16(quint16(t.value)), u16(0);
        else
            u32(t.value);
    }
    u32(0);
    return f;
}

// A JPEG with an Exif block of one orientation tag, put right after its start marker: a
// SHORT as the standard has it, or a LONG as some cameras and tools write it.
QByteArray withExifOrientation(const QByteArray& jpeg, int orientation, bool asLong = false)
{
    QByteArray tiff("MM\0*\0\0\0\x08", 8); // big-endian, first directory at 8
    tiff += QByteArray("\0\x01", 2);       // one entry
    if (asLong)
        tiff += QByteArray("\x01\x12\0\x04\0\0\0\x01", 8) + QByteArray(3, 0) + char(orientation);
    else
        tiff += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8) + char(0) + char(orientation) + QByteArray(2, 0);
    tiff += QByteArray(4, 0); // no next directory
    QByteArray app1 = QByteArray("Exif\0\0", 6) + tiff;
    const quint16 length = quint16(app1.size() + 2);
    QByteArray seg = QByteArray("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + app1;
    return jpeg.left(2) + seg + jpeg.mid(2);
}

// The stored picture for each orientation value, from its definition (which corner the
// stored rows and columns start at): upright (x, y) is stored at at(x, y).
QImage storedFor(const QImage& up, int v)
{
    const int W = up.width(), H = up.height();
    const bool turned = v >= 5;
    const int sw = turned ? H : W, sh = turned ? W : H;
    QImage s(sw, sh, QImage::Format_RGB32);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            QPoint at;
            switch (v) {
            case 1: at = {x, y}; break;
            case 2: at = {sw - 1 - x, y}; break;
            case 3: at = {sw - 1 - x, sh - 1 - y}; break;
            case 4: at = {x, sh - 1 - y}; break;
            case 5: at = {y, x}; break;
            case 6: at = {y, sh - 1 - x}; break;
            case 7: at = {sw - 1 - y, sh - 1 - x}; break;
            case 8: at = {sw - 1 - y, x}; break;
            }
            s.setPixel(at, up.pixel(x, y));
        }
    return s;
}

} // namespace

class TestFormats : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString path(const QString& name) const { return dir_.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        picture::installLimits();
    }

    // Each format's file, written as the program writes it or by the format's own encoder,
    // read back within the format's tolerance; and cut off, refused.
    void readAndWrite_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");   // the signature the file must have
        QTest::addColumn<bool>("written");   // written by picture::write, else made here
        QTest::addColumn<int>("tolerance");  // largest channel difference read back
        QTest::newRow("bmp") << "p.bmp" << "bmp" << true << 0;
        QTest::newRow("png") << "p.png" << "png" << true << 0;
        // Lossy: colour is kept at half resolution, so a sharp colour edge is off by more.
        QTest::newRow("jpg") << "p.jpg" << "jpeg" << true << 80;
        QTest::newRow("JPEG upper case") << "p.JPEG" << "jpeg" << true << 80;
        QTest::newRow("webp") << "p.webp" << "webp" << true << 80;
        QTest::newRow("tif") << "p.tif" << "tiff" << true << 0;
        QTest::newRow("tiff") << "p.tiff" << "tiff" << true << 0;
        QTest::newRow("other suffix: BMP") << "p.xyz" << "bmp" << true << 0;
        QTest::newRow("no suffix: BMP") << "p" << "bmp" << true << 0;
        QTest::newRow("gif (read only)") << "p.gif" << "gif" << false << 0;
        QTest::newRow("heic (libheif's own)") << "p.heic" << "heic" << false << 80;
        QTest::newRow("avif (libheif's own)") << "p.avif" << "avif" << false << 80;
        QTest::newRow("heic") << "w.heic" << "heic" << true << 80;
        QTest::newRow("HEIF upper case") << "w.HEIF" << "heic" << true << 80;
        QTest::newRow("avif") << "w.avif" << "avif" << true << 80;
    }
    void readAndWrite()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(bool, written);
        QFETCH(int, tolerance);
        QImage src = asymmetric(96, 64);
        const QString file = path(name);
        if (written) {
            picture::WriteOptions o;
            o.format = picture::formatForName(file).value();
            QString why;
            QVERIFY2(picture::write(src, file, o, &why), qPrintable(why));
        } else if (kind == QLatin1String("gif")) {
            // Qt writes no GIF: the kept one, and its pixels as Qt's own reader gives them.
            QVERIFY(QFile::copy(kPictures + QStringLiteral("/plasma.gif"), file));
            src = QImage(file).convertToFormat(QImage::Format_RGB32);
        } else {
            const bool avif = kind == QLatin1String("avif");
            if (!formats::heifDecodes(avif ? Format::Avif : Format::Heic))
                QSKIP("this libheif has no decoder for it");
            const QByteArray b = encodedHeif(src, avif ? Heif::Av1 : Heif::Hevc);
            if (b.isEmpty())
                QSKIP("this libheif has no encoder to make the file");
            QVERIFY(save(b, file));
        }
        const QByteArray bytes = bytesOf(file);
        QCOMPARE(signatureOf(bytes), kind);
        if (written) { // the format's own reader agrees, without the program's: Qt's, libheif's
            const bool heif = kind == QLatin1String("heic") || kind == QLatin1String("avif");
            const QImage own = heif ? testsupport::decodedHeif(bytes).picture : QImage(file, kind.toLatin1());
            const Diff q = diff(own.convertToFormat(QImage::Format_RGB32), src);
            QVERIFY2(q.max <= tolerance, qPrintable(QStringLiteral("its own reader: off by %1").arg(q.max)));
        }
        QString why;
        const std::optional<QImage> back = picture::read(file, &why);
        QVERIFY2(back, qPrintable(why));
        QCOMPARE(back->format(), QImage::Format_RGB32);
        QCOMPARE(back->size(), src.size());
        const Diff d = diff(*back, src);
        QVERIFY2(d.max <= tolerance, qPrintable(QStringLiteral("off by %1").arg(d.max)));
        QVERIFY2(d.mean <= tolerance / 16.0, qPrintable(QStringLiteral("off by %1 on average").arg(d.mean)));

        // Cut off anywhere from its middle to its last byte: refused, never shown in part.
        for (const double keep : {0.5, 0.8, 0.95, -1.0}) {
            const qsizetype n = keep < 0 ? bytes.size() - 1 : qsizetype(bytes.size() * keep);
            const QString cut = path(QStringLiteral("cut-") + name);
            QVERIFY(save(bytes.left(n), cut));
            QString cutWhy;
            QVERIFY2(!picture::read(cut, &cutWhy), qPrintable(QStringLiteral("%1 of %2 bytes accepted").arg(n).arg(bytes.size())));
            QVERIFY(!cutWhy.isEmpty());
        }
    }

    // The format a name asks for, and what the batch writes for each input.
    void formatTable()
    {
        QCOMPARE(formats::forOutputName(QStringLiteral("a/b.PNG")), Format::Png);
        QCOMPARE(formats::forOutputName(QStringLiteral("b.jpeg")), Format::Jpeg);
        QCOMPARE(formats::forOutputName(QStringLiteral("b.Tif")), Format::Tiff);
        QCOMPARE(formats::forOutputName(QStringLiteral("b.heic")), Format::Heic);
        QCOMPARE(formats::forOutputName(QStringLiteral("b.HIF")), Format::Heic);
        QCOMPARE(formats::forOutputName(QStringLiteral("b.Avif")), Format::Avif);
        QCOMPARE(formats::forOutputName(QStringLiteral("b.png/x")), Format::Bmp);
        QCOMPARE(formats::forOutputName(QStringLiteral("png")), Format::Bmp);
        QCOMPARE(formats::forOutputName(QStringLiteral("b.xyz")), Format::Bmp);
        // A format that is not written is refused, with its name.
        QString why;
        QCOMPARE(formats::forOutputName(QStringLiteral("b.gif"), &why), std::nullopt);
        QVERIFY2(why.startsWith("GIF is not written"), qPrintable(why));
        int n = 0;
        const formats::Entry* t = formats::table(&n);
        for (int i = 0; i < n; ++i) {
            QVERIFY(formats::writes(t[i].batchWrites));
            // Every written format has a writer here: Qt's, or libheif's encoder.
            if (t[i].writable && t[i].decoder == formats::Decoder::Qt)
                QVERIFY2(QImageWriter::supportedImageFormats().contains(t[i].qtName), t[i].label);
            if (t[i].writable)
                QVERIFY2(formats::writes(t[i].format), t[i].label);
        }
    }

    // A HEIF file that claims a picture beyond the limits is refused before it is decoded.
    void heifClaimBeyondLimits()
    {
        if (!formats::heifDecodes(Format::Heic))
            QSKIP("this libheif has no HEVC decoder");
        QByteArray b = encodedHeif(asymmetric(), Heif::Hevc);
        if (b.isEmpty())
            QSKIP("no HEVC encoder");
        // Every picture's size box (the file may hold more than the primary picture).
        qsizetype at = b.indexOf("ispe");
        QVERIFY(at > 0);
        for (; at > 0; at = b.indexOf("ispe", at + 1)) {
            qToBigEndian<quint32>(30000, b.data() + at + 8);
            qToBigEndian<quint32>(30000, b.data() + at + 12);
        }
        QVERIFY(save(b, path(QStringLiteral("huge.heic"))));
        QString why;
        const auto got = picture::read(path(QStringLiteral("huge.heic")), &why);
        QVERIFY2(!got, qPrintable(QStringLiteral("%1x%2").arg(got ? got->width() : 0).arg(got ? got->height() : 0)));
        QVERIFY2(why.contains(QLatin1String("pixels")) || why.contains(QLatin1String("too small")), qPrintable(why));
    }

    // The quality a JPEG was written at, read back from its tables: libjpeg's scaling of
    // the IJG tables, as Qt's writer asks for it, is the oracle.
    void jpegQuality_data()
    {
        QTest::addColumn<int>("quality");
        for (int q : {10, 25, 50, 70, 75, 85, 90, 92, 95, 100})
            QTest::addRow("q%d", q) << q;
    }
    void jpegQuality()
    {
        QFETCH(int, quality);
        QByteArray b = encodedWithQt(asymmetric(), "jpeg", quality);
        QBuffer buf(&b);
        buf.open(QIODevice::ReadOnly);
        QCOMPARE(formats::jpegQuality(&buf), std::optional<int>(quality));
        // Noted on the picture read, and written at it again: the same tables.
        QVERIFY(save(b, path(QStringLiteral("q.jpg"))));
        const std::optional<QImage> img = picture::read(path(QStringLiteral("q.jpg")));
        QVERIFY(img);
        QCOMPARE(img->text(formats::qualityKey(Format::Jpeg)), QString::number(quality));
        picture::WriteOptions o;
        o.format = Format::Jpeg;
        QVERIFY(picture::write(*img, path(QStringLiteral("again.jpg")), o));
        QByteArray again = bytesOf(path(QStringLiteral("again.jpg")));
        QBuffer againBuf(&again);
        againBuf.open(QIODevice::ReadOnly);
        QCOMPARE(formats::jpegQuality(&againBuf), std::optional<int>(quality));
        // The note is the program's own: it is not written into the file.
        QVERIFY(!again.contains("rupelo"));
    }

    // A JPEG's noted quality is for writing a JPEG again: a picture read from a JPEG and
    // saved in another format is written as that format always is, not at the JPEG's
    // quality (which Qt's PNG writer takes for "no compression").
    void jpegQualityStaysWithJpeg_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QByteArray>("qtName");
        QTest::newRow("png") << int(Format::Png) << QByteArray("png");
        QTest::newRow("tiff") << int(Format::Tiff) << QByteArray("tiff");
        QTest::newRow("bmp") << int(Format::Bmp) << QByteArray("bmp");
    }
    void jpegQualityStaysWithJpeg()
    {
        QFETCH(int, format);
        QFETCH(QByteArray, qtName);
        QVERIFY(save(encodedWithQt(asymmetric(), "jpeg", 90), path(QStringLiteral("from.jpg"))));
        const std::optional<QImage> img = picture::read(path(QStringLiteral("from.jpg")));
        QVERIFY(img);
        QVERIFY(!img->text(formats::qualityKey(Format::Jpeg)).isEmpty());
        picture::WriteOptions o;
        o.format = Format(format);
        const QString out = path(QStringLiteral("to.") + QString::fromLatin1(qtName));
        QVERIFY(picture::write(*img, out, o));
        // The same pixels, not read from a JPEG: the size that format gives them.
        const QImage plain(img->constBits(), img->width(), img->height(), img->bytesPerLine(), QImage::Format_RGB32);
        QVERIFY(plain.textKeys().isEmpty());
        const QString control = path(QStringLiteral("plain.") + QString::fromLatin1(qtName));
        QVERIFY(picture::write(plain, control, o));
        QCOMPARE(bytesOf(out).size(), bytesOf(control).size());
    }

    void jpegQualityUnknown()
    {
        // A picture that was no JPEG is written at 92, the table's.
        picture::WriteOptions o;
        o.format = Format::Jpeg;
        QVERIFY(picture::write(asymmetric(), path(QStringLiteral("fresh.jpg")), o));
        QByteArray b = bytesOf(path(QStringLiteral("fresh.jpg")));
        QBuffer buf(&b);
        buf.open(QIODevice::ReadOnly);
        QCOMPARE(formats::jpegQuality(&buf), std::optional<int>(92));
        QByteArray png = encodedWithQt(asymmetric(), "png");
        QBuffer pngBuf(&png);
        pngBuf.open(QIODevice::ReadOnly);
        QCOMPARE(formats::jpegQuality(&pngBuf), std::nullopt);
    }

    // All eight orientations, stored as their definition says, come back upright: exactly
    // from a TIFF, within a JPEG's loss from a JPEG. A picture read as stored would be
    // the wrong size or far off.
    void orientation_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("jpeg");
        QTest::addColumn<bool>("asLong");
        for (int v = 1; v <= 8; ++v) {
            QTest::addRow("tiff %d", v) << v << false << false;
            QTest::addRow("jpeg %d", v) << v << true << false;
            QTest::addRow("jpeg %d as a LONG", v) << v << true << true;
        }
    }
    void orientation()
    {
        QFETCH(int, value);
        QFETCH(bool, jpeg);
        QFETCH(bool, asLong);
        const QImage up = asymmetric(64, 40);
        const QImage stored = storedFor(up, value);
        const QByteArray bytes = jpeg ? withExifOrientation(encodedWithQt(stored, "jpeg", 100), value, asLong)
                                      : tiffByHand(stored, value);
        const QString file = path(jpeg ? QStringLiteral("o.jpg") : QStringLiteral("o.tif"));
        QVERIFY(save(bytes, file));
        QString why;
        const std::optional<QImage> img = picture::read(file, &why);
        QVERIFY2(img, qPrintable(why));
        QCOMPARE(img->size(), up.size());
        const Diff d = diff(*img, up);
        if (jpeg)
            QVERIFY2(d.mean < 3 && d.max < 60, qPrintable(QStringLiteral("off by %1 (mean %2)").arg(d.max).arg(d.mean)));
        else
            QCOMPARE(d.max, 0);
        // Turning takes a second picture, and the memory counted says so.
        const std::optional<qint64> need = picture::memoryToRead(file);
        QVERIFY(need);
        QVERIFY(*need >= qint64(up.width()) * up.height() * 4 * (value >= 5 ? 2 : 1));

        // The clipboard's picture is taken as it comes.
        QMimeData md;
        md.setData(jpeg ? QStringLiteral("image/jpeg") : QStringLiteral("image/tiff"), bytes);
        const std::optional<QImage> pasted = picture::fromMime(&md, &why);
        QVERIFY2(pasted, qPrintable(why));
        QCOMPARE(pasted->size(), stored.size());
        if (!jpeg)
            QCOMPARE(diff(*pasted, stored).max, 0);
    }
};

QTEST_MAIN(TestFormats)
#include "test_formats.moc"
