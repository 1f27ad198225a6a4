#pragma once
// Reading a file's fields byte by byte, for the readers' own checks of a header or a
// structure (the reader and the format table share them).
#include <QByteArray>
#include <QFileDevice>
#include <QIODevice>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace bytes {

// Reads size bytes at an offset, leaving the device where it was; short at the end of the
// file, empty outside it. A file opened for reading is read with pread: a seek there, a
// read and a seek back, each asking the file's size again, made some 400 system calls of
// every JPEG's checks.
inline QByteArray readAt(QIODevice* dev, qint64 at, qint64 size)
{
    if (at < 0 || size <= 0)
        return {};
    const auto* file = qobject_cast<const QFileDevice*>(dev);
    if (file && file->handle() >= 0 && !dev->isSequential() && !(dev->openMode() & QIODevice::WriteOnly)) {
        // pread stops at the end by itself; only a large request is held to the file's size
        // before its buffer is made.
        if (size > 65536) {
            const qint64 total = dev->size();
            if (at >= total)
                return {};
            size = std::min(size, total - at);
        }
        QByteArray b(size, Qt::Uninitialized);
        qint64 got = 0;
        while (got < size) {
            const ssize_t n = ::pread(file->handle(), b.data() + got, size_t(size - got), off_t(at + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        b.truncate(got);
        return b;
    }
    const qint64 total = dev->size();
    if (at >= total)
        return {};
    const qint64 pos = dev->pos();
    QByteArray b;
    if (dev->seek(at))
        b = dev->read(std::min(size, total - at));
    dev->seek(pos);
    return b;
}

// Big- and little-endian fields of a header that has been checked to be long enough. Byte
// by byte: a pointer cast into the byte array confuses GCC's bounds analysis under the
// sanitizers.
inline quint32 be(const QByteArray& b, int at, int n)
{
    quint32 v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | uchar(b.at(at + i));
    return v;
}
inline quint32 le(const QByteArray& b, int at, int n)
{
    quint32 v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | uchar(b.at(at + i));
    return v;
}

} // namespace bytes
