// The file dialog on a folder of 100,000 files, two thirds of them pictures: how long until
// the lists show it, against `ls` of the same folder in the same run; the longest time the
// window goes without answering meanwhile, against 100 ms; and leaving that folder for a
// small one, against a change between two small folders.
#include "dialog/frmOpen.h"
#include "main/Form1.h"
#include "platform/fonts.h"

#include "testsupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int fileCount = 100000;

bool makeFiles(const QString& dir, int n)
{
    for (int i = 0; i < n; ++i) {
        // Mixed case and lengths, as a camera folder and its exports look.
        const QByteArray name = QFile::encodeName(
            dir + QStringLiteral("/%1_%2.%3").arg(i % 7 ? "img" : "Scan").arg(i, 6, 10, QLatin1Char('0'))
                      .arg(i % 3 == 0 ? (i % 2 ? "BMP" : "bmp") : (i % 3 == 1 ? "jpg" : "txt")));
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
    }
    return true;
}

// Seconds `ls DIR > /dev/null` takes.
double lsSeconds(const QString& dir)
{
    const QByteArray d = QFile::encodeName(dir);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("ls"), const_cast<char*>(d.constData()), nullptr};
    QElapsedTimer t;
    t.start();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ls", &fa, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = double(t.nsecsElapsed()) / 1e9;
    posix_spawn_file_actions_destroy(&fa);
    return s;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the event loop until done() holds, recording the longest gap between the ticks of a
// 5 ms timer: the longest the window went without answering.
struct Watch {
    double seconds = 0;
    double longestGapMs = 0;
};

template <class Done>
Watch runUntil(Done done)
{
    Watch w;
    QElapsedTimer clock;
    qint64 last = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        w.longestGapMs = std::max(w.longestGapMs, double(now - last) / 1e6);
        last = now;
    });
    clock.start();
    probe.start();
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 now = clock.nsecsElapsed();
    w.longestGapMs = std::max(w.longestGapMs, double(now - last) / 1e6);
    w.seconds = double(now) / 1e9;
    return w;
}

// The dialog's lists painted since the flag was cleared.
class Painted : public QObject {
public:
    bool seen = false;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            seen = true;
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    fonts::installSubstitutions();
    testsupport::RecordingSound silence(0); // no device: nothing is played

    QTemporaryDir tmp;
    const QString big = tmp.filePath("big"), small = tmp.filePath("small"), other = tmp.filePath("other");
    for (const QString& d : {big, small, other})
        QDir().mkpath(d);
    if (!tmp.isValid() || !makeFiles(big, fileCount) || !makeFiles(small, 12) || !makeFiles(other, 12)) {
        std::fprintf(stderr, "bench_filedialog: cannot make the folders in %s\n", qPrintable(tmp.path()));
        return 1;
    }
    // makeFiles() names every third file *.bmp or *.BMP and every third *.jpg: the list
    // shows both (the rest are *.txt).
    const int pictures = (fileCount + 2) / 3 + (fileCount + 1) / 3;

    Form1 form;
    form.startUp(QString());
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        std::fprintf(stderr, "bench_filedialog: the window was never exposed\n");
    const QString startDir = QDir::currentPath();

    std::vector<double> lsRuns, shownRuns, gapRuns, leaveRuns, smallRuns, leaveGapRuns;
    int rereads = 0, wrong = 0;
    lsSeconds(big); // the folder in the cache for everybody
    for (int rep = 0; rep < 5; ++rep) {
        lsRuns.push_back(lsSeconds(big));

        // Open the dialog on the big folder, as the main window does, until both lists are
        // filled and painted.
        QDir::setCurrent(big);
        Painted painted;
        frmOpen* d = nullptr;
        const Watch shown = runUntil([&] {
            if (!d) {
                d = frmOpen::instance();
                d->filOpen->setEnabled(true);
                d->Label2->setText(frmOpen::openTitle);
                d->filOpen->viewport()->installEventFilter(&painted);
                d->show();
                return false;
            }
            if (d->filOpen->listing() || d->dirOpen->listing() || d->filOpen->count() != pictures)
                return false;
            if (!painted.seen) {
                d->filOpen->viewport()->update();
                return false;
            }
            return true;
        });
        shownRuns.push_back(shown.seconds);
        gapRuns.push_back(shown.longestGapMs);

        // Leave it for a small folder; watch whether the big one is read again meanwhile.
        const int ino = inotify_init1(IN_NONBLOCK);
        inotify_add_watch(ino, QFile::encodeName(big).constData(), IN_OPEN);
        bool asked = false;
        const Watch leave = runUntil([&] {
            if (!asked) {
                asked = true;
                d->dirOpen->setPath(small);
                return false;
            }
            return !d->filOpen->listing() && !d->dirOpen->listing();
        });
        char buf[4096];
        for (ssize_t n; (n = read(ino, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                rereads += (ev->mask & IN_OPEN) ? 1 : 0;
                p += sizeof(inotify_event) + ev->len;
            }
        ::close(ino);
        wrong += d->filOpen->count() != 8;
        leaveRuns.push_back(leave.seconds);
        leaveGapRuns.push_back(leave.longestGapMs);

        // A change between two small folders, for comparison.
        asked = false;
        const Watch hop = runUntil([&] {
            if (!asked) {
                asked = true;
                d->dirOpen->setPath(other);
                return false;
            }
            return !d->filOpen->listing() && !d->dirOpen->listing();
        });
        smallRuns.push_back(hop.seconds);
        d->close();
        QTest::qWait(20);
        QDir::setCurrent(startDir);
    }

    const double ls = median(lsRuns), shown = median(shownRuns);
    std::printf("file dialog, %d files (%d pictures): shown in %.3f s; `ls` of the folder %.3f s; ratio %.2f "
                "(median of %zu)\n",
                fileCount, pictures, shown, ls, shown / ls, shownRuns.size());
    const double worst = *std::max_element(gapRuns.begin(), gapRuns.end());
    std::printf("file dialog, %d files: longest time without answering input %.1f ms = %.2f of the 100 ms limit "
                "(worst of %zu)\n",
                fileCount, worst, worst / 100.0, gapRuns.size());
    const double leave = median(leaveRuns), hop = median(smallRuns);
    const double leaveWorst = *std::max_element(leaveGapRuns.begin(), leaveGapRuns.end());
    std::printf("file dialog, leaving that folder for a small one: %.1f ms; between two small folders %.1f ms; "
                "ratio %.2f; the folder left read again %d times; longest time without answering %.1f ms%s\n",
                leave * 1e3, hop * 1e3, leave / hop, rereads, leaveWorst, wrong ? "; WRONG LISTS" : "");
    return 0;
}
