#pragma once
// The clipboard's picture with its decoding off the window's thread (kept apart from
// clipboard.h, whose users need no picture::Reading).
#include "imaging/reading.h"
#include "platform/clipboard.h"

#include <memory>

class QObject;

namespace clipboard {

// clipboard::picture() with the picture's bytes fetched here within the deadline and decoded
// on a thread of their own, so the window goes on answering; done comes from the event loop
// (see picture::Reading), with the picture or why there is none.
std::shared_ptr<::picture::Reading> pictureLater(QObject* context, ::picture::Reading::Done done, int timeoutMs = deadlineMs);

} // namespace clipboard
