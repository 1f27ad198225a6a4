// The program as a process on a real X server: what start-up shows and how it ends, and
// what paste makes of pictures other programs put on the clipboard.
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class TestProcess : public QObject {
    Q_OBJECT

    QProcess xvfb;
    QString display;
    QTemporaryDir dir;

    QStringList visibleWindows(const QString& name)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        p.setProcessEnvironment(env);
        p.start("xdotool", {"search", "--onlyvisible", "--name", name});
        p.waitForFinished(5000);
        return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }

    bool xdotool(const QStringList& args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        p.setProcessEnvironment(env);
        p.start("xdotool", args);
        return p.waitForFinished(5000) && p.exitCode() == 0;
    }

    void startRupelo(QProcess& p, const QStringList& args, bool noLocale = false)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (noLocale)
            for (const QString& k : env.keys())
                if (k == "LANG" || k == "LANGUAGE" || k.startsWith("LC_"))
                    env.remove(k);
        env.insert("DISPLAY", display);
        env.remove("QT_QPA_PLATFORM");
        env.insert("SDL_AUDIODRIVER", "dummy");
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir.path());
        p.start(QCoreApplication::applicationDirPath() + "/rupelo", args);
        QVERIFY(p.waitForStarted());
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty())
            QSKIP("needs Xvfb and xdotool");
        QVERIFY(QFile::exists(QCoreApplication::applicationDirPath() + "/rupelo"));
        // A display of its own, far from the low numbers people use by hand: Xvfb refuses a
        // display that is taken, and tells on stdout once it is ready.
        for (int n = 170; n < 250 && display.isEmpty(); ++n) {
            if (QFile::exists(QString("/tmp/.X%1-lock").arg(n)))
                continue;
            xvfb.start("Xvfb", {QString(":%1").arg(n), "-displayfd", "1", "-screen", "0", "1024x768x24",
                                "-nolisten", "tcp", "-noreset"});
            if (!xvfb.waitForStarted())
                continue;
            if (xvfb.waitForReadyRead(10000) && xvfb.readAllStandardOutput().trimmed() == QByteArray::number(n))
                display = QString(":%1").arg(n);
            else {
                xvfb.kill();
                xvfb.waitForFinished();
            }
        }
        QVERIFY(!display.isEmpty());

        QImage img(200, 150, QImage::Format_RGB32);
        img.fill(Qt::green);
        QVERIFY(img.save(dir.filePath("my face.bmp"), "BMP"));
        // A name Qt would otherwise take for one of its own options.
        QVERIFY(img.save(dir.path() + "/-reverse", "BMP"));
        QImage small(150, 100, QImage::Format_RGB32);
        small.fill(qRgb(0, 0, 255));
        QVERIFY(small.save(dir.filePath("small.png"), "PNG"));
        QFile text(dir.filePath("notes.bmp"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("just some words\n");
    }
    void cleanupTestCase()
    {
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            xvfb.waitForFinished(5000);
        }
    }

    void failedLoadShowsOnlyTheErrorWindowThenExits1_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("noLocale");
        QTest::newRow("missing file") << QStringList{"missing.bmp"} << false;
        QTest::newRow("not a picture") << QStringList{"notes.bmp"} << false;
        QTest::newRow("missing name with spaces") << QStringList{"my", "lost", "face.bmp"} << false;
        QTest::newRow("missing name like a Qt option") << QStringList{"-widgetcount"} << false;
        // Started with no locale at all: the title X keeps for older tools, which xdotool
        // matches, is still the Japanese one.
        QTest::newRow("no locale") << QStringList{"missing.bmp"} << true;
    }
    void failedLoadShowsOnlyTheErrorWindowThenExits1()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, noLocale);
        QProcess p;
        startRupelo(p, args, noLocale);
        QStringList err;
        const bool shown = QTest::qWaitFor([&] { return !(err = visibleWindows(QString::fromUtf8("^エラー復帰$"))).isEmpty(); }, 30000);
        QVERIFY2(shown, qPrintable(QString("%1 state %2, stderr: %3").arg(display).arg(p.state()).arg(QString::fromLocal8Bit(p.readAllStandardError()))));
        QVERIFY(visibleWindows("^rupelo$").isEmpty());
        // OK has the focus: Return presses it.
        QVERIFY(xdotool({"windowfocus", "--sync", err.first()}));
        QVERIFY(xdotool({"key", "Return"}));
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
    }

    void goodStartShowsTheMainWindow_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no argument") << QStringList{};
        QTest::newRow("name with spaces in two arguments") << QStringList{"my", "face.bmp"};
        QTest::newRow("name with spaces in one argument") << QStringList{"my face.bmp"};
        QTest::newRow("name like a Qt option") << QStringList{"-reverse"};
    }
    void goodStartShowsTheMainWindow()
    {
        QFETCH(QStringList, args);
        QProcess p;
        startRupelo(p, args);
        const bool shown = QTest::qWaitFor([&] { return !visibleWindows("^rupelo$").isEmpty(); }, 30000);
        QVERIFY2(shown, qPrintable(QString("%1 state %2, stderr: %3").arg(display).arg(p.state()).arg(QString::fromLocal8Bit(p.readAllStandardError()))));
        QVERIFY(visibleWindows(QString::fromUtf8("^エラー復帰$")).isEmpty());
        QCOMPARE(p.state(), QProcess::Running);
        p.terminate();
        QVERIFY(p.waitForFinished(10000));
    }

    void foreignClipboardPayloads_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("loads");
        QFile f(dir.filePath("small.png"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QTest::newRow("a picture") << "image/png" << f.readAll() << true;
        // IHDR of 30000 x 30000, then a scrap of image data.
        const QByteArray huge = QByteArray::fromHex(
            "89504e470d0a1a0a0000000d4948445200007530000075300802000000e9456fed"
            "0000000c49444154789c6360a00c000000400001b7347cef");
        QTest::newRow("30000 x 30000") << "image/png" << huge << false;
        QTest::newRow("empty") << "image/bmp" << QByteArray() << false;
        QTest::newRow("not a picture") << "image/png" << QByteArray("GIF? no. text.") << false;
    }
    void foreignClipboardPayloads()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, loads);
        if (QStandardPaths::findExecutable("xclip").isEmpty())
            QSKIP("needs xclip");
        QProcess p;
        startRupelo(p, {});
        QStringList main;
        QVERIFY(QTest::qWaitFor([&] { return !(main = visibleWindows("^rupelo$")).isEmpty(); }, 30000));

        QProcess xclip;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        xclip.setProcessEnvironment(env);
        xclip.start("xclip", {"-quiet", "-selection", "clipboard", "-t", type, "-i"});
        QVERIFY(xclip.waitForStarted());
        xclip.write(bytes);
        xclip.closeWriteChannel();
        QTest::qWait(300); // xclip owns the selection once it has read its input

        QVERIFY(xdotool({"windowfocus", "--sync", main.first()}));
        QVERIFY(xdotool({"key", "ctrl+v"}));
        QStringList err;
        const bool errorShown = QTest::qWaitFor(
            [&] { return !(err = visibleWindows(QString::fromUtf8("^エラー復帰$"))).isEmpty(); }, loads ? 1500 : 10000);
        QCOMPARE(errorShown, !loads);
        if (errorShown) {
            // A click on OK, in the window's own coordinates.
            QVERIFY(xdotool({"mousemove", "--window", err.first(), "200", "95", "click", "1"}));
            QVERIFY(QTest::qWaitFor([&] { return visibleWindows(QString::fromUtf8("^エラー復帰$")).isEmpty(); }, 10000));
        } else {
            // The window took the picture's height: 100 x 15.1 + 1250 twips, frame included.
            QVERIFY(QTest::qWaitFor([&] {
                QProcess g;
                g.setProcessEnvironment(env);
                g.start("xdotool", {"getwindowgeometry", main.first()});
                g.waitForFinished(5000);
                return g.readAllStandardOutput().contains("x184");
            }, 5000));
        }
        QCOMPARE(p.state(), QProcess::Running);
        xclip.kill();
        xclip.waitForFinished();
        p.terminate();
        QVERIFY(p.waitForFinished(10000));
    }
};

QTEST_GUILESS_MAIN(TestProcess)
#include "test_process.moc"
