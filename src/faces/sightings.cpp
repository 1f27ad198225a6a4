// What the sightings of a search come to: the sightings of one face merged into its box as
// a person drags around it, and that box brought back onto the picture.
#include "faces/search.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace faces {

namespace {

// The detector's box runs from the brows to the lips' line below the mouth, and from eye
// corner to eye corner, give or take; a person dragging around a face takes it from above
// the brows to below the chin, cheek to cheek. Checked against dlib's 68 landmarks (jaw
// line and brows) on the sample face turned, mirrored and scaled: each side of the
// detector's box moves out by this share of its width or height.
constexpr double growSides = 0.10, growTop = 0.03, growBottom = 0.16;

Box wholeFace(const Box& b)
{
    const double w = b.right - b.left, h = b.bottom - b.top;
    return {b.left - w * growSides, b.top - h * growTop, b.right + w * growSides, b.bottom + h * growBottom};
}

// The span [a, b) of the picture's n pixels along one axis (real numbers, as a level's box
// lands on them) as the first and last pixel it touches, on the picture.
std::pair<int, int> scaleBack(double a, double b, int n)
{
    a = std::clamp(a, 0.0, double(n));
    b = std::clamp(b, a, double(n));
    const int first = std::min(int(std::floor(a)), n - 1);
    const int last = int(std::ceil(b)) - 1;
    return {first, std::max(first, last)};
}

bool sure(double best, double total) { return best >= minConfidence || total >= minTotalConfidence; }

} // namespace

double overlapOf(const Candidate& a, const Candidate& b)
{
    const double iw = std::min(a.right, b.right) - std::max(a.left, b.left);
    const double ih = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    if (iw <= 0 || ih <= 0)
        return 0;
    const double inter = iw * ih;
    // Intersection over union, or over the smaller box: the same face seen in two tiles
    // or at two levels is one face, and so is a box lying inside another of about its size
    // (not inside one many times as large: a weak sighting around a whole group is no face
    // of it, and must not pull the face's box out to its own).
    const double iou = inter / (a.area() + b.area() - inter);
    const double smaller = std::min(a.area(), b.area()), larger = std::max(a.area(), b.area());
    return smaller * 4 >= larger ? std::max(iou, inter / smaller - 0.5) : iou;
}

std::vector<Seen> seenIn(std::vector<Candidate> found)
{
    // The same face is seen in two tiles or at neighbouring levels. The sightings in an order
    // that does not depend on which thread scanned what:
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(b.confidence, a.top, a.left, a.bottom, a.right) < std::tie(a.confidence, b.top, b.left, b.bottom, b.right);
    });
    // Each face where its sightings (the surest first) put it, weighed by how sure each is:
    // steadier than any one of them, whatever the picture's size.
    std::vector<Candidate> kept;
    std::vector<Box> sum;
    std::vector<double> weight, total;
    for (const Candidate& c : found) {
        size_t i = 0;
        while (i < kept.size() && overlapOf(c, kept[i]) <= overlapSame)
            ++i;
        if (i == kept.size()) {
            kept.push_back(c);
            sum.push_back({0, 0, 0, 0});
            weight.push_back(0);
            total.push_back(0);
        }
        total[i] += c.confidence;
        // Weighed by how sure each is, and a sighting at the threshold still a little.
        const double k = c.confidence + 0.05;
        sum[i] = {sum[i].left + k * c.left, sum[i].top + k * c.top, sum[i].right + k * c.right, sum[i].bottom + k * c.bottom};
        weight[i] += k;
    }
    std::vector<Seen> faces;
    for (size_t i = 0; i < kept.size(); ++i) {
        const double k = weight[i];
        faces.push_back({wholeFace({sum[i].left / k, sum[i].top / k, sum[i].right / k, sum[i].bottom / k}), kept[i].confidence, total[i]});
    }
    return faces;
}

// The faces of those the detector is sure enough of, by `more` beyond the margin.
std::vector<std::pair<Box, double>> facesOf(std::vector<Candidate> found, double more)
{
    std::vector<std::pair<Box, double>> faces;
    for (const Seen& f : seenIn(std::move(found)))
        if (sure(f.best - more, f.total - more))
            faces.push_back({f.box, f.best});
    return faces;
}

// A box on the picture of w x h as a drag, or none.
std::optional<Rect> dragOf(const Box& box, int w, int h)
{
    auto [left, right] = scaleBack(box.left, box.right, w);
    auto [top, bottom] = scaleBack(box.top, box.bottom, h);
    left = std::max(left, 1);
    if (left < right && top < bottom)
        return Rect{left, top, right, bottom};
    return std::nullopt;
}

} // namespace faces
