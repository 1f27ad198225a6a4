#pragma once
// What libheif will decode for a HEIF file's primary picture, read from the file's boxes
// and from the coded streams' own headers before anything is decoded. libheif (1.15) takes
// a picture's size from its `ispe` box and hands the stream to the decoder, which allocates
// what the stream's header says; a grid's canvas comes from the grid's own data and every
// reference to a tile is decoded again. So the limits are held to all of these.
#include <QSize>
#include <QString>
#include <QtGlobal>
#include <optional>

class QIODevice;

namespace heifitems {

// A coded stream's header (AV1's sequence header, HEVC's sequence parameter set).
struct Stream {
    QSize size;          // the frames the decoder allocates
    int bits = 8;        // luma bit depth
    int chroma = 1;      // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    bool hevc = false;   // HEVC (libde265), else AV1 (dav1d)
};

struct Plan {
    QSize canvas;             // what libheif allocates for the picture: a grid's or overlay's canvas, else the stream's
    int decodes = 0;          // coded pictures decoded (every reference to a tile counts)
    qint64 decodedPixels = 0; // their frames' pixels, all together
    qint64 codedBytes = 0;    // the coded data of the distinct pictures decoded
    Stream stream;            // the widest of them (bit depth, chroma) for the memory count
    bool alpha = false;       // an alpha picture is decoded beside it
    // One AV1 picture, neither cropped, turned nor mirrored: libavif decodes it (avif.h),
    // not libheif.
    bool libavif = false;
};

// std::nullopt with *why when the file's items cannot be followed or lie about what will
// be decoded (a stream larger than its `ispe`, tiles that do not fit their grid).
std::optional<Plan> plan(QIODevice* dev, QString* why);

// The most a plan's decode takes, beside the file itself: the decoder's frames at their
// depth and chroma, libheif's conversions to 8-bit RGB, and the program's picture.
qint64 decodeBytes(const Plan& p, qint64 fileSize);

} // namespace heifitems
