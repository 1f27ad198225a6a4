/*
 * Walks a JPEG's marker segments from the start of the file to its Exif segment, then looks
 * through the first directory of the TIFF block inside for tag 0x0112 and maps its value to Qt's
 * transformation. The walk ends without a result at the start of scan, at the end marker, at bytes
 * that are no marker, or after 1000 steps.
 */
#include "imaging/orientation.h"

#include "imaging/bytes.h"

#include <QIODevice>

namespace orientation {

namespace {

using bytes::be;
using bytes::le;
using bytes::readAt;

// EXIF's eight orientations, as Qt maps them.
QImageIOHandler::Transformations fromExif(int o)
{
    switch (o) {
    case 2: return QImageIOHandler::TransformationMirror;
    case 3: return QImageIOHandler::TransformationRotate180;
    case 4: return QImageIOHandler::TransformationFlip;
    case 5: return QImageIOHandler::TransformationFlipAndRotate90;
    case 6: return QImageIOHandler::TransformationRotate90;
    case 7: return QImageIOHandler::TransformationMirrorAndRotate90;
    case 8: return QImageIOHandler::TransformationRotate270;
    default: return QImageIOHandler::TransformationNone;
    }
}

} // namespace

std::optional<QImageIOHandler::Transformations> jpegExif(QIODevice* dev)
{
    qint64 at = 2;
    for (int markers = 0; markers < 1000; ++markers) {
        const QByteArray m = readAt(dev, at, 4);
        if (m.size() < 4 || uchar(m[0]) != 0xFF)
            return std::nullopt;
        const uchar kind = uchar(m[1]);
        if (kind == 0xFF) {
            at += 1;
            continue;
        }
        if (kind == 0xDA || kind == 0xD9)
            return std::nullopt;
        // The length counts its own two bytes: 16 means 14 bytes of data from at + 4, and the next
        // marker at at + 18.
        const int length = int(be(m, 2, 2));
        if (kind == 0xE1) {
            const QByteArray s = readAt(dev, at + 4, std::min(length - 2, 65533));
            // XMP is stored in APP1 segments too, so one without the Exif signature is passed
            // over.
            if (s.size() < 14 || !s.startsWith(QByteArray("Exif\0\0", 6)))
                goto next;
            {
                const QByteArray t = s.mid(6);
                const bool little = t.startsWith("II");
                if (!little && !t.startsWith("MM"))
                    return std::nullopt;
                auto num = [&](int p, int n) { return little ? le(t, p, n) : be(t, p, n); };
                // Offsets count from the TIFF header, where t begins. With the directory at 8, its
                // entry count is at 8 and its entries at 10, 22 and so on.
                const qint64 ifd = num(4, 4);
                if (ifd < 8 || ifd + 2 > t.size())
                    return std::nullopt;
                const int entries = int(num(int(ifd), 2));
                for (int i = 0; i < entries; ++i) {
                    const qint64 e = ifd + 2 + qint64(i) * 12;
                    if (e + 12 > t.size())
                        return std::nullopt;
                    if (num(int(e), 2) != 0x0112)
                        continue;
                    const int type = int(num(int(e) + 2, 2));
                    if (num(int(e) + 4, 4) != 1 || (type != 3 && type != 4))
                        return std::nullopt;
                    // A SHORT fills the first two of the value's four bytes: big-endian 00 06 00
                    // 00 is 6, but read as a LONG it would be 393216.
                    const int o = int(num(int(e) + 8, type == 3 ? 2 : 4));
                    if (o < 1 || o > 8)
                        return std::nullopt;
                    return fromExif(o);
                }
                return std::nullopt;
            }
        }
    next:
        at += 2 + length;
    }
    return std::nullopt;
}

} // namespace orientation
