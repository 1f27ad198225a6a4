// What finding the faces costs rupelo-render, as ratios to what the same run costs with a
// drag given by --rect (reading, a three-pixel render, writing) measured in the same run:
// --list-faces on a 24 MP group photo, with all cores and at 1 and 2 (taskset), and a batch
// --face over 200 photos of 1024 x 768 and over 200 web-size ones of 500 x 375 with small
// faces; and what the detector's first use costs against decoding the copy built into dlib.
// The budgets: 1.5 for the 24 MP photo on all cores, 3 for each batch.
#include "faces/facefinder.h"

#include <dlib/image_processing/frontal_face_detector.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <ctime>
#include <vector>

namespace {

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

// scikit-image's sample photographs (python3-skimage) as backgrounds; grey when missing.
QImage background(int i, int w, int h)
{
    static const char* const names[] = {"coffee.png", "rocket.jpg", "chelsea.png", "motorcycle_left.png"};
    QImage b(QStringLiteral("/usr/lib/python3/dist-packages/skimage/data/") + QLatin1String(names[i % 4]));
    if (b.isNull()) {
        b = QImage(w, h, QImage::Format_RGB32);
        b.fill(qRgb(120, 124, 130));
    }
    return b.convertToFormat(QImage::Format_RGB32).scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// A group photo: `n` portraits whose faces are `faceWidth` pixels wide, side by side.
QImage groupPhoto(int w, int h, int n, int faceWidth, int seed)
{
    QImage img = background(seed, w, h);
    const QImage p = portrait();
    const double k = faceWidth / 90.0; // the portrait's face is 90 pixels wide
    const int pw = int(p.width() * k), ph = int(p.height() * k);
    QPainter painter(&img);
    for (int i = 0; i < n; ++i)
        painter.drawImage(QRect(w * (i + 1) / (n + 1) - pw / 2, (h - ph) / 2 + (i % 2) * ph / 8, pw, ph),
                          p.mirrored(i % 2 == 1, false));
    return img;
}

// One run of rupelo-render with these arguments, under taskset on the given cores when
// there are any: its wall time in milliseconds, or -1 when it failed.
double runOnce(const QStringList& args, const QString& cores)
{
    QProcess p;
    QStringList a = args;
    QString program = QStringLiteral(RUPELO_RENDER);
    if (!cores.isEmpty()) {
        a.prepend(program);
        a.prepend(cores);
        a.prepend(QStringLiteral("-c"));
        program = QStringLiteral("taskset");
    }
    QElapsedTimer t;
    t.start();
    p.start(program, a);
    p.waitForFinished(-1);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "bench_faces: %s failed: %s\n", qPrintable(args.join(' ')), p.readAllStandardError().constData());
        return -1;
    }
    return ms;
}

// The median wall times of `runs` runs each of the baseline and of the measured command,
// taken in turn, so that both meet the same load and the same state of the disk.
std::pair<double, double> runPair(const QStringList& baseline, const QStringList& measured, const QString& cores, int runs)
{
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        a.push_back(runOnce(baseline, cores));
        b.push_back(runOnce(measured, cores));
        if (a.back() < 0 || b.back() < 0)
            return {-1, -1};
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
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
    const size_t bytes = [] {
        std::ostringstream out;
        dlib::serialize(dlib::get_frontal_face_detector(), out);
        return out.str().size();
    }();
    const double builtinMs = threadCpuMs() - t0;
    std::printf("face finder start: %.1f ms = %.3f of decoding dlib's built-in detector (%.1f ms, %zu bytes)\n",
                startMs, startMs / builtinMs, builtinMs, bytes);

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const int cores = QThread::idealThreadCount();

    // A 24 MP photo of five people, faces 150 to 250 pixels wide.
    const QString big = dir.filePath(QStringLiteral("group24.jpg"));
    {
        QImage g = groupPhoto(6000, 4000, 5, 200, 0);
        if (!g.save(big, "JPEG", 90))
            return 1;
    }
    const QString out = dir.filePath(QStringLiteral("out.jpg"));
    std::vector<std::pair<QString, QString>> coreSets{{QString(), QStringLiteral("all %1 cores").arg(cores)}};
    if (cores > 2)
        coreSets.push_back({QStringLiteral("0,1"), QStringLiteral("2 cores")});
    if (cores > 1)
        coreSets.push_back({QStringLiteral("0"), QStringLiteral("1 core")});
    for (const auto& [set, label] : coreSets) {
        const auto [rect, list] = runPair({"--rect", "1,1,3,3", "--force", "-o", out, big}, {"--list-faces", big}, set, 5);
        if (rect < 0)
            return 1;
        std::printf("--list-faces on a 24 MP photo, %s: %.0f ms = %.2f of --rect 1,1,3,3 (%.0f ms%s)\n",
                    qPrintable(label), list, list / rect, rect, set.isEmpty() ? "; budget 1.5" : "");
    }

    // 200 photos of 1024 x 768 with one to three faces of 60 to 160 pixels.
    QStringList batch;
    for (int i = 0; i < 200; ++i) {
        const QString name = dir.filePath(QStringLiteral("p%1.jpg").arg(i, 3, 10, QLatin1Char('0')));
        if (!groupPhoto(1024, 768, 1 + i % 3, 60 + (i * 37) % 100, i).save(name, "JPEG", 90))
            return 1;
        batch << name;
    }
    const QString outDir = dir.filePath(QStringLiteral("out"));
    const auto [rect, face] = runPair(QStringList{"--rect", "1,1,3,3", "--force", "--quiet", "--out-dir", outDir} + batch,
                                      QStringList{"--face", "--force", "--quiet", "--out-dir", outDir} + batch, {}, 5);
    if (rect < 0)
        return 1;
    std::printf("--face over 200 photos of 1024x768, all %d cores: %.0f ms = %.2f of --rect 1,1,3,3 (%.0f ms; "
                "budget 3)\n",
                cores, face, face / rect, rect);

    // 200 web-size photos of 500 x 375, groups of three to seven with faces of 24 to 42 pixels.
    QStringList web;
    for (int i = 0; i < 200; ++i) {
        const QString name = dir.filePath(QStringLiteral("w%1.jpg").arg(i, 3, 10, QLatin1Char('0')));
        if (!groupPhoto(500, 375, 3 + i % 5, 24 + (i * 7) % 19, i).save(name, "JPEG", 90))
            return 1;
        web << name;
    }
    const auto [webRect, webFace] = runPair(QStringList{"--rect", "1,1,3,3", "--force", "--quiet", "--out-dir", outDir} + web,
                                            QStringList{"--face", "--force", "--quiet", "--out-dir", outDir} + web, {}, 5);
    if (webRect < 0)
        return 1;
    std::printf("--face over 200 photos of 500x375 (faces of 24 to 42 pixels), all %d cores: %.0f ms = %.2f of "
                "--rect 1,1,3,3 (%.0f ms; budget 3)\n",
                cores, webFace, webFace / webRect, webRect);
    return 0;
}
