// The detector taken apart and applied: its filters read from the build's copy, their
// separable passes over a piece of HOG features, and the scan of a level's parts with them.
// Of the finder's files, only this one includes dlib's detector (its scanner and filter banks).
#include "faces/facefinder.h"
#include "faces/hog.h"
#include "faces/search.h"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms/interpolation.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace faces {

namespace {

using Scanner = dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>;

// How far inside the picture's edge (in cells) a window's middle may lie for its part beyond
// the edge to be seen as the mirror of its other half, and how far under a threshold it must
// score as it is for that (the faces cut by 30-40 % of the tests score more; most windows
// along an edge less, so the features are computed again for few of them).
constexpr long mirrorCells = 3;
constexpr double mirrorBelow = 1.0;

// The detector taken apart, to scan the levels made here in tiles: its filters, each with
// its threshold, and how it tells two sightings of one face. Made once and only read after,
// so every thread shares it. The filters are applied to HOG cells of 8 pixels, as trained,
// or of 4, which see a face of half the size in the same level as the detector sees it in
// the level enlarged twice, without making that level (four times the pixels to grade).
struct Filters {
    std::vector<Scanner::fhog_filterbank> banks;
    std::vector<double> thresholds;
    dlib::test_box_overlap sameFace;
};

// Read from the form the build took it apart into (tools/make_face_model.cpp): the number of
// filters, each one's bank (its full filters, then their row and column parts) and threshold,
// then the overlap test. Taking it apart needs singular value decompositions, dlib's through
// LAPACK: done there, the program links neither.
Filters takeApart()
{
    Filters f;
    try {
        std::istringstream in{std::string(detail::serialisedDetector())};
        unsigned long n = 0;
        dlib::deserialize(n, in);
        f.banks.resize(n);
        f.thresholds.resize(n);
        for (unsigned long i = 0; i < n; ++i) {
            dlib::deserialize(f.banks[i].filters, in);
            dlib::deserialize(f.banks[i].row_filters, in);
            dlib::deserialize(f.banks[i].col_filters, in);
            dlib::deserialize(f.thresholds[i], in);
        }
        dlib::deserialize(f.sameFace, in);
    } catch (const dlib::serialization_error&) {
        f.banks.clear();
    }
    if (f.banks.empty())
        throw std::runtime_error("the face detector's model is missing from this build");
    return f;
}

const Filters& filters()
{
    static const Filters f = takeApart();
    return f;
}

// The two passes of a filter's separable part over a piece of one plane of HOG features
// (`stride` floats from row to row): the row filter's N taps along every row into `t`, then
// the column filter's down every column of `t`, added to the scores `s` (both `tw` floats
// from row to row, a whole number of vectors of 8 at least as wide as the output). Built
// once more for the processors with AVX2 and FMA (the copy run is chosen when the program
// starts): they are most of what a search costs. Each vector of 8 sums is kept in a
// register through all its taps, and several are summed at once (four along a row, four
// rows down a column), so that the processor is not left waiting for one sum's additions
// one after the other; each sum adds its terms in the same order as one at a time would.
using Floats8 = float __attribute__((vector_size(32)));

// Inlined into each copy, so no vector crosses a call (GCC warns that one would be passed
// differently with and without AVX).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

__attribute__((always_inline)) inline Floats8 load8(const float* p)
{
    Floats8 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((always_inline)) inline void store8(float* p, Floats8 v) { __builtin_memcpy(p, &v, sizeof v); }

// The row pass of K filters over the same plane at once (its parts of rank 1 to K), into K
// buffers of `rows` x `tw` one after the other in `t`: each vector of the plane read is a
// term of K sums. `readable` floats from `f` on may be read: a row's last vector may run on
// into the next row (its sums go to columns past `width`, never read), never past the plane.
template <int N, int K, int C>
__attribute__((always_inline)) inline void rowVectors(float* __restrict o, long plane, const float* __restrict in,
                                                      const float (&w)[K][N])
{
    Floats8 a[K][C];
#pragma GCC unroll 16
    for (int k = 0; k < K; ++k)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c)
            a[k][c] = w[k][0] * load8(in + 8 * c);
#pragma GCC unroll 16
    for (int j = 1; j < N; ++j)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) {
            const Floats8 v = load8(in + 8 * c + j);
#pragma GCC unroll 16
            for (int k = 0; k < K; ++k)
                a[k][c] += w[k][j] * v;
        }
#pragma GCC unroll 16
    for (int k = 0; k < K; ++k)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c)
            store8(o + k * plane + 8 * c, a[k][c]);
}

template <int N, int K>
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void rowPass(float* __restrict t, long tw, const float* __restrict f, long stride, long readable, long rows, long width,
             const float* const* taps)
{
    // Sums at once: four vectors of one filter, two of two, two of three.
    constexpr int C = K == 1 ? 4 : 2;
    float w[K][N];
    for (int k = 0; k < K; ++k)
        std::copy_n(taps[k], N, w[k]);
    const long plane = rows * tw;
    for (long y = 0; y < rows; ++y) {
        float* o = t + y * tw;
        const float* in = f + y * stride;
        // The columns whose vector (and its taps) lies in what may be read.
        const long fits = std::min(tw, (readable - y * stride - (N - 1)) / 8 * 8);
        long c = 0;
        for (; c + 8 * C <= fits; c += 8 * C)
            rowVectors<N, K, C>(o + c, plane, in + c, w);
        for (; c + 8 <= fits; c += 8)
            rowVectors<N, K, 1>(o + c, plane, in + c, w);
        for (; c < width; ++c)
            for (int k = 0; k < K; ++k) {
                float sum = w[k][0] * in[c];
                for (int j = 1; j < N; ++j)
                    sum += w[k][j] * in[c + j];
                o[k * plane + c] = sum;
            }
    }
}

template <int N>
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void rowPass(float* __restrict t, long tw, const float* __restrict f, long stride, long readable, long rows, long width,
             const float* __restrict taps)
{
    float w[N];
    std::copy_n(taps, N, w);
    for (long y = 0; y < rows; ++y) {
        float* o = t + y * tw;
        const float* in = f + y * stride;
        // The columns whose vector (and its taps) lies in what may be read.
        const long fits = std::min(tw, (readable - y * stride - (N - 1)) / 8 * 8);
        long c = 0;
        for (; c + 32 <= fits; c += 32) {
            Floats8 a = w[0] * load8(in + c), b = w[0] * load8(in + c + 8), d = w[0] * load8(in + c + 16),
                    e = w[0] * load8(in + c + 24);
#pragma GCC unroll 16
            for (int j = 1; j < N; ++j) {
                a += w[j] * load8(in + c + j);
                b += w[j] * load8(in + c + 8 + j);
                d += w[j] * load8(in + c + 16 + j);
                e += w[j] * load8(in + c + 24 + j);
            }
            store8(o + c, a);
            store8(o + c + 8, b);
            store8(o + c + 16, d);
            store8(o + c + 24, e);
        }
        for (; c + 8 <= fits; c += 8) {
            Floats8 a = w[0] * load8(in + c);
#pragma GCC unroll 16
            for (int j = 1; j < N; ++j)
                a += w[j] * load8(in + c + j);
            store8(o + c, a);
        }
        for (; c < width; ++c) {
            float sum = w[0] * in[c];
            for (int j = 1; j < N; ++j)
                sum += w[j] * in[c + j];
            o[c] = sum;
        }
    }
}

template <int N>
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void colPass(float* __restrict s, const float* __restrict t, long tw, long rows, long width, const float* __restrict taps)
{
    float w[N];
    std::copy_n(taps, N, w);
    const long across = (width + 7) / 8 * 8;
    long r = 0;
    for (; r + 4 <= rows; r += 4)
        for (long c = 0; c < across; c += 8) {
            float* o = s + r * tw + c;
            const float* in = t + r * tw + c;
            Floats8 a0 = load8(o), a1 = load8(o + tw), a2 = load8(o + 2 * tw), a3 = load8(o + 3 * tw);
            // Each row of t read once for the four rows of sums it is a term of.
#pragma GCC unroll 16
            for (int m = 0; m < N + 3; ++m) {
                const Floats8 v = load8(in + m * tw);
                if (m < N)
                    a0 += w[m] * v;
                if (m >= 1 && m - 1 < N)
                    a1 += w[m - 1] * v;
                if (m >= 2 && m - 2 < N)
                    a2 += w[m - 2] * v;
                if (m >= 3 && m - 3 < N)
                    a3 += w[m - 3] * v;
            }
            store8(o, a0);
            store8(o + tw, a1);
            store8(o + 2 * tw, a2);
            store8(o + 3 * tw, a3);
        }
    for (; r < rows; ++r)
        for (long c = 0; c < across; c += 8) {
            float* o = s + r * tw + c;
            const float* in = t + r * tw + c;
            Floats8 a = load8(o);
#pragma GCC unroll 16
            for (int m = 0; m < N; ++m)
                a += w[m] * load8(in + m * tw);
            store8(o, a);
        }
}

#pragma GCC diagnostic pop

// The windows of a piece of HOG features (the cells `take` of `feats`) where one of the
// detector's filters scores at least `threshold`: their top-left cells and scores, as dlib's
// own search finds them (it applies the same separable parts).
void sightingsOf(const dlib::array<dlib::array2d<float>>& feats, const dlib::rectangle& take, const Scanner::fhog_filterbank& bank,
                 double threshold, std::vector<std::tuple<float, long, long>>& out)
{
    const long fr = bank.filters[0].nr(), fc = bank.filters[0].nc();
    if (fr != windowCells || fc != windowCells)
        throw std::runtime_error("the detector's window is not the one it was built for");
    const long rows = long(take.height()), cols = long(take.width());
    if (rows < fr || cols < fc)
        return;
    const long outRows = rows - fr + 1, width = cols - fc + 1;
    // Rows of whole vectors; the columns past `width` are sums of nothing, never read.
    const long tw = (width + 7) / 8 * 8;
    // A plane's parts (up to three) are filtered along the rows together, each down the
    // columns in turn, in the order of its parts.
    constexpr size_t most = 3;
    std::vector<float> score(size_t(outRows * tw), 0.0f), t(size_t(rows * tw) * most, 0.0f);
    for (size_t p = 0; p < bank.row_filters.size(); ++p)
        for (size_t j = 0; j < bank.row_filters[p].size(); j += most) {
            const size_t k = std::min(most, bank.row_filters[p].size() - j);
            const float* taps[most];
            for (size_t i = 0; i < k; ++i)
                taps[i] = &bank.row_filters[p][j + i](0);
            const float* first = &feats[p][take.top()][take.left()];
            const long readable = long(&feats[p][0][0] + feats[p].size() - first);
            if (k == 1)
                rowPass<windowCells, 1>(t.data(), tw, first, feats[p].nc(), readable, rows, width, taps);
            else if (k == 2)
                rowPass<windowCells, 2>(t.data(), tw, first, feats[p].nc(), readable, rows, width, taps);
            else
                rowPass<windowCells, 3>(t.data(), tw, first, feats[p].nc(), readable, rows, width, taps);
            for (size_t i = 0; i < k; ++i)
                colPass<windowCells>(score.data(), t.data() + i * size_t(rows * tw), tw, outRows, width,
                                     &bank.col_filters[p][j + i](0));
        }
    for (long r = 0; r < outRows; ++r)
        for (long c = 0; c < width; ++c)
            if (const float v = score[size_t(r * tw + c)]; v >= threshold)
                out.emplace_back(v, c, r);
}

// The features of the windows centred `j` cells inside one edge of the picture (`edge`: 0
// left, 1 right, 2 top, 3 bottom; `picture` its cells in the features of `area`) along
// `take`, with the level beyond that edge the mirror of what lies on the other side of the
// windows' middle: as a face seen from the front cut there would be whole. Their first cell,
// in the features of `area`, goes into *first; false where they do not fit in `take`.
bool mirroredAbout(const LevelView& level, const dlib::rectangle& area, const dlib::rectangle& picture, const dlib::rectangle& take,
                   int edge, long j, int cell, dlib::array<dlib::array2d<float>>& out, dlib::point* first,
                   dlib::rectangle* within)
{
    const long win = windowCells, half = win / 2;
    const bool across = edge < 2;
    // The windows' first cell along the axis that is cut, and the line they mirror about
    // (between cells axis - 1 and axis).
    const long axis = edge == 0 ? picture.left() + j : edge == 1 ? picture.right() + 1 - j : edge == 2 ? picture.top() + j
                                                                                                        : picture.bottom() + 1 - j;
    const long start = axis - half;
    if (start < (across ? take.left() : take.top()) || start + win - 1 > (across ? take.right() : take.bottom()))
        return false;
    // A feature cell p of `area` is its pixels' cell p - pad (the features' padding, less the
    // cell round the picture they leave out); each cell's features need two cells of pixels
    // either side to come out as they do in `area`.
    const long pad = (win - 1) / 2 - 1;
    const long x0 = (across ? start : take.left()) - pad - 2, x1 = (across ? start + win : take.right() + 1) - pad + 2;
    const long y0 = (across ? take.top() : start) - pad - 2, y1 = (across ? take.bottom() + 1 : start + win) - pad + 2;
    const long w = (x1 - x0) * cell, h = (y1 - y0) * cell;
    const long line = (axis - pad) * cell; // in the pixels of `area`
    const long lw = level.lw, lh = level.lh;
    std::vector<unsigned char> pixels(size_t(w * h));
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x) {
            long ax = x0 * cell + x, ay = y0 * cell + y;
            long lx = area.left() + ax, ly = area.top() + ay;
            const bool beyond = edge == 0 ? lx < border : edge == 1 ? lx >= border + lw : edge == 2 ? ly < border : ly >= border + lh;
            if (beyond)
                (across ? lx : ly) = (across ? area.left() : area.top()) + 2 * line - 1 - (across ? ax : ay);
            pixels[size_t(y * w + x)] = *level.at(std::clamp(lx, 0L, lw + 2 * border - 1), std::clamp(ly, 0L, lh + 2 * border - 1));
        }
    fhogFeatures(pixels.data(), w, h, w, cell, int(win), out);
    if (out.size() == 0 || out[0].size() == 0)
        return false;
    *first = across ? dlib::point(start, take.top()) : dlib::point(take.left(), start);
    *within = dlib::translate_rect(across ? dlib::rectangle(start, take.top(), start + win - 1, take.bottom())
                                          : dlib::rectangle(take.left(), start, take.right(), start + win - 1),
                                   -dlib::point(x0, y0));
    return dlib::rectangle(0, 0, out[0].nc() - 1, out[0].nr() - 1).contains(*within);
}

} // namespace

// The sightings in the given parts of a level, all inside `area`: the HOG features of
// `area` (in cells of `cellSize` pixels) computed once, each part's filtered. A sighting's
// box is in the level's pixels; of the sightings of one part that overlap, the surest is
// kept, as dlib's own search keeps it.
// With `below` > 0, also the windows that score up to that much below the threshold (their
// confidence negative): where to look again at the neighbouring levels.
void scanParts(const Gray& level, const dlib::rectangle& area, const std::vector<dlib::rectangle>& parts, long cellSize,
               std::vector<dlib::rect_detection>& out, double below)
{
    scanParts(LevelView{&level[0][0], long(level.width_step()), 0, 0, inner(level.nc()), inner(level.nr())}, area, parts, cellSize,
              out, below);
}

void scanParts(const LevelView& level, const dlib::rectangle& area, const std::vector<dlib::rectangle>& parts, long cellSize,
               std::vector<dlib::rect_detection>& out, double below)
{
    const Filters& f = filters();
    const int cell = int(cellSize), win = int(windowCells);
    dlib::array<dlib::array2d<float>> feats;
    fhogFeatures(level.at(area.left(), area.top()), level.stride, long(area.height()), long(area.width()), cell, win, feats);
    if (feats.size() == 0 || feats[0].size() == 0)
        return;
    const dlib::rectangle all(0, 0, feats[0].nc() - 1, feats[0].nr() - 1);
    // The cells of the picture itself, not of the level's border (each lies wholly on one
    // side of its edge: the border is whole cells wide, and so is every area's offset).
    const long lw = level.lw, lh = level.lh;
    const dlib::point first = dlib::image_to_fhog(dlib::point(border - area.left(), border - area.top()), cell, win, win);
    const dlib::point past = dlib::image_to_fhog(dlib::point(border + lw - area.left(), border + lh - area.top()), cell, win, win);
    const dlib::rectangle picture(first.x(), first.y(), past.x() - 1, past.y() - 1);
    // A face cut by the edge near its middle is seen whole in the mirror; one cut nearer its
    // side looks odd there (a second eye or half a nose), and is seen as dlib's search sees
    // it, against nothing: the windows over the border are scanned again with the border's
    // features left out.
    dlib::array<dlib::array2d<float>> cut;
    const bool onBorder = !all.intersect(picture).is_empty() && all.intersect(picture) != all;
    if (onBorder) {
        cut.resize(feats.size());
        const dlib::rectangle kept = all.intersect(picture);
        for (size_t k = 0; k < feats.size(); ++k) {
            cut[k].set_size(feats[k].nr(), feats[k].nc());
            for (long y = 0; y < feats[k].nr(); ++y) {
                float* row = &cut[k][y][0];
                std::fill_n(row, feats[k].nc(), 0.0f);
                if (y >= kept.top() && y <= kept.bottom())
                    std::copy_n(&feats[k][y][kept.left()], kept.width(), row + kept.left());
            }
        }
    }
    for (const dlib::rectangle& p : parts) {
        // The cells of the part, and a window's half around them: every window centred on
        // one of its cells.
        const dlib::rectangle cells = dlib::image_to_fhog(dlib::translate_rect(p, -area.tl_corner()), cell, win, win);
        const dlib::rectangle take = dlib::grow_rect(cells, win / 2).intersect(all);
        if (take.width() < unsigned(win) || take.height() < unsigned(win))
            continue;
        // The strips of it whose windows reach over the border, their middles on the picture
        // (a window's top-left cell from half a window outside to one cell inside its edge).
        std::vector<dlib::rectangle> strips;
        if (onBorder) {
            const dlib::rectangle& inside = picture;
            const long half = win / 2;
            for (const dlib::rectangle& strip :
                 {dlib::rectangle(inside.left() - half, take.top(), inside.left() + win - 2, take.bottom()),
                  dlib::rectangle(inside.right() - win + 2, take.top(), inside.right() + half, take.bottom()),
                  dlib::rectangle(take.left(), inside.top() - half, take.right(), inside.top() + win - 2),
                  dlib::rectangle(take.left(), inside.bottom() - win + 2, take.right(), inside.bottom() + half)}) {
                const dlib::rectangle s = strip.intersect(take);
                if (s.width() >= unsigned(win) && s.height() >= unsigned(win))
                    strips.push_back(s);
            }
        }
        std::vector<dlib::rect_detection> seen;
        // A face cut further from its middle: the mirror about the edge shows it a second eye
        // and too little of the rest, the border left out too little. The windows centred one
        // to mirrorCells cells inside the left, right or top edge (a face has no mirror across
        // its mouth) that score within mirrorBelow of a threshold as they are, where such a
        // face scores, are scanned again with their cut half the mirror of their other: along
        // each edge, for each of those distances, where such windows lie (near[edge][j]).
        const long half = win / 2;
        std::vector<long> near[3][mirrorCells + 1];
        const double lowest = onBorder ? std::max(below, mirrorBelow) : below;
        // (Not a window over a corner, cut by two edges: a likeness there, mirrored, looked
        // like a face in the sample photo's corner.)
        auto note = [&](long x, long y) {
            const bool acrossInside = x >= picture.left() && x + win - 1 <= picture.right();
            const bool downInside = y >= picture.top() && y + win - 1 <= picture.bottom();
            for (int edge = 0; edge < 3; ++edge) {
                const long j = edge == 0 ? x - picture.left() + half : edge == 1 ? picture.right() + 1 - half - x : y - picture.top() + half;
                if (j >= 1 && j <= mirrorCells && (edge < 2 ? downInside : acrossInside))
                    near[edge][j].push_back(edge < 2 ? y : x);
            }
        };
        // `within` the cells of `features` scanned; `at` where its first lies in `feats` (a
        // scan of features of the level as they are, or with the border left out, notes the
        // windows to mirror; one of mirrored features does not).
        auto scan = [&](const dlib::array<dlib::array2d<float>>& features, const dlib::rectangle& within,
                        std::optional<dlib::point> at = std::nullopt) {
            const dlib::point offset = at ? *at : within.tl_corner();
            for (size_t i = 0; i < f.banks.size(); ++i) {
                std::vector<std::tuple<float, long, long>> dets;
                sightingsOf(features, within, f.banks[i], f.thresholds[i] - (at ? below : lowest), dets);
                const long fr = f.banks[i].filters[0].nr(), fc = f.banks[i].filters[0].nc();
                for (const auto& [score, x, y] : dets) {
                    if (!at && onBorder)
                        note(x + offset.x(), y + offset.y());
                    if (score < f.thresholds[i] - below)
                        continue;
                    dlib::rect_detection d;
                    d.detection_confidence = double(score) - f.thresholds[i];
                    d.weight_index = i;
                    // Where dlib's search puts the window centred on that cell.
                    const dlib::rectangle r = dlib::centered_rect(dlib::point(x + fc / 2, y + fr / 2), win, win);
                    d.rect = dlib::translate_rect(dlib::fhog_to_image(dlib::translate_rect(r, offset), cell, win, win),
                                                  area.tl_corner());
                    seen.push_back(d);
                }
            }
        };
        scan(feats, take);
        for (const dlib::rectangle& s : strips)
            scan(cut, s);
        if (onBorder) {
            dlib::array<dlib::array2d<float>> mirrored;
            dlib::point at;
            dlib::rectangle within;
            for (int edge = 0; edge < 3; ++edge)
                for (long j = 1; j <= mirrorCells; ++j) {
                    std::vector<long>& along = near[edge][j];
                    std::sort(along.begin(), along.end());
                    const bool across = edge < 2;
                    const long lo = across ? take.top() : take.left(), hi = across ? take.bottom() : take.right();
                    // Each run of such windows with a window's features either side.
                    for (size_t a = 0; a < along.size();) {
                        size_t b = a;
                        while (b + 1 < along.size() && along[b + 1] <= along[b] + win)
                            ++b;
                        const long from = std::max(lo, along[a] - 1), to = std::min(hi, along[b] + win);
                        a = b + 1;
                        const dlib::rectangle span = across ? dlib::rectangle(take.left(), from, take.right(), to)
                                                            : dlib::rectangle(from, take.top(), to, take.bottom());
                        if (mirroredAbout(level, area, picture, span, edge, j, cell, mirrored, &at, &within))
                            scan(mirrored, within, at);
                    }
                }
        }
        std::sort(seen.rbegin(), seen.rend());
        std::vector<dlib::rect_detection> kept;
        for (const dlib::rect_detection& d : seen)
            if (std::none_of(kept.begin(), kept.end(), [&](const dlib::rect_detection& k) { return f.sameFace(k.rect, d.rect); }))
                kept.push_back(d);
        out.insert(out.end(), kept.begin(), kept.end());
    }
}

} // namespace faces
