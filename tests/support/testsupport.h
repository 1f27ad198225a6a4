#pragma once
// Helpers shared by the QtTest suites.
#include "platform/sound.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>
#include <QVector>
#include <functional>
#include <initializer_list>

class QObject;
class QWidget;
class QListWidget;
class QListWidgetItem;

namespace testsupport {

// Records every sound request instead of playing it.
class RecordingSound : public sound::Backend {
public:
    struct Request {
        QString name;
        uint16_t flags;
        qint64 atMs;
    };
    explicit RecordingSound(uint16_t devices = 1);
    ~RecordingSound() override;
    uint16_t deviceCount() override { return devices; }
    int16_t play(const QString& name, uint16_t flags) override;

    uint16_t devices;
    QVector<Request> requests;

private:
    sound::Backend* previous_;
    QElapsedTimer clock_;
};

// Process events until pred() holds or the deadline passes; returns pred().
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 5000);
// Waits until the opens and pastes being decoded off the window's thread are over and what
// they bring has been taken (their busy cursor is gone); false when one is still going.
bool readingsDone(int timeoutMs = 60000);

// The events a real double-click on an item delivers (QTest::mouseDClick brings no
// double-click to an item view here).
void doubleClick(QListWidget* list, QListWidgetItem* item);

// A table of where a window's controls sit: the row's name, the control's object name, and
// its rectangle in pixels of the window. placementRows() adds the columns "name" and "rect"
// and the rows; checkPlacement() judges the current row: the control is a child of the
// window and has that rectangle.
struct Placement {
    const char* row;
    const char* name;
    QRect rect;
};
void placementRows(std::initializer_list<Placement> rows);
void checkPlacement(const QWidget* window);

// Every name in a folder, as bytes, sorted; empty when it cannot be read.
QList<QByteArray> namesIn(const QString& folder);

// The modal widget that appears next (waiting up to timeoutMs), or nullptr.
QWidget* waitForModal(int timeoutMs = 5000);
// Calls act with the active modal window whenever one is up, polled from the event loop
// without blocking it (a modal window that comes from a queued call, as a failed open's
// report does, runs its own loop above whatever waits), until act takes it (returns true),
// timeoutMs has passed, or scope is gone.
void whenModal(QObject* scope, std::function<bool(QWidget*)> act, int timeoutMs = 5000);

// Runs f in a child process and gives its exit status, -1 when it did not end within the
// time (it is then killed), -2 when no child could be made, -3 when it ended by a signal: a
// wait that never ends fails the test instead of hanging it.
int inChild(const std::function<int()>& f, int seconds = 60);

// The address space this process uses now, in bytes (for a limit just above it).
unsigned long long addressSpaceInUse();

// Three copies of the portrait side by side on grey, the middle one larger and mirrored: a
// group the face finder sees three faces in.
QImage groupOfPortraits(const QString& portrait);

} // namespace testsupport
