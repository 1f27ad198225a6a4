// The face finder's entry points on dlib's HOG frontal-face detector: what a search costs,
// the search of a picture upright and, when that shows no face, turned either way, and the
// faces it comes to. The search's parts are in the files search.h names.
#include "faces/facefinder.h"
#include "faces/search.h"

#include <QPolygonF>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

namespace faces {

namespace {

// The copies searched when the picture upright shows no face: turned by these many degrees
// either way, a head rolled by 10 to 70 degrees stands within the detector's 30 there. A
// turned copy of a square picture has (cos + sin)^2 = 1.98 times its pixels (counted as 2); a copy that
// would have more (a long strip) is made smaller, and so is one beyond turnedPixels (or the
// smaller figure for a picture searched enlarged): the search's memory stays bounded.
constexpr double turnedBy = 40;
// Two more searches are two more chances of a likeness: a face seen turned needs this much
// more of the detector's confidence (at the upright margin, the gravel at 0.3 MP and the
// stained tissue at 1.9 MP showed a face turned; no head rolled by 35 to 45 degrees in the
// tests needs less).
constexpr double turnedMargin = 0.25;
constexpr double turnedGrowth = 2.0;
constexpr qint64 turnedPixels = qint64(12) * 1000 * 1000, turnedSmallPixels = qint64(6) * 1000 * 1000;

// What a turned copy of a picture of `pixels` pixels may have at most.
double turnedMost(double pixels, bool small)
{
    return std::min(pixels * turnedGrowth, double(small ? turnedSmallPixels : turnedPixels));
}

// A picture as find() searches it, in RGB32.
QImage searchable(const QImage& picture)
{
    return picture.format() == QImage::Format_RGB32 || picture.format() == QImage::Format_ARGB32
        ? picture
        : picture.convertToFormat(QImage::Format_RGB32);
}

} // namespace

double searchScale(int w, int h)
{
    if (w <= 0 || h <= 0)
        return 1.0;
    const double pixels = double(w) * double(h);
    if (pixels <= double(upsampledPixels))
        return 2.0;
    if (pixels <= double(fullPixels))
        return 1.0;
    return std::sqrt(double(fullPixels) / pixels);
}

qint64 searchMemory(qint64 pixels)
{
    if (pixels <= 0)
        return 0;
    // Bytes per pixel of the picture searched, beside the gate's tables (half a byte per
    // pixel, three quarters while they are made). A small picture is enlarged twice and all
    // its levels are kept (each 25/36 of the one before: four times its pixels times 36/11).
    // One searched at its own size never has its finest level whole: the second and third
    // levels below it at once at most ((25/36)^2 (1 + 25/36) of its pixels), or its finest
    // alone where that is the only level (a strip less than 96 pixels across). A reduced one
    // has its finest level and the next.
    constexpr double gate = 0.5, small = 4.0 * 36.0 / 11.0,
                     own = std::max(1.0, 25.0 / 36.0 * 25.0 / 36.0 * (1.0 + 25.0 / 36.0)), reduced = 1.0 + 25.0 / 36.0;
    auto levels = [&](double picture) {
        if (picture <= double(upsampledPixels))
            return picture * (small + gate);
        if (picture <= double(fullPixels))
            return picture * (own + gate);
        return double(fullPixels) * (reduced + gate);
    };
    // A smaller picture may keep more than this one does.
    double most = std::max(levels(double(pixels)), levels(double(std::min(pixels, upsampledPixels))));
    // A picture without a face upright is searched turned. A small one's copy is made (four
    // bytes a pixel) and searched as the picture is; a bigger one's is made in grey (its
    // finest level, made whole, and the next beside it) with its colour at the gate's blocks
    // (a quarter of a byte a pixel, until its gate is made), never whole in colour.
    auto turned = [&](double picture) {
        if (picture <= double(upsampledPixels)) {
            const double copy = turnedMost(picture, true);
            return 4.0 * copy + copy * (small + gate);
        }
        const double copy = turnedMost(picture, false);
        return copy * std::max(1.0 + 0.25 + 0.75, reduced + gate);
    };
    most = std::max({most, turned(double(pixels)), turned(double(std::min(pixels, upsampledPixels)))});
    // Each level's mirrored border, border pixels wide round it: for the levels of a small
    // picture enlarged twice (their sides sum to six times the enlargement's), up to
    // 2 * border * 2 * 6 * 2 bytes per pixel of the picture's sides (turned, 1.4 times as
    // long), which sum to no more than its pixels and one, nor than two sides of 32767; less
    // for the two of a bigger one.
    const double sides = 1.4 * double(std::min<qint64>(pixels + 1, 2 * 32767));
    const double borders = 2.0 * border * 2.0 * 6.0 * 2.0 * sides;
    // And the tile a thread scans: its features and filter outputs, about 6 MiB measured for
    // a tile of 80 cells a side, so up to 9.5 for one of 100 (a band of a turned copy being
    // painted, 32 rows of up to 46341 pixels, is less).
    return qint64(most + borders) + (qint64(10) << 20);
}

std::vector<Rect> find(const QImage& picture, const std::atomic<bool>* cancel)
{
    if (picture.isNull() || picture.width() < 1 || picture.height() < 1)
        return {};
    const QImage img = searchable(picture);
    const int w = img.width(), h = img.height();
    auto cancelled = [&] { return cancel && cancel->load(std::memory_order_relaxed); };
    struct Running {
        Running() { ++searching(); }
        ~Running() { --searching(); }
    } running;

    const double scale = searchScale(w, h);
    std::vector<Box> boxes;
    try {
        for (const auto& [box, confidence] : facesOf(sightingsIn(img, scale, cancel)))
            boxes.push_back(box);
        // No face upright: the picture turned either way, searched at the same resolution,
        // for heads rolled further than the detector sees. Each face's box is the one on the
        // picture that holds its box on the turned copy.
        std::vector<std::pair<Box, double>> rolled;
        for (const double degrees : {turnedBy, -turnedBy}) {
            if (!boxes.empty() || cancelled())
                break;
            const QRectF whole = QTransform().rotate(degrees).mapRect(QRectF(0, 0, w, h));
            const double k = std::min(1.0, std::sqrt(turnedMost(double(w) * h, scale > 1.0) / (whole.width() * whole.height())));
            const QTransform turn = QImage::trueMatrix(QTransform().rotate(degrees).scale(k, k), w, h);
            const QRect onto = turn.mapRect(QRectF(0, 0, w, h)).toAlignedRect();
            const QTransform back = turn.inverted();
            for (const auto& [b, confidence] :
                 facesOf(sightingsTurned(img, turn, onto.width(), onto.height(), scale > 1.0 ? scale : 1.0, cancel), turnedMargin)) {
                const QRectF r = back.map(QPolygonF(QRectF(QPointF(b.left, b.top), QPointF(b.right, b.bottom)))).boundingRect();
                const Candidate c{r.left(), r.top(), r.right(), r.bottom(), confidence};
                // Seen turned either way: the surer.
                auto same = std::find_if(rolled.begin(), rolled.end(), [&](const std::pair<Box, double>& o) {
                    return overlapOf(c, Candidate{o.first.left, o.first.top, o.first.right, o.first.bottom, o.second}) > overlapSame;
                });
                if (same == rolled.end())
                    rolled.push_back({Box{c.left, c.top, c.right, c.bottom}, confidence});
                else if (same->second < confidence)
                    *same = {Box{c.left, c.top, c.right, c.bottom}, confidence};
            }
        }
        for (const auto& [box, confidence] : rolled)
            boxes.push_back(box);
    } catch (const std::exception&) {
        // Out of memory in dlib's buffers: no face is the answer that changes nothing.
        return {};
    }
    if (cancelled())
        return {};

    std::vector<Rect> faces;
    for (const Box& box : boxes)
        if (const auto r = dragOf(box, w, h))
            faces.push_back(*r);
    std::stable_sort(faces.begin(), faces.end(), [](const Rect& a, const Rect& b) {
        if (a.area() != b.area())
            return a.area() > b.area();
        return a.top != b.top ? a.top < b.top : a.left < b.left;
    });
    return faces;
}

std::vector<Rect> leftToRight(std::vector<Rect> faces)
{
    std::stable_sort(faces.begin(), faces.end(), [](const Rect& a, const Rect& b) {
        return a.left != b.left ? a.left < b.left : a.top < b.top;
    });
    return faces;
}

namespace detail {

std::vector<Scored> scored(const QImage& picture)
{
    if (picture.isNull() || picture.width() < 1 || picture.height() < 1)
        return {};
    const QImage img = searchable(picture);
    struct Running {
        Running() { ++searching(); }
        ~Running() { --searching(); }
    } running;
    std::vector<Scored> out;
    for (const Seen& f : seenIn(sightingsIn(img, searchScale(img.width(), img.height()), nullptr)))
        if (const auto r = dragOf(f.box, img.width(), img.height()))
            out.push_back({*r, f.best, f.total});
    return out;
}

double margin() { return minConfidence; }
double totalMargin() { return minTotalConfidence; }

} // namespace detail

} // namespace faces
