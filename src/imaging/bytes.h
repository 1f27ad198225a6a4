#pragma once
// Reading a file's fields byte by byte, for the readers' own checks of a header or a
// structure (the reader and the format table share them).
#include <QByteArray>
#include <QIODevice>

#include <algorithm>

namespace bytes {

// Reads size bytes at an offset, leaving the device where it was; short at the end of the
// file, empty outside it.
inline QByteArray readAt(QIODevice* dev, qint64 at, qint64 size)
{
    if (at < 0 || at >= dev->size() || size <= 0)
        return {};
    const qint64 pos = dev->pos();
    QByteArray b;
    if (dev->seek(at))
        b = dev->read(std::min(size, dev->size() - at));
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
