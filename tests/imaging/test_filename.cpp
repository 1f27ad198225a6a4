/*
 * Checks that file names survive the trip from the system's bytes to a QString and back, and that
 * the form for display hides only the bytes that could not be decoded.
 */
#include "imaging/filename.h"

#include <QtTest>

// Names are compared as bytes: the escaped form must give back exactly what the system gave.
class TestFilename : public QObject {
    Q_OBJECT

private slots:
    // A byte that is not part of valid UTF-8 is expected as the lone surrogate 0xDC00 plus its
    // value, so 0xE9 becomes 0xDCE9.
    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected"); // the program's form, written out by hand
        const QString e9 = QString(QChar(char16_t(0xDCE9)));
        QTest::newRow("ascii") << QByteArray("face.bmp") << QStringLiteral("face.bmp");
        QTest::newRow("japanese") << QByteArray("\xE9\xA1\x94.bmp") << QStringLiteral(u"顔.bmp");
        QTest::newRow("latin-1 byte") << QByteArray("latin\xE9.bmp") << (QStringLiteral("latin") + e9 + ".bmp");
        QTest::newRow("cut-off sequence") << QByteArray("a\xE9\xA1") << (QStringLiteral("a") + QChar(char16_t(0xDCE9)) + QChar(char16_t(0xDCA1)));
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << (QString(QChar(char16_t(0xDCC0))) + QChar(char16_t(0xDCAF)));
        // These bytes spell U+DCE9 itself; decoded as such, they would be written back as the
        // single byte E9.
        QTest::newRow("encoded surrogate") << QByteArray("\xED\xB3\xA9") << (QString(QChar(char16_t(0xDCED))) + QChar(char16_t(0xDCB3)) + QChar(char16_t(0xDCA9)));
        QTest::newRow("outside unicode") << QByteArray("\xF4\x90\x80\x80") << (QString(QChar(char16_t(0xDCF4))) + QChar(char16_t(0xDC90)) + QChar(char16_t(0xDC80)) + QChar(char16_t(0xDC80)));
        QTest::newRow("astral") << QByteArray("\xF0\x9F\x98\x80") << QString::fromUcs4(U"\U0001F600", 1);
        QTest::newRow("empty") << QByteArray() << QString();
    }
    void roundTrip()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        const QString name = filename::fromNative(bytes);
        // Checked before the way back, since a wrong but reversible form would pass the second
        // comparison alone.
        QCOMPARE(name, expected);
        QCOMPARE(filename::toNative(name), bytes);
    }

    void displayReplacesOnlyEscapedBytes()
    {
        // E9 occurs twice: the first begins a valid character and stays, the last stands alone and
        // becomes U+FFFD.
        QCOMPARE(filename::forDisplay(filename::fromNative("latin\xE9\xA1\x94\xE9.bmp")),
                 QStringLiteral(u"latin顔\uFFFD.bmp"));
        // In UTF-16 this is the pair D83D DE00, whose surrogates are real text and must stay.
        const QString astral = QString::fromUcs4(U"x\U0001F600", 2);
        QCOMPARE(filename::forDisplay(astral), astral);
    }
};

QTEST_GUILESS_MAIN(TestFilename)
#include "test_filename.moc"
