#pragma once

#include <mutex>

// Some of Qt's code takes a lock, allocates, and cannot unwind: when an allocation throws
// there (the image-format plugin loader, reached by every reader and writer, is one), the
// lock stays taken and every later picture read waits on it for ever. Such calls run inside
// a QtSection. Sections run one at a time with a reserve of memory standing by: an
// allocation that fails inside one is retried once the reserve is given back, and then, for
// a little while, as other threads give memory back; only after that does it throw.
class QtSection {
public:
    QtSection();
    ~QtSection();
    QtSection(const QtSection&) = delete;
    QtSection& operator=(const QtSection&) = delete;

    // False when there was not even the memory for the reserve: the call must not be made,
    // and the caller reports the picture as out of memory.
    bool ready() const { return ready_; }

private:
    std::unique_lock<std::mutex> lock_;
    bool ready_ = false;
};
