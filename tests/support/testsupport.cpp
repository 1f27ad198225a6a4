/*
 * Gives the suites a sound backend that records, waits that keep the event loop running, synthetic
 * mouse input, and a few process and file system helpers. waitFor is the base of the other
 * blocking waits on the window, whereas whenModal returns at once and works from a timer. The
 * recorder is in force from its construction to its destruction.
 */
#include "testsupport.h"
#include "imaging/filename.h"

#include <QApplication>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QThread>
#include <QtTest>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <cstring>

#include <cstdio>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// Installing the recorder hands back the backend it displaces, kept for the destructor; nested
// recorders must therefore go in reverse order.
RecordingSound::RecordingSound(uint16_t d) : devices(d), previous_(sound::setBackend(this))
{
    clock_.start();
}

RecordingSound::~RecordingSound() { sound::setBackend(previous_); }

int16_t RecordingSound::play(const QString& name, uint16_t flags)
{
    // Recorded even with no devices; only the returned value then tells that nothing would play.
    requests.push_back({name, flags, clock_.elapsed()});
    return devices ? 1 : 0;
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        // One last look, so a condition met during the final round of events still counts.
        if (t.elapsed() > timeoutMs)
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

bool readingsDone(int timeoutMs)
{
    // Any override cursor counts as a reading still going, whoever set it.
    return waitFor([] { return QGuiApplication::overrideCursor() == nullptr; }, timeoutMs);
}

void placementRows(std::initializer_list<Placement> rows)
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("rect");
    for (const Placement& p : rows)
        QTest::newRow(p.row) << QString::fromUtf8(p.name) << p.rect;
}

void checkPlacement(const QWidget* window)
{
    QFETCH(QString, name);
    QFETCH(QRect, rect);
    QVERIFY(window);
    const QWidget* w = window->findChild<QWidget*>(name);
    QVERIFY2(w, qPrintable(name + " is not there"));
    QCOMPARE(w->parentWidget(), window);
    QCOMPARE(w->geometry(), rect);
}

QWidget* waitForModal(int timeoutMs)
{
    QWidget* w = nullptr;
    // The condition also stores the widget, so after a timeout w holds nullptr from the last look.
    waitFor([&] { return (w = QApplication::activeModalWidget()) != nullptr; }, timeoutMs);
    return w;
}

void whenModal(QObject* scope, std::function<bool(QWidget*)> act, int timeoutMs)
{
    auto* poll = new QTimer(scope);
    // Shared, because the lambda goes on using the clock after this function has returned.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    poll->setInterval(0); // every pass of whichever loop runs, the first of a modal one included
    QObject::connect(poll, &QTimer::timeout, scope, [poll, clock, act, timeoutMs] {
        if (!poll->isActive())
            return;
        QWidget* w = QApplication::activeModalWidget();
        const bool over = clock->elapsed() >= timeoutMs;
        if (!over && !w)
            return;
        // Stopped before act, which may run a modal loop of its own.
        poll->stop();
        // At the deadline act still gets one call if a window is up; after that the timer goes,
        // whatever act returned.
        if ((w && act(w)) || over) {
            poll->deleteLater();
            return;
        }
        // act declined and time remains, so polling goes on.
        poll->start();
    });
    poll->start();
}

void doubleClick(QListWidget* list, QListWidgetItem* item)
{
    // An item scrolled out of sight has its rectangle outside the viewport, so it is brought into
    // view before its centre is taken.
    list->scrollToItem(item);
    const QPointF at = list->visualItemRect(item).center();
    QWidget* vp = list->viewport();
    // held is the state after the event, hence no button on a release.
    auto send = [&](QEvent::Type t, Qt::MouseButtons held) {
        QMouseEvent e(t, at, vp->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(vp, &e);
    };
    send(QEvent::MouseButtonPress, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, Qt::NoButton);
    send(QEvent::MouseButtonDblClick, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, Qt::NoButton);
}

QList<QByteArray> namesIn(const QString& folder)
{
    QList<QByteArray> names;
    // Names come from readdir as raw bytes, so one that is not valid text is still listed
    // unchanged.
    if (DIR* d = ::opendir(filename::toNative(folder).constData())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names << QByteArray(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

int inChild(const std::function<int()>& f, int seconds)
{
    // Flushed before the fork, or the child would inherit pending output and could print it a
    // second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and static destructors inherited from the test. Only the low
    // eight bits of f's result arrive: 256 reads as 0.
    if (pid == 0)
        ::_exit(f());
    if (pid < 0)
        return -2;
    // One look every 10 ms, so 60 seconds make 6000 rounds.
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The killed child has been waited for by now, so no zombie is left.
    return -1;
}

unsigned long long addressSpaceInUse()
{
    long long pages = 0;
    // The first field is the total size in pages: 5000 pages of 4096 bytes give 20,480,000. A
    // failed read gives 0.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lld", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return (unsigned long long)(pages) * (unsigned long long)(::sysconf(_SC_PAGESIZE));
}

QImage groupOfPortraits(const QString& portrait)
{
    QImage img(1100, 460, QImage::Format_RGB32);
    img.fill(qRgb(128, 128, 128));
    const QImage p = QImage(portrait).convertToFormat(QImage::Format_RGB32);
    QPainter painter(&img);
    painter.drawImage(QPoint(20, 80), p);
    // Stretched to this rectangle whatever the portrait's size, while the other two keep their
    // own; it ends at x = 720, 40 pixels before the third.
    painter.drawImage(QRect(360, 20, 360, 396), p.mirrored(true, false));
    painter.drawImage(QPoint(760, 100), p);
    return img;
}

} // namespace testsupport
