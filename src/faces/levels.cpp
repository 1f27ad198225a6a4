// The levels searched: the picture in grey, reduced, enlarged twice or resampled 5/6 at a
// time, each with its mirrored border; and the gate, which tells from the finest level
// where a face cannot be.
#include "faces/search.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace faces {

namespace {

// Luminance times 32 (qGray's weights, unscaled, so averages keep their precision).
inline int luma32(QRgb p)
{
    return qRed(p) * 11 + qGreen(p) * 16 + qBlue(p) * 5;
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

void makeLevel(Gray& g, long w, long h) { g.set_size(h + 2 * border, w + 2 * border); }

// A pixel in grey, as a level of the picture at its own size has it.
inline unsigned char greyOf(QRgb p) { return static_cast<unsigned char>((luma32(p) + 16) / 32); }

// Row y of the picture (RGB32) in grey, pixels x0 .. x0 + n - 1.
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void greyRow(const QRgb* __restrict row, long n, unsigned char* __restrict out)
{
    for (long x = 0; x < n; ++x)
        out[x] = greyOf(row[x]);
}

// Where a level's pixel i (border counted from -border) of an axis of n pixels is mirrored
// from (about its edge pixels, each seen once), as mirrorBorder has it.
long reflect(long i, long n)
{
    if (n == 1)
        return 0L;
    const long period = 2 * (n - 1);
    i %= period;
    if (i < 0)
        i += period;
    return i < n ? i : period - i;
}

// The picture mirrored into the border of a level (about its edge pixels, each seen once).
void mirrorBorder(Gray& g)
{
    const long w = inner(g.nc()), h = inner(g.nr());
    // Where each border column is mirrored from, worked out once for all the rows.
    long before[border], after[border];
    for (long k = 0; k < border; ++k) {
        before[k] = reflect(k - border, w);
        after[k] = reflect(w + k, w);
    }
    for (long y = 0; y < h; ++y) {
        unsigned char* row = at(g, 0, y);
        for (long k = 0; k < border; ++k)
            row[k - border] = row[before[k]];
        for (long k = 0; k < border; ++k)
            row[w + k] = row[after[k]];
    }
    for (long y = -border; y < 0; ++y)
        std::copy_n(at(g, -border, reflect(y, h)), g.nc(), at(g, -border, y));
    for (long y = h; y < h + border; ++y)
        std::copy_n(at(g, -border, reflect(y, h)), g.nc(), at(g, -border, y));
}

} // namespace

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
                greyRow(reinterpret_cast<const QRgb*>(img.constScanLine(y)), ow, at(out, 0, y));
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

// The picture turned by `turn` (a true matrix, onto a copy of wd x hd, as QImage::transformed
// makes one smoothly: the same painter on the same kind of copy, the corners transparent and
// then black) as the level reduce() makes of that copy at its own size; made in bands of rows,
// so the copy is never whole. `middles` gets the copy's colour at the middle pixel of each of
// the gate's blocks.
void turnedLevel(const QImage& img, const QTransform& turn, int wd, int hd, Gray& out, QImage& middles,
                 const std::atomic<bool>* cancel)
{
    makeLevel(out, wd, hd);
    const int bw = wd / Gate::block, bh = hd / Gate::block;
    middles = QImage(std::max(1, bw), std::max(1, bh), QImage::Format_RGB32);
    constexpr int band = 8 * Gate::block;
    inParallel((hd + band - 1) / band, [&](int b) {
        const int top = b * band, rows = std::min(band, hd - top);
        QImage copy(wd, rows, QImage::Format_ARGB32_Premultiplied);
        copy.fill(0);
        {
            QPainter p(&copy);
            p.setRenderHint(QPainter::Antialiasing);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.setTransform(turn * QTransform::fromTranslate(0, -top));
            p.drawImage(QPoint(0, 0), img);
        }
        const QImage rgb = std::move(copy).convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < rows; ++y) {
            const QRgb* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
            greyRow(row, wd, at(out, 0, top + y));
            const int by = (top + y) / Gate::block;
            if ((top + y) % Gate::block == Gate::block / 2 && by < bh) {
                QRgb* m = reinterpret_cast<QRgb*>(middles.scanLine(by));
                for (int bx = 0; bx < bw; ++bx)
                    m[bx] = row[bx * Gate::block + Gate::block / 2];
            }
        }
    }, cancel);
    mirrorBorder(out);
}

// The part `area` of the level of the picture at its own size (its border counted): each
// pixel the grey of the picture's pixel it is, or is mirrored from.
void greyPart(const QImage& img, const dlib::rectangle& area, Gray& out)
{
    const long w = img.width(), h = img.height();
    out.set_size(long(area.height()), long(area.width()));
    // The part's columns inside the picture come as a run; those in the border one by one.
    const long first = std::clamp(area.left() - border, 0L, w), past = std::clamp(area.right() + 1 - border, first, w);
    for (long y = 0; y < long(area.height()); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(int(reflect(area.top() + y - border, h))));
        unsigned char* o = &out[y][0];
        for (long x = area.left(); x < std::min(area.right() + 1, first + border); ++x)
            o[x - area.left()] = greyOf(row[reflect(x - border, w)]);
        if (past > first)
            greyRow(row + first, past - first, o + (first + border - area.left()));
        for (long x = std::max(area.left(), past + border); x <= area.right(); ++x)
            o[x - area.left()] = greyOf(row[reflect(x - border, w)]);
    }
}

namespace {

// Two rows of grey blended by wy / 256 (times 256, unrounded) into a row of n.
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void blendRows(const unsigned char* __restrict above, const unsigned char* __restrict below, int wy, int* __restrict out, long n)
{
    for (long i = 0; i < n; ++i)
        out[i] = above[i] * (256 - wy) + below[i] * wy;
}

// Such a row interpolated at n places along x: between r[x0[i]] and r[x0[i] + 1] by wx[i] / 256,
// into a row of grey. The same sum of the four pixels' products as interpolating each row
// along x first, so the same grey.
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void interpolateRow(const int* __restrict r, const int* __restrict x0, const int* __restrict wx, unsigned char* __restrict out,
                    long n)
{
    for (long i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>((r[x0[i]] * (256 - wx[i]) + r[x0[i] + 1] * wx[i] + 32768) >> 16);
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

} // namespace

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

namespace {

// How a level of ow x oh is resampled (bilinearly, pixel centres aligned) from one of iw x ih:
// each row of the output blended from its two rows of the input, then interpolated along x.
struct Resampling {
    long iw, ih, ow, oh;
    double fy;
    // Where each output pixel lies along x: between x0 and x0 + 1 (the blended row has one
    // pixel more than the input's, a copy of its last, for a picture one pixel wide).
    std::vector<int> x0, wx;

    Resampling(long iw, long ih, long ow, long oh)
        : iw(iw), ih(ih), ow(ow), oh(oh), fy(double(ih) / oh), x0(size_t(ow), 0), wx(size_t(ow), 0)
    {
        const double fx = double(iw) / ow;
        for (long x = 0; x < ow; ++x) {
            const double sx = std::clamp((x + 0.5) * fx - 0.5, 0.0, double(iw - 1));
            x0[size_t(x)] = std::min(int(sx), int(iw - 2 < 0 ? 0 : iw - 2));
            wx[size_t(x)] = iw < 2 ? 0 : int(std::lround((sx - x0[size_t(x)]) * 256));
        }
    }

    // Row y of the output into `out`, from the input's rows that rows(y, scratch) gives.
    template <class Rows>
    void row(long y, const Rows& rows, std::vector<unsigned char>& above, std::vector<unsigned char>& below, std::vector<int>& sum,
             unsigned char* out) const
    {
        const double sy = std::clamp((y + 0.5) * fy - 0.5, 0.0, double(ih - 1));
        const long y0 = std::min<long>(long(sy), std::max<long>(0, ih - 2)), y1 = std::min(y0 + 1, ih - 1);
        const int wy = ih < 2 ? 0 : int(std::lround((sy - y0) * 256));
        sum.resize(size_t(iw + 1));
        blendRows(rows(y0, above), rows(y1, below), wy, sum.data(), iw);
        sum[size_t(iw)] = sum[size_t(iw - 1)];
        interpolateRow(sum.data(), x0.data(), wx.data(), out, ow);
    }
};

// A level resampled from one whose rows rows(y, scratch) gives, in bands of rows.
template <class Rows>
void resampleRows(const Resampling& r, const Rows& rows, Gray& out, const std::atomic<bool>* cancel)
{
    makeLevel(out, r.ow, r.oh);
    constexpr int band = 64;
    inParallel(int((r.oh + band - 1) / band), [&](int b) {
        std::vector<int> sum;
        std::vector<unsigned char> above, below;
        for (long y = long(b) * band; y < std::min<long>(r.oh, long(b + 1) * band); ++y)
            r.row(y, rows, above, below, sum, at(out, 0, y));
    }, cancel);
    mirrorBorder(out);
}

// The picture's rows in grey, each made as it is needed.
struct PictureRows {
    const QImage& img;
    const unsigned char* operator()(long y, std::vector<unsigned char>& scratch) const
    {
        scratch.resize(size_t(img.width()));
        greyRow(reinterpret_cast<const QRgb*>(img.constScanLine(int(y))), img.width(), scratch.data());
        return scratch.data();
    }
};

} // namespace

// The level `in` resampled to a level of ow x oh.
void resample(const Gray& in, Gray& out, long ow, long oh, const std::atomic<bool>* cancel)
{
    resampleRows(Resampling(inner(in.nc()), inner(in.nr()), ow, oh),
                 [&](long y, std::vector<unsigned char>&) { return static_cast<const unsigned char*>(at(in, 0, y)); }, out, cancel);
}

// The same from the picture in grey at its own size.
void resample(const QImage& img, Gray& out, long ow, long oh, const std::atomic<bool>* cancel)
{
    resampleRows(Resampling(img.width(), img.height(), ow, oh), PictureRows{img}, out, cancel);
}

// The level of ow x oh below the one of mw x mh resampled from the picture, without that one:
// each of its rows made from the picture's as it is needed (the same rows, so the same level).
void resample(const QImage& img, long mw, long mh, Gray& out, long ow, long oh, const std::atomic<bool>* cancel)
{
    const Resampling first(img.width(), img.height(), mw, mh);
    resampleRows(Resampling(mw, mh, ow, oh), [&](long y, std::vector<unsigned char>& scratch) {
        std::vector<unsigned char> above, below;
        std::vector<int> sum;
        scratch.resize(size_t(mw));
        first.row(y, PictureRows{img}, above, below, sum, scratch.data());
        return static_cast<const unsigned char*>(scratch.data());
    }, out, cancel);
}

namespace {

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

} // namespace

Gate::Gate(const QImage& img, const Gray& finest, const std::atomic<bool>* cancel)
    : Gate(img, inner(finest.nc()), inner(finest.nr()),
           [&](long y, std::vector<unsigned char>&) { return faces::at(finest, 0, y); }, cancel)
{
}

Gate::Gate(const QImage& img, const std::atomic<bool>* cancel)
    : Gate(img, img.width(), img.height(), PictureRows{img}, cancel)
{
}

Gate::Gate(const Gray& finest, const QImage& middles, const std::atomic<bool>* cancel)
    : Gate(middles, inner(finest.nc()), inner(finest.nr()),
           [&](long y, std::vector<unsigned char>&) { return faces::at(finest, 0, y); }, cancel, true)
{
}

Gate::Gate(const QImage& img, long width, long height, const Rows& rows, const std::atomic<bool>* cancel, bool middles)
    : bw_(int(width / block)), bh_(int(height / block)), width_(double(width)), height_(double(height)),
      skin_(size_t(bw_ + 1) * size_t(bh_ + 1), 0), detail_(size_t(bw_ + 1) * size_t(bh_ + 1), 0)
{
    std::vector<quint8> isSkin(size_t(bw_) * size_t(bh_)), chroma(size_t(bw_) * size_t(bh_));
    std::vector<quint16> detail(size_t(bw_) * size_t(bh_));
    const double sx = double(img.width()) / width, sy = double(img.height()) / height;
    inParallel(bh_, [&](int by) {
        const QRgb* row = reinterpret_cast<const QRgb*>(
            img.constScanLine(middles ? by : std::min(img.height() - 1, int((by * block + block / 2) * sy))));
        for (int bx = 0; bx < bw_; ++bx) {
            const QRgb p = middles ? row[bx] : row[std::min(img.width() - 1, int((bx * block + block / 2) * sx))];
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
        const long n = long(bw_) * block, last = width - 1;
        std::vector<int> change(size_t(n), 0);
        std::vector<unsigned char> one, two;
        const unsigned char* below = rows(by * block, two);
        for (int yy = by * block; yy < by * block + block; ++yy) {
            // Each row once: the one below this is the next one's own.
            std::swap(one, two);
            const unsigned char* l = below;
            below = rows(std::min<long>(yy + 1, height - 1), two);
            changeAlong(l, below, n, last, change.data());
        }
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

} // namespace faces
