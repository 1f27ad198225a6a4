// The face finder's entry points on dlib's HOG frontal-face detector: what a search costs,
// the search of a picture upright and, when that shows no face, turned either way (beside
// upright faces, small turned copies around what it saw faintly), and the faces it comes to. The search's parts are in the files search.h names.
#include "faces/facefinder.h"
#include "faces/search.h"

#include <QPainter>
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

// Where the picture upright shows faces, a head rolled beside them is looked for only where
// the upright search saw something it was not sure of (a head rolled by 35 to 50 degrees
// scores within 1 of the detector's threshold upright): a square this many times the faint
// face's size around it, turned by turnedBy (the way the detector's rolled filters saw it, or
// either way) and scaled so that the face is rolledSide pixels wide, is searched at its own
// size. The copies are small (160 x 160), so they cost little beside the picture's own search.
constexpr double rolledCrop = 1.6, rolledSide = 100;
// How far under the detector's threshold the surest of those sightings may be (the heads
// rolled by 35 to 50 degrees of the tests score -0.76 and more upright), and how many of the
// surest are looked at: the cost stays bounded on a busy picture.
constexpr double rolledBelow = 0.8;
constexpr size_t rolledMost = 8;
// The detector's filters for a face rolled one way (found on the copy turned by turnedBy)
// and the other.
constexpr int rolledLeft = 3, rolledRight = 4;

// The surer of two faces seen on the same head, added to `faces`.
void keepSurer(std::vector<std::pair<Box, double>>& faces, const Box& b, double confidence)
{
    const Candidate c{b.left, b.top, b.right, b.bottom, confidence};
    auto same = std::find_if(faces.begin(), faces.end(), [&](const std::pair<Box, double>& o) {
        return overlapOf(c, Candidate{o.first.left, o.first.top, o.first.right, o.first.bottom, o.second}) > overlapSame;
    });
    if (same == faces.end())
        faces.push_back({b, confidence});
    else if (same->second < confidence)
        *same = {b, confidence};
}

// The heads rolled beyond the detector's reach around the upright search's faint sightings
// that lie on none of the faces it found (`upright`).
std::vector<std::pair<Box, double>> rolledBeside(const QImage& img, const std::vector<Candidate>& faint,
                                                 const std::vector<Box>& upright, const std::atomic<bool>* cancel)
{
    auto onFace = [&](const Box& b) {
        const double cx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2;
        return std::any_of(upright.begin(), upright.end(), [&](const Box& u) {
            return overlapOf(Candidate{b.left, b.top, b.right, b.bottom, 0}, Candidate{u.left, u.top, u.right, u.bottom, 0}) > 0
                || (cx >= u.left && cx <= u.right && cy >= u.top && cy <= u.bottom);
        });
    };
    // The faint sightings merged as faces are (their confidence raised above nought, so that
    // each weighs in).
    std::vector<Candidate> raised = faint;
    for (Candidate& c : raised)
        c.confidence += 1.0;
    std::vector<Seen> around;
    for (const Seen& f : seenIn(std::move(raised)))
        if (f.best - 1.0 >= -rolledBelow && !onFace(f.box))
            around.push_back(f);
    // The surest first (seenIn gives them so).
    if (around.size() > rolledMost)
        around.resize(rolledMost);
    std::vector<std::pair<Box, double>> rolled;
    for (const Seen& f : around) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            break;
        // The detector's fourth and fifth filters see a face from the front rolled one way
        // and the other: a head they saw most surely is turned back that way only.
        int filter = -1;
        double surest = -2;
        const Candidate seen{f.box.left, f.box.top, f.box.right, f.box.bottom, 0};
        for (const Candidate& c : faint)
            if (c.confidence > surest && overlapOf(c, seen) > overlapSame)
                surest = c.confidence, filter = c.filter;
        std::vector<double> turns{turnedBy, -turnedBy};
        if (filter == rolledLeft || filter == rolledRight)
            turns = {filter == rolledLeft ? turnedBy : -turnedBy};
        const double side = std::max(f.box.right - f.box.left, f.box.bottom - f.box.top);
        const QPointF middle((f.box.left + f.box.right) / 2, (f.box.top + f.box.bottom) / 2);
        const double q = rolledSide / side;
        const int n = int(std::lround(rolledCrop * rolledSide));
        for (const double degrees : turns) {
            QTransform turn;
            turn.translate(n / 2.0, n / 2.0);
            turn.rotate(degrees);
            turn.scale(q, q);
            turn.translate(-middle.x(), -middle.y());
            const QTransform back = turn.inverted();
            QImage copy(n, n, QImage::Format_RGB32);
            copy.fill(qRgb(128, 128, 128));
            {
                QPainter painter(&copy);
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                painter.setTransform(turn);
                const QRectF from = back.mapRect(QRectF(0, 0, n, n)).intersected(QRectF(img.rect()));
                painter.drawImage(from, img, from);
            }
            for (const auto& [b, confidence] : facesOf(sightingsIn(copy, 1.0, cancel), turnedMargin)) {
                const QRectF r = back.map(QPolygonF(QRectF(QPointF(b.left, b.top), QPointF(b.right, b.bottom)))).boundingRect();
                const Box box{r.left(), r.top(), r.right(), r.bottom()};
                // The head looked for, not one beside it, nor an upright face seen again.
                if (r.contains(middle) && !onFace(box))
                    keepSurer(rolled, box, confidence);
            }
        }
    }
    return rolled;
}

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
        std::vector<Candidate> faint;
        const std::vector<Candidate> upright = sightingsIn(img, scale, cancel, searchTileCells, &faint);
        for (const auto& [box, confidence] : facesOf(upright))
            boxes.push_back(box);
        // Faces upright: a head rolled beside them, where the upright search saw one faintly
        // (or saw one it was not sure of: the sightings on no face found count as faint too).
        if (!boxes.empty() && !cancelled()) {
            faint.insert(faint.end(), upright.begin(), upright.end());
            const std::vector<Box> found = boxes;
            for (const auto& [box, confidence] : rolledBeside(img, faint, found, cancel))
                boxes.push_back(box);
        }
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
