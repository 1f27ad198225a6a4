#pragma once
// The save's writing, off the window's thread: encoding a large photo takes seconds, and
// the window goes on answering meanwhile, with the busy cursor.
#include "imaging/picture.h"

#include <QImage>
#include <QString>
#include <functional>

namespace saving {

// Writes the picture (a copy: the canvas may change meanwhile) on a thread of its own and
// calls done(ok, why) on the window's thread when the file is in place or the write has
// failed. A save asked for while one is under way waits for it, then runs in its turn.
// The jobs belong to the main window: when it goes, every save asked for is written first.
void start(const QImage& picture, const QString& name, const picture::WriteOptions& options,
           std::function<void(bool ok, const QString& why)> done);

// Whether a save is being written or waits to be.
bool busy();

} // namespace saving
