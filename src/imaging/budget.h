#pragma once
// What a decoder will really allocate for a file, judged from the headers it will itself
// use: the limits and the memory count hold for that, not for what another field claims.
#include <QSize>
#include <QString>
#include <QtGlobal>
#include <optional>

class QIODevice;

namespace budget {

// A TIFF's first directory as libtiff will decode it.
struct TiffLayout {
    QSize size;
    int bitsPerSample = 1, samplesPerPixel = 1;
    bool separatePlanes = false; // PlanarConfiguration 2
    bool tiled = false;
    qint64 rowsPerStrip = 0;     // of a striped picture (all rows when absent)
    QSize tile;                  // of a tiled one
    int compression = 1;
};
// std::nullopt when the header cannot be read (libtiff then judges the file itself).
std::optional<TiffLayout> tiffLayout(QIODevice* dev);

// The bytes of one strip or tile as libtiff decodes it: the buffer it allocates for a
// compressed one.
qint64 tiffChunkBytes(const TiffLayout& t);
// The bytes of every sample of the picture, as decoded.
qint64 tiffSampleBytes(const TiffLayout& t);

// Whether the program reads the layout at all, and whether the file could code its samples;
// false with *why.
bool tiffAcceptable(const TiffLayout& t, qint64 fileSize, QString* why);

} // namespace budget
