// Shared between the picture reader's and writer's sources in this folder; not part of the
// imaging layer's interface (that is picture.h).
#pragma once

#include "imaging/bytes.h"
#include "imaging/picture.h"
#include "imaging/reason.h"

#include <QByteArray>
#include <QImage>
#include <QIODevice>
#include <QSize>
#include <QString>

#include <optional>

#include <sys/types.h>

namespace picture::detail {

using reason::fail;
bool withinLimits(QSize s, QString* why);
bool inProportion(qint64 pixels, qint64 fileSize, QString* why);

using bytes::le;
inline quint16 u16(const QByteArray& b, int at) { return quint16(le(b, at, 2)); }
inline quint32 u32(const QByteArray& b, int at) { return le(b, at, 4); }
inline qint32 i32(const QByteArray& b, int at) { return qint32(le(b, at, 4)); }

// The reason to give for a file that is not a regular one.
QString kindOf(mode_t mode);
bool transparent(const QImage& img);
std::optional<QImage> settled(std::optional<QImage> img, QString* why);
std::optional<QImage> toRgb32(QImage src, QString* why);

// What a BMP header says, as far as the checks and the project's own decoder need it.
struct BmpHeader {
    qint64 fileSize = 0, offBits = 0;
    quint32 headerSize = 0;
    qint64 width = 0, height = 0;
    bool topDown = false;
    quint32 bpp = 0, compression = 0, sizeImage = 0;
    quint32 masks[4] = {0, 0, 0, 0}; // red, green, blue, alpha (bit fields only)
};

enum class Parse { NotBmp, Refused, Ok };

Parse parseBmp(QIODevice* dev, BmpHeader* out, QString* why);
bool bmpDataPresent(QIODevice* dev, const BmpHeader& b, QString* why);

// Qt's reader widens narrow bit fields by shifting (full intensity of a 5-bit channel reads
// 248), and cannot decode channels of 1 or 2 bits or wider than 8 at all (they come out
// black or in wrong colours). 16- and 32-bit pictures are therefore decoded here, each
// channel scaled so that its full value is 255. Decided: this decoder's picture, or a
// refusal, or std::nullopt in *mine when the file is Qt's to decode.
struct Decoded {
    bool mine = false;
    std::optional<QImage> image;
};

Decoded decodeBitFields(QIODevice* dev, const BmpHeader& b, QString* why);

// What a JPEG's header says about its frame, as far as the checks and the memory count
// need it.
struct JpegFrame {
    qint64 width = 0, height = 0;
    int components = 0; // libjpeg refuses more than kMaxComponents
    static constexpr int kMaxComponents = 10;
    int h[kMaxComponents] = {}, v[kMaxComponents] = {}; // each component's sampling factors
    bool progressive = false;
    int firstScanComponents = 0;
    qint64 scanAt = 0; // where the first scan's data begins
};

qint64 jpegCoefficientBytes(const JpegFrame& f);
bool parseJpeg(QIODevice* dev, JpegFrame* f, QString* why);
bool jpegComplete(QIODevice* dev, const JpegFrame& f, QString* why);
bool xbmComplete(QIODevice* dev, QSize size, QString* why);
bool gifComplete(QIODevice* dev, QSize* screen, QString* why);

bool encodeInto(int fd, const QImage& picture, const WriteOptions& options, QString* why);

} // namespace picture::detail
