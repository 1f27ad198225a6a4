#include "testsupport.h"
#include "imaging/filename.h"

#include <QApplication>
#include <QListWidget>
#include <QMouseEvent>
#include <QThread>
#include <QtTest>
#include <QWidget>
#include <algorithm>
#include <cstring>

#include <dirent.h>

namespace testsupport {

RecordingSound::RecordingSound(uint16_t d) : devices(d), previous_(sound::setBackend(this))
{
    clock_.start();
}

RecordingSound::~RecordingSound() { sound::setBackend(previous_); }

int16_t RecordingSound::play(const QString& name, uint16_t flags)
{
    requests.push_back({name, flags, clock_.elapsed()});
    return devices ? 1 : 0;
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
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
    waitFor([&] { return (w = QApplication::activeModalWidget()) != nullptr; }, timeoutMs);
    return w;
}

void doubleClick(QListWidget* list, QListWidgetItem* item)
{
    list->scrollToItem(item);
    const QPointF at = list->visualItemRect(item).center();
    QWidget* vp = list->viewport();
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
    if (DIR* d = ::opendir(filename::toNative(folder).constData())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names << QByteArray(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace testsupport
