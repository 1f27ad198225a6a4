// Felzenszwalb's HOG features as dlib computes them for its detector (dlib's fhog.h, after
// Felzenszwalb and Girshick), rearranged so that the compiler vectorises the work: each row
// of pixels votes into a row of cells, which is then shared between the two rows of cells
// it falls between; the histograms are kept one plane per orientation. The loops are built
// once more for processors with AVX2 and FMA, as the detector's filters are.
#include "faces/hog.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace faces {

namespace {

constexpr int kOrientations = 18, kFeatures = 31;

// The nine unit vectors a gradient is snapped to (and their opposites, the nine after).
constexpr float kDirX[9] = {1.0000f, 0.9397f, 0.7660f, 0.500f, 0.1736f, -0.1736f, -0.5000f, -0.7660f, -0.9397f};
constexpr float kDirY[9] = {0.0000f, 0.3420f, 0.6428f, 0.8660f, 0.9848f, 0.9848f, 0.8660f, 0.6428f, 0.3420f};

// The gradients of pixels 1..n of a row (`row` is its pixel 0): their lengths and the
// orientation each is snapped to.
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void gradientRow(const unsigned char* __restrict up, const unsigned char* __restrict row,
                 const unsigned char* __restrict down, long n, float* __restrict length, int* __restrict bin)
{
    for (long i = 0; i < n; ++i) {
        const long x = i + 1;
        const float gx = float(int(row[x + 1]) - int(row[x - 1]));
        const float gy = float(int(down[x]) - int(up[x]));
        float best = 0;
        int o = 0;
#pragma GCC unroll 9
        for (int k = 0; k < 9; ++k) {
            const float dot = gx * kDirX[k] + gy * kDirY[k];
            const bool more = dot > best;
            best = more ? dot : best;
            o = more ? k : o;
            const bool opposite = -dot > best;
            best = opposite ? -dot : best;
            o = opposite ? k + 9 : o;
        }
        length[i] = std::sqrt(gx * gx + gy * gy);
        bin[i] = o;
    }
}

// Adds one row's votes for one orientation (those of its even pixels and of its odd ones)
// to the two rows of cells the row of pixels lies between, by their weights, and clears
// them for the next row.
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void foldRow(float* __restrict even, float* __restrict odd, long n, float* __restrict above, float* __restrict below,
             float wAbove, float wBelow)
{
    for (long c = 0; c < n; ++c) {
        const float v = even[c] + odd[c];
        above[c] += wAbove * v;
        below[c] += wBelow * v;
        even[c] = 0;
        odd[c] = 0;
    }
}

// Each cell's energy: the sum over the nine orientations of the square of both senses.
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void energyRow(const float* __restrict hist, long plane, long n, float* __restrict out)
{
    for (long c = 0; c < n; ++c)
        out[c] = 0;
    for (int o = 0; o < 9; ++o) {
        const float* a = hist + o * plane;
        const float* b = hist + (o + 9) * plane;
        for (long c = 0; c < n; ++c) {
            const float s = a[c] + b[c];
            out[c] += s * s;
        }
    }
}

// The normalisers of the blocks of 2 x 2 cells whose top-left cells are in one row:
// the clip (0.2 of the block's length) and the scale (0.1 / clip).
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void blockRow(const float* __restrict top, const float* __restrict next, long n, float* __restrict clip, float* __restrict scale)
{
    const float eps = 0.0001f;
    for (long b = 0; b < n; ++b) {
        const float s = ((top[b] + top[b + 1]) + next[b]) + next[b + 1];
        clip[b] = 0.2f * std::sqrt(s + eps);
        scale[b] = 0.1f / clip[b];
    }
}

// The features of one row of cells, each normalised by the four blocks it belongs to:
// `c0`/`s0` the blocks of the row above it, `c1`/`s1` those of its own row (the block at
// b starts at cell b; the cell x lies in the blocks x and x + 1 of each).
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void featureRow(const float* __restrict hist, long plane, long n, const float* __restrict c0, const float* __restrict s0,
                const float* __restrict c1, const float* __restrict s1, float* const* __restrict out)
{
    float* texture[4] = {out[27], out[28], out[29], out[30]};
    for (int k = 0; k < 4; ++k)
        for (long x = 0; x < n; ++x)
            texture[k][x] = 0;
    for (int o = 0; o < kOrientations; ++o) {
        const float* h = hist + o * plane;
        float* f = out[o];
        for (long x = 0; x < n; ++x) {
            const float v = h[x];
            const float a = std::min(v, c1[x + 1]) * s1[x + 1], b = std::min(v, c0[x + 1]) * s0[x + 1];
            const float c = std::min(v, c1[x]) * s1[x], d = std::min(v, c0[x]) * s0[x];
            f[x] = (a + b) + (c + d);
            texture[0][x] += a;
            texture[1][x] += b;
            texture[2][x] += c;
            texture[3][x] += d;
        }
    }
    for (int k = 0; k < 4; ++k)
        for (long x = 0; x < n; ++x)
            texture[k][x] *= float(2 * 0.2357);
    for (int o = 0; o < 9; ++o) {
        const float* h = hist + o * plane;
        const float* g = hist + (o + 9) * plane;
        float* f = out[18 + o];
        for (long x = 0; x < n; ++x) {
            const float v = h[x] + g[x];
            f[x] = (std::min(v, c1[x + 1]) * s1[x + 1] + std::min(v, c0[x + 1]) * s0[x + 1])
                + (std::min(v, c1[x]) * s1[x] + std::min(v, c0[x]) * s0[x]);
        }
    }
}

} // namespace

void fhogFeatures(const unsigned char* pixels, long stride, long rows, long cols, int cell, int padding,
                  dlib::array<dlib::array2d<float>>& hog)
{
    const long cellsR = long(float(rows) / float(cell) + 0.5f), cellsC = long(float(cols) / float(cell) + 0.5f);
    const long hogR = std::max(cellsR - 2, 0L), hogC = std::max(cellsC - 2, 0L);
    if (hogR == 0 || hogC == 0) {
        // Too small for one cell with its neighbours: 31 empty planes, as dlib gives.
        hog.clear();
        hog.resize(kFeatures);
        return;
    }
    // The histograms have a cell of margin all round, which votes at the edges fall into.
    // Only four rows of cells are kept: a row of pixels votes into the two rows of cells it
    // lies between, and a row of features needs its own row of cells, the one above for its
    // blocks' energy and the one below; each row of cells is done with once the next is
    // complete, and its place taken by the row three below.
    constexpr long ring = 4;
    const long histC = cellsC + 2, plane = ring * histC;
    std::vector<float> hist(size_t(kOrientations * plane), 0.0f);
    auto slot = [&](long r) { return hist.data() + (r % ring) * histC; };

    hog.resize(kFeatures);
    for (long p = 0; p < kFeatures; ++p) {
        hog[p].set_size(hogR + padding - 1, hogC + padding - 1);
        std::fill_n(&hog[p][0][0], hog[p].size(), 0.0f);
    }
    const long offR = (padding - 1) / 2, offC = (padding - 1) / 2;
    // The cells' energies and the blocks' normalisers, every row (a small part of the rest).
    std::vector<float> energy(size_t(cellsR * cellsC));
    const long blocksC = cellsC - 1;
    std::vector<float> clip(size_t((cellsR - 1) * blocksC)), scale(clip.size());
    // Row r of cells (margin counted) is complete: its energy, the blocks above it, the row
    // of features above that, and its place cleared for the row below the next three.
    long finished = 0;
    auto finish = [&](long r) {
        const long e = r - 1; // its row of cells without the margin
        if (e >= 0 && e < cellsR)
            energyRow(slot(r) + 1, plane, cellsC, energy.data() + e * cellsC);
        if (e >= 1 && e < cellsR)
            blockRow(energy.data() + (e - 1) * cellsC, energy.data() + e * cellsC, blocksC, clip.data() + (e - 1) * blocksC,
                     scale.data() + (e - 1) * blocksC);
        if (const long y = e - 2; y >= 0 && y < hogR) {
            float* out[kFeatures];
            for (int p = 0; p < kFeatures; ++p)
                out[p] = &hog[p][offR + y][offC];
            featureRow(slot(y + 2) + 2, plane, hogC, clip.data() + y * blocksC, scale.data() + y * blocksC,
                       clip.data() + (y + 1) * blocksC, scale.data() + (y + 1) * blocksC, out);
        }
        if (r >= 1)
            for (int o = 0; o < kOrientations; ++o)
                std::fill_n(slot(r - 1) + o * plane, histC, 0.0f);
        finished = r + 1;
    };

    const long visibleR = std::min(cellsR * cell, rows) - 1, visibleC = std::min(cellsC * cell, cols) - 1;
    const long n = visibleC - 1; // pixels 1 .. visibleC - 1 of each row
    // Where each pixel of a row votes: the column of cells on its left (in the histogram,
    // margin counted) and its weights for that one and the next.
    std::vector<int> column(size_t(std::max(n, 0L)));
    std::vector<float> wLeft(column.size()), wRight(column.size());
    for (long i = 0; i < n; ++i) {
        const float xp = (float(i + 1) + 0.5f) / float(cell) + 0.5f;
        column[size_t(i)] = int(xp);
        wRight[size_t(i)] = xp - float(column[size_t(i)]);
        wLeft[size_t(i)] = 1.0f - wRight[size_t(i)];
    }
    std::vector<float> length(column.size());
    std::vector<int> bin(column.size());
    // Two rows of votes, for the even pixels and the odd ones: neighbours mostly vote for
    // the same bin, and each adds then waits for the one before less.
    std::vector<float> votes(size_t(2 * kOrientations * histC), 0.0f);
    for (long y = 1; y < visibleR; ++y) {
        const float yp = float((double(float(y)) + 0.5) / double(float(cell)) - 0.5);
        const long iyp = long(std::floor(yp));
        const float vy0 = yp - float(iyp), vy1 = float(1.0 - double(vy0));
        // The rows of cells above the two this row votes into are complete.
        while (finished < iyp + 1)
            finish(finished);
        const unsigned char* row = pixels + y * stride;
        gradientRow(row - stride, row, row + stride, n, length.data(), bin.data());
        for (long i = 0; i < n; ++i) {
            float* v = votes.data() + (i & 1) * kOrientations * histC + bin[size_t(i)] * histC + column[size_t(i)];
            const float len = length[size_t(i)];
            v[0] += wLeft[size_t(i)] * len;
            v[1] += wRight[size_t(i)] * len;
        }
        // This row's votes into the rows of cells iyp and iyp + 1 (margin counted: + 1).
        for (int o = 0; o < kOrientations; ++o) {
            float* h = hist.data() + o * plane;
            foldRow(votes.data() + o * histC, votes.data() + (kOrientations + o) * histC, histC, h + ((iyp + 1) % ring) * histC,
                    h + ((iyp + 2) % ring) * histC, vy1, vy0);
        }
    }
    while (finished < cellsR + 2)
        finish(finished);
}

} // namespace faces
