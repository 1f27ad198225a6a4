// The face finder on dlib's HOG frontal-face detector. This is the only file that includes
// dlib: its headers are slow to compile, and nothing else needs them.
#include "faces/facefinder.h"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms/interpolation.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>

namespace faces {

namespace {

using Detector = dlib::frontal_face_detector;
using Gray = dlib::array2d<unsigned char>;

Detector load()
{
    const std::string_view s = detail::serialisedDetector();
    if (!s.empty()) {
        try {
            std::istringstream in{std::string(s)};
            Detector d;
            dlib::deserialize(d, in);
            if (d.num_detectors() > 0)
                return d;
        } catch (const dlib::serialization_error&) {
        }
    }
    return dlib::get_frontal_face_detector();
}

// A detector keeps its working buffers inside, so every search borrows one that no other
// search is using: copies of the one decoded at first use (a copy costs a fraction of a
// millisecond), kept for the next search. (Not thread_local: in position-independent code
// that costs every program linking this a dependency on the dynamic loader's TLS calls.)
class Borrowed {
public:
    Borrowed()
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (spare().empty()) {
            d_ = std::make_unique<Detector>(prototype());
        } else {
            d_ = std::move(spare().back());
            spare().pop_back();
        }
    }
    ~Borrowed()
    {
        std::lock_guard<std::mutex> lock(mutex());
        spare().push_back(std::move(d_));
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    Detector& operator*() { return *d_; }

private:
    static const Detector& prototype()
    {
        static const Detector d = load();
        return d;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::unique_ptr<Detector>>& spare()
    {
        static std::vector<std::unique_ptr<Detector>> s;
        return s;
    }
    std::unique_ptr<Detector> d_;
};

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

// The picture in grey, ow x oh pixels (ow <= width, oh <= height).
void reduce(const QImage& img, int ow, int oh, Gray& out)
{
    const qint64 rowBytes = qint64(img.width()) * 4;
    const int rowsPerCell = int(std::clamp<qint64>(rowBytesRead / (rowBytes * oh), 1, 4));
    const Samples xs = samplesAlong(img.width(), ow), ys = samplesAlong(img.height(), oh, rowsPerCell);
    out.set_size(oh, ow);
    std::vector<const QRgb*> rows;
    for (int oy = 0; oy < oh; ++oy) {
        rows.clear();
        for (int j = ys.start[oy]; j < ys.start[oy + 1]; ++j)
            rows.push_back(reinterpret_cast<const QRgb*>(img.constScanLine(ys.at[j])));
        for (int ox = 0; ox < ow; ++ox) {
            int sum = 0, count = 0;
            for (const QRgb* row : rows)
                for (int i = xs.start[ox]; i < xs.start[ox + 1]; ++i, ++count)
                    sum += luma32(row[xs.at[i]]);
            out[oy][ox] = static_cast<unsigned char>((sum + 16 * count) / (32 * count));
        }
    }
}

// [a, b] in the searched copy's cells, as the source pixels those cells cover, given
// that out cells stand for n pixels.
std::pair<int, int> scaleBack(long a, long b, int out, int n)
{
    a = std::clamp<long>(a, 0, out - 1);
    b = std::clamp<long>(b, 0, out - 1);
    const qint64 first = qint64(a) * n / out;
    const qint64 last = qint64(b + 1) * n / out - 1;
    return {int(first), int(std::max(first, last))};
}

} // namespace

double searchScale(int w, int h)
{
    if (w <= 0 || h <= 0)
        return 1.0;
    return std::min(2.0, std::sqrt(double(searchPixels) / (double(w) * double(h))));
}

std::vector<Rect> find(const QImage& picture)
{
    if (picture.isNull() || picture.width() < 1 || picture.height() < 1)
        return {};
    const QImage img = picture.format() == QImage::Format_RGB32 || picture.format() == QImage::Format_ARGB32
        ? picture
        : picture.convertToFormat(QImage::Format_RGB32);
    const int w = img.width(), h = img.height();
    const double s = searchScale(w, h);
    const int ow = std::max(1, int(std::lround(w * s))), oh = std::max(1, int(std::lround(h * s)));

    std::vector<dlib::rectangle> found;
    try {
        Gray gray;
        if (ow <= w && oh <= h) {
            reduce(img, ow, oh, gray);
        } else {
            Gray full;
            reduce(img, w, h, full);
            gray.set_size(oh, ow);
            dlib::resize_image(full, gray);
        }
        Borrowed detector;
        found = (*detector)(gray);
    } catch (const std::exception&) {
        // Out of memory in dlib's buffers: no face is the answer that changes nothing.
        return {};
    }

    std::vector<Rect> faces;
    for (const dlib::rectangle& r : found) {
        auto [left, right] = scaleBack(r.left(), r.right(), ow, w);
        auto [top, bottom] = scaleBack(r.top(), r.bottom(), oh, h);
        left = std::max(left, 1);
        if (left < right && top < bottom)
            faces.push_back(Rect{left, top, right, bottom});
    }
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

std::string serialisedBuiltin()
{
    std::ostringstream out;
    dlib::serialize(dlib::get_frontal_face_detector(), out);
    return out.str();
}

} // namespace detail

} // namespace faces
