// The search of one picture: its levels scanned in tiles, in full or only around what the
// neighbouring levels saw, on the calling thread and the free threads of Qt's pool.
#include "faces/search.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace faces {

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

namespace {

// How far below its threshold the detector may score a window at one level for the
// neighbouring levels to be scanned around it.
constexpr double seedBelow = 1.0;

// Of the scans of a small picture, in the order of the size of face they see, the last of
// every this many is in full: the two scans for the smallest faces look only around what
// the third saw (the second in full would cost half as much again as the third).
constexpr size_t fullEvery = 3;

// The tiles a level is scanned in: each axis cut evenly in as few spans as keep a tile
// within tileCells HOG cells, each tile its own span and the overlap after it (more than the
// detector's window and a cell of its padding either side), so that every window lies whole
// in the tile that owns its corner. Even spans, not fixed ones with the last pushed back: a
// level just over one tile's side is not scanned nearly twice. (tileCells is sightingsIn's.)
constexpr long overlapCells = 12;

struct Tile {
    dlib::rectangle area; // what is scanned
    long ownRight, ownBottom; // past the corners of the windows it owns
};

std::vector<Tile> tilesOf(long w, long h, long cell, long tileCells)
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
    const long partsAcross = (ownRight - t.left() + part - 1) / part, partsDown = (ownBottom - t.top() + part - 1) / part;
    std::vector<dlib::rectangle> parts(size_t(partsAcross * partsDown));
    dlib::rectangle whole;
    // Where each column and each row of windows lies on the gate's blocks, worked out once.
    std::vector<Gate::Span> across;
    for (long x = t.left(); x < ownRight && x + side <= lw; x += step)
        across.push_back(gate.spanAcross(x - border, side, r));
    for (long y = t.top(); y < ownBottom && y + side <= lh; y += step) {
        const Gate::Span down = gate.spanDown(y - border, side, r);
        size_t i = 0;
        for (long x = t.left(); x < ownRight && x + side <= lw; x += step, ++i)
            if (gate.mayHold(across[i], down, side, r)) {
                const dlib::rectangle w(x, y, x + side - 1, y + side - 1);
                whole += w;
                parts[size_t((y - t.top()) / part * partsAcross + (x - t.left()) / part)] += w;
            }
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
    Search(const QImage& img, double scale, const std::atomic<bool>* cancel, long tileCells, std::vector<Candidate>* faint)
        : img_(img), w_(img.width()), h_(img.height()), scale_(scale), cancel_(cancel), tileCells_(tileCells), faint_(faint)
    {
    }

    // The search of a picture of w x h at its own size whose finest level and gate are made.
    Search(long w, long h, const std::atomic<bool>* cancel)
        : img_(nothing()), w_(int(w)), h_(int(h)), scale_(1.0), cancel_(cancel), tileCells_(searchTileCells), faint_(nullptr)
    {
    }

    // The sightings of every face in the picture whose finest level and gate these are.
    std::vector<Candidate> sightings(Gray& level, std::unique_ptr<Gate> gate)
    {
        gate_ = std::move(gate);
        finestWidth_ = inner(level.nc());
        largePicture(level, false);
        return std::move(found_);
    }

    // The sightings of every face in the picture, in its own pixels.
    std::vector<Candidate> sightings()
    {
        // The finest level: the picture in grey, reduced when beyond what the search covers.
        // A small picture is enlarged twice before it is searched (smallPicture); the gate
        // looks at it as it is.
        const double s = scale_;
        const double own = std::min(s, 1.0);
        const int ow = std::min(w_, std::max(1, int(std::lround(w_ * own)))), oh = std::min(h_, std::max(1, int(std::lround(h_ * own))));
        // Each level 5/6 of the one before, as dlib's own pyramid, down to the window. A face
        // is seen at two or three neighbouring levels: only some of them are scanned in full,
        // the levels between only around what the nearest of those saw, even faintly.
        Gray level;
        if (s <= 1.0 && ow == w_ && oh == h_ && ow * 5 / 6 >= windowSide && oh * 5 / 6 >= windowSide) {
            // A picture searched at its own size: its finest level is scanned only around what
            // the next saw, so it is never made whole (a quarter of the picture's bytes); the
            // next is made from the picture, the parts scanned from it too.
            gate_ = std::make_unique<Gate>(img_, cancel_);
            finestWidth_ = w_;
            largePicture(level, true);
            return std::move(found_);
        }
        reduce(img_, ow, oh, level, cancel_);
        gate_ = std::make_unique<Gate>(img_, level, cancel_);
        finestWidth_ = inner(level.nc());
        if (s > 1.0)
            smallPicture(level);
        else
            largePicture(level, false);
        return std::move(found_);
    }

private:
    static const QImage& nothing()
    {
        static const QImage none;
        return none;
    }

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
        const std::vector<Tile> tiles = tilesOf(lw, lh, cell, tileCells_);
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
                Candidate c = toPicture(d.rect, inner(lw), inner(lh), d.detection_confidence);
                c.filter = int(d.weight_index);
                if (c.confidence >= 0)
                    found_.push_back(c);
                else if (faint_)
                    faint_->push_back(c);
                seeds.push_back(c);
            }
        }, cancel_);
    }

    // Where a level was scanned only around what the levels beside it saw: the windows
    // centred within two cells of where each seed's middle lands, graded on the level's own
    // grid (as a scan in full would grade them: the detector's score changes much with a
    // shift of part of a cell), each with the features of a window around it. Seeds whose
    // windows share features are scanned as one, so that no window is scanned twice.
    // `lv` is the level, or none for the picture's own (not made: its parts are made from the
    // picture as they are scanned).
    void scanAround(const Gray* lv, long cell, const std::vector<const std::vector<Candidate>*>& from)
    {
        const long lw = lv ? lv->nc() : w_ + 2 * border, lh = lv ? lv->nr() : h_ + 2 * border;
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
            const dlib::rectangle area = dlib::grow_rect(p, context).intersect(all);
            std::vector<dlib::rect_detection> dets;
            if (lv) {
                scanParts(*lv, area, {p}, cell, dets);
            } else {
                // With the pixels round it that the windows over the picture's edge are
                // mirrored from.
                const dlib::rectangle made = dlib::grow_rect(area, 8 * cell).intersect(all);
                Gray part;
                greyPart(img_, made, part);
                scanParts(LevelView{&part[0][0], long(part.width_step()), made.left(), made.top(), w_, h_}, area, {p}, cell, dets);
            }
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
            scanAround(&levels[rungs[i].level], rungs[i].cell, from);
        }
    }

    // A picture searched at its own size or reduced: whole cells only. With `ownSize`, the
    // finest level is the picture's own, not made (`level` is empty): it is never the last.
    void largePicture(Gray& level, bool ownSize)
    {
        // Every second level in full, the largest not: a level scanned in part is kept
        // until the next has been scanned, with the seeds of the one before.
        std::vector<Candidate> before, now;
        Gray between;
        bool scanBetween = false, betweenOwn = false;
        for (long k = 0; !cancelled(); ++k) {
            const bool own = ownSize && k == 0;
            const long width = own ? w_ : inner(level.nc()), height = own ? h_ : inner(level.nr());
            const long nextWidth = width * 5 / 6, nextHeight = height * 5 / 6;
            const bool last = nextWidth < windowSide || nextHeight < windowSide;
            const bool full = last || k % 2 == 1;
            now.clear();
            if (full)
                scanLevel(level, cellSide, now);
            if (scanBetween) {
                scanAround(betweenOwn ? nullptr : &between, cellSide, {&before, &now});
                // No more than two levels at once.
                between = Gray();
            }
            if (full)
                before = std::move(now);
            scanBetween = !full;
            betweenOwn = own;
            if (last)
                break;
            Gray next;
            if (own) {
                resample(img_, next, nextWidth, nextHeight, cancel_);
            } else if (ownSize && k == 1) {
                // This level, made from the picture, is done with (scanned in full): the next
                // is made from the picture too, this one's rows again as it needs them, so
                // that the two are never whole at once.
                level = Gray();
                resample(img_, width, height, next, nextWidth, nextHeight, cancel_);
            } else {
                resample(level, next, nextWidth, nextHeight, cancel_);
            }
            if (scanBetween && !own)
                dlib::swap(between, level);
            dlib::swap(level, next);
        }
    }

    const QImage& img_;
    const int w_, h_;
    const double scale_;
    const std::atomic<bool>* cancel_;
    const long tileCells_;
    std::vector<Candidate>* faint_;
    std::unique_ptr<Gate> gate_;
    long finestWidth_ = 1;
    std::mutex m_;
    std::vector<Candidate> found_;
};

} // namespace

std::vector<Candidate> sightingsIn(const QImage& img, double scale, const std::atomic<bool>* cancel, long tileCells,
                                   std::vector<Candidate>* faint)
{
    return Search(img, scale, cancel, tileCells, faint).sightings();
}

std::vector<Candidate> sightingsTurned(const QImage& img, const QTransform& turn, int wd, int hd, double scale,
                                       const std::atomic<bool>* cancel)
{
    if (scale > 1.0 || wd * 5 / 6 < windowSide || hd * 5 / 6 < windowSide) {
        // Enlarged (or too small to have a level below it): the copy as it is.
        const QImage turned = img.transformed(turn, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
        return sightingsIn(turned, scale, cancel);
    }
    // At its own size the copy is needed only in grey, with its colour at the gate's blocks:
    // a quarter of its bytes and a sixteenth.
    Gray level;
    QImage middles;
    turnedLevel(img, turn, wd, hd, level, middles, cancel);
    auto gate = std::make_unique<Gate>(level, middles, cancel);
    middles = QImage();
    return Search(wd, hd, cancel).sightings(level, std::move(gate));
}

} // namespace faces
