// The face finder on dlib's HOG frontal-face detector. This file and hog.cpp (the features,
// with dlib's arrays) are the only ones that include dlib: its headers are slow to compile,
// and nothing else needs them.
#include "faces/facefinder.h"
#include "faces/hog.h"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms/interpolation.h>

#include <QPolygonF>
#include <QThread>
#include <QTransform>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace faces {

namespace {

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
// How far below its threshold the detector may score a window at one level for the
// neighbouring levels to be scanned around it.
constexpr double seedBelow = 1.0;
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
// Of the scans of a small picture, in the order of the size of face they see, the last of
// every this many is in full: the two scans for the smallest faces look only around what
// the third saw (the second in full would cost half as much again as the third).
constexpr size_t fullEvery = 3;

// The detector's box runs from the brows to the lips' line below the mouth, and from eye
// corner to eye corner, give or take; a person dragging around a face takes it from above
// the brows to below the chin, cheek to cheek. Checked against dlib's 68 landmarks (jaw
// line and brows) on the sample face turned, mirrored and scaled: each side of the
// detector's box moves out by this share of its width or height.
constexpr double growSides = 0.10, growTop = 0.03, growBottom = 0.16;

struct Box {
    double left, top, right, bottom;
};

Box wholeFace(const Box& b)
{
    const double w = b.right - b.left, h = b.bottom - b.top;
    return {b.left - w * growSides, b.top - h * growTop, b.right + w * growSides, b.bottom + h * growBottom};
}

using Scanner = dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>;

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
// the column filter's down every column of `t`, added to the scores `s`. Plain loops the
// compiler vectorises across each row, built once more for the processors with AVX2 and FMA
// (the copy run is chosen when the program starts): they are most of what a search costs.
template <int N>
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void rowPass(float* __restrict t, const float* __restrict f, long stride, long rows, long width, const float* __restrict taps)
{
    float w[N];
    std::copy_n(taps, N, w);
    for (long y = 0; y < rows; ++y) {
        float* o = t + y * width;
        const float* in = f + y * stride;
        for (long c = 0; c < width; ++c) {
            float sum = w[0] * in[c];
            for (int j = 1; j < N; ++j)
                sum += w[j] * in[c + j];
            o[c] = sum;
        }
    }
}

template <int N>
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void colPass(float* __restrict s, const float* __restrict t, long rows, long width, const float* __restrict taps)
{
    float w[N];
    std::copy_n(taps, N, w);
    for (long r = 0; r < rows; ++r) {
        float* o = s + r * width;
        const float* in = t + r * width;
        for (long c = 0; c < width; ++c) {
            float sum = o[c];
            for (int m = 0; m < N; ++m)
                sum += w[m] * in[c + m * width];
            o[c] = sum;
        }
    }
}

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
    std::vector<float> score(size_t(outRows * width), 0.0f), t(size_t(rows * width));
    for (size_t p = 0; p < bank.row_filters.size(); ++p)
        for (size_t j = 0; j < bank.row_filters[p].size(); ++j) {
            const auto& row = bank.row_filters[p][j];
            const auto& col = bank.col_filters[p][j];
            rowPass<windowCells>(t.data(), &feats[p][take.top()][take.left()], feats[p].nc(), rows, width, &row(0));
            colPass<windowCells>(score.data(), t.data(), outRows, width, &col(0));
        }
    for (long r = 0; r < outRows; ++r)
        for (long c = 0; c < width; ++c)
            if (const float v = score[size_t(r * width + c)]; v >= threshold)
                out.emplace_back(v, c, r);
}

// The sightings in the given parts of a level, all inside `area`: the HOG features of
// `area` (in cells of `cellSize` pixels) computed once, each part's filtered. A sighting's
// box is in the level's pixels; of the sightings of one part that overlap, the surest is
// kept, as dlib's own search keeps it.
// With `below` > 0, also the windows that score up to that much below the threshold (their
// confidence negative): where to look again at the neighbouring levels.
void scanParts(const Gray& level, const dlib::rectangle& area, const std::vector<dlib::rectangle>& parts, long cellSize,
               std::vector<dlib::rect_detection>& out, double below = 0)
{
    const Filters& f = filters();
    const int cell = int(cellSize), win = int(windowCells);
    dlib::array<dlib::array2d<float>> feats;
    fhogFeatures(&level[area.top()][area.left()], long(level.width_step()), long(area.height()), long(area.width()), cell, win,
                 feats);
    if (feats.size() == 0 || feats[0].size() == 0)
        return;
    const dlib::rectangle all(0, 0, feats[0].nc() - 1, feats[0].nr() - 1);
    // The cells of the picture itself, not of the level's border (each lies wholly on one
    // side of its edge: the border is whole cells wide, and so is every area's offset).
    const long lw = level.nc() - 2 * border, lh = level.nr() - 2 * border;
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
        for (size_t k = 0; k < feats.size(); ++k) {
            cut[k].set_size(feats[k].nr(), feats[k].nc());
            for (long y = 0; y < feats[k].nr(); ++y)
                for (long x = 0; x < feats[k].nc(); ++x)
                    cut[k][y][x] = picture.contains(x, y) ? feats[k][y][x] : 0.0f;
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
        auto scan = [&](const dlib::array<dlib::array2d<float>>& features, const dlib::rectangle& within) {
            for (size_t i = 0; i < f.banks.size(); ++i) {
                std::vector<std::tuple<float, long, long>> dets;
                sightingsOf(features, within, f.banks[i], f.thresholds[i] - below, dets);
                const long fr = f.banks[i].filters[0].nr(), fc = f.banks[i].filters[0].nc();
                for (const auto& [score, x, y] : dets) {
                    dlib::rect_detection d;
                    d.detection_confidence = double(score) - f.thresholds[i];
                    d.weight_index = i;
                    // Where dlib's search puts the window centred on that cell.
                    const dlib::rectangle r = dlib::centered_rect(dlib::point(x + fc / 2, y + fr / 2), win, win);
                    d.rect = dlib::translate_rect(dlib::fhog_to_image(dlib::translate_rect(r, within.tl_corner()), cell, win, win),
                                                  area.tl_corner());
                    seen.push_back(d);
                }
            }
        };
        scan(feats, take);
        for (const dlib::rectangle& s : strips)
            scan(cut, s);
        std::sort(seen.rbegin(), seen.rend());
        std::vector<dlib::rect_detection> kept;
        for (const dlib::rect_detection& d : seen)
            if (std::none_of(kept.begin(), kept.end(), [&](const dlib::rect_detection& k) { return f.sameFace(k.rect, d.rect); }))
                kept.push_back(d);
        out.insert(out.end(), kept.begin(), kept.end());
    }
}

// Luminance times 32 (qGray's weights, unscaled, so averages keep their precision).
inline int luma32(QRgb p)
{
    return qRed(p) * 11 + qGreen(p) * 16 + qBlue(p) * 5;
}

// The searches running at the moment, in every thread.
std::atomic<int>& searching()
{
    static std::atomic<int> n{0};
    return n;
}

// Runs body(i) for every i in [0, n) on the calling thread and on as many of Qt's pool
// threads as are free at the moment; returns when all are done. The caller always takes
// part, so it never waits on a pool that other searches keep busy. It waits only for the
// helpers that really began: a helper Qt accepted but could not start (no thread can be
// created under an address-space limit: Qt drops the task after "Thread creation error")
// is never waited for, and one that starts after the caller has finished does nothing;
// the state it reads is shared, not the caller's.
void inParallel(int n, const std::function<void(int)>& body, const std::atomic<bool>* cancel)
{
    struct Shared {
        std::function<void(int)> body;
        const std::atomic<bool>* cancel;
        int n;
        std::atomic<int> next{0};
        std::mutex m;
        std::condition_variable cv;
        int running = 0;   // helpers inside work()
        bool closed = false; // the caller is done: no helper begins any more
        std::exception_ptr error;
        void work()
        {
            for (int i; (i = next++) < n;) {
                if (cancel && cancel->load(std::memory_order_relaxed))
                    break;
                try {
                    body(i);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(m);
                    if (!error)
                        error = std::current_exception();
                }
            }
        }
    };
    auto s = std::make_shared<Shared>();
    s->body = body;
    s->cancel = cancel;
    s->n = n;
    QThreadPool* pool = QThreadPool::globalInstance();
    // Searches running side by side (rupelo-render's jobs) share the cores: each offers its
    // work to no more of the pool's threads than its share, so that a batch does not run
    // twice as many threads as there are cores, each waiting on the others.
    int threads = std::min(n, pool->maxThreadCount());
    if (const int searches = searching().load(std::memory_order_relaxed); searches > 1)
        threads = std::min(threads, std::max(1, QThread::idealThreadCount() / searches));
    for (int t = 1; t < threads; ++t) {
        const bool started = pool->tryStart([s] {
            {
                std::lock_guard<std::mutex> lock(s->m);
                if (s->closed)
                    return;
                ++s->running;
            }
            s->work();
            std::lock_guard<std::mutex> lock(s->m);
            if (--s->running == 0)
                s->cv.notify_all();
        });
        if (!started)
            break;
    }
    s->work();
    std::unique_lock<std::mutex> lock(s->m);
    s->closed = true;
    s->cv.wait(lock, [&] { return s->running == 0; });
    if (s->error)
        std::rethrow_exception(s->error);
}

// Where the samples of each output cell lie along one axis: output cell i covers the
// source pixels [i * n / out, (i + 1) * n / out); up to `most` of them, evenly spread,
// stand for it. Sparse samples keep the cost of a reduction bounded by the output's size,
// however large the source: a 32767 x 8192 picture is not read whole.
struct Samples {
    std::vector<int> start; // out + 1 offsets into at
    std::vector<int> at;
};

// What a reduction reads, at most, in whole rows of the source: the time goes in fetching
// them from memory, not in the arithmetic.
constexpr qint64 rowBytesRead = qint64(32) * 1024 * 1024;

Samples samplesAlong(int n, int out, int most = 4)
{
    Samples s;
    s.start.reserve(size_t(out) + 1);
    for (int i = 0; i < out; ++i) {
        const qint64 a = qint64(i) * n / out, b = qint64(i + 1) * n / out;
        const int span = int(std::max<qint64>(1, b - a));
        const int k = std::min(most, span);
        s.start.push_back(int(s.at.size()));
        for (int j = 0; j < k; ++j)
            s.at.push_back(int(a + (qint64(2 * j + 1) * span) / (2 * k)));
    }
    s.start.push_back(int(s.at.size()));
    return s;
}

// The pixels of a level inside its border.
inline long inner(long n) { return n - 2 * border; }
inline unsigned char* at(Gray& g, long x, long y) { return &g[y + border][x + border]; }
inline const unsigned char* at(const Gray& g, long x, long y) { return &g[y + border][x + border]; }

void makeLevel(Gray& g, long w, long h) { g.set_size(h + 2 * border, w + 2 * border); }

// The picture mirrored into the border of a level (about its edge pixels, each seen once).
void mirrorBorder(Gray& g)
{
    const long w = inner(g.nc()), h = inner(g.nr());
    auto reflect = [](long i, long n) {
        if (n == 1)
            return 0L;
        const long period = 2 * (n - 1);
        i %= period;
        if (i < 0)
            i += period;
        return i < n ? i : period - i;
    };
    for (long y = 0; y < h; ++y) {
        unsigned char* row = at(g, 0, y);
        for (long x = -border; x < 0; ++x)
            row[x] = row[reflect(x, w)];
        for (long x = w; x < w + border; ++x)
            row[x] = row[reflect(x, w)];
    }
    for (long y = -border; y < 0; ++y)
        std::copy_n(at(g, -border, reflect(y, h)), g.nc(), at(g, -border, y));
    for (long y = h; y < h + border; ++y)
        std::copy_n(at(g, -border, reflect(y, h)), g.nc(), at(g, -border, y));
}

// The picture (RGB32) in grey, ow x oh pixels (ow <= width, oh <= height), in bands of rows
// on the pool, with its border.
void reduce(const QImage& img, int ow, int oh, Gray& out, const std::atomic<bool>* cancel)
{
    constexpr int band = 64;
    if (ow == img.width() && oh == img.height()) {
        // Not reduced: each pixel in grey, as a cell of one sample below.
        makeLevel(out, ow, oh);
        inParallel((oh + band - 1) / band, [&](int b) {
            for (int y = b * band; y < std::min(oh, (b + 1) * band); ++y) {
                const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
                unsigned char* o = at(out, 0, y);
                for (int x = 0; x < ow; ++x)
                    o[x] = static_cast<unsigned char>((luma32(row[x]) + 16) / 32);
            }
        }, cancel);
        mirrorBorder(out);
        return;
    }
    const qint64 rowBytes = qint64(img.width()) * 4;
    const int rowsPerCell = int(std::clamp<qint64>(rowBytesRead / (rowBytes * oh), 1, 4));
    const Samples xs = samplesAlong(img.width(), ow), ys = samplesAlong(img.height(), oh, rowsPerCell);
    makeLevel(out, ow, oh);
    inParallel((oh + band - 1) / band, [&](int b) {
        std::vector<const QRgb*> rows;
        for (int oy = b * band; oy < std::min(oh, (b + 1) * band); ++oy) {
            rows.clear();
            for (int j = ys.start[oy]; j < ys.start[oy + 1]; ++j)
                rows.push_back(reinterpret_cast<const QRgb*>(img.constScanLine(ys.at[j])));
            for (int ox = 0; ox < ow; ++ox) {
                int sum = 0, count = 0;
                for (const QRgb* row : rows)
                    for (int i = xs.start[ox]; i < xs.start[ox + 1]; ++i, ++count)
                        sum += luma32(row[xs.at[i]]);
                at(out, ox, oy)[0] = static_cast<unsigned char>((sum + 16 * count) / (32 * count));
            }
        }
    }, cancel);
    mirrorBorder(out);
}

// A row of grey interpolated at n places along x: between r[x0[i]] and r[x1[i]], by wx[i] / 256.
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void interpolateRow(const unsigned char* __restrict r, const int* __restrict x0, const int* __restrict x1,
                    const int* __restrict wx, int* __restrict out, long n)
{
    for (long i = 0; i < n; ++i)
        out[i] = r[x0[i]] * (256 - wx[i]) + r[x1[i]] * wx[i];
}

// Two such rows blended by wy / 256 into a row of grey.
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void blendRows(const int* __restrict above, const int* __restrict below, int wy, unsigned char* __restrict out, long n)
{
    for (long i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>((above[i] * (256 - wy) + below[i] * wy + 32768) >> 16);
}

// A row of n pixels enlarged twice along x, times 4: each output pixel a quarter of the way
// from its input pixel to the neighbour on its side (pixel centres aligned, the ends held).
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void doubleRow(const unsigned char* __restrict r, long n, int* __restrict out)
{
    out[0] = 4 * r[0];
    for (long x = 1; x < n; ++x) {
        out[2 * x - 1] = 3 * r[x - 1] + r[x];
        out[2 * x] = r[x - 1] + 3 * r[x];
    }
    out[2 * n - 1] = 4 * r[n - 1];
}

// Two such rows, the nearer weighed three times the farther, into a row of grey.
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void blendQuarter(const int* __restrict nearer, const int* __restrict farther, unsigned char* __restrict out, long n)
{
    for (long i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>((3 * nearer[i] + farther[i] + 8) >> 4);
}

// The level `in` enlarged twice (bilinearly, pixel centres aligned: what resample gives, in
// a quarter of its time) into a level of twice its size.
void enlargeTwice(const Gray& in, Gray& out, const std::atomic<bool>* cancel)
{
    const long iw = inner(in.nc()), ih = inner(in.nr());
    makeLevel(out, 2 * iw, 2 * ih);
    constexpr int band = 32; // rows of the input
    inParallel(int((ih + band - 1) / band), [&](int b) {
        std::vector<int> above(size_t(2 * iw)), now(size_t(2 * iw)), below(size_t(2 * iw));
        const long first = long(b) * band, last = std::min<long>(ih, first + band);
        doubleRow(at(in, 0, std::max<long>(0, first - 1)), iw, above.data());
        doubleRow(at(in, 0, first), iw, now.data());
        for (long y = first; y < last; ++y) {
            doubleRow(at(in, 0, std::min(ih - 1, y + 1)), iw, below.data());
            blendQuarter(now.data(), above.data(), at(out, 0, 2 * y), 2 * iw);
            blendQuarter(now.data(), below.data(), at(out, 0, 2 * y + 1), 2 * iw);
            std::swap(above, now);
            std::swap(now, below);
        }
    }, cancel);
    mirrorBorder(out);
}

// The level `in` resampled (bilinearly, pixel centres aligned) to a level of ow x oh, in
// bands of rows.
void resample(const Gray& in, Gray& out, long ow, long oh, const std::atomic<bool>* cancel)
{
    const long iw = inner(in.nc()), ih = inner(in.nr());
    makeLevel(out, ow, oh);
    const double fx = double(iw) / ow, fy = double(ih) / oh;
    std::vector<int> x0(size_t(ow), 0), x1(size_t(ow), 0), wx(size_t(ow), 0);
    for (long x = 0; x < ow; ++x) {
        const double sx = std::clamp((x + 0.5) * fx - 0.5, 0.0, double(iw - 1));
        x0[size_t(x)] = std::min(int(sx), int(iw - 2 < 0 ? 0 : iw - 2));
        x1[size_t(x)] = std::min<int>(x0[size_t(x)] + 1, int(iw - 1));
        wx[size_t(x)] = iw < 2 ? 0 : int(std::lround((sx - x0[size_t(x)]) * 256));
    }
    constexpr int band = 64;
    inParallel(int((oh + band - 1) / band), [&](int b) {
        // Each row of the input interpolated along x once, for the one or two rows of the
        // output it lies between.
        std::vector<int> above(static_cast<size_t>(ow)), below(static_cast<size_t>(ow));
        long haveAbove = -1, haveBelow = -1;
        auto along = [&](long row, std::vector<int>& to) { interpolateRow(at(in, 0, row), x0.data(), x1.data(), wx.data(), to.data(), ow); };
        for (long y = long(b) * band; y < std::min<long>(oh, long(b + 1) * band); ++y) {
            const double sy = std::clamp((y + 0.5) * fy - 0.5, 0.0, double(ih - 1));
            const long y0 = std::min<long>(long(sy), std::max<long>(0, ih - 2)), y1 = std::min(y0 + 1, ih - 1);
            const int wy = ih < 2 ? 0 : int(std::lround((sy - y0) * 256));
            if (haveAbove != y0 && haveBelow == y0) {
                std::swap(above, below);
                haveAbove = y0;
                haveBelow = -1;
            }
            if (haveAbove != y0) {
                along(y0, above);
                haveAbove = y0;
            }
            if (haveBelow != y1) {
                along(y1, below);
                haveBelow = y1;
            }
            blendRows(above.data(), below.data(), wy, at(out, 0, y), ow);
        }
    }, cancel);
    mirrorBorder(out);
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

// The tiles a level is scanned in: each axis cut evenly in as few spans as keep a tile
// within tileCells HOG cells, each tile its own span and the overlap after it (more than the
// detector's window and a cell of its padding either side), so that every window lies whole
// in the tile that owns its corner. Even spans, not fixed ones with the last pushed back: a
// level just over one tile's side is not scanned nearly twice.
constexpr long tileCells = 100, overlapCells = 12;

struct Tile {
    dlib::rectangle area; // what is scanned
    long ownRight, ownBottom; // past the corners of the windows it owns
};

std::vector<Tile> tilesOf(long w, long h, long cell)
{
    const long side = tileCells * cell, overlap = overlapCells * cell;
    auto spans = [&](long n) {
        const long k = n <= side ? 1 : (n + (side - overlap) - 1) / (side - overlap);
        std::vector<long> b;
        // On the level's grid of cells, so that every scan of a level grades the same cells.
        for (long j = 0; j < k; ++j)
            b.push_back(j * n / k / cell * cell);
        b.push_back(n);
        return b;
    };
    const std::vector<long> xs = spans(w), ys = spans(h);
    std::vector<Tile> tiles;
    for (size_t j = 0; j + 1 < ys.size(); ++j)
        for (size_t i = 0; i + 1 < xs.size(); ++i)
            tiles.push_back(Tile{dlib::rectangle(xs[i], ys[j], std::min(w, xs[i + 1] + overlap) - 1,
                                                 std::min(h, ys[j + 1] + overlap) - 1),
                                 xs[i + 1], ys[j + 1]});
    return tiles;
}

// A detection in the picture's own pixels, as real numbers, with the detector's confidence.
struct Candidate {
    double left, top, right, bottom, confidence;
    double area() const { return (right - left) * (bottom - top); }
};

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

// Adds to sum[x], for the first n pixels of a row, the grey change to the pixel on its right
// (none past the row's last pixel) and to the one below.
__attribute__((optimize("O3")))
void changeAlong(const unsigned char* __restrict l, const unsigned char* __restrict below, long n, long last,
                 int* __restrict sum)
{
    const long inside = std::min(n, last);
    for (long x = 0; x < inside; ++x)
        sum[x] += std::abs(int(l[x]) - int(l[x + 1])) + std::abs(int(l[x]) - int(below[x]));
    for (long x = inside; x < n; ++x)
        sum[x] += std::abs(int(l[x]) - int(l[last])) + std::abs(int(l[x]) - int(below[x]));
}

// What tells, cheaply, where a face cannot be: for blocks of 4 x 4 pixels of the finest
// level, whether the picture's colour there is a skin's (any skin's: a broad band of
// chroma, lit in the usual ways; a grey picture counts as skin everywhere) and how much its
// grey changes from pixel to pixel. A window whose middle (eyes, nose, mouth) is not
// skin-coloured enough, or not detailed enough, is not scanned.
class Gate {
public:
    static constexpr int block = 4;

    Gate(const QImage& img, const Gray& finest, const std::atomic<bool>* cancel)
        : bw_(int(inner(finest.nc()) / block)), bh_(int(inner(finest.nr()) / block)),
          width_(double(inner(finest.nc()))), height_(double(inner(finest.nr()))),
          skin_(size_t(bw_ + 1) * size_t(bh_ + 1), 0), detail_(size_t(bw_ + 1) * size_t(bh_ + 1), 0)
    {
        std::vector<quint8> isSkin(size_t(bw_) * size_t(bh_)), chroma(size_t(bw_) * size_t(bh_));
        std::vector<quint16> detail(size_t(bw_) * size_t(bh_));
        const double sx = double(img.width()) / inner(finest.nc()), sy = double(img.height()) / inner(finest.nr());
        inParallel(bh_, [&](int by) {
            const QRgb* row = reinterpret_cast<const QRgb*>(
                img.constScanLine(std::min(img.height() - 1, int((by * block + block / 2) * sy))));
            for (int bx = 0; bx < bw_; ++bx) {
                const QRgb p = row[std::min(img.width() - 1, int((bx * block + block / 2) * sx))];
                const int r = qRed(p), g = qGreen(p), b = qBlue(p);
                // YCbCr (BT.601), times 256.
                const int y = 77 * r + 150 * g + 29 * b;
                const int cb = ((b << 8) - y) * 144 / 256 / 256, cr = ((r << 8) - y) * 183 / 256 / 256;
                const size_t i = size_t(by) * size_t(bw_) + size_t(bx);
                isSkin[i] = cr >= 0 && cr <= 60 && cb >= -60 && cb <= 10 && cr - cb >= 4;
                chroma[i] = std::abs(cb) + std::abs(cr) > 6;
            }
            // The change to the right and below of each pixel, summed down the block's rows,
            // then across each block.
            const long n = long(bw_) * block, last = inner(finest.nc()) - 1;
            std::vector<int> change(size_t(n), 0);
            for (int yy = by * block; yy < by * block + block; ++yy)
                changeAlong(faces::at(finest, 0, yy), faces::at(finest, 0, std::min<long>(yy + 1, inner(finest.nr()) - 1)), n, last, change.data());
            for (int bx = 0; bx < bw_; ++bx) {
                int sum = 0;
                for (int xx = bx * block; xx < bx * block + block; ++xx)
                    sum += change[size_t(xx)];
                detail[size_t(by) * size_t(bw_) + size_t(bx)] = quint16(sum);
            }
        }, cancel);
        // A picture with hardly any colour (black and white, or tinted evenly) shows no skin.
        const size_t coloured = size_t(std::count(chroma.begin(), chroma.end(), quint8(1)));
        const bool grey = coloured * 50 < chroma.size();
        for (int by = 0; by < bh_; ++by)
            for (int bx = 0; bx < bw_; ++bx) {
                const size_t i = size_t(by) * size_t(bw_) + size_t(bx);
                at(skin_, bx + 1, by + 1) = at(skin_, bx, by + 1) + at(skin_, bx + 1, by) - at(skin_, bx, by)
                                            + ((grey || isSkin[i]) ? 1 : 0);
                at(detail_, bx + 1, by + 1) = at(detail_, bx, by + 1) + at(detail_, bx + 1, by) - at(detail_, bx, by)
                                              + detail[i];
            }
    }

    // Whether a window of `side` pixels at (x, y) of a level r times as large as the finest
    // (r > 1 where the picture was enlarged) may hold a face: never one whose middle lies
    // off the picture, in a level's border (less than half that face would be inside).
    bool mayHold(long x, long y, long side, double r) const
    {
        const double cx = (x + side / 2.0) / r, cy = (y + side / 2.0) / r;
        if (cx < 0 || cy < 0 || cx >= width_ || cy >= height_)
            return false;
        // The window's middle half, in blocks of the finest level.
        const int x0 = std::clamp(int((x + side / 4) / r / block), 0, bw_);
        const int x1 = std::clamp(int(std::ceil((x + side * 3 / 4) / r / block)), x0, bw_);
        const int y0 = std::clamp(int((y + side / 4) / r / block), 0, bh_);
        const int y1 = std::clamp(int(std::ceil((y + side * 3 / 4) / r / block)), y0, bh_);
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
    quint32& at(std::vector<quint32>& v, int x, int y) { return v[size_t(y) * size_t(bw_ + 1) + size_t(x)]; }
    qint64 sum(const std::vector<quint32>& v, int x0, int y0, int x1, int y1) const
    {
        auto a = [&](int x, int y) { return qint64(v[size_t(y) * size_t(bw_ + 1) + size_t(x)]); };
        return a(x1, y1) - a(x0, y1) - a(x1, y0) + a(x0, y0);
    }
    int bw_, bh_;
    double width_, height_;
    std::vector<quint32> skin_, detail_;
};

// The part of tile t worth scanning with HOG cells of `cell` pixels: around the windows
// that may hold a face among those whose corner lies in the tile's own share of the level:
// one part around all of them, or one around those of each square of two windows' corners
// when that is less to scan (every part is scanned with its margin again: few windows far
// apart cost less in small parts).
std::vector<dlib::rectangle> worthScanning(const Tile& tile, long lw, long lh, long cell, const Gate& gate, double r)
{
    const long side = windowCells * cell, step = cell, margin = 2 * cell, part = 2 * side;
    const dlib::rectangle& t = tile.area;
    const long ownRight = tile.ownRight, ownBottom = tile.ownBottom;
    const long across = (ownRight - t.left() + part - 1) / part, down = (ownBottom - t.top() + part - 1) / part;
    std::vector<dlib::rectangle> parts(size_t(across * down));
    dlib::rectangle whole;
    for (long y = t.top(); y < ownBottom && y + side <= lh; y += step)
        for (long x = t.left(); x < ownRight && x + side <= lw; x += step)
            if (gate.mayHold(x - border, y - border, side, r)) {
                const dlib::rectangle w(x, y, x + side - 1, y + side - 1);
                whole += w;
                parts[size_t((y - t.top()) / part * across + (x - t.left()) / part)] += w;
            }
    if (whole.is_empty())
        return {};
    std::vector<dlib::rectangle> out;
    unsigned long inParts = 0;
    for (const dlib::rectangle& p : parts)
        if (!p.is_empty()) {
            out.push_back(dlib::grow_rect(p, margin).intersect(t));
            inParts += out.back().area();
        }
    whole = dlib::grow_rect(whole, margin).intersect(t);
    if (inParts >= whole.area())
        return {whole};
    return out;
}

// One search: the picture, what tells where a face cannot be, and the sightings so far.
class Search {
public:
    // `scale` is searchScale's for the picture, or that of the picture a turned copy was made of.
    Search(const QImage& img, double scale, const std::atomic<bool>* cancel)
        : img_(img), w_(img.width()), h_(img.height()), scale_(scale), cancel_(cancel)
    {
    }

    // The sightings of every face in the picture, in its own pixels.
    std::vector<Candidate> sightings()
    {
        // The finest level: the picture in grey, reduced when beyond what the search covers.
        // A small picture is enlarged twice before it is searched (smallPicture); the gate
        // looks at it as it is.
        const double s = scale_;
        const double own = std::min(s, 1.0);
        const int ow = std::max(1, int(std::lround(w_ * own))), oh = std::max(1, int(std::lround(h_ * own)));
        Gray level;
        reduce(img_, std::min(ow, w_), std::min(oh, h_), level, cancel_);
        gate_ = std::make_unique<Gate>(img_, level, cancel_);
        finestWidth_ = inner(level.nc());
        // Each level 5/6 of the one before, as dlib's own pyramid, down to the window. A face
        // is seen at two or three neighbouring levels: only some of them are scanned in full,
        // the levels between only around what the nearest of those saw, even faintly.
        if (s > 1.0)
            smallPicture(level);
        else
            largePicture(level);
        return std::move(found_);
    }

private:
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

    // A box in a level (with its border) as real numbers in the picture's pixels; lw x lh is
    // the level inside its border.
    Candidate toPicture(const dlib::rectangle& b, long lw, long lh, double confidence) const
    {
        return Candidate{double(b.left() - border) * w_ / lw, double(b.top() - border) * h_ / lh,
                         double(b.right() + 1 - border) * w_ / lw, double(b.bottom() + 1 - border) * h_ / lh, confidence};
    }

    // The windows of one level worth scanning, in tiles on the pool: its sightings, and in
    // `seeds` every window scoring at most seedBelow under the threshold, where a face may be
    // seen at the neighbouring levels.
    void scanLevel(const Gray& lv, long cell, std::vector<Candidate>& seeds)
    {
        const long lw = lv.nc(), lh = lv.nr();
        if (inner(lw) < windowCells * cell || inner(lh) < windowCells * cell)
            return;
        const double r = double(inner(lw)) / double(finestWidth_);
        const std::vector<Tile> tiles = tilesOf(lw, lh, cell);
        inParallel(int(tiles.size()), [&](int i) {
            const std::vector<dlib::rectangle> parts = worthScanning(tiles[size_t(i)], lw, lh, cell, *gate_, r);
            if (parts.empty())
                return;
            // The features of the parts' hull at once, unless they lie apart: then each
            // part's own, with its margin.
            dlib::rectangle hull;
            unsigned long inParts = 0;
            for (const dlib::rectangle& p : parts) {
                hull += p;
                inParts += p.area();
            }
            std::vector<dlib::rect_detection> dets;
            if (inParts * 3 >= hull.area() * 2) {
                scanParts(lv, hull, parts, cell, dets, seedBelow);
            } else {
                for (const dlib::rectangle& p : parts)
                    scanParts(lv, p, {p}, cell, dets, seedBelow);
            }
            std::lock_guard<std::mutex> lock(m_);
            for (const dlib::rect_detection& d : dets) {
                const Candidate c = toPicture(d.rect, inner(lw), inner(lh), d.detection_confidence);
                if (c.confidence >= 0)
                    found_.push_back(c);
                seeds.push_back(c);
            }
        }, cancel_);
    }

    // Where a level was scanned only around what the levels beside it saw: the windows
    // centred within two cells of where each seed's middle lands, graded on the level's own
    // grid (as a scan in full would grade them: the detector's score changes much with a
    // shift of part of a cell), each with the features of a window around it. Seeds whose
    // windows share features are scanned as one, so that no window is scanned twice.
    void scanAround(const Gray& lv, long cell, const std::vector<const std::vector<Candidate>*>& from)
    {
        const long lw = lv.nc(), lh = lv.nr();
        if (inner(lw) < windowCells * cell || inner(lh) < windowCells * cell)
            return;
        const dlib::rectangle all(0, 0, lw - 1, lh - 1);
        const long reach = 2 * cell, context = (windowCells / 2 + 2) * cell;
        auto onGrid = [&](double x) { return long(std::floor(x)) / cell * cell; };
        std::vector<dlib::rectangle> parts;
        for (const std::vector<Candidate>* seeds : from)
            for (const Candidate& c : *seeds) {
                const double x = (c.left + c.right) / 2 * inner(lw) / w_ + border,
                             y = (c.top + c.bottom) / 2 * inner(lh) / h_ + border;
                const long left = onGrid(x - reach), top = onGrid(y - reach);
                const dlib::rectangle p = dlib::rectangle(left, top, left + 2 * reach + cell - 1, top + 2 * reach + cell - 1).intersect(all);
                if (!p.is_empty())
                    parts.push_back(p);
            }
        for (bool merged = true; merged;) {
            merged = false;
            for (size_t i = 0; i < parts.size() && !merged; ++i)
                for (size_t j = i + 1; j < parts.size() && !merged; ++j)
                    if (!dlib::grow_rect(parts[i], context).intersect(dlib::grow_rect(parts[j], context)).is_empty()) {
                        parts[i] += parts[j];
                        parts.erase(parts.begin() + long(j));
                        merged = true;
                    }
        }
        inParallel(int(parts.size()), [&](int i) {
            const dlib::rectangle& p = parts[size_t(i)];
            std::vector<dlib::rect_detection> dets;
            scanParts(lv, dlib::grow_rect(p, context).intersect(all), {p}, cell, dets);
            std::lock_guard<std::mutex> lock(m_);
            for (const dlib::rect_detection& d : dets)
                found_.push_back(toPicture(d.rect, inner(lw), inner(lh), d.detection_confidence));
        }, cancel_);
    }

    // A picture searched enlarged twice, as dlib's own search after pyramid_up: its levels,
    // each scanned with whole cells and those larger than the picture with half cells too
    // (what they show enlarged twice again: faces down to about 20 pixels).
    void smallPicture(Gray& level)
    {
        // A small picture's levels take a few tens of megabytes: all are made first. Half
        // cells on the picture itself, not enlarged, saw much less than whole cells on it
        // enlarged (the gradients of a face of 30 pixels are not those of one of 60). The
        // scans in the order of the size of face they see, one in fullEvery in full, and
        // the last.
        std::vector<Gray> levels;
        levels.emplace_back();
        enlargeTwice(level, levels.back(), cancel_);
        level = Gray();
        while (!cancelled()) {
            const long nw = inner(levels.back().nc()) * 5 / 6, nh = inner(levels.back().nr()) * 5 / 6;
            if (nw < windowSide / 2 || nh < windowSide / 2)
                break;
            Gray next;
            resample(levels.back(), next, nw, nh, cancel_);
            levels.emplace_back();
            dlib::swap(levels.back(), next);
        }
        struct Rung {
            size_t level;
            long cell;
            bool full;
            std::vector<Candidate> seeds;
        };
        std::vector<Rung> rungs;
        for (const long cell : {cellSide / 2, cellSide})
            for (size_t k = 0; k < levels.size(); ++k) {
                const Gray& lv = levels[k];
                if (inner(lv.nc()) >= windowCells * cell && inner(lv.nr()) >= windowCells * cell
                    && (cell == cellSide || inner(lv.nc()) > w_))
                    rungs.push_back({k, cell, false, {}});
            }
        for (size_t i = 0; i < rungs.size(); ++i)
            rungs[i].full = i % fullEvery == fullEvery - 1 || i + 1 == rungs.size();
        for (Rung& r : rungs)
            if (r.full && !cancelled())
                scanLevel(levels[r.level], r.cell, r.seeds);
        for (size_t i = 0; i < rungs.size() && !cancelled(); ++i) {
            if (rungs[i].full)
                continue;
            std::vector<const std::vector<Candidate>*> from;
            for (size_t j = i; j-- > 0;)
                if (rungs[j].full) {
                    from.push_back(&rungs[j].seeds);
                    break;
                }
            for (size_t j = i + 1; j < rungs.size(); ++j)
                if (rungs[j].full) {
                    from.push_back(&rungs[j].seeds);
                    break;
                }
            scanAround(levels[rungs[i].level], rungs[i].cell, from);
        }
    }

    // A picture searched at its own size or reduced: whole cells only.
    void largePicture(Gray& level)
    {
        // Every second level in full, the largest not: a level scanned in part is kept
        // until the next has been scanned, with the seeds of the one before.
        std::vector<Candidate> before, now;
        Gray between;
        bool scanBetween = false;
        for (long k = 0; !cancelled(); ++k) {
            const long nextWidth = inner(level.nc()) * 5 / 6, nextHeight = inner(level.nr()) * 5 / 6;
            const bool last = nextWidth < windowSide || nextHeight < windowSide;
            const bool full = last || k % 2 == 1;
            now.clear();
            if (full)
                scanLevel(level, cellSide, now);
            if (scanBetween) {
                scanAround(between, cellSide, {&before, &now});
                // No more than two levels at once.
                between = Gray();
            }
            if (full)
                before = std::move(now);
            scanBetween = !full;
            if (last)
                break;
            Gray next;
            resample(level, next, nextWidth, nextHeight, cancel_);
            if (scanBetween)
                dlib::swap(between, level);
            dlib::swap(level, next);
        }
    }

    const QImage& img_;
    const int w_, h_;
    const double scale_;
    const std::atomic<bool>* cancel_;
    std::unique_ptr<Gate> gate_;
    long finestWidth_ = 1;
    std::mutex m_;
    std::vector<Candidate> found_;
};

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
    // The finest level is the picture's size, or the reduction of a bigger one; beside it,
    // the gate's tables (three quarters of a byte per pixel of the picture searched). A small
    // picture is enlarged twice and all its levels are kept (each 25/36 of the one before:
    // four times its pixels times 36/11), its grey copy alive beside the enlargement while
    // that is made; of a bigger one, two levels at most at once.
    auto levels = [](double picture, bool small) {
        return small ? picture * (4.0 * 36.0 / 11.0 + 0.75) : picture * (1.0 + 25.0 / 36.0 + 0.75);
    };
    const double finest = double(std::min(pixels, fullPixels));
    // A smaller picture may keep all its levels where this one does not.
    double most = std::max(levels(finest, pixels <= upsampledPixels), levels(double(std::min(pixels, upsampledPixels)), true));
    // A picture without a face upright is searched turned: the copy (four bytes a pixel) and
    // its levels, searched as the picture is, enlarged or not.
    const double turned = turnedMost(double(pixels), pixels <= upsampledPixels);
    most = std::max(most, 4.0 * turned + levels(turned, pixels <= upsampledPixels));
    const double smallTurned = turnedMost(double(std::min(pixels, upsampledPixels)), true);
    most = std::max(most, 4.0 * smallTurned + levels(smallTurned, true));
    // Each level's mirrored border, border pixels wide round it: for the levels of a small
    // picture enlarged twice (their sides sum to six times the enlargement's), up to
    // 2 * border * 2 * 6 * 2 bytes per pixel of the picture's sides (turned, 1.4 times as
    // long), which sum to no more than its pixels and one, nor than two sides of 32767; less
    // for the two of a bigger one.
    const double sides = 1.4 * double(std::min<qint64>(pixels + 1, 2 * 32767));
    const double borders = 2.0 * border * 2.0 * 6.0 * 2.0 * sides;
    // And the tile a thread scans: its features and filter outputs, about 6 MiB measured for
    // a tile of 80 cells a side, so up to 9.5 for one of 100.
    return qint64(most + borders) + (qint64(10) << 20);
}

namespace {

// A face one search saw, in the pixels of the picture searched, as a person drags around
// it, with the confidence of its surest sighting and of all of them together.
struct Seen {
    Box box;
    double best, total;
};

bool sure(double best, double total) { return best >= minConfidence || total >= minTotalConfidence; }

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
std::vector<std::pair<Box, double>> facesOf(std::vector<Candidate> found, double more = 0)
{
    std::vector<std::pair<Box, double>> faces;
    for (const Seen& f : seenIn(std::move(found)))
        if (sure(f.best - more, f.total - more))
            faces.push_back({f.box, f.best});
    return faces;
}

// A picture as find() searches it, in RGB32.
QImage searchable(const QImage& picture)
{
    return picture.format() == QImage::Format_RGB32 || picture.format() == QImage::Format_ARGB32
        ? picture
        : picture.convertToFormat(QImage::Format_RGB32);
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


} // namespace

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
        for (const auto& [box, confidence] : facesOf(Search(img, scale, cancel).sightings()))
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
            const QImage turned = img.transformed(turn, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
            const QTransform back = turn.inverted();
            for (const auto& [b, confidence] :
                 facesOf(Search(turned, scale > 1.0 ? scale : 1.0, cancel).sightings(), turnedMargin)) {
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
    for (const Seen& f : seenIn(Search(img, searchScale(img.width(), img.height()), nullptr).sightings()))
        if (const auto r = dragOf(f.box, img.width(), img.height()))
            out.push_back({*r, f.best, f.total});
    return out;
}

double margin() { return minConfidence; }
double totalMargin() { return minTotalConfidence; }

} // namespace detail

} // namespace faces
