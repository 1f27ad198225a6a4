// The program as a process on a real X server: what start-up shows and how it ends, and
// what paste makes of pictures other programs put on the clipboard.
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "xdisplay.h"

struct Run {
    int status = -1; // -1: did not end by itself, or ended by a signal
    QByteArray out, err;
};

class TestProcess : public QObject {
    Q_OBJECT

    xdisplay::Server xvfb;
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

    // The program run to its end with no window expected: the environment as startRupelo()
    // gives it, then `change` applied ("NAME=value" sets, "-NAME" removes), standard output
    // to `out` when given.
    Run runToEnd(const QStringList& args, const QStringList& change, const QString& out = QString())
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        env.remove("QT_QPA_PLATFORM");
        env.remove("WAYLAND_DISPLAY");
        env.insert("SDL_AUDIODRIVER", "dummy");
        quietSanitizer(env);
        for (const QString& c : change) {
            if (c.startsWith('-'))
                env.remove(c.mid(1));
            else
                env.insert(c.section('=', 0, 0), c.section('=', 1));
        }
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir.path());
        if (!out.isEmpty())
            p.setStandardOutputFile(out);
        p.start(QCoreApplication::applicationDirPath() + "/rupelo", args);
        Run r;
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        if (p.exitStatus() == QProcess::NormalExit)
            r.status = p.exitCode();
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }

    // Under LeakSanitizer the program's standard error ends with the sanitizer's list of the
    // suppressions it used: not the program's words, so not printed.
    static void quietSanitizer(QProcessEnvironment& env)
    {
        const QString lsan = env.value("LSAN_OPTIONS");
        env.insert("LSAN_OPTIONS", (lsan.isEmpty() ? QString() : lsan + ":") + "print_suppressions=0");
    }

    // The lines of standard error, without Qt's own notes about the environment.
    static QList<QByteArray> ownLines(const QByteArray& err)
    {
        QList<QByteArray> lines;
        for (const QByteArray& l : err.split('\n'))
            if (!l.isEmpty() && !l.startsWith("QStandardPaths:"))
                lines << l;
        return lines;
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
        quietSanitizer(env);
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir.path());
        p.start(QCoreApplication::applicationDirPath() + "/rupelo", args);
        QVERIFY(p.waitForStarted());
    }

private slots:
    void initTestCase()
    {
        // Missing tools are a set-up that cannot test this: a failure, not a pass.
        QVERIFY2(!QStandardPaths::findExecutable("Xvfb").isEmpty(), "needs Xvfb (./run test installs it)");
        QVERIFY2(!QStandardPaths::findExecutable("xdotool").isEmpty(), "needs xdotool (./run test installs it)");
        QVERIFY(QFile::exists(QCoreApplication::applicationDirPath() + "/rupelo"));
        xvfb = xdisplay::start();
        QVERIFY2(!xvfb.name.empty(), xvfb.error.c_str());
        display = QString::fromStdString(xvfb.name);

        QImage img(200, 150, QImage::Format_RGB32);
        img.fill(Qt::green);
        QVERIFY(img.save(dir.filePath("my face.bmp"), "BMP"));
        // A name Qt would otherwise take for one of its own options.
        QVERIFY(img.save(dir.path() + "/-reverse", "BMP"));
        QVERIFY(img.save(dir.path() + "/--help", "BMP"));
        QVERIFY(img.save(dir.path() + "/--version", "BMP"));
        QImage small(150, 100, QImage::Format_RGB32);
        small.fill(qRgb(0, 0, 255));
        QVERIFY(small.save(dir.filePath("small.png"), "PNG"));
        QFile text(dir.filePath("notes.bmp"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("just some words\n");
    }
    void cleanupTestCase()
    {
        xdisplay::stop(xvfb);
    }

    void failedLoadShowsOnlyTheErrorWindowThenExits1_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("noLocale");
        // The line on standard error: the file as given, and the reason (any, for a file
        // that is not a picture: the reader's words).
        QTest::addColumn<QByteArray>("says");
        const QByteArray missing = ": No such file or directory";
        QTest::newRow("missing file") << QStringList{"missing.bmp"} << false << "rupelo: missing.bmp" + missing;
        QTest::newRow("not a picture") << QStringList{"notes.bmp"} << false << QByteArray("rupelo: notes.bmp: ");
        QTest::newRow("missing name with spaces") << QStringList{"my", "lost", "face.bmp"} << false
                                                  << "rupelo: my lost face.bmp" + missing;
        QTest::newRow("missing name like a Qt option") << QStringList{"-widgetcount"} << false
                                                       << "rupelo: -widgetcount" + missing;
        QTest::newRow("a folder") << QStringList{"."} << false << QByteArray("rupelo: .: Is a directory");
        // Started with no locale at all: the title X keeps for older tools, which xdotool
        // matches, is still the Japanese one.
        QTest::newRow("no locale") << QStringList{"missing.bmp"} << true << "rupelo: missing.bmp" + missing;
    }
    void failedLoadShowsOnlyTheErrorWindowThenExits1()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, noLocale);
        QFETCH(QByteArray, says);
        QProcess p;
        startRupelo(p, args, noLocale);
        QStringList err;
        QByteArray said;
        const bool shown = QTest::qWaitFor([&] {
            said += p.readAllStandardError();
            return !(err = visibleWindows(QString::fromUtf8("^エラー復帰$"))).isEmpty();
        }, 30000);
        QVERIFY2(shown, qPrintable(QString("%1 state %2, stderr: %3").arg(display).arg(p.state()).arg(QString::fromLocal8Bit(said))));
        QVERIFY(visibleWindows("^rupelo$").isEmpty());
        // OK has the focus: Return presses it.
        QVERIFY(xdotool({"windowfocus", "--sync", err.first()}));
        QVERIFY(xdotool({"key", "Return"}));
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
        const QList<QByteArray> lines = ownLines(said + p.readAllStandardError());
        QCOMPARE(lines.size(), 1);
        if (says.endsWith(": "))
            QVERIFY2(lines[0].startsWith(says) && lines[0].size() > says.size(), lines[0].constData());
        else
            QCOMPARE(lines[0], says);
    }

    // --help and --version print on standard output and end, with no window and no display;
    // a file of that name opens when named as a path. Standard output that loses the text
    // is reported.
    void helpAndVersion_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("out");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("starts");  // standard output, or the line on stderr
        const QStringList noDisplay{"-DISPLAY", "-WAYLAND_DISPLAY"};
        QTest::newRow("help") << QStringList{"--help"} << QStringList{} << QString() << 0
                              << QByteArray("Usage: rupelo [PICTURE]\n");
        QTest::newRow("help, no display") << QStringList{"--help"} << noDisplay << QString() << 0
                                          << QByteArray("Usage: rupelo [PICTURE]\n");
        QTest::newRow("version") << QStringList{"--version"} << QStringList{} << QString() << 0
                                 << QByteArray("rupelo " RUPELO_VERSION "\n");
        QTest::newRow("version, no display") << QStringList{"--version"} << noDisplay << QString() << 0
                                             << QByteArray("rupelo " RUPELO_VERSION "\n");
        QTest::newRow("help to a full device") << QStringList{"--help"} << QStringList{} << "/dev/full" << 1
                                               << QByteArray("rupelo: standard output: No space left on device");
        QTest::newRow("version to a full device") << QStringList{"--version"} << QStringList{} << "/dev/full" << 1
                                                  << QByteArray("rupelo: standard output: No space left on device");
    }
    void helpAndVersion()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, env);
        QFETCH(QString, out);
        QFETCH(int, status);
        QFETCH(QByteArray, starts);
        // Pictures of these names lie in the folder (initTestCase): the options stay options.
        QVERIFY(QFile::exists(dir.filePath("--help")));
        const Run r = runToEnd(args, env, out);
        QCOMPARE(r.status, status);
        if (status == 0) {
            QVERIFY2(r.out.startsWith(starts), r.out.constData());
            QCOMPARE(ownLines(r.err), QList<QByteArray>{});
        } else {
            QCOMPARE(ownLines(r.err), QList<QByteArray>{starts});
        }
        QVERIFY(visibleWindows("^rupelo$").isEmpty());
    }

    // With no display to be had the program says so in one line and exits 1 (Qt alone
    // aborts with several lines and a core dump).
    void noDisplay_data()
    {
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QByteArray>("says");
        QTest::newRow("no DISPLAY") << QStringList{"-DISPLAY"} << QByteArray("rupelo: no display: DISPLAY is not set");
        QTest::newRow("an empty DISPLAY") << QStringList{"DISPLAY="} << QByteArray("rupelo: no display: DISPLAY is not set");
        // A display number no server has: nothing listens there.
        QTest::newRow("a display nobody serves") << QStringList{"DISPLAY=:4093"}
                                                 << QByteArray("rupelo: cannot open the display :4093");
        QTest::newRow("X chosen, no DISPLAY") << QStringList{"-DISPLAY", "QT_QPA_PLATFORM=xcb"}
                                              << QByteArray("rupelo: no display: DISPLAY is not set");
        QTest::newRow("a Wayland display nobody serves")
            << QStringList{"-DISPLAY", "WAYLAND_DISPLAY=rupelo-nowhere", "XDG_RUNTIME_DIR=@DIR"}
            << QByteArray("rupelo: cannot open the display rupelo-nowhere");
    }
    void noDisplay()
    {
        QFETCH(QStringList, env);
        QFETCH(QByteArray, says);
        QVERIFY(!QFile::exists("/tmp/.X11-unix/X4093"));
        for (QString& c : env)
            c.replace("@DIR", dir.path());
        const Run r = runToEnd({"my face.bmp"}, env);
        QCOMPARE(r.status, 1);
        QCOMPARE(ownLines(r.err), QList<QByteArray>{says});
        QCOMPARE(r.out, QByteArray());
    }

    void goodStartShowsTheMainWindow_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no argument") << QStringList{};
        QTest::newRow("name with spaces in two arguments") << QStringList{"my", "face.bmp"};
        QTest::newRow("name with spaces in one argument") << QStringList{"my face.bmp"};
        QTest::newRow("name like a Qt option") << QStringList{"-reverse"};
        QTest::newRow("a picture named --help, as a path") << QStringList{"./--help"};
        QTest::newRow("a picture named --version, as a path") << QStringList{"./--version"};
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
        QVERIFY2(!QStandardPaths::findExecutable("xclip").isEmpty(), "needs xclip (./run test installs it)");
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
            // The paste's failure on standard error too, with the reason.
            QByteArray said;
            QVERIFY(QTest::qWaitFor([&] { return !ownLines(said += p.readAllStandardError()).isEmpty(); }, 5000));
            const QList<QByteArray> lines = ownLines(said);
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines[0].startsWith("rupelo: clipboard: ") && lines[0].size() > 19, lines[0].constData());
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
