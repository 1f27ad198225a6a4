// rupelo-render over 500 pictures of 640 × 480, with one job and with every core, against
// only reading and writing the same pictures the same way (the limit the rendering adds to).
#include "platform/picture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int kPictures = 500, kWidth = 640, kHeight = 480, kRounds = 3;
// A face-sized drag in the middle of the picture.
const char* const kRect = "220,140,420,340";

QImage makePicture(int seed)
{
    QImage img(kWidth, kHeight, QImage::Format_RGB32);
    quint32 x = 0x9E3779B9u * quint32(seed + 1);
    for (int y = 0; y < kHeight; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int c = 0; c < kWidth; ++c) {
            x = x * 1664525u + 1013904223u;
            line[c] = qRgb((c + seed) & 0xff, (y * 2) & 0xff, int(x >> 24));
        }
    }
    return img;
}

// Read and write every picture as rupelo-render does, but change nothing: seconds taken.
double readWriteOnly(const QStringList& inputs, const QString& outDir, int jobs)
{
    QElapsedTimer t;
    t.start();
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    auto worker = [&] {
        for (int i; (i = next++) < inputs.size();) {
            auto img = picture::read(inputs[i]);
            if (!img || !picture::writeBmp(*img, QDir(outDir).filePath(QFileInfo(inputs[i]).fileName())))
                ok = false;
        }
    };
    std::vector<std::thread> pool;
    for (int j = 0; j < jobs; ++j)
        pool.emplace_back(worker);
    for (auto& th : pool)
        th.join();
    if (!ok)
        std::fprintf(stderr, "bench_cli: reading or writing failed\n");
    return t.nsecsElapsed() / 1e9;
}

double renderAll(const QStringList& inputs, const QString& outDir, int jobs)
{
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral(RUPELO_RENDER),
            QStringList{"--rect", kRect, "--degree", "75", "--jobs", QString::number(jobs),
                        "--force", "--quiet", "--out-dir", outDir} + inputs);
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        std::fprintf(stderr, "bench_cli: rupelo-render failed: %s\n", p.readAllStandardError().constData());
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    QStringList inputs;
    for (int i = 0; i < kPictures; ++i) {
        inputs << dir.filePath(QStringLiteral("in/p%1.bmp").arg(i, 3, 10, QLatin1Char('0')));
        QDir().mkpath(dir.filePath("in"));
        if (!picture::writeBmp(makePicture(i), inputs.last())) {
            std::fprintf(stderr, "bench_cli: cannot write %s\n", qPrintable(inputs.last()));
            return 1;
        }
    }
    const QString outA = dir.filePath("plain"), outB = dir.filePath("rendered");
    QDir().mkpath(outA);
    QDir().mkpath(outB);

    const int cores = std::max(1, QThread::idealThreadCount());
    for (int jobs : {1, cores}) {
        // Warm the page cache and the output files, then take the best of a few rounds of
        // each, interleaved so drifts in the machine's speed touch both alike.
        readWriteOnly(inputs, outA, jobs);
        renderAll(inputs, outB, jobs);
        double plain = 1e9, rendered = 1e9;
        for (int r = 0; r < kRounds; ++r) {
            plain = std::min(plain, readWriteOnly(inputs, outA, jobs));
            rendered = std::min(rendered, renderAll(inputs, outB, jobs));
        }
        std::printf("rupelo-render --jobs %d: %.0f pictures/s (640x480), reading and writing only "
                    "%.0f pictures/s: time ratio %.3f (aim: under 1.10)\n",
                    jobs, kPictures / rendered, kPictures / plain, rendered / plain);
        std::fflush(stdout);
    }
    return 0;
}
