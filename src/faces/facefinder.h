#pragma once
// Finding faces in a picture, as the rectangles a user would drag around them. dlib does
// the finding; only the finder's own sources see it, and only what links rupelo_faces pays for it.
#include <QImage>
#include <QtGlobal>
#include <atomic>
#include <string_view>
#include <vector>

namespace faces {

// A face as a drag: pressed on its top-left corner pixel (left, top), released on its
// bottom-right corner pixel (right, bottom). Always on the picture, drawn left to right
// and top to bottom, and never starting in column 0 (a drag from there renders without
// its progress window, and the renderer never changes the first column anyway).
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    qint64 area() const { return qint64(right - left + 1) * (bottom - top + 1); }
    bool operator==(const Rect&) const = default;
};

// The finest level searched is the picture itself, enlarged twice up to this many pixels
// (as dlib's own search after pyramid_up: faces down to about 20 pixels fill the detector's
// 80-pixel window in it, seen with HOG cells of half the side), and reduced beyond the
// second figure (a bigger picture loses its faces narrower than 80 pixels of the reduction).
// Every coarser level is 5/6 of the one before, down to the window's size.
constexpr qint64 upsampledPixels = qint64(3) * 1000 * 1000;
constexpr qint64 fullPixels = qint64(48) * 1000 * 1000;

// The scale of the finest level searched in a picture of w x h pixels.
double searchScale(int w, int h);

// The memory a search of a picture of up to `pixels` pixels takes at most, on top of the
// picture (and of its RGB32 copy, when it is in another format): the levels alive at once,
// the gate's tables and the buffers of the tile the calling thread scans. (Each thread of
// the pool that helps keeps one such tile's buffers too, at most one per core.)
qint64 searchMemory(qint64 pixels);

// The faces in the picture, largest first. Empty for a null picture, for a picture
// without a face, and when *cancel becomes true during the search. The levels are scanned
// in tiles on the calling thread and on the free threads of Qt's global pool. Safe to call
// from several threads at once.
std::vector<Rect> find(const QImage& picture, const std::atomic<bool>* cancel = nullptr);

// The same faces ordered left to right (then top to bottom), the order in which several
// faces are rendered one drag after the other.
std::vector<Rect> leftToRight(std::vector<Rect> faces);

namespace detail {
// What the margin is measured on: every face the search upright sees at the detector's own
// threshold, with the confidence beyond it of its surest sighting and of all together.
// find() keeps those with best >= margin() or total >= totalMargin().
struct Scored {
    Rect box;
    double best, total;
};
std::vector<Scored> scored(const QImage& picture);
double margin();
double totalMargin();

// The detector taken apart as the search uses it, in dlib's serialised form: decoding the
// copy built into dlib takes about a second, reading this a few milliseconds. The build
// compiles it in from assets/faces/frontal_face.dat (written by tools/make_face_model.cpp:
// `cmake --build build --target face_model`), so the program needs dlib's headers only, not
// its library.
std::string_view serialisedDetector();
} // namespace detail

} // namespace faces
