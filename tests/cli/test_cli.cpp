// rupelo-render, run as a separate process: the pixels the main window leaves after the
// same drag, the exit statuses, outputs that are never overwritten by accident, and bad
// pictures among good ones.
#include "dialog/fileactions.h"
#include "main/Form1.h"
#include "platform/picture.h"
#include "mainwindow.h"
#include "naive.h"
#include "testsupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

namespace {

// The one fixture both sides work on: the sample portrait.
const QString kFixture = QStringLiteral(RUPELO_SOURCE_DIR "/assets/astronaut.bmp");

struct Result {
    int status = -1;
    QString out, err;
};

Result runCli(const QStringList& args, const QString& cwd = QString())
{
    QProcess p;
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(QStringLiteral(RUPELO_RENDER), args);
    Result r;
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.status = p.exitCode();
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool copyTo(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

// The sample portrait's face as marked by eye: hairline to chin, cheek to cheek.
const QRect kMarkedFace(QPoint(92, 78), QPoint(181, 178));

double iou(const QRect& a, const QRect& b)
{
    const QRect i = a.intersected(b);
    const double inter = i.isEmpty() ? 0.0 : double(i.width()) * i.height();
    return inter / (double(a.width()) * a.height() + double(b.width()) * b.height() - inter);
}

// One line of --list-faces: NAME L,T,R,B.
bool parseListed(const QString& line, QString* name, QRect* r)
{
    const qsizetype sp = line.lastIndexOf(QLatin1Char(' '));
    const QStringList n = line.mid(sp + 1).split(QLatin1Char(','));
    if (sp < 0 || n.size() != 4)
        return false;
    *name = line.left(sp);
    *r = QRect(QPoint(n[0].toInt(), n[1].toInt()), QPoint(n[2].toInt(), n[3].toInt()));
    return true;
}

QString rectArg(const QRect& r)
{
    return QStringLiteral("%1,%2,%3,%4").arg(r.left()).arg(r.top()).arg(r.right()).arg(r.bottom());
}

// The corners as given, not as a QRect normalises them.
struct Drag {
    int l, t, r, b;
    QString arg() const { return QStringLiteral("%1,%2,%3,%4").arg(l).arg(t).arg(r).arg(b); }
};

// What the main window saves after the drag: it opens the picture and saves the result
// with its own file actions, the drag arrives as mouse events on the canvas, and its render
// timer finishes the ticks (inside the progress window's modal show, or without it for a
// drag that starts in column 0). With byFace, "face" (Ctrl+F) makes the drag instead.
QImage mainWindowSaves(const QString& picturePath, const Drag& d, int degree, const QString& saveAs,
                       bool byFace = false)
{
    testsupport::RecordingSound quiet;
    Form1 form;
    Form1Parts ui(form);
    if (!testsupport::startShown(form) || !fileactions::openPicture(picturePath))
        return {};
    ui.HScroll1->setValue(degree);
    // A safety net only: the rendering closes the progress window itself.
    QTimer::singleShot(60000, &form, [] {
        if (QWidget* w = QApplication::activeModalWidget())
            w->close();
    });
    Canvas* c = ui.Picture1;
    if (byFace) {
        QTest::keyClick(&form, Qt::Key_F, Qt::ControlModifier);
    } else {
        QTest::mousePress(c, Qt::LeftButton, Qt::NoModifier, QPoint(d.l, d.t));
        QTest::mouseMove(c, QPoint((d.l + d.r) / 2, (d.t + d.b) / 2));
        QTest::mouseMove(c, QPoint(d.r, d.b));
        QTest::mouseRelease(c, Qt::LeftButton, Qt::NoModifier, QPoint(d.r, d.b));
    }
    if (!testsupport::waitFor([&] { return !ui.Timer1->enabled() && !QApplication::activeModalWidget(); },
                              60000))
        return {};
    if (!fileactions::savePicture(saveAs))
        return {};
    return ui.Picture1->image();
}

// Run the program with its standard error on a terminal; everything it wrote there.
QByteArray runOnTerminal(const QStringList& args, int* status)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return {};
    QProcess p;
    p.setChildProcessModifier([slave] { ::dup2(slave, STDERR_FILENO); });
    p.start(QStringLiteral(RUPELO_RENDER), args);
    ::close(slave);
    QByteArray got;
    char buf[4096];
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 120000) <= 0)
            break;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO once the child has closed the terminal
        got.append(buf, int(n));
    }
    ::close(master);
    p.waitForFinished(120000);
    *status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return got;
}

} // namespace

class TestCli : public QObject {
    Q_OBJECT

    QTemporaryDir tmp_;
    QImage fixture_;

private slots:
    void initTestCase()
    {
        QVERIFY(tmp_.isValid());
        auto img = picture::read(kFixture);
        QVERIFY(img);
        fixture_ = *img;
    }

    // The output is the picture the main window would save after the same drag at the
    // same degree, byte for byte; and it is not simply the input.
    void sameAsMainWindow_data()
    {
        QTest::addColumn<int>("l");
        QTest::addColumn<int>("t");
        QTest::addColumn<int>("r");
        QTest::addColumn<int>("b");
        QTest::addColumn<int>("degree");
        QTest::newRow("smile round the mouth") << 105 << 130 << 165 << 165 << 75;
        QTest::newRow("frown") << 105 << 130 << 165 << 165 << -77;
        QTest::newRow("full smile, wide") << 60 << 100 << 240 << 200 << 100;
        QTest::newRow("degree 0") << 100 << 120 << 170 << 170 << 0;
        QTest::newRow("starts in column 0") << 0 << 120 << 80 << 180 << 50;
        QTest::newRow("starts at row 0") << 40 << 0 << 120 << 60 << -100;
        QTest::newRow("released beyond the picture") << 250 << 290 << 420 << 400 << 90;
        QTest::newRow("one pixel wide") << 150 << 140 << 151 << 170 << 75;
    }
    void sameAsMainWindow()
    {
        QFETCH(int, l);
        QFETCH(int, t);
        QFETCH(int, r);
        QFETCH(int, b);
        QFETCH(int, degree);
        const Drag drag{l, t, r, b};
        const QString cliOut = tmp_.filePath("cli.bmp"), cliPng = tmp_.filePath("cli.png");
        const QString formOut = tmp_.filePath("form.bmp");
        QFile::remove(cliOut);
        QFile::remove(cliPng);

        const Result res = runCli({"--rect", drag.arg(), "--degree", QString::number(degree),
                                   "-o", cliOut, kFixture});
        QCOMPARE(res.status, 0);
        QCOMPARE(res.err, QString());

        const QImage shown = mainWindowSaves(kFixture, drag, degree, formOut);
        QVERIFY(!shown.isNull());
        QVERIFY(shown != fixture_);
        // Both are judged by the plain rendering of the same drag, at the scroll bar's degree.
        QCOMPARE(shown.convertToFormat(QImage::Format_RGB32),
                 naive::render(fixture_, l, t, r, b, float(double(degree) / 100.0)));
        const QByteArray cli = bytesOf(cliOut);
        QVERIFY(!cli.isEmpty());
        QVERIFY2(cli == bytesOf(formOut), "the command line's picture differs from the window's");

        // PNG carries the same pixels.
        QCOMPARE(runCli({"--rect", drag.arg(), "--degree", QString::number(degree), "-o", cliPng,
                         kFixture}).status, 0);
        QVERIFY(bytesOf(cliPng).startsWith("\x89PNG"));
        auto png = picture::read(cliPng);
        QVERIFY(png);
        QCOMPARE(*png, shown);
    }

    // 0 every picture written, 1 some failed, 2 the command line is wrong (and then
    // nothing is written).
    void exitStatus_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");  // on standard error, or standard output for 0
        const QString in = "@IN", out = "@OUT";
        QTest::newRow("written") << QStringList{"--rect", "10,10,50,50", "-o", out, in} << 0 << "";
        QTest::newRow("degree with =") << QStringList{"--rect=10,10,50,50", "--degree=-100", "-o", out, in} << 0 << "";
        QTest::newRow("negative degree as next argument") << QStringList{"--rect", "10,10,50,50", "--degree", "-75", "-o", out, in} << 0 << "";
        QTest::newRow("starts in column 0") << QStringList{"--rect", "0,10,50,50", "-o", out, in} << 0 << "";
        QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: rupelo-render --rect L,T,R,B";
        QTest::newRow("version") << QStringList{"--version"} << 0 << "rupelo-render " RUPELO_VERSION;
        QTest::newRow("missing picture") << QStringList{"--rect", "10,10,50,50", "-o", out, "@DIR/none.bmp"} << 1 << "none.bmp: ";
        QTest::newRow("not a picture") << QStringList{"--rect", "10,10,50,50", "-o", out, "@BAD"} << 1 << "bad.bmp: ";
        QTest::newRow("press outside the picture") << QStringList{"--rect", "300,10,350,50", "-o", out, in} << 1 << "outside the picture";
        QTest::newRow("no arguments") << QStringList{} << 2 << "--rect";
        QTest::newRow("no rect") << QStringList{"-o", out, in} << 2 << "--rect L,T,R,B is required";
        QTest::newRow("no picture") << QStringList{"--rect", "10,10,50,50"} << 2 << "no PICTURE";
        QTest::newRow("right to left") << QStringList{"--rect", "50,10,10,50", "-o", out, in} << 2 << "left to right";
        QTest::newRow("bottom to top") << QStringList{"--rect", "10,50,50,10", "-o", out, in} << 2 << "top to bottom";
        QTest::newRow("click") << QStringList{"--rect", "20,20,20,20", "-o", out, in} << 2 << "click";
        QTest::newRow("vertical line") << QStringList{"--rect", "20,10,20,50", "-o", out, in} << 2 << "left to right";
        QTest::newRow("horizontal line") << QStringList{"--rect", "10,20,50,20", "-o", out, in} << 2 << "top to bottom";
        QTest::newRow("negative corner") << QStringList{"--rect", "-5,10,50,50", "-o", out, in} << 2 << "not on a picture";
        QTest::newRow("three numbers") << QStringList{"--rect", "10,10,50", "-o", out, in} << 2 << "four numbers";
        QTest::newRow("not a number") << QStringList{"--rect", "10,x,50,50", "-o", out, in} << 2 << "'x'";
        QTest::newRow("beyond 16 bits") << QStringList{"--rect", "10,10,40000,50", "-o", out, in} << 2 << "40000";
        QTest::newRow("degree too big") << QStringList{"--rect", "10,10,50,50", "--degree", "101", "-o", out, in} << 2 << "--degree";
        QTest::newRow("degree not whole") << QStringList{"--rect", "10,10,50,50", "--degree", "7.5", "-o", out, in} << 2 << "--degree";
        QTest::newRow("-o with two pictures") << QStringList{"--rect", "10,10,50,50", "-o", out, in, in} << 2 << "--out-dir";
        QTest::newRow("-o and --out-dir") << QStringList{"--rect", "10,10,50,50", "-o", out, "--out-dir", "@DIR/o", in} << 2 << "do not go together";
        QTest::newRow("jobs 0") << QStringList{"--rect", "10,10,50,50", "--jobs", "0", "-o", out, in} << 2 << "--jobs";
        QTest::newRow("unknown option") << QStringList{"--rect", "10,10,50,50", "--frobnicate", "-o", out, in} << 2 << "--frobnicate";
        QTest::newRow("value missing") << QStringList{"-o", out, in, "--rect"} << 2 << "needs a value";
        QTest::newRow("face written") << QStringList{"--face", "-o", out, in} << 0 << "";
        QTest::newRow("faces listed") << QStringList{"--list-faces", in} << 0 << "in.bmp ";
        QTest::newRow("help names --face") << QStringList{"--help"} << 0 << "--face [--degree D]";
        QTest::newRow("help names --list-faces") << QStringList{"--help"} << 0 << "--list-faces [--jobs N]";
        QTest::newRow("face not a picture") << QStringList{"--face", "-o", out, "@BAD"} << 1 << "bad.bmp: ";
        QTest::newRow("--face and --rect") << QStringList{"--face", "--rect", "10,10,50,50", "-o", out, in} << 2 << "--rect and --face do not go together";
        QTest::newRow("--rect and --face") << QStringList{"--rect", "10,10,50,50", "--face", "-o", out, in} << 2 << "--rect and --face do not go together";
        QTest::newRow("--list-faces and --rect") << QStringList{"--list-faces", "--rect", "10,10,50,50", in} << 2 << "--list-faces";
        QTest::newRow("--list-faces and --face") << QStringList{"--list-faces", "--face", in} << 2 << "--list-faces";
        QTest::newRow("--list-faces and -o") << QStringList{"--list-faces", "-o", out, in} << 2 << "writes no picture";
        QTest::newRow("--list-faces, no picture") << QStringList{"--list-faces"} << 2 << "no PICTURE";
    }
    void exitStatus()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, says);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(copyTo(kFixture, dir.filePath("in.bmp")));
        QFile bad(dir.filePath("bad.bmp"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("BM this is not a picture at all");
        bad.close();
        for (QString& a : args) {
            a.replace("@IN", dir.filePath("in.bmp"));
            a.replace("@OUT", dir.filePath("out.bmp"));
            a.replace("@BAD", dir.filePath("bad.bmp"));
            a.replace("@DIR", dir.path());
        }
        const Result r = runCli(args);
        QCOMPARE(r.status, status);
        if (status == 0 && says.isEmpty()) {
            QCOMPARE(r.err, QString());
            QVERIFY(QFileInfo::exists(dir.filePath("out.bmp")));
        } else if (status == 0) {
            QVERIFY2(r.out.contains(says), qPrintable(r.out));
        } else {
            QVERIFY2(r.err.contains(says), qPrintable(r.err));
            QVERIFY(!QFileInfo::exists(dir.filePath("out.bmp")));
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2);
        }
        QCOMPARE(bytesOf(dir.filePath("in.bmp")), bytesOf(kFixture));
    }

    // An existing output is replaced only with --force; an input never, whatever name the
    // output reaches it by.
    void noOverwriteWithoutForce()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString in = dir.filePath("face.bmp"), out = dir.filePath("out.bmp");
        QVERIFY(copyTo(kFixture, in));
        const QByteArray old = "not yet rendered";
        {
            QFile f(out);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(old);
        }
        const QStringList rect{"--rect", "105,130,165,165"};
        Result r = runCli(rect + QStringList{"-o", out, in});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains("out.bmp") && r.err.contains("--force"), qPrintable(r.err));
        QCOMPARE(bytesOf(out), old);

        r = runCli(rect + QStringList{"--force", "-o", out, in});
        QCOMPARE(r.status, 0);
        QVERIFY(bytesOf(out).startsWith("BM"));
        QVERIFY(bytesOf(out) != bytesOf(in));

        // Beside the input, named by the degree's sign; kept on a second run.
        r = runCli(rect + QStringList{in});
        QCOMPARE(r.status, 0);
        const QString smile = dir.filePath("face-smile.bmp");
        QCOMPARE(bytesOf(smile), bytesOf(out));
        QCOMPARE(runCli(rect + QStringList{"--degree", "-30", in}).status, 0);
        QVERIFY(QFileInfo::exists(dir.filePath("face-frown.bmp")));
        const QByteArray smiled = bytesOf(smile);
        QCOMPARE(runCli(rect + QStringList{"--degree", "20", in}).status, 1);
        QCOMPARE(bytesOf(smile), smiled);

        // Inputs, even with --force: the same name, a symbolic link to it, a hard link, the
        // output folder holding the input, the output of one picture being another input.
        QVERIFY(QFile::link(in, dir.filePath("link.bmp")));
        QCOMPARE(::link(QFile::encodeName(in).constData(),
                        QFile::encodeName(dir.filePath("hard.bmp")).constData()), 0);
        const QByteArray input = bytesOf(in);
        const QList<QStringList> cases{
            {"-o", in, in},
            {"-o", dir.filePath("link.bmp"), in},
            {"-o", dir.filePath("hard.bmp"), in},
            {"--out-dir", dir.path(), in},
            {"-o", dir.path() + "/./face.bmp", in},
            {in, smile},
        };
        for (const QStringList& c : cases) {
            r = runCli(rect + QStringList{"--force"} + c);
            QVERIFY2(r.status == 1 && r.err.contains("never overwritten"), qPrintable(c.join(' ') + ": " + r.err));
            QCOMPARE(bytesOf(in), input);
        }
        QCOMPARE(bytesOf(smile), smiled);
        // Two pictures aiming at one output: the first is written, the second refused.
        QVERIFY(copyTo(kFixture, dir.filePath("face.png")));
        const QString outs = dir.filePath("outs");
        r = runCli(rect + QStringList{"--out-dir", outs, in, dir.filePath("face.png")});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains("face.png") && r.err.contains("already the output"), qPrintable(r.err));
        QCOMPARE(bytesOf(outs + "/face.bmp"), bytesOf(out));
    }

    // Bad pictures are each named with a reason; every good one is still written, the same
    // as when rendered alone, in parallel or not.
    void badPicturesAmongGood_data()
    {
        QTest::addColumn<int>("jobs");
        QTest::newRow("one job") << 1;
        QTest::newRow("eight jobs") << 8;
    }
    void badPicturesAmongGood()
    {
        QFETCH(int, jobs);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QStringList rect{"--rect", "105,130,165,165", "--degree", "60"};
        const QString alone = dir.filePath("alone.bmp");
        QCOMPARE(runCli(rect + QStringList{"-o", alone, kFixture}).status, 0);

        // A truncated BMP: the header promises more rows than the file holds.
        const QByteArray whole = bytesOf(kFixture);
        QStringList inputs, bad;
        for (int i = 0; i < 6; ++i) {
            const QString good = dir.filePath(QStringLiteral("good%1.bmp").arg(i));
            QVERIFY(copyTo(kFixture, good));
            inputs << good;
            if (i == 1) {
                QFile f(dir.filePath("cut.bmp"));
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(whole.left(whole.size() / 2));
                inputs << f.fileName();
                bad << f.fileName();
            }
            if (i == 3) {
                QFile f(dir.filePath("noise.bmp"));
                QVERIFY(f.open(QIODevice::WriteOnly));
                QByteArray junk = whole.left(54);
                for (int k = 0; k < 5000; ++k)
                    junk.append(char(k * 37));
                junk[10] = char(0xff);  // pixel data offset far beyond the file
                junk[11] = char(0xff);
                junk[12] = char(0xff);
                f.write(junk);
                inputs << f.fileName();
                bad << f.fileName();
            }
        }
        inputs << dir.filePath("absent.bmp");
        bad << dir.filePath("absent.bmp");

        const QString outs = dir.filePath("outs");
        const Result r = runCli(rect + QStringList{"--jobs", QString::number(jobs), "--out-dir", outs} + inputs);
        QCOMPARE(r.status, 1);
        const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), bad.size());
        for (int i = 0; i < bad.size(); ++i) {
            QVERIFY2(lines[i].startsWith("rupelo-render: " + bad[i] + ": "), qPrintable(lines[i]));
            QVERIFY(lines[i].size() > QString("rupelo-render: " + bad[i] + ": ").size());
            QVERIFY(!QFileInfo::exists(outs + "/" + QFileInfo(bad[i]).completeBaseName() + ".bmp"));
        }
        for (int i = 0; i < 6; ++i)
            QCOMPARE(bytesOf(outs + QStringLiteral("/good%1.bmp").arg(i)), bytesOf(alone));
    }

    // A progress line when standard error is a terminal, none with --quiet; nothing at all
    // on a pipe when everything went well (checked in exitStatus).
    void progressOnTerminal()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QStringList inputs;
        for (int i = 0; i < 3; ++i) {
            inputs << dir.filePath(QStringLiteral("p%1.bmp").arg(i));
            QVERIFY(copyTo(kFixture, inputs.last()));
        }
        int status = -1;
        const QByteArray shown = runOnTerminal(QStringList{"--rect", "105,130,165,165", "--out-dir",
                                                           dir.filePath("a")} + inputs, &status);
        QCOMPARE(status, 0);
        QVERIFY2(shown.contains("3/3 pictures"), shown.constData());
        QVERIFY(shown.endsWith("\n"));
        const QByteArray quiet = runOnTerminal(QStringList{"--quiet", "--rect", "105,130,165,165",
                                                           "--out-dir", dir.filePath("b")} + inputs, &status);
        QCOMPARE(status, 0);
        QCOMPARE(quiet, QByteArray());
        QVERIFY(QFileInfo::exists(dir.filePath("b/p2.bmp")));
    }

    // --face finds the portrait's face where it was marked by eye, and renders exactly
    // what --rect renders for the rectangle --list-faces prints.
    void faceFound()
    {
        Result r = runCli({"--list-faces", kFixture});
        QCOMPARE(r.status, 0);
        QCOMPARE(r.err, QString());
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QString name;
        QRect face;
        QVERIFY2(parseListed(lines[0], &name, &face), qPrintable(lines[0]));
        QCOMPARE(name, kFixture);
        QVERIFY2(iou(face, kMarkedFace) >= 0.5, qPrintable(lines[0]));

        const QString byFace = tmp_.filePath("by-face.bmp"), byRect = tmp_.filePath("by-rect.bmp");
        QFile::remove(byFace);
        QFile::remove(byRect);
        QCOMPARE(runCli({"--face", "--degree", "-60", "-o", byFace, kFixture}).status, 0);
        QCOMPARE(runCli({"--rect", rectArg(face), "--degree", "-60", "-o", byRect, kFixture}).status, 0);
        QVERIFY(!bytesOf(byFace).isEmpty());
        QVERIFY(bytesOf(byFace) == bytesOf(byRect));
        auto out = picture::read(byFace);
        QVERIFY(out && *out != fixture_);

        // The main window's "face" saves the same file.
        const QString byWindow = tmp_.filePath("by-window.bmp");
        QFile::remove(byWindow);
        const QImage shown = mainWindowSaves(kFixture, Drag{}, -60, byWindow, true);
        QVERIFY(!shown.isNull());
        QVERIFY2(bytesOf(byWindow) == bytesOf(byFace), "the window's face differs from --face");
    }

    // Two faces, the larger on the right: listed and rendered left to right, each as its
    // own drag on what the one before left.
    void twoFacesLeftToRight()
    {
        QImage two(760, 460, QImage::Format_RGB32);
        two.fill(qRgb(128, 128, 128));
        {
            QPainter p(&two);
            p.drawImage(QPoint(0, 60), fixture_);
            p.drawImage(QPoint(350, 0), fixture_.scaled(405, 446, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        }
        const QString in = tmp_.filePath("two.bmp");
        QFile::remove(in);
        QVERIFY(picture::writeBmp(two, in));
        const Result r = runCli({"--list-faces", in});
        QCOMPARE(r.status, 0);
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QString name;
        QRect left, right;
        QVERIFY(parseListed(lines[0], &name, &left) && parseListed(lines[1], &name, &right));
        QVERIFY2(iou(left, kMarkedFace.translated(0, 60)) >= 0.5, qPrintable(lines[0]));
        QVERIFY2(right.left() > 350 && right.width() > left.width(), qPrintable(lines[1]));

        const QString all = tmp_.filePath("two-face.bmp"), first = tmp_.filePath("two-1.bmp"),
                      second = tmp_.filePath("two-2.bmp");
        for (const QString& f : {all, first, second})
            QFile::remove(f);
        QCOMPARE(runCli({"--face", "-o", all, in}).status, 0);
        QCOMPARE(runCli({"--rect", rectArg(left), "-o", first, in}).status, 0);
        QCOMPARE(runCli({"--rect", rectArg(right), "-o", second, first}).status, 0);
        QVERIFY(bytesOf(all) == bytesOf(second));
    }

    // A picture without a face is named on standard error and not written; the others are,
    // and listed, in the order given.
    void noFaceAmongGood_data()
    {
        QTest::addColumn<bool>("list");
        QTest::newRow("--face") << false;
        QTest::newRow("--list-faces") << true;
    }
    void noFaceAmongGood()
    {
        QFETCH(bool, list);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QImage gradient(400, 300, QImage::Format_RGB32);
        for (int y = 0; y < gradient.height(); ++y)
            for (int x = 0; x < gradient.width(); ++x)
                gradient.setPixel(x, y, qRgb(x * 255 / 399, y * 255 / 299, 90));
        const QString a = dir.filePath("a.bmp"), none = dir.filePath("none.bmp"), b = dir.filePath("b.bmp");
        QVERIFY(copyTo(kFixture, a) && copyTo(kFixture, b) && picture::writeBmp(gradient, none));
        const QString outs = dir.filePath("outs");
        const Result r = runCli(list ? QStringList{"--list-faces", "--jobs", "3", a, none, b}
                                     : QStringList{"--face", "--jobs", "3", "--out-dir", outs, a, none, b});
        QCOMPARE(r.status, 1);
        QCOMPARE(r.err, "rupelo-render: " + none + ": no face found\n");
        if (list) {
            const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
            QCOMPARE(lines.size(), 2);
            QVERIFY(lines[0].startsWith(a + ' '));
            QVERIFY(lines[1].startsWith(b + ' '));
            QVERIFY(!QFileInfo::exists(outs));
        } else {
            QCOMPARE(r.out, QString());
            QVERIFY(QFileInfo::exists(outs + "/a.bmp"));
            QVERIFY(QFileInfo::exists(outs + "/b.bmp"));
            QVERIFY(!QFileInfo::exists(outs + "/none.bmp"));
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 3);
    }
};

QTEST_MAIN(TestCli)
#include "test_cli.moc"
