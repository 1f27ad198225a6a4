// rupelo-render, run as a separate process: the pixels the main window leaves after the
// same drag, the exit statuses, outputs that are never overwritten by accident, and bad
// pictures among good ones.
#include "dialog/fileactions.h"
#include "encoded.h"
#include "main/Form1.h"
#include "imaging/filename.h"
#include "imaging/heifwriter.h"
#include "imaging/picture.h"
#include "mainwindow.h"
#include "naive.h"
#include "tags.h"
#include "testsupport.h"

#include <QApplication>
#include <cmath>

#include <QColorSpace>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>


#include <cerrno>
#include <csignal>
#include <cstddef>
#include <functional>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define RUPELO_ASAN 1 // its shadow memory takes terabytes of address space: no RLIMIT_AS
#endif

using testsupport::namesIn;

namespace {

using testsupport::encodedHeif;
using testsupport::encodedWithQt;
using testsupport::Heif;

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
    // "face" searches first, with the busy cursor, then drags.
    if (!testsupport::waitFor([&] {
            return form.cursor().shape() != Qt::BusyCursor && !ui.Timer1->enabled() && !QApplication::activeModalWidget();
        }, 60000))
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

// Run the program with arguments given in filename.h's form (so any bytes reach it), after
// setUp() has run in the child just before the program starts. Gives up after a minute:
// a program that hangs fails the test.
Result runNative(const QStringList& args, const std::function<void()>& setUp = {}, int seconds = 60)
{
    QList<QByteArray> bytes{QByteArray(RUPELO_RENDER)};
    for (const QString& a : args)
        bytes << filename::toNative(a);
    std::vector<char*> argv;
    for (QByteArray& b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (setUp)
            setUp();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    QByteArray o, e;
    QElapsedTimer t;
    t.start();
    bool open[2] = {true, true};
    while ((open[0] || open[1]) && t.elapsed() < seconds * 1000) {
        pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        if (::poll(p, 2, 200) <= 0)
            continue;
        for (int i = 0; i < 2; ++i)
            if (open[i] && (p[i].revents & (POLLIN | POLLHUP))) {
                char buf[4096];
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0)
                    open[i] = false;
                else
                    (i ? e : o).append(buf, int(n));
            }
    }
    ::close(out[0]);
    ::close(err[0]);
    Result r;
    int status = 0;
    if (open[0] || open[1]) { // still running: hung
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        r.err = QString::fromUtf8(e);
        return r;
    }
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = filename::fromNative(o);
    r.err = filename::fromNative(e);
    return r;
}

#if defined(__x86_64__)
// In the child: from now on every x86-64 system call goes through `rules`, which start with
// the call's number loaded (a call of another architecture passes). On the stack: between
// fork and exec, the child allocates nothing.
void seccomp(std::initializer_list<sock_filter> rules)
{
    sock_filter f[32] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    constexpr size_t head = 4;
    if (head + rules.size() > sizeof f / sizeof f[0])
        ::_exit(126);
    std::copy(rules.begin(), rules.end(), f + head);
    sock_fprog prog{static_cast<unsigned short>(head + rules.size()), f};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        ::_exit(126);
}
#endif

// In the child: no thread can be started any more (clone() with CLONE_THREAD fails with
// EAGAIN, as it does when the system runs out of threads or memory for their stacks).
void forbidThreads()
{
#if defined(__x86_64__)
    seccomp({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS), // glibc falls back to clone()
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
#else
    ::_exit(125);
#endif
}

void limit(int resource, rlim_t bytes)
{
    const rlimit l{bytes, bytes};
    if (::setrlimit(resource, &l) != 0)
        ::_exit(124);
}

// A noisy picture of the given size as a file (so no encoder makes it small).
bool writeNoise(const QString& path, int w, int h, QImage::Format format, const char* type)
{
    QImage img(w, h, QImage::Format_ARGB32);
    quint32 x = quint32(w * 31 + h);
    for (int y = 0; y < h; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int c = 0; c < w; ++c) {
            x = x * 1664525u + 1013904223u;
            line[c] = x | 0x80000000u;
        }
    }
    return img.convertToFormat(format).save(path, type);
}

// The files in a folder and those below it (a link to a folder is not followed).
int filesUnder(const QString& folder)
{
    int n = 0;
    for (QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories); it.hasNext();
         it.next())
        ++n;
    return n;
}

// What a file holds, by its signature alone.
QString signatureOf(const QString& path)
{
    return testsupport::signatureOf(bytesOf(path));
}

// A JPEG's quantisation tables, as its DQT segments hold them.
QByteArray quantTables(const QByteArray& jpeg)
{
    QByteArray tables;
    for (int at = 2; at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF && uchar(jpeg[at + 1]) != 0xDA;) {
        const int length = uchar(jpeg[at + 2]) << 8 | uchar(jpeg[at + 3]);
        if (uchar(jpeg[at + 1]) == 0xDB)
            tables += jpeg.mid(at + 4, length - 2);
        at += 2 + length;
    }
    return tables;
}

bool saveBytes(const QByteArray& b, const QString& path)
{
    QFile f(path);
    return !b.isEmpty() && f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(b) == b.size();
}

// In the child: the file system has no files without a name (open() with O_TMPFILE fails
// with EOPNOTSUPP, as on NFS, FAT or FUSE), so every temporary has a name.
void forbidAnonymousFiles()
{
#if defined(__x86_64__)
    seccomp({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS), // glibc falls back to openat()
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JA, 2, 0, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        // O_TMPFILE's own bit (glibc's __O_TMPFILE includes O_DIRECTORY).
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 020000000, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
#else
    ::_exit(125);
#endif
}

// Starts rupelo-render with its outputs thrown away; its process id.
pid_t startNative(const QStringList& args, bool anonymousFiles = true)
{
    QList<QByteArray> bytes{QByteArray(RUPELO_RENDER)};
    for (const QString& a : args)
        bytes << filename::toNative(a);
    std::vector<char*> argv;
    for (QByteArray& b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ})
            ::signal(sig, SIG_DFL);
        if (!anonymousFiles)
            forbidAnonymousFiles();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Whether the process has a file of the folder open (an output being written, with a name
// or not; with `name`, one whose name there starts so), waited for while it runs.
bool writingInto(pid_t pid, const QByteArray& folder, int seconds = 60, const QByteArray& name = {})
{
    const QByteArray fds = "/proc/" + QByteArray::number(pid) + "/fd";
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < seconds * 1000) {
        if (DIR* d = ::opendir(fds.constData())) {
            bool found = false;
            while (const dirent* e = ::readdir(d)) {
                char to[4096];
                const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, to, sizeof to);
                if (n > 0 && QByteArray(to, int(n)).startsWith(folder + '/' + name))
                    found = true;
            }
            ::closedir(d);
            if (found)
                return true;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
    }
    return false;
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
        QTest::newRow("-o a folder") << QStringList{"--rect", "10,10,50,50", "-o", "@DIR/adir", in} << 1 << "adir: Is a directory";
        QTest::newRow("-o a folder, --force") << QStringList{"--rect", "10,10,50,50", "--force", "-o", "@DIR/adir", in} << 1 << "adir: Is a directory";
        QTest::newRow("-o with two pictures") << QStringList{"--rect", "10,10,50,50", "-o", out, in, in} << 2 << "--out-dir";
        QTest::newRow("-o and --out-dir") << QStringList{"--rect", "10,10,50,50", "-o", out, "--out-dir", "@DIR/o", in} << 2 << "do not go together";
        QTest::newRow("memory with a unit") << QStringList{"--rect", "10,10,50,50", "--memory=512M", "-o", out, in} << 0 << "";
        QTest::newRow("memory in bytes") << QStringList{"--rect", "10,10,50,50", "--memory", "300000000", "-o", out, in} << 0 << "";
        QTest::newRow("memory not a size") << QStringList{"--rect", "10,10,50,50", "--memory", "lots", "-o", out, in} << 2 << "--memory";
        QTest::newRow("memory zero") << QStringList{"--rect", "10,10,50,50", "--memory", "0G", "-o", out, in} << 2 << "--memory";
        QTest::newRow("memory too small for the picture") << QStringList{"--rect", "10,10,50,50", "--memory", "1K", "-o", out, in} << 1 << "(--memory)";
        QTest::newRow("jobs 0") << QStringList{"--rect", "10,10,50,50", "--jobs", "0", "-o", out, in} << 2 << "--jobs";
        QTest::newRow("unknown option") << QStringList{"--rect", "10,10,50,50", "--frobnicate", "-o", out, in} << 2 << "--frobnicate";
        QTest::newRow("value missing") << QStringList{"-o", out, in, "--rect"} << 2 << "needs a value";
        QTest::newRow("face written") << QStringList{"--face", "-o", out, in} << 0 << "";
        QTest::newRow("faces listed") << QStringList{"--list-faces", in} << 0 << "in.bmp ";
        QTest::newRow("help names --face") << QStringList{"--help"} << 0 << "rupelo-render --face [OPTION]... PICTURE...";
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
        QVERIFY(QDir(dir.path()).mkdir("adir"));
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
    }

    // Two pictures whose outputs are one file, however the names spell it, are each refused
    // with the reason; every other picture is written (exit 1).
    void oneOutputOneWriter_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("one name in --out-dir") << QStringList{"--out-dir", "@D/outs", "@D/face.bmp", "@D/face.png"};
        QTest::newRow("through a link to the folder, two jobs")
            << QStringList{"--jobs", "2", "@D/face.bmp", "@D/link/face.png"};
        QTest::newRow("through ./") << QStringList{"@D/face.bmp", "@D/./face.png"};
        QTest::newRow("--out-dir spelt through the link")
            << QStringList{"--jobs", "2", "--out-dir", "@D/link", "@D/sub/a.bmp", "@D/sub/a.png"};
    }
    void oneOutputOneWriter()
    {
        QFETCH(QStringList, args);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(copyTo(kFixture, dir.filePath("face.bmp")));
        QVERIFY(copyTo(kFixture, dir.filePath("face.png")));
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        QVERIFY(copyTo(kFixture, dir.filePath("sub/a.bmp")));
        QVERIFY(copyTo(kFixture, dir.filePath("sub/a.png")));
        QVERIFY(QFile::link(".", dir.filePath("link")));
        for (QString& a : args)
            a.replace("@D", dir.path());
        // A picture of its own among them, written whatever the others do.
        QVERIFY(copyTo(kFixture, dir.filePath("sub/own.bmp")));
        const QString own = dir.filePath("sub/own.bmp");
        const QString pairFirst = args[args.size() - 2], pairSecond = args.last();
        args.insert(args.size() - 1, own);
        const int filesBefore = filesUnder(dir.path());
        const Result r = runCli(QStringList{"--rect", "105,130,165,165"} + args);
        QCOMPARE(r.status, 1);
        const QStringList lines = r.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        // Each of the two named, with the other.
        QVERIFY2(lines[0].startsWith("rupelo-render: " + pairFirst + ": ") && lines[0].contains("would also be written")
                     && lines[0].contains(pairSecond),
                 qPrintable(r.err));
        QVERIFY2(lines[1].startsWith("rupelo-render: " + pairSecond + ": ") && lines[1].contains(pairFirst),
                 qPrintable(r.err));
        // The picture of its own was written, and nothing else.
        const QString ownOut = args.contains(QStringLiteral("--out-dir"))
            ? args[args.indexOf(QStringLiteral("--out-dir")) + 1] + "/own.bmp"
            : dir.filePath("sub/own-smile.bmp");
        QVERIFY2(QFileInfo::exists(ownOut), qPrintable(ownOut));
        QCOMPARE(filesUnder(dir.path()), filesBefore + 1);
    }

    // A pipe, a device or a folder given as a picture fails at once with its reason; the
    // pictures after it are still done. Given as an output, it is refused and stays.
    void onlyRegularFiles_data()
    {
        QTest::addColumn<int>("jobs");
        QTest::newRow("one job") << 1;
        QTest::newRow("four jobs") << 4;
    }
    void onlyRegularFiles()
    {
        QFETCH(int, jobs);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(copyTo(kFixture, dir.filePath("a.bmp")));
        QVERIFY(copyTo(kFixture, dir.filePath("z.bmp")));
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("pipe.bmp")).constData(), 0644), 0);
        QVERIFY(QDir(dir.path()).mkdir("folder.bmp"));
        QStringList inputs{dir.filePath("a.bmp"), dir.filePath("pipe.bmp"), dir.filePath("folder.bmp")};
        QStringList reasons{"Is a named pipe", "Is a directory"};
        const bool device = ::mknod(QFile::encodeName(dir.filePath("dev.bmp")).constData(), S_IFCHR | 0644,
                                    makedev(1, 3)) == 0;
        if (device) {
            inputs << dir.filePath("dev.bmp");
            reasons << "Is a device";
        }
        inputs << dir.filePath("z.bmp");
        const QString outs = dir.filePath("outs");
        const Result r = runNative(QStringList{"--rect", "105,130,165,165", "--jobs", QString::number(jobs),
                                               "--out-dir", outs} + inputs);
        QCOMPARE(r.status, 1);
        const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), reasons.size());
        for (int i = 0; i < reasons.size(); ++i)
            QVERIFY2(lines[i].startsWith("rupelo-render: " + inputs[i + 1] + ": ") && lines[i].endsWith(reasons[i]),
                     qPrintable(lines[i]));
        QCOMPARE(namesIn(outs), (QList<QByteArray>{"a.bmp", "z.bmp"}));

        // The same nodes as outputs, even with --force.
        QStringList targets{dir.filePath("pipe.bmp"), dir.filePath("folder.bmp")};
        if (device)
            targets << dir.filePath("dev.bmp");
        for (int i = 0; i < targets.size(); ++i) {
            struct stat before {}, after {};
            QCOMPARE(::stat(QFile::encodeName(targets[i]).constData(), &before), 0);
            const Result w = runNative({"--rect", "105,130,165,165", "--force", "-o", targets[i], dir.filePath("a.bmp")});
            QCOMPARE(w.status, 1);
            QVERIFY2(w.err.contains("cannot write") && w.err.trimmed().endsWith(reasons[i]), qPrintable(w.err));
            QCOMPARE(::stat(QFile::encodeName(targets[i]).constData(), &after), 0);
            QCOMPARE(after.st_mode, before.st_mode);
            QCOMPARE(after.st_ino, before.st_ino);
        }
        if (!device)
            QSKIP("no device node could be made here (not permitted); pipes and folders were checked");
    }

    // A name is its bytes: one that is not UTF-8 is read, named in messages and written
    // exactly as given.
    void namesAreBytes()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray folder = QFile::encodeName(dir.path());
        const QString in = filename::fromNative(folder + "/latin\xe9.bmp");
        const QString out = filename::fromNative(folder + "/o\xe9.bmp");
        QVERIFY(QFile::copy(kFixture, dir.filePath("plain.bmp")));
        QCOMPARE(::rename(QFile::encodeName(dir.filePath("plain.bmp")).constData(), filename::toNative(in).constData()), 0);
        const auto cleanUp = qScopeGuard([&] {
            for (const QByteArray& n : namesIn(dir.path()))
                ::unlink((folder + '/' + n).constData());
        });
        const QStringList rect{"--rect", "105,130,165,165"};
        const QString alone = dir.filePath("alone.bmp");
        QCOMPARE(runCli(rect + QStringList{"-o", alone, kFixture}).status, 0);
        Result r = runNative(rect + QStringList{"-o", out, in});
        QCOMPARE(r.status, 0);
        QCOMPARE(r.err, QString());
        r = runNative(rect + QStringList{in});
        QCOMPARE(r.status, 0);
        QCOMPARE(namesIn(dir.path()),
                 (QList<QByteArray>{"alone.bmp", "latin\xe9-smile.bmp", "latin\xe9.bmp", "o\xe9.bmp"}));
        QFile written;
        const int fd = ::open((folder + "/o\xe9.bmp").constData(), O_RDONLY);
        QVERIFY(fd >= 0 && written.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
        QCOMPARE(written.readAll(), bytesOf(alone));
        // A missing one is named by its own bytes.
        r = runNative(rect + QStringList{filename::fromNative(folder + "/gone\xe9.bmp")});
        QCOMPARE(r.status, 1);
        QVERIFY2(filename::toNative(r.err).contains("gone\xe9.bmp: No such file or directory"), qPrintable(r.err));
    }

    // Files whose decoders would allocate far beyond what their header's size claims, decode
    // wrong pixels, or speak on standard error themselves: each is refused in the one line
    // with the reason, before the decoder allocates (within --memory 40M), and a file that
    // reads fine says nothing however much libtiff warns about it.
    void decodersAnswerInOneLine_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("reason"); // empty: read and rendered
        QTest::newRow("BMP of 28 bytes, header size 0, read by Qt as 32767 x 8192")
            << "bmp-header-size-0.bmp" << "the file is shorter than its header promises";
        QTest::newRow("TIFF of 148 bytes, 16-bit, 8040 samples a pixel")
            << "tiff-8040-samples.tif" << "the picture has 8040 samples to a pixel; no more than 16 are read";
        QTest::newRow("TIFF, 16-bit RGB in separate planes")
            << "tiff-16bit-planar-rgb.tif"
            << "the picture's 16-bit samples are stored in separate planes, which the TIFF reader cannot decode";
        QTest::newRow("TIFF of 5-bit samples")
            << "tiff-5bit-samples.tif" << "the picture cannot be decoded (Sorry, can not handle images with 5-bit samples)";
        QTest::newRow("TIFF with a fourth sample and no ExtraSamples") << "tiff-samples-without-extrasamples.tif" << "";
        QTest::newRow("AVIF of 996 bytes, ispe 64 x 64, stream 8192 x 8192")
            << "avif-ispe-64-stream-8192.avif" << "the picture's stream is 8192 × 8192 where its header says 64 × 64";
        QTest::newRow("HEIC, ispe 64 x 64, stream 8192 x 8192")
            << "heic-ispe-64-stream-8192.heic" << "the picture's stream is 8192 × 8192 where its header says 64 × 64";
        QTest::newRow("AVIF grid of 256 references to one 512 x 512 tile, ispe 512 x 512")
            << "avif-grid-256-refs-lying-ispe.avif" << "the file is far too small for the picture it claims";
        QTest::newRow("AVIF grid of 4096 references to one 64 x 64 tile in 8.5 KB")
            << "avif-grid-4096-refs.avif" << "the file is far too small for the picture it claims";
        QTest::newRow("AVIF grid of four references to one tile, as its boxes say") << "avif-grid-4-tiles-honest.avif" << "";
    }
    void decodersAnswerInOneLine()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, reason);
        const QString in = QStringLiteral(RUPELO_SOURCE_DIR "/tests/fixtures/reader/") + fixture;
        const QString out = tmp_.filePath(QStringLiteral("one-line-") + fixture + ".bmp");
        const Result r = runCli({"--rect", "1,1,5,5", "--memory", "40M", "--force", "-o", out, in});
        if (reason.isEmpty()) {
            QCOMPARE(r.err, QString());
            QCOMPARE(r.status, 0);
            QVERIFY(picture::read(out));
            return;
        }
        QCOMPARE(r.err, QStringLiteral("rupelo-render: %1: %2\n").arg(in, reason));
        QCOMPARE(r.status, 1);
        QVERIFY(!QFile::exists(out));
    }

    // Memory: a budget that a picture does not fit is a clear failure; within the budget
    // big pictures take turns; an allocation that fails anyway is a clear failure too. The
    // file that was to be replaced stays as it was.
    void memoryLimits_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("addressSpaceMB"); // 0: no limit
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");
        QTest::newRow("--memory below one picture") << QStringList{"--memory", "40M"} << 0 << 1 << "--memory";
        QTest::newRow("--memory for one at a time") << QStringList{"--memory", "100M", "--jobs", "3"} << 0 << 0 << "";
        QTest::newRow("address space below the picture") << QStringList{} << 170 << 1 << "MiB";
        QTest::newRow("--memory beyond the address space") << QStringList{"--memory", "4G"} << 170 << 1 << "out of memory";
    }
    void memoryLimits()
    {
        QFETCH(QStringList, options);
        QFETCH(int, addressSpaceMB);
        QFETCH(int, status);
        QFETCH(QString, says);
#ifdef RUPELO_ASAN
        if (addressSpaceMB)
            QSKIP("an address space limit cannot be set under AddressSanitizer");
#endif
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QStringList inputs;
        for (int i = 0; i < 3; ++i) {
            inputs << dir.filePath(QStringLiteral("big%1.bmp").arg(i));
            QVERIFY(writeNoise(inputs.last(), 4096, 4096, QImage::Format_RGB32, "BMP")); // 64 MiB decoded
        }
        const QString outs = dir.filePath("outs");
        QVERIFY(QDir().mkpath(outs));
        QFile keep(outs + "/big0.bmp");
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.write("the output of an earlier run");
        keep.close();
        const Result r = runNative(QStringList{"--rect", "105,130,165,165", "--force", "--out-dir", outs} + options + inputs,
                                   [&] {
                                       if (addressSpaceMB)
                                           limit(RLIMIT_AS, rlim_t(addressSpaceMB) << 20);
                                   });
        QCOMPARE(r.status, status);
        if (status == 0) {
            QCOMPARE(r.err, QString());
            for (const QString& in : inputs) {
                const auto got = picture::read(outs + "/" + QFileInfo(in).fileName());
                QVERIFY(got);
                QCOMPARE(got->size(), QSize(4096, 4096));
            }
            return;
        }
        // Each picture failed with the reason and left its output as it was, or (once the
        // others had given their memory back) was written whole.
        const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        for (const QString& l : lines)
            QVERIFY2(l.contains(says), qPrintable(l));
        for (int i = 0; i < 3; ++i) {
            const QString out = outs + QStringLiteral("/big%1.bmp").arg(i);
            if (r.err.contains(inputs[i] + ": ")) {
                if (i == 0)
                    QCOMPARE(bytesOf(out), QByteArray("the output of an earlier run"));
                else
                    QVERIFY(!QFileInfo::exists(out));
            } else {
                const auto got = picture::read(out);
                QVERIFY(got);
                QCOMPARE(got->size(), QSize(4096, 4096));
            }
        }
        QVERIFY(namesIn(outs).size() <= 3); // no temporary file left behind
    }

    // When no thread can be started the pictures are still all done, the same as ever: no
    // wait on a worker that never comes. A picture with alpha needs a conversion on reading.
    void noThreadsToBeHad()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QStringList inputs{dir.filePath("alpha.png"), dir.filePath("plain.bmp"), dir.filePath("face.bmp")};
        QVERIFY(writeNoise(inputs[0], 1200, 900, QImage::Format_ARGB32, "PNG"));
        QVERIFY(writeNoise(inputs[1], 1500, 1000, QImage::Format_RGB32, "BMP"));
        QVERIFY(copyTo(kFixture, inputs[2]));
        const QStringList rect{"--rect", "105,130,165,165", "--jobs", "4"};
        QCOMPARE(runCli(rect + QStringList{"--out-dir", dir.filePath("free")} + inputs).status, 0);
        const Result r = runNative(rect + QStringList{"--out-dir", dir.filePath("bound")} + inputs, forbidThreads, 120);
        QCOMPARE(r.status, 0);
        QCOMPARE(r.err, QString());
        for (const char* n : {"alpha.png", "plain.bmp", "face.bmp"}) {
            QVERIFY(!bytesOf(dir.filePath("free/") + n).isEmpty());
            QCOMPARE(bytesOf(dir.filePath("bound/") + n), bytesOf(dir.filePath("free/") + n));
        }
    }

    // The system's own reason for a failed write, and the old file kept.
    void reasonsFromTheSystem_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason");
        QTest::newRow("file size limit") << "fsize" << "File too large";
        QTest::newRow("file size limit, its signal not ignored") << "fsize, signal" << "File too large";
        QTest::newRow("file size limit, temporaries with names") << "fsize, named" << "File too large";
        QTest::newRow("full disk") << "full" << "No space left on device";
    }
    void reasonsFromTheSystem()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString outs = dir.filePath("outs");
        QVERIFY(QDir().mkpath(outs));
        const QByteArray mnt = QFile::encodeName(outs);
        if (fault == "full" && ::mount("rupelo-test", mnt.constData(), "tmpfs", 0, "size=128k") != 0)
            QSKIP(qPrintable("cannot mount a small file system here: " + picture::errnoText(errno)));
        const auto unmount = qScopeGuard([&] {
            if (fault == "full")
                ::umount2(mnt.constData(), MNT_DETACH);
        });
        const QString out = outs + "/face.bmp";
        QFile keep(out);
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.write("kept");
        keep.close();
        const Result r = runNative({"--rect", "105,130,165,165", "--force", "-o", out, kFixture}, [&] {
            if (fault.startsWith("fsize")) {
                ::signal(SIGXFSZ, fault == "fsize" ? SIG_IGN : SIG_DFL);
                if (fault == "fsize, named")
                    forbidAnonymousFiles();
                limit(RLIMIT_FSIZE, 100 << 10);
            }
        });
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.trimmed().endsWith("cannot write " + out + ": " + reason), qPrintable(r.err));
        QCOMPARE(bytesOf(out), QByteArray("kept"));
        QCOMPARE(namesIn(outs), QList<QByteArray>{"face.bmp"});
    }

    // Standard output that loses what is written to it (a full device or disk, or no
    // standard output at all) is a failure, said once with the system's reason; a run
    // that writes nothing there is not troubled by it.
    void standardOutputLost_data()
    {
        QTest::addColumn<QString>("sink");  // devfull, disk (almost full), closed
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        const QStringList list{"--list-faces", "--jobs", "2", "@MANY"};
        QTest::newRow("faces listed to /dev/full") << "devfull" << list << 1 << "No space left on device";
        QTest::newRow("faces listed to a full disk") << "disk" << list << 1 << "No space left on device";
        QTest::newRow("faces listed, no standard output") << "closed" << list << 1 << "Bad file descriptor";
        QTest::newRow("help to /dev/full") << "devfull" << QStringList{"--help"} << 1 << "No space left on device";
        QTest::newRow("help, no standard output") << "closed" << QStringList{"--help"} << 1 << "Bad file descriptor";
        QTest::newRow("version to /dev/full") << "devfull" << QStringList{"--version"} << 1 << "No space left on device";
        QTest::newRow("render, no standard output") << "closed"
            << QStringList{"--rect", "105,130,165,165", "-o", "@DIR/out.bmp", kFixture} << 0 << "";
        QTest::newRow("render to /dev/full") << "devfull"
            << QStringList{"--rect", "105,130,165,165", "-o", "@DIR/out.bmp", kFixture} << 0 << "";
    }
    void standardOutputLost()
    {
        QFETCH(QString, sink);
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Sixty lines of a couple of hundred bytes each: far more than a nearly full disk
        // takes, so some are written before the disk fills.
        const QString longName = dir.filePath(QString(200, QLatin1Char('f')) + ".bmp");
        QVERIFY(QFile::link(kFixture, longName));
        QStringList expanded;
        for (const QString& a : args) {
            if (a == "@MANY")
                for (int i = 0; i < 60; ++i)
                    expanded << longName;
            else
                expanded << QString(a).replace("@DIR", dir.path());
        }
        const QString disk = dir.filePath("disk");
        const QByteArray mnt = QFile::encodeName(disk);
        QVERIFY(QDir().mkpath(disk));
        if (sink == "disk") {
            if (::mount("rupelo-test", mnt.constData(), "tmpfs", 0, "size=64k") != 0)
                QSKIP(qPrintable("cannot mount a small file system here: " + picture::errnoText(errno)));
            // All but about 4 KiB taken.
            QFile fill(disk + "/fill");
            QVERIFY(fill.open(QIODevice::WriteOnly));
            fill.write(QByteArray(60 << 10, 'x'));
            fill.close();
        }
        const auto unmount = qScopeGuard([&] {
            if (sink == "disk")
                ::umount2(mnt.constData(), MNT_DETACH);
        });
        const QByteArray listed = QFile::encodeName(disk + "/listed");
        const Result r = runNative(expanded, [&] {
            if (sink == "closed") {
                ::close(STDOUT_FILENO);
                return;
            }
            const int fd = sink == "disk" ? ::open(listed.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                          : ::open("/dev/full", O_WRONLY);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
                ::_exit(123);
        });
        QVERIFY2(r.status == status, qPrintable(QStringLiteral("status %1: %2").arg(r.status).arg(r.err)));
        if (reason.isEmpty()) {
            QCOMPARE(r.err, QString());
            return;
        }
        const QString line = "rupelo-render: standard output: " + reason + "\n";
        QVERIFY2(r.err.contains(line), qPrintable(r.err));
        QCOMPARE(r.err.count(line), 1);
        if (sink == "disk") {
            // The disk did take the first lines: the failure came later, with a write.
            QFile f(QFile::decodeName(listed));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(f.readAll().startsWith(filename::toNative(longName + " ")));
        }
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

    // Searching a 24 MP picture takes its levels on top of the picture: a --memory that holds
    // the picture (96 MiB) but not the search is refused before reading; --rect fits in it.
    void faceSearchCountsInMemory()
    {
        const QString big = tmp_.filePath("big-24mp.bmp");
        QImage img(6000, 4000, QImage::Format_RGB32);
        img.fill(qRgb(120, 124, 130));
        QVERIFY(img.save(big, "BMP"));
        img = QImage();
        const Result listed = runCli({"--list-faces", "--memory", "120M", big});
        QCOMPARE(listed.status, 1);
        QVERIFY2(listed.err.contains("MiB, more than the 120 MiB this run may use (--memory)"), qPrintable(listed.err));
        const Result rect = runCli({"--rect", "1,1,3,3", "--memory", "120M", "--force", "-o", tmp_.filePath("big-out.bmp"), big});
        QVERIFY2(rect.status == 0, qPrintable(rect.err));
        QFile::remove(big);
        QFile::remove(tmp_.filePath("big-out.bmp"));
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
    // Each output's name and format: -o by its name, --out-dir and beside the pictures by
    // each picture's own (or --format's), the written bytes judged by their signature.
    void outputsPerFormat_data()
    {
        QTest::addColumn<QStringList>("args");   // before the inputs
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QStringList>("outputs"); // NAME=SIGNATURE
        const QStringList all{"a.jpg", "b.png", "c.webp", "d.tif", "e.gif", "A.JPG", "photo", "f.heic"};
        QTest::newRow("--out-dir keeps name and format")
            << QStringList{"--out-dir", "out"} << all
            << QStringList{"out/a.jpg=jpeg", "out/b.png=png", "out/c.webp=webp", "out/d.tif=tiff", "out/e.png=png",
                           "out/A.JPG=jpeg", "out/photo.jpg=jpeg", "out/f.heic=heic"};
        QTest::newRow("beside the pictures")
            << QStringList{} << QStringList{"a.jpg", "c.webp", "e.gif", "f.heic", "g.avif"}
            << QStringList{"a-smile.jpg=jpeg", "c-smile.webp=webp", "e-smile.png=png", "f-smile.heic=heic",
                           "g-smile.avif=avif"};
        // The phone's pair: one stem in two formats is two outputs.
        QTest::newRow("A.HEIC beside A.JPG") << QStringList{"--out-dir", "out"} << QStringList{"A.HEIC", "A.JPG"}
                                             << QStringList{"out/A.HEIC=heic", "out/A.JPG=jpeg"};
        QTest::newRow("--format heic") << QStringList{"--format", "heic", "--out-dir", "out"} << QStringList{"a.jpg"}
                                       << QStringList{"out/a.heic=heic"};
        QTest::newRow("-o .avif") << QStringList{"-o", "x.avif"} << QStringList{"b.png"} << QStringList{"x.avif=avif"};
        QTest::newRow("-o .HEIF") << QStringList{"-o", "x.HEIF"} << QStringList{"a.jpg"} << QStringList{"x.HEIF=heic"};
        QTest::newRow("frowning beside") << QStringList{"--degree", "-40"} << QStringList{"b.png", "d.tif"}
                                         << QStringList{"b-frown.png=png", "d-frown.tif=tiff"};
        QTest::newRow("--format png") << QStringList{"--format", "png", "--out-dir", "out"}
                                      << QStringList{"a.jpg", "c.webp", "A.JPG"}
                                      << QStringList{"out/a.png=png", "out/c.png=png", "out/A.png=png"};
        QTest::newRow("--format jpg beside") << QStringList{"--format=jpg"} << QStringList{"b.png"}
                                             << QStringList{"b-smile.jpg=jpeg"};
        QTest::newRow("--format webp") << QStringList{"--format", "webp", "--out-dir", "out"} << QStringList{"b.png"}
                                       << QStringList{"out/b.webp=webp"};
        QTest::newRow("--format bmp") << QStringList{"--format", "bmp"} << QStringList{"a.jpg"}
                                      << QStringList{"a-smile.bmp=bmp"};
        QTest::newRow("-o .webp") << QStringList{"-o", "x.webp"} << QStringList{"a.jpg"} << QStringList{"x.webp=webp"};
        QTest::newRow("-o .TIFF") << QStringList{"-o", "x.TIFF"} << QStringList{"b.png"} << QStringList{"x.TIFF=tiff"};
        QTest::newRow("-o .jpeg") << QStringList{"-o", "x.jpeg"} << QStringList{"b.png"} << QStringList{"x.jpeg=jpeg"};
        QTest::newRow("-o other suffix: BMP") << QStringList{"-o", "x.out"} << QStringList{"a.jpg"}
                                              << QStringList{"x.out=bmp"};
        QTest::newRow("-o no suffix: BMP") << QStringList{"-o", "x"} << QStringList{"f.heic"} << QStringList{"x=bmp"};
    }
    void outputsPerFormat()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, inputs);
        QFETCH(QStringList, outputs);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QImage img = fixture_;
        const QByteArray heic = encodedHeif(img, Heif::Hevc);
        if (heic.isEmpty() && inputs.contains(QStringLiteral("f.heic")))
            QSKIP("this libheif has no HEVC encoder");
        const QMap<QString, QByteArray> made{
            {"a.jpg", encodedWithQt(img, "jpeg", 80)}, {"b.png", encodedWithQt(img, "png")}, {"c.webp", encodedWithQt(img, "webp")},
            {"d.tif", encodedWithQt(img, "tiff")},     {"A.JPG", encodedWithQt(img, "jpeg")}, {"photo", encodedWithQt(img, "jpeg")},
            {"f.heic", heic}, {"A.HEIC", heic}, {"g.avif", encodedHeif(img, Heif::Av1)}};
        for (const QString& in : inputs)
            if (in == QLatin1String("e.gif"))
                QVERIFY(QFile::copy(QStringLiteral(RUPELO_SOURCE_DIR "/tests/fixtures/pictures/plasma.gif"), dir.filePath(in)));
            else
                QVERIFY(saveBytes(made[in], dir.filePath(in)));
        const Result r = runCli(QStringList{"--rect", "2,2,30,30"} + args + inputs, dir.path());
        QCOMPARE(r.err, QString());
        QCOMPARE(r.status, 0);
        QStringList want;
        for (const QString& o : outputs) {
            const QString name = o.section(QLatin1Char('='), 0, 0);
            QCOMPARE(name + QLatin1Char('=') + signatureOf(dir.filePath(name)), o);
            want << name.section(QLatin1Char('/'), -1);
        }
        // Nothing else was written.
        const QString folder = outputs[0].contains(QLatin1Char('/')) ? dir.filePath("out") : dir.path();
        QStringList got;
        for (const QByteArray& n : namesIn(folder))
            got << QString::fromUtf8(n);
        if (folder == dir.path())
            for (const QString& in : inputs)
                got.removeAll(in);
        want.sort();
        got.sort();
        QCOMPARE(got, want);
    }

    void formatUsageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("-o with --format") << QStringList{"-o", "x.png", "--format", "png", "a.jpg"};
        QTest::newRow("a format not written") << QStringList{"--format", "gif", "a.jpg"};
        QTest::newRow("a suffix with its dot") << QStringList{"--format", ".png", "a.jpg"};
        QTest::newRow("--list-faces with --format") << QStringList{"--list-faces", "--format", "png", "a.jpg"};
        // Refused before anything is read or written: there is no GIF writer.
        QTest::newRow("-o .gif") << QStringList{"-o", "x.gif", "a.jpg"};
        QTest::newRow("-o .GIF") << QStringList{"-o", "x.GIF", "a.heic"};
    }
    void formatUsageErrors()
    {
        QFETCH(QStringList, args);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(saveBytes(encodedWithQt(fixture_, "jpeg"), dir.filePath("a.jpg")));
        const QByteArray heic = encodedHeif(fixture_, Heif::Hevc);
        QVERIFY(saveBytes(heic.isEmpty() ? encodedWithQt(fixture_, "jpeg") : heic, dir.filePath("a.heic")));
        const QStringList rect = args.contains(QStringLiteral("--list-faces")) ? QStringList{} : QStringList{"--rect", "2,2,30,30"};
        const Result r = runCli(rect + args, dir.path());
        QCOMPARE(r.status, 2);
        QVERIFY(!r.err.isEmpty());
        if (args.contains(QStringLiteral("x.gif")))
            QVERIFY2(r.err.contains("GIF is not written"), qPrintable(r.err));
        QCOMPARE(namesIn(dir.path()).size(), 2); // nothing written
    }

    // A batch of JPEGs keeps each one's quality: the output's tables are those libjpeg makes
    // for the input's quality (Qt's writer at that quality is the oracle), and it is about
    // the input's size, not a BMP's.
    void jpegKeepsQuality_data()
    {
        QTest::addColumn<int>("quality");
        for (int q : {60, 75, 90, 95})
            QTest::addRow("q%d", q) << q;
    }
    void jpegKeepsQuality()
    {
        QFETCH(int, quality);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A photo-like picture: the portrait, scaled up smoothly.
        const QImage photo = fixture_.scaled(fixture_.size() * 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QByteArray in = encodedWithQt(photo, "jpeg", quality);
        QVERIFY(saveBytes(in, dir.filePath("p.jpg")));
        QCOMPARE(runCli({"--rect", "400,500,680,680", "--out-dir", "out", "p.jpg"}, dir.path()).status, 0);
        const QByteArray out = bytesOf(dir.filePath("out/p.jpg"));
        QCOMPARE(quantTables(out), quantTables(encodedWithQt(photo, "jpeg", quality)));
        const double ratio = double(out.size()) / double(in.size());
        qInfo("quality %d: %lld bytes in, %lld out (%.3f)", quality, qlonglong(in.size()), qlonglong(out.size()), ratio);
        QVERIFY2(ratio < 1.1 && ratio > 0.8, qPrintable(QString::number(ratio)));
    }

    // A HEIC stays a HEIC and an AVIF an AVIF, at a quality that keeps the picture: the
    // output decodes to the rendered pixels within the codec's loss (measured: mean error
    // per channel and PSNR against the plain rendering of the input as read), at about the
    // input's size.
    void heifKeepsThePicture_data()
    {
        QTest::addColumn<int>("codec");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("signature");
        QTest::newRow("HEIC") << int(Heif::Hevc) << "p.heic" << "heic";
        QTest::newRow("AVIF") << int(Heif::Av1) << "p.avif" << "avif";
    }
    void heifKeepsThePicture()
    {
        QFETCH(int, codec);
        QFETCH(QString, name);
        QFETCH(QString, signature);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QImage photo = fixture_.scaled(fixture_.size() * 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QByteArray in = encodedHeif(photo, Heif(codec));
        QVERIFY2(!in.isEmpty(), "this libheif has no such encoder");
        QVERIFY(saveBytes(in, dir.filePath(name)));
        const Drag drag{400, 500, 680, 680};
        QCOMPARE(runCli({"--rect", drag.arg(), "--degree", "60", "--out-dir", "out", name}, dir.path()).status, 0);
        const QString out = dir.filePath("out/" + name);
        QCOMPARE(signatureOf(out), signature);
        const auto read = picture::read(dir.filePath(name));
        const auto got = picture::read(out);
        QVERIFY(read && got);
        const QImage want = naive::render(*read, drag.l, drag.t, drag.r, drag.b, 0.6f);
        QCOMPARE(got->size(), want.size());
        // Mean error per channel and the squared error's mean.
        const auto error = [&](const QImage& img, QRect in) {
            double sum = 0, squares = 0;
            for (int y = in.top(); y <= in.bottom(); ++y) {
                const auto* a = reinterpret_cast<const QRgb*>(img.constScanLine(y));
                const auto* b = reinterpret_cast<const QRgb*>(want.constScanLine(y));
                for (int x = in.left(); x <= in.right(); ++x)
                    for (int d : {qRed(a[x]) - qRed(b[x]), qGreen(a[x]) - qGreen(b[x]), qBlue(a[x]) - qBlue(b[x])}) {
                        sum += std::abs(d);
                        squares += double(d) * d;
                    }
            }
            const double n = 3.0 * in.width() * in.height();
            return std::pair{sum / n, squares / n};
        };
        const auto [mean, squared] = error(*got, want.rect());
        const double psnr = 10 * std::log10(255.0 * 255.0 / squared);
        // Where the drag changed the picture, it changed it by more than the codec loses.
        const QRect dragged(drag.l + 1, drag.t, drag.r - drag.l, drag.b - drag.t);
        const double unchanged = error(*read, dragged).first;
        const double there = error(*got, dragged).first;
        const double ratio = double(bytesOf(out).size()) / double(in.size());
        qInfo("%s: mean error %.2f, PSNR %.1f dB; in the drag %.2f (the input's %.2f); %lld bytes in, %lld out (%.2f)",
              qPrintable(signature), mean, psnr, there, unchanged, qlonglong(in.size()), qlonglong(bytesOf(out).size()),
              ratio);
        QVERIFY2(mean < 1.5 && psnr > 40, qPrintable(QString::number(mean)));
        QVERIFY2(there < unchanged / 3, qPrintable(QString::number(there)));
        QVERIFY2(ratio < 1.5 && ratio > 0.3, qPrintable(QString::number(ratio)));
    }

    // The colour profile of the input is kept by every output with a place for one (JPEG,
    // PNG, WebP, TIFF, HEIC, AVIF; read back by Qt's readers and by libheif), BMP aside; the
    // pixels are not converted.
    void profileKept_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        for (const char* out : {"o.jpg", "o.png", "o.webp", "o.tif", "o.heic", "o.avif", "o.bmp"}) {
            QTest::addRow("JPEG to %s", out) << "p.jpg" << out;
            QTest::addRow("HEIC to %s", out) << "p.heic" << out;
        }
        QTest::newRow("PNG to PNG") << "p.png" << "o.png";
        QTest::newRow("palette PNG to TIFF") << "palette.png" << "o.tif";
    }
    void profileKept()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QColorSpace adobe(QColorSpace::AdobeRgb);
        QImage src = fixture_;
        src.setColorSpace(adobe);
        QByteArray input;
        if (in.endsWith(".heic")) {
            const QByteArray plain = encodedHeif(src, Heif::Hevc);
            QVERIFY(!plain.isEmpty());
            // The same picture with the profile, as a phone writes it: made by libheif here.
            heifwriter::Extras extras;
            extras.icc = adobe.iccProfile();
            QString why;
            QVERIFY2(heifwriter::encode(src, formats::Format::Heic, 95, extras, &input, &why), qPrintable(why));
            QCOMPARE(testsupport::decodedHeif(input).icc, adobe.iccProfile());
        } else {
            const bool palette = in.startsWith("palette");
            QImage few = palette ? src.convertToFormat(QImage::Format_Indexed8) : src;
            few.setColorSpace(adobe);
            input = encodedWithQt(few, in.endsWith(".png") ? "png" : "jpeg", 95);
            QCOMPARE(QImage::fromData(input).format() == QImage::Format_Indexed8, palette);
            QVERIFY(QImage::fromData(input).colorSpace() == adobe);
        }
        QVERIFY(saveBytes(input, dir.filePath(in)));
        QCOMPARE(runCli({"--rect", "105,130,165,165", "-o", out, in}, dir.path()).status, 0);
        const QByteArray written = bytesOf(dir.filePath(out));
        QColorSpace got;
        if (out.endsWith(".heic") || out.endsWith(".avif"))
            got = QColorSpace::fromIccProfile(testsupport::decodedHeif(written).icc);
        else
            got = QImage::fromData(written).colorSpace();
        if (out.endsWith(".bmp"))
            QVERIFY(!got.isValid());
        else
            QVERIFY2(got == adobe, qPrintable(got.description()));
    }

    // A transparent picture keeps its transparency: the renderer moves whole pixels, alpha
    // with them, and every output with an alpha channel (PNG, WebP, TIFF, HEIC, AVIF) holds
    // it, read back by the format's own reader; a BMP stays 24-bit colour. The oracle for
    // the alpha: the plain rendering of a grey picture whose every pixel is its alpha.
    // The window's save is the same file.
    void alphaKept_data()
    {
        QTest::addColumn<QString>("out");
        QTest::addColumn<int>("tolerance"); // the codec's loss, in alpha and colour
        QTest::newRow("png") << "o.png" << 0;
        QTest::newRow("webp") << "o.webp" << 24;
        QTest::newRow("tif") << "o.tif" << 0;
        QTest::newRow("heic") << "o.heic" << 24;
        QTest::newRow("avif") << "o.avif" << 24;
        QTest::newRow("bmp") << "o.bmp" << -1;
    }
    void alphaKept()
    {
        QFETCH(QString, out);
        QFETCH(int, tolerance);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The portrait fading out from left to right, and a fully transparent hole.
        QImage src = fixture_.convertToFormat(QImage::Format_ARGB32);
        QImage alphaAsGrey(src.size(), QImage::Format_RGB32);
        for (int y = 0; y < src.height(); ++y)
            for (int x = 0; x < src.width(); ++x) {
                int a = 255 - x * 255 / src.width();
                if (std::abs(x - 140) < 20 && std::abs(y - 150) < 20)
                    a = 0;
                const QRgb c = src.pixel(x, y);
                src.setPixel(x, y, qRgba(qRed(c), qGreen(c), qBlue(c), a));
                alphaAsGrey.setPixel(x, y, qRgb(a, a, a));
            }
        QVERIFY(saveBytes(encodedWithQt(src, "png"), dir.filePath("p.png")));
        const Drag drag{105, 130, 165, 165};
        QCOMPARE(runCli({"--rect", drag.arg(), "-o", out, "p.png"}, dir.path()).status, 0);
        const QByteArray written = bytesOf(dir.filePath(out));
        const QImage wantColour = naive::render(src.convertToFormat(QImage::Format_RGB32), drag.l, drag.t, drag.r,
                                                drag.b, 0.75f);
        const QImage wantAlpha = naive::render(alphaAsGrey, drag.l, drag.t, drag.r, drag.b, 0.75f);
        const bool heif = out.endsWith(".heic") || out.endsWith(".avif");
        // Straight, not premultiplied (libtiff writes associated alpha, and Qt reads it so).
        const QImage got = (heif ? testsupport::decodedHeif(written).picture : QImage::fromData(written))
                               .convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(got.size(), src.size());
        if (tolerance < 0) {
            // BMP: 24-bit colour, the colours as the renderer left them.
            QVERIFY(!QImage::fromData(written).hasAlphaChannel());
            QCOMPARE(got.convertToFormat(QImage::Format_RGB32), wantColour);
        } else {
            int worstAlpha = 0, worstColour = 0;
            for (int y = 0; y < got.height(); ++y)
                for (int x = 0; x < got.width(); ++x) {
                    const QRgb g = got.pixel(x, y), c = wantColour.pixel(x, y);
                    const int a = qRed(wantAlpha.pixel(x, y));
                    worstAlpha = std::max(worstAlpha, std::abs(qAlpha(g) - a));
                    // Colour only where it shows.
                    if (a >= 128)
                        worstColour = std::max({worstColour, std::abs(qRed(g) - qRed(c)), std::abs(qGreen(g) - qGreen(c)),
                                                std::abs(qBlue(g) - qBlue(c))});
                }
            qInfo("%s: alpha off by %d at most, colour by %d", qPrintable(out), worstAlpha, worstColour);
            QVERIFY2(worstAlpha <= tolerance, qPrintable(QString::number(worstAlpha)));
            QVERIFY2(worstColour <= std::max(tolerance, 1) * 3, qPrintable(QString::number(worstColour)));
        }
        // The window: the same file.
        const QString formOut = dir.filePath("form-" + out);
        QVERIFY(!mainWindowSaves(dir.filePath("p.png"), drag, 75, formOut).isNull());
        QVERIFY2(bytesOf(formOut) == written, "the window's file differs from the command line's");
    }

    // One density: the window and the command line write the same file for a JPEG whatever
    // its JFIF header says, a density the file does not state (units 0: only the pixels'
    // shape) being 96 dpi in both, whatever screen the window is on.
    void oneDensity_data()
    {
        QTest::addColumn<int>("unit"); // JFIF's: 0 none, 1 per inch, 2 per cm
        QTest::addColumn<int>("density");
        QTest::addColumn<QString>("out");
        QTest::addColumn<int>("dotsPerMeter"); // what a BMP output says
        QTest::newRow("100 x 100, no unit, as BMP") << 0 << 100 << "o.bmp" << 3780;
        QTest::newRow("100 x 100, no unit, as JPEG") << 0 << 100 << "o.jpg" << 0;
        QTest::newRow("100 x 100, no unit, as PNG") << 0 << 100 << "o.png" << 0;
        QTest::newRow("100 x 100, no unit, as TIFF") << 0 << 100 << "o.tif" << 0;
        QTest::newRow("72 dpi, as BMP") << 1 << 72 << "o.bmp" << 2834;
        QTest::newRow("50 per cm, as PNG") << 2 << 50 << "o.png" << 0;
    }
    void oneDensity()
    {
        QFETCH(int, unit);
        QFETCH(int, density);
        QFETCH(QString, out);
        QFETCH(int, dotsPerMeter);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QByteArray jpeg = encodedWithQt(fixture_, "jpeg", 90);
        // Qt's writer starts with its JFIF segment: FF D8, FF E0, length, "JFIF\0", version.
        QVERIFY(jpeg.mid(6, 5) == QByteArray("JFIF\0", 5));
        jpeg[13] = char(unit);
        jpeg[14] = char(density >> 8), jpeg[15] = char(density & 255);
        jpeg[16] = char(density >> 8), jpeg[17] = char(density & 255);
        QVERIFY(saveBytes(jpeg, dir.filePath("p.jpg")));
        const Drag drag{105, 130, 165, 165};
        QCOMPARE(runCli({"--rect", drag.arg(), "-o", out, "p.jpg"}, dir.path()).status, 0);
        const QString formOut = dir.filePath("form-" + out);
        QVERIFY(!mainWindowSaves(dir.filePath("p.jpg"), drag, 75, formOut).isNull());
        const QByteArray cli = bytesOf(dir.filePath(out));
        QVERIFY(!cli.isEmpty());
        QVERIFY2(bytesOf(formOut) == cli, "the window's file differs from the command line's");
        if (dotsPerMeter) {
            const QByteArray bmp = cli.mid(38, 8); // biXPelsPerMeter, biYPelsPerMeter
            QCOMPARE(qFromLittleEndian<qint32>(bmp.constData()), dotsPerMeter);
            QCOMPARE(qFromLittleEndian<qint32>(bmp.constData() + 4), dotsPerMeter);
        }
    }

    // What a photo carries comes through a batch in every format that has a place for it:
    // its EXIF (the make, the date, the GPS position) with the orientation 1, since the
    // pixels are upright now, and without the stored thumbnail of the picture before the
    // change; its XMP; its IPTC (moved into the XMP where the format has no place for IPTC).
    // The window's save writes the same file. --strip-metadata writes none, nor does BMP.
    void metadataKept_data()
    {
        QTest::addColumn<QString>("out");
        QTest::addColumn<bool>("strip");
        QTest::addColumn<QString>("iptc"); // where the keyword goes: "iptc", "xmp", or nowhere
        QTest::newRow("jpg") << "o.jpg" << false << "iptc";
        QTest::newRow("png") << "o.png" << false << "iptc";
        QTest::newRow("webp") << "o.webp" << false << "xmp";
        QTest::newRow("tif") << "o.tif" << false << "iptc";
        QTest::newRow("heic") << "o.heic" << false << "xmp";
        QTest::newRow("avif") << "o.avif" << false << "xmp";
        QTest::newRow("bmp: no place") << "o.bmp" << false << "";
        QTest::newRow("jpg, --strip-metadata") << "o.jpg" << true << "";
        QTest::newRow("heic, --strip-metadata") << "o.heic" << true << "";
    }
    void metadataKept()
    {
        QFETCH(QString, out);
        QFETCH(bool, strip);
        QFETCH(QString, iptc);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Stored on its side (turned left) with orientation 6: upright, it is the fixture.
        const QImage sideways = fixture_.transformed(QTransform().rotate(-90));
        const QByteArray in = testsupport::withTags(encodedWithQt(sideways, "jpeg", 95), 6);
        QVERIFY(!in.isEmpty());
        QCOMPARE(testsupport::tagsOf(in).make, QStringLiteral("RupeloCam"));
        QVERIFY(testsupport::tagsOf(in).thumbnail);
        QVERIFY(saveBytes(in, dir.filePath("p.jpg")));
        const Drag drag{105, 130, 165, 165};
        QStringList args{"--rect", drag.arg(), "-o", out, "p.jpg"};
        if (strip)
            args.prepend("--strip-metadata");
        const Result r = runCli(args, dir.path());
        QCOMPARE(r.err, QString());
        QCOMPARE(r.status, 0);
        const QByteArray written = bytesOf(dir.filePath(out));
        const auto back = picture::read(dir.filePath(out));
        QVERIFY(back);
        // Upright as written: nothing turns it again.
        QCOMPARE(back->size(), fixture_.size());
        const testsupport::PhotoTags t = testsupport::tagsOf(written);
        if (strip || iptc.isEmpty()) {
            QCOMPARE(t.make, QString());
            QCOMPARE(t.title, QString());
            QCOMPARE(t.keyword, QString());
            QCOMPARE(t.xmpKeyword, QString());
        } else {
            QCOMPARE(t.make, QStringLiteral("RupeloCam"));
            QCOMPARE(t.taken, QStringLiteral("2026:05:04 10:11:12"));
            QCOMPARE(t.latitude, QStringLiteral("35/1 41/1 2/1"));
            QCOMPARE(t.orientation, 1);
            QVERIFY(!t.thumbnail);
            QVERIFY2(t.title.contains("Picnic"), qPrintable(t.title));
            QCOMPARE(t.xmpOrientation, QStringLiteral("1"));
            if (iptc == QLatin1String("iptc"))
                QCOMPARE(t.keyword, QStringLiteral("beach"));
            else
                QCOMPARE(t.xmpKeyword, QStringLiteral("beach"));
        }
        if (strip)
            return;
        // The window: the same file.
        const QString formOut = dir.filePath("form-" + out);
        QVERIFY(!mainWindowSaves(dir.filePath("p.jpg"), drag, 75, formOut).isNull());
        QVERIFY2(bytesOf(formOut) == written, "the window's file differs from the command line's");
    }

    // A batch of big pictures, for ending in the middle of a write.
    QStringList bigInputs(int count)
    {
        const QString folder = tmp_.filePath("big");
        const QString first = folder + "/big0.bmp";
        if (!QFileInfo::exists(first)) {
            QDir().mkpath(folder);
            if (!writeNoise(first, 4000, 3000, QImage::Format_RGB32, "BMP"))
                return {};
        }
        QStringList inputs{first};
        for (int i = 1; i < count; ++i) {
            const QString name = folder + QStringLiteral("/big%1.bmp").arg(i);
            // Names of their own for one file: each has an output of its own.
            if (!QFileInfo::exists(name) && ::link(QFile::encodeName(first).constData(), QFile::encodeName(name).constData()) != 0)
                return {};
            inputs << name;
        }
        return inputs;
    }

    // A batch of small pictures, names of their own for one file.
    QStringList smallInputs(int count)
    {
        const QString folder = tmp_.filePath("small");
        QDir().mkpath(folder);
        const QString first = folder + "/s0.bmp";
        if (!QFileInfo::exists(first) && !writeNoise(first, 48, 48, QImage::Format_RGB32, "BMP"))
            return {};
        QStringList inputs;
        for (int i = 0; i < count; ++i) {
            const QString name = folder + QStringLiteral("/s%1.bmp").arg(i);
            if (!QFileInfo::exists(name) && ::link(QFile::encodeName(first).constData(), QFile::encodeName(name).constData()) != 0)
                return {};
            inputs << name;
        }
        return inputs;
    }

    QList<QByteArray> hiddenNames(const QString& folder)
    {
        QList<QByteArray> hidden;
        for (const QByteArray& n : namesIn(folder))
            if (n.startsWith('.'))
                hidden << n;
        return hidden;
    }

    // Ended by a signal in the middle of writing a picture, the batch leaves no temporary,
    // and it ends as the signal ends a program (a shell shows 128 + the signal's number).
    // On the disk the file being written has no name yet; where the file system cannot do
    // that, it has one, and the batch removes it.
    void signalsLeaveNoTemporaries_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("sig");
        for (const char* where : {"disk", "no anonymous files"})
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(where, QString::fromLatin1(sigabbrev_np(sig)))))
                    << QString(where) << sig;
    }
    void signalsLeaveNoTemporaries()
    {
        QFETCH(QString, where);
        QFETCH(int, sig);
        const QStringList inputs = bigInputs(8);
        QVERIFY(!inputs.isEmpty());
        QTemporaryDir dir;
        const QString outs = dir.filePath("outs");
        QVERIFY(QDir().mkpath(outs));
        const pid_t pid = startNative(QStringList{"--rect", "10,10,50,50", "--jobs", "2", "--out-dir", outs} + inputs,
                                      where == "disk");
        const bool writing = writingInto(pid, QFile::encodeName(outs));
        ::kill(pid, sig);
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY2(writing, "the batch ended before it wrote");
        QVERIFY2(WIFSIGNALED(status), qPrintable(QString::number(status)));
        QCOMPARE(WTERMSIG(status), sig);
        QCOMPARE(hiddenNames(outs), QList<QByteArray>{});
        // What was written is whole.
        for (const QByteArray& n : namesIn(outs))
            QVERIFY2(picture::read(outs + '/' + QString::fromLatin1(n)), n.constData());
    }

    // Many small pictures written at once by several jobs where every temporary has a name,
    // a signal at a moment of its own each time: another job may be naming its next
    // temporary while the signal is handled, and that one too is gone when the batch ends.
    void signalsAmidManyWritesLeaveNoTemporaries()
    {
        const QStringList inputs = smallInputs(400);
        QVERIFY(!inputs.isEmpty());
        std::mt19937 random(7);
        for (int round = 0; round < 40; ++round) {
            QTemporaryDir dir;
            const QString outs = dir.filePath("outs");
            QVERIFY(QDir().mkpath(outs));
            const pid_t pid = startNative(QStringList{"--rect", "1,1,3,3", "--jobs", "4", "--out-dir", outs} + inputs, false);
            const bool writing = writingInto(pid, QFile::encodeName(outs));
            ::usleep(useconds_t(random() % 20000));
            ::kill(pid, SIGTERM);
            int status = 0;
            QCOMPARE(::waitpid(pid, &status, 0), pid);
            QVERIFY2(writing, "the batch ended before it wrote");
            QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM, qPrintable(QString::number(status)));
            QCOMPARE(hiddenNames(outs), QList<QByteArray>{});
        }
    }

    // A signal after hundreds of pictures written by one batch still finds the temporary being
    // written: each one written and put in place gives its place in the signal handler's list
    // back (the list has room for a few hundred at once, not for every file of a long batch).
    void signalsAfterManyWritesLeaveNoTemporaries()
    {
        const int many = 300;
        const QStringList inputs = smallInputs(many);
        QVERIFY(!inputs.isEmpty());
        const QStringList big = bigInputs(4);
        QVERIFY(!big.isEmpty());
        QTemporaryDir dir;
        const QString outs = dir.filePath("outs");
        QVERIFY(QDir().mkpath(outs));
        // Every temporary with a name from the start, one picture at a time: the small ones
        // first, then a big one that takes a while to write.
        const pid_t pid = startNative(QStringList{"--rect", "1,1,3,3", "--jobs", "1", "--out-dir", outs} + inputs + big, false);
        const bool writing = writingInto(pid, QFile::encodeName(outs), 120, ".big");
        const qsizetype written = namesIn(outs).size() - hiddenNames(outs).size();
        ::kill(pid, SIGTERM);
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY2(writing, "the batch never wrote a big picture");
        QVERIFY2(written >= many, qPrintable(QString::number(written)));
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM, qPrintable(QString::number(status)));
        QCOMPARE(hiddenNames(outs), QList<QByteArray>{});
    }

    // kill -9 during a save: where the file system lets a file be written without a name,
    // nothing is left; elsewhere the hidden temporary is removed by the next run writing
    // into the folder once it is plainly abandoned.
    void killedOutrightLeavesNothingForLong_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("disk") << "disk";
        QTest::newRow("no anonymous files") << "no anonymous files";
    }
    void killedOutrightLeavesNothingForLong()
    {
        QFETCH(QString, where);
        const QStringList inputs = bigInputs(8);
        QVERIFY(!inputs.isEmpty());
        QTemporaryDir dir;
        const QString outs = dir.filePath("outs");
        QVERIFY(QDir().mkpath(outs));
        const pid_t pid = startNative(QStringList{"--rect", "10,10,50,50", "--jobs", "2", "--out-dir", outs} + inputs,
                                      where == "disk");
        const bool writing = writingInto(pid, QFile::encodeName(outs));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        QVERIFY2(writing, "the batch ended before it wrote");
        const QList<QByteArray> left = hiddenNames(outs);
        if (where == "disk")
            QCOMPARE(left, QList<QByteArray>{});
        else // one temporary for each of the two jobs that was writing at the kill
            QVERIFY2(!left.isEmpty() && left.size() <= 2, qPrintable(QString::number(left.size())));
        // A minute and more later, the next run into the folder.
        const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        for (const QByteArray& n : left)
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(outs + '/' + QString::fromLatin1(n)).constData(), hourAgo, 0), 0);
        QCOMPARE(runNative({"--rect", "105,130,165,165", "--out-dir", outs, kFixture}).status, 0);
        QCOMPARE(hiddenNames(outs), QList<QByteArray>{});
    }
};

QTEST_MAIN(TestCli)
#include "test_cli.moc"
