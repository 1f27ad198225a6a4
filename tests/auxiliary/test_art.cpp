// The help and about windows' artwork, compiled in: present, at its sizes and colour depths.
#include <QImage>
#include <QSet>
#include <QtTest>

namespace {
// Counts distinct 32-bit values, alpha included, so one RGB at two opacities counts as two.
// Converting first puts palette and true-colour pictures on the same footing.
int colours(const QImage& img)
{
    QSet<QRgb> seen;
    const QImage a = img.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            seen.insert(a.pixel(x, y));
    return int(seen.size());
}
} // namespace

class TestArt : public QObject {
    Q_OBJECT
private slots:
    // maxColours is an upper limit, not an exact count: a row with 16 passes with 9 colours and
    // fails with 17. A limit of 1 means every pixel is the same, alpha included.
    void pictures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("maxColours");
        QTest::newRow("icon") << "rupelo.png" << QSize(32, 32) << 16;
        QTest::newRow("creature with hammer") << "creature_hammer.png" << QSize(32, 32) << 16;
        QTest::newRow("neutral portrait") << "portrait_neutral.png" << QSize(103, 120) << 16;
        QTest::newRow("grinning portrait") << "portrait_grin.png" << QSize(103, 120) << 256;
        QTest::newRow("word frame 0") << "word0.png" << QSize(128, 32) << 256;
        QTest::newRow("word frame 1") << "word1.png" << QSize(128, 32) << 256;
        QTest::newRow("word frame 2") << "word2.png" << QSize(128, 32) << 256;
        QTest::newRow("ground") << "ground.png" << QSize(16, 16) << 1;
        QTest::newRow("blank icon") << "blank.png" << QSize(32, 32) << 1;
        QTest::newRow("help figure 1") << "help_figure1.png" << QSize(111, 85) << 256;
        QTest::newRow("help figure 2") << "help_figure2.png" << QSize(111, 85) << 256;
    }
    void pictures()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        QFETCH(int, maxColours);
        // A path that is not compiled in gives a null image, not an error. The check below then
        // ends the row with the file's name, before size and colours are looked at.
        const QImage img(":/art/" + name);
        QVERIFY2(!img.isNull(), qPrintable(name));
        QCOMPARE(img.size(), size);
        QVERIFY(colours(img) <= maxColours);
    }

    void details()
    {
        // One pixel speaks for the whole tile, because pictures() holds ground.png to a single
        // colour. The same goes for blank.png below: one transparent pixel means all are.
        QCOMPARE(QImage(":/art/ground.png").pixel(7, 7), qRgb(0xFF, 0x39, 0x00));
        QCOMPARE(qAlpha(QImage(":/art/blank.png").convertToFormat(QImage::Format_ARGB32).pixel(16, 16)), 0);
        // The grin differs from the neutral face, and the frames from each other.
        QVERIFY(QImage(":/art/portrait_grin.png").convertToFormat(QImage::Format_RGB32)
                != QImage(":/art/portrait_neutral.png").convertToFormat(QImage::Format_RGB32));
        QVERIFY(QImage(":/art/word0.png") != QImage(":/art/word1.png"));
        QVERIFY(QImage(":/art/word1.png") != QImage(":/art/word2.png"));
        // The word is white on light cyan.
        const QImage w(":/art/word0.png");
        QCOMPARE(w.pixel(0, 0), qRgb(0x33, 0xFF, 0xFF));
        int white = 0;
        // Each comparison adds 1 or 0, so white ends as the number of pure white pixels out of 128
        // x 32 = 4096.
        for (int y = 0; y < w.height(); ++y)
            for (int x = 0; x < w.width(); ++x)
                white += w.pixel(x, y) == qRgb(255, 255, 255);
        QVERIFY(white > 100);
    }
};

QTEST_MAIN(TestArt)
#include "test_art.moc"
