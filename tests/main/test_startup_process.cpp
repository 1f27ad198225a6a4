// The program as a process: what start-up shows and how it ends, on a real X server.
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// initTestCase starts one Xvfb and fills display and dir, which both tests then share. Each row
// starts its own program there and watches its windows through xdotool.
class TestStartupProcess : public QObject {
    Q_OBJECT

    QProcess xvfb;
    QString display;
    // Working directory of each program started, so the bare names in the rows are looked up here.
    QTemporaryDir dir;

    // Gives one window id per line of output. The name is a regular expression, hence ^ and $ in
    // the callers. Empty means no match, but also a search that failed or took over 5 seconds.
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

    void startRupelo(QProcess& p, const QStringList& args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        // An inherited value such as offscreen would keep the windows off the X server, where
        // xdotool could not find them.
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
        // Missing tools skip the whole class; a missing program is a failure.
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty())
            QSKIP("needs Xvfb and xdotool");
        QVERIFY(QFile::exists(QCoreApplication::applicationDirPath() + "/rupelo"));
        // A display of its own: Xvfb picks a free number and tells it on stdout.
        xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        QVERIFY(xvfb.waitForStarted());
        // Xvfb writes the number once it accepts connections, so this also waits for the server to
        // be ready.
        QVERIFY(xvfb.waitForReadyRead(10000));
        display = ":" + QString::fromLatin1(xvfb.readAllStandardOutput()).trimmed();
        // A lone colon has size 1: at least one character must follow it.
        QVERIFY(display.size() > 1);

        QImage img(200, 150, QImage::Format_RGB32);
        img.fill(Qt::green);
        QVERIFY(img.save(dir.filePath("my face.bmp"), "BMP"));
        // A picture's name on plain text: the load must fail on the content. The file is flushed
        // and closed when text goes out of scope.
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
        QTest::newRow("missing file") << QStringList{"missing.bmp"};
        QTest::newRow("not a picture") << QStringList{"notes.bmp"};
        QTest::newRow("missing name with spaces") << QStringList{"my", "lost", "face.bmp"};
    }
    void failedLoadShowsOnlyTheErrorWindowThenExits1()
    {
        QFETCH(QStringList, args);
        QProcess p;
        startRupelo(p, args);
        QStringList err;
        // The lambda keeps the ids it found in err, which the key press below needs.
        QVERIFY(QTest::qWaitFor([&] { return !(err = visibleWindows(QString::fromUtf8("^エラー復帰$"))).isEmpty(); }, 10000));
        // Looked at only after the error window is up; earlier, no window at all would pass too.
        QVERIFY(visibleWindows("^rupelo$").isEmpty());
        // OK has the focus: Return presses it.
        QVERIFY(xdotool({"windowfocus", "--sync", err.first()}));
        // The exit below proves that the key arrived.
        xdotool({"key", "--window", err.first(), "Return"});
        QVERIFY(p.waitForFinished(10000));
        // An exit code means something only after a normal exit.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
    }

    void goodStartShowsTheMainWindow_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no argument") << QStringList{};
        // This row and the next must both open "my face.bmp".
        QTest::newRow("name with spaces in two arguments") << QStringList{"my", "face.bmp"};
        QTest::newRow("name with spaces in one argument") << QStringList{"my face.bmp"};
    }
    void goodStartShowsTheMainWindow()
    {
        QFETCH(QStringList, args);
        QProcess p;
        startRupelo(p, args);
        QVERIFY(QTest::qWaitFor([&] { return !visibleWindows("^rupelo$").isEmpty(); }, 10000));
        QVERIFY(visibleWindows(QString::fromUtf8("^エラー復帰$")).isEmpty());
        QCOMPARE(p.state(), QProcess::Running);
        // A process ended by SIGTERM counts as crashed for QProcess, so only the end itself is
        // checked.
        p.terminate();
        QVERIFY(p.waitForFinished(10000));
    }
};

// The windows belong to child processes; this one needs no display.
QTEST_GUILESS_MAIN(TestStartupProcess)
#include "test_startup_process.moc"
