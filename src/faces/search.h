// The face search's parts, shared by the finder's files and by nothing else: the levels and
// the gate (levels.cpp), the detector's scan of a level's parts (detector.cpp), the search
// of a picture in tiles on the pool (scan.cpp), the merging of its sightings into faces
// (sightings.cpp); facefinder.cpp holds the entry points facefinder.h declares.
#pragma once

#include <cstddef> // dlib's array2d.h uses size_t without it

#include "faces/facefinder.h"

#include <dlib/array2d.h>
#include <dlib/image_processing/object_detector.h>

#include <QImage>
#include <QTransform>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace faces {

using Gray = dlib::array2d<unsigned char>;

// The detector's window, in pixels of the level it scans with its HOG cells as trained,
// and the side of those cells; the window is windowCells of them.
constexpr long windowSide = 80, cellSide = 8, windowCells = windowSide / cellSide;
// Every level carries a border this wide on each side, the picture mirrored into it: a face
// cut by the picture's edge, at least half of it inside, is seen whole there (a face seen
// from the front mirrors into itself), where a border of nothing lost it.
constexpr long border = windowSide / 2;
// Two sightings overlapping more than this (overlapOf) are one face.
constexpr double overlapSame = 0.3;
// What the detector must be sure of beyond its own threshold, in its surest sighting of a
// face or in all of them together (a face is seen at two or three neighbouring levels, a
// likeness mostly at one): the least with no false face on the non-faces of
// bench_face_margin (scikit-image's photos and textures, as they are and tinted as skin, at
// 0.3 to 12 MP: 120 pictures), where a patch of gravel scored 0.27; the sample portrait
// rolled by 12 degrees at 140 pixels scores just above it.
constexpr double minConfidence = 0.28, minTotalConfidence = 0.33;

struct Box {
    double left, top, right, bottom;
};

// A detection in the picture's own pixels, as real numbers, with the detector's confidence.
struct Candidate {
    double left, top, right, bottom, confidence;
    // Which of the detector's filters saw it (-1: not told).
    int filter = -1;
    double area() const { return (right - left) * (bottom - top); }
};

// A face one search saw, in the pixels of the picture searched, as a person drags around
// it, with the confidence of its surest sighting and of all of them together.
struct Seen {
    Box box;
    double best, total;
};

// The pixels of a level inside its border.
inline long inner(long n) { return n - 2 * border; }
inline unsigned char* at(Gray& g, long x, long y) { return &g[y + border][x + border]; }
inline const unsigned char* at(const Gray& g, long x, long y) { return &g[y + border][x + border]; }

// The searches running at the moment, in every thread.
std::atomic<int>& searching();

// Runs body(i) for every i in [0, n) on the calling thread and on as many of Qt's pool
// threads as are free at the moment; returns when all are done.
void inParallel(int n, const std::function<void(int)>& body, const std::atomic<bool>* cancel);

// The picture (RGB32) in grey, ow x oh pixels, with its border.
void reduce(const QImage& img, int ow, int oh, Gray& out, const std::atomic<bool>* cancel);
// The level `in` enlarged twice into a level of twice its size.
void enlargeTwice(const Gray& in, Gray& out, const std::atomic<bool>* cancel);
// The level `in` resampled to a level of ow x oh.
void resample(const Gray& in, Gray& out, long ow, long oh, const std::atomic<bool>* cancel);
// The same from the picture (RGB32) in grey at its own size, the level reduce() would make
// of it, without making that level.
void resample(const QImage& img, Gray& out, long ow, long oh, const std::atomic<bool>* cancel);
// The level of ow x oh that resample gives of the one of mw x mh resampled so from the
// picture, without making that one.
void resample(const QImage& img, long mw, long mh, Gray& out, long ow, long oh, const std::atomic<bool>* cancel);
// The part `area` (in a level's pixels, its border counted) of that level of the picture
// at its own size, into `out` (area's size, no border of its own).
void greyPart(const QImage& img, const dlib::rectangle& area, Gray& out);
// The picture turned by `turn` onto a copy of wd x hd, as that copy's level at its own size,
// and the copy's colour at the middle of each block of the gate (`middles`).
void turnedLevel(const QImage& img, const QTransform& turn, int wd, int hd, Gray& out, QImage& middles,
                 const std::atomic<bool>* cancel);

// The sightings in the given parts of a level, all inside `area`, scanned with HOG cells of
// `cellSize` pixels; with `below` > 0, also the windows up to that much below the threshold.
void scanParts(const Gray& level, const dlib::rectangle& area, const std::vector<dlib::rectangle>& parts, long cellSize,
               std::vector<dlib::rect_detection>& out, double below = 0);
// A level of lw x lh inside its border, or the part of it at hand: its pixel (x, y), border
// counted, at `data` + (y - top) * stride + (x - left).
struct LevelView {
    const unsigned char* data;
    long stride, left, top, lw, lh;
    const unsigned char* at(long x, long y) const { return data + (y - top) * stride + (x - left); }
};
// The same for a level of which only a part is at hand: `area`, and the pixels the windows
// over the picture's edge are mirrored from (up to 7 cells round `area`, within the level).
void scanParts(const LevelView& level, const dlib::rectangle& area, const std::vector<dlib::rectangle>& parts, long cellSize,
               std::vector<dlib::rect_detection>& out, double below = 0);

// What tells, cheaply, where a face cannot be: for blocks of 4 x 4 pixels of the finest
// level, whether the picture's colour there is a skin's (any skin's: a broad band of
// chroma, lit in the usual ways; a grey picture counts as skin everywhere) and how much its
// grey changes from pixel to pixel. A window whose middle (eyes, nose, mouth) is not
// skin-coloured enough, or not detailed enough, is not scanned.
class Gate {
public:
    static constexpr int block = 4;

    Gate(const QImage& img, const Gray& finest, const std::atomic<bool>* cancel);
    // With the picture at its own size, in grey, as the finest level (not made).
    Gate(const QImage& img, const std::atomic<bool>* cancel);
    // With the colour of the finest level's picture at the middle pixel of each block given
    // (`middles`, a pixel a block).
    Gate(const Gray& finest, const QImage& middles, const std::atomic<bool>* cancel);

    // Where a window of `side` pixels at x (or y) of a level r times as large as the finest
    // (r > 1 where the picture was enlarged) lies along one axis of the finest level of n
    // pixels: whether its middle is on the picture, and its middle half in blocks, [first, past).
    struct Span {
        bool inside;
        int first, past;
    };
    static Span spanOf(long x, long side, double r, double n, int blocks)
    {
        const double c = (x + side / 2.0) / r;
        const int first = std::clamp(int((x + side / 4) / r / block), 0, blocks);
        return {c >= 0 && c < n, first, std::clamp(int(std::ceil((x + side * 3 / 4) / r / block)), first, blocks)};
    }
    Span spanAcross(long x, long side, double r) const { return spanOf(x, side, r, width_, bw_); }
    Span spanDown(long y, long side, double r) const { return spanOf(y, side, r, height_, bh_); }

    // Whether a window of `side` pixels at (x, y) of a level r times as large as the finest
    // (r > 1 where the picture was enlarged) may hold a face: never one whose middle lies
    // off the picture, in a level's border (less than half that face would be inside).
    bool mayHold(long x, long y, long side, double r) const { return mayHold(spanAcross(x, side, r), spanDown(y, side, r), side, r); }
    bool mayHold(const Span& across, const Span& down, long side, double r) const
    {
        if (!across.inside || !down.inside)
            return false;
        // The window's middle half, in blocks of the finest level.
        const int x0 = across.first, x1 = across.past, y0 = down.first, y1 = down.past;
        const qint64 n = qint64(x1 - x0) * (y1 - y0);
        if (n == 0)
            return true;
        const qint64 skin = sum(skin_, x0, y0, x1, y1);
        // Change per pixel of the window as the detector was trained on it (windowSide wide),
        // from that per pixel of the finest level: a pixel of that spans side / windowSide / r
        // of these.
        // A level enlarged beyond the finest adds no detail: the detector, evening out
        // contrast, sees the finest level's.
        const double detail = double(sum(detail_, x0, y0, x1, y1)) / (n * block * block) * std::max(1.0, double(side) / windowSide / r);
        return skin * 5 >= n * 2 && detail >= minDetail;
    }

    // The least change from pixel to pixel (both directions summed, in grey levels) in the
    // middle of a face the detector finds; the faces of the tests, lit flat, have 12 and more,
    // three in four windows of a textured background (a cat's fur, a tablecloth) less than 8.
    static constexpr double minDetail = 8.0;

private:
    // The finest level's rows 0..height - 1 in grey (a level's row, or one made into `scratch`).
    using Rows = std::function<const unsigned char*(long y, std::vector<unsigned char>& scratch)>;
    Gate(const QImage& img, long width, long height, const Rows& rows, const std::atomic<bool>* cancel, bool middles = false);
    quint32& at(std::vector<quint32>& v, int x, int y) { return v[size_t(y) * size_t(bw_ + 1) + size_t(x)]; }
    // The tables' sums run on past 2^32 in a big detailed picture: a rectangle's is taken
    // modulo 2^32 as they are, right while it is less (a window's middle would need half a
    // million blocks of the sharpest noise to reach it).
    qint64 sum(const std::vector<quint32>& v, int x0, int y0, int x1, int y1) const
    {
        auto a = [&](int x, int y) { return v[size_t(y) * size_t(bw_ + 1) + size_t(x)]; };
        return qint64(quint32(a(x1, y1) - a(x0, y1) - a(x1, y0) + a(x0, y0)));
    }
    int bw_, bh_;
    double width_, height_;
    std::vector<quint32> skin_, detail_;
};

// The sightings of every face in the picture, in its own pixels; `scale` is searchScale's
// for the picture, or that of the picture a turned copy was made of. A level is scanned in
// tiles of up to `tileCells` HOG cells a side (the tests scan in others, to compare).
// `faint`, if given, gets the windows of the levels scanned in full that scored under the
// detector's threshold by up to 1 (their confidence negative).
constexpr long searchTileCells = 100;
std::vector<Candidate> sightingsIn(const QImage& img, double scale, const std::atomic<bool>* cancel,
                                   long tileCells = searchTileCells, std::vector<Candidate>* faint = nullptr);
// The same for the picture turned by `turn` (a true matrix) onto a copy of wd x hd, in the
// copy's pixels: as sightingsIn on img.transformed(turn) in RGB32, never making that copy
// whole where it is searched at its own size.
std::vector<Candidate> sightingsTurned(const QImage& img, const QTransform& turn, int wd, int hd, double scale,
                                       const std::atomic<bool>* cancel);

double overlapOf(const Candidate& a, const Candidate& b);
// The faces the sightings come to, each where its sightings put it.
std::vector<Seen> seenIn(std::vector<Candidate> found);
// The faces of those the detector is sure enough of, by `more` beyond the margin.
std::vector<std::pair<Box, double>> facesOf(std::vector<Candidate> found, double more = 0);
// A box on the picture of w x h as a drag, or none.
std::optional<Rect> dragOf(const Box& box, int w, int h);

} // namespace faces
