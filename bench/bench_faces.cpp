// How long the face finder takes on one core, against its 150 ms budget, from the sample
// portrait up to the largest picture the program opens; and what the detector's first use
// costs against decoding the copy built into dlib.
#include "faces/facefinder.h"

#include <QElapsedTimer>
#include <QCoreApplication>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr double budgetMs = 150.0;

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

QImage portrait()
{
    return QImage(QStringLiteral(RUPELO_SOURCE_DIR "/assets/astronaut.bmp")).convertToFormat(QImage::Format_RGB32);
}

// A w x h picture with the portrait in the middle, a third as high as the picture's shorter
// side.
QImage photo(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(qRgb(120, 124, 130));
    const QImage p = portrait();
    const int ph = std::max(1, std::min(w, h) / 3), pw = std::max(1, ph * p.width() / p.height());
    QPainter painter(&img);
    painter.drawImage(QRect((w - pw) / 2, (h - ph) / 2, pw, ph), p);
    return img;
}

struct Timing {
    double medianMs, worstMs;
    size_t faces;
};

Timing measure(const QImage& img, int runs)
{
    std::vector<double> ms;
    size_t n = 0;
    for (int i = 0; i < runs; ++i) {
        const double t0 = threadCpuMs();
        n = faces::find(img).size();
        ms.push_back(threadCpuMs() - t0);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back(), n};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    // The first use reads the detector the build wrote out (timed on a picture too small
    // to search); the baseline decodes dlib's built-in copy, as a program calling dlib
    // directly does at its start.
    QImage speck(8, 8, QImage::Format_RGB32);
    speck.fill(Qt::gray);
    double t0 = threadCpuMs();
    faces::find(speck);
    const double startMs = threadCpuMs() - t0;
    t0 = threadCpuMs();
    const size_t bytes = faces::detail::serialisedBuiltin().size();
    const double builtinMs = threadCpuMs() - t0;
    std::printf("face finder start: %.1f ms = %.3f of decoding dlib's built-in detector (%.1f ms, %zu bytes)\n",
                startMs, startMs / builtinMs, builtinMs, bytes);

    const QImage sample = portrait();
    struct Case {
        const char* name;
        QImage img;
        int runs;
    };
    std::vector<Case> cases;
    cases.push_back({"sample portrait 300x330", sample, 9});
    cases.push_back({"photo 640x480", photo(640, 480), 9});
    cases.push_back({"photo 6000x4000", photo(6000, 4000), 5});
    cases.push_back({"tall 1000x32767", photo(1000, 32767), 3});
    for (const Case& c : cases) {
        const Timing t = measure(c.img, c.runs);
        std::printf("face finder %s: %.1f ms on one core (worst %.1f) = %.3f of the %.0f ms budget; %zu face(s)\n",
                    c.name, t.medianMs, t.worstMs, t.medianMs / budgetMs, budgetMs, t.faces);
    }
    cases.clear();
    // The largest picture the program opens: 32767 x 8192, 1 GiB of pixels.
    {
        const QImage huge = photo(32767, 8192);
        if (huge.isNull()) {
            std::printf("face finder 32767x8192: not measured, no memory for the picture\n");
        } else {
            const Timing t = measure(huge, 3);
            std::printf("face finder largest 32767x8192: %.1f ms on one core (worst %.1f) = %.3f of the %.0f ms "
                        "budget; %zu face(s)\n",
                        t.medianMs, t.worstMs, t.medianMs / budgetMs, budgetMs, t.faces);
        }
    }
    return 0;
}
