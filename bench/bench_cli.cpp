// rupelo-render against plain Qt reading and writing of the same pictures (QImageReader +
// QImageWriter, nothing else: BMP as BMP, JPEG as JPEG at quality 90), and against
// ImageMagick's convert run in parallel by xargs where it is installed; its peak memory
// against the picture's w x h x 4 bytes, --face included; AVIF decoding against avifdec
// writing the same JPEG; the GUI's "save as" writer against QImageWriter alone. Every figure
// is a ratio to a baseline measured in the same run; each side runs as a process of its own
// so that start-up and peak memory (from wait4) are counted alike.
#include "imaging/picture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QImageReader>
#include <QImageWriter>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kPictures = 200, kWidth = 1024, kHeight = 768, kRounds = 3, kRateRounds = 5;
// A face-sized drag in the middle of the picture.
const char* const kRect = "352,184,672,584";
const char* const kBigRect = "2000,1000,4000,3000";

QImage makePicture(int w, int h, int seed)
{
    QImage img(w, h, QImage::Format_RGB32);
    quint32 x = 0x9E3779B9u * quint32(seed + 1);
    for (int y = 0; y < h; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int c = 0; c < w; ++c) {
            x = x * 1664525u + 1013904223u;
            line[c] = qRgb((c + seed) & 0xff, (y * 2) & 0xff, int(x >> 24));
        }
    }
    return img;
}

// Photographs: scikit-image's samples (python3-skimage) scaled to the size, or a smooth
// pattern where they are missing; `faces` portraits of the sample astronaut on it, faces of
// `faceWidth` pixels, side by side.
QImage photo(int w, int h, int seed, int faces = 0, int faceWidth = 0)
{
    static const char* const names[] = {"coffee.png", "rocket.jpg", "chelsea.png", "motorcycle_left.png"};
    static QImage read[4];
    static bool tried[4] = {};
    if (!tried[seed % 4]) {
        tried[seed % 4] = true;
        read[seed % 4] = QImage(QStringLiteral("/usr/lib/python3/dist-packages/skimage/data/") + QLatin1String(names[seed % 4]));
    }
    const QImage& b = read[seed % 4];
    QImage img;
    if (b.isNull()) {
        img = QImage(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img.setPixel(x, y, qRgb((x * 255 / w + seed * 40) & 0xff, y * 255 / h, (x + y) * 127 / (w + h) + 64));
    } else {
        img = b.convertToFormat(QImage::Format_RGB32).scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    const QImage p = QImage(QStringLiteral(RUPELO_SOURCE_DIR "/assets/astronaut.bmp")).convertToFormat(QImage::Format_RGB32);
    if (faces > 0 && !p.isNull()) {
        const double k = faceWidth / 90.0; // the portrait's face is 90 pixels wide
        const int pw = int(p.width() * k), ph = int(p.height() * k);
        QPainter painter(&img);
        for (int i = 0; i < faces; ++i)
            painter.drawImage(QRect(w * (i + 1) / (faces + 1) - pw / 2, (h - ph) / 2, pw, ph), p);
    }
    return img;
}

// The baseline, run as `bench_cli --plain JOBS OUTDIR PICTURE...`: each picture read with
// QImageReader and written with QImageWriter in its own format (BMP, or JPEG at quality 90),
// on JOBS threads. With --plain-synced
// the outputs and their folder are then forced to the disk (fdatasync, fsync), as
// rupelo-render does at the end of its batch.
int plainReadWrite(int jobs, const QString& outDir, const QStringList& inputs, bool synced)
{
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    auto worker = [&] {
        for (int i; (i = next++) < inputs.size();) {
            QImageReader r(inputs[i]);
            QImage img;
            const bool jpeg = inputs[i].endsWith(QLatin1String(".jpg"));
            QImageWriter w(QDir(outDir).filePath(QFileInfo(inputs[i]).fileName()), jpeg ? "JPEG" : "BMP");
            if (jpeg)
                w.setQuality(90);
            if (!r.read(&img) || !w.write(img))
                ok = false;
        }
    };
    std::vector<std::thread> pool;
    for (int j = 0; j < jobs; ++j)
        pool.emplace_back(worker);
    for (auto& th : pool)
        th.join();
    if (synced) {
        for (const QString& in : inputs) {
            const int fd = ::open(QFile::encodeName(QDir(outDir).filePath(QFileInfo(in).fileName())).constData(), O_RDONLY);
            if (fd < 0 || ::fdatasync(fd) != 0)
                ok = false;
            ::close(fd);
        }
        const int fd = ::open(QFile::encodeName(outDir).constData(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::fsync(fd) != 0)
            ok = false;
        ::close(fd);
    }
    return ok ? 0 : 1;
}

struct Run {
    double seconds = 0;
    double peakMiB = 0;
    bool ok = false;
};

// Runs a program and waits for it: wall time, and its own peak resident memory.
Run runProcess(const QStringList& args)
{
    std::vector<QByteArray> bytes;
    for (const QString& a : args)
        bytes.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    for (QByteArray& b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    // Each run starts on a quiet disk, not while the run before is still being written out
    // (or its blocks freed): that made the next run slower, whichever side it was.
    ::sync();
    QElapsedTimer t;
    t.start();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage use {};
    Run r;
    if (pid < 0 || ::wait4(pid, &status, 0, &use) != pid)
        return r;
    r.seconds = t.nsecsElapsed() / 1e9;
    r.peakMiB = use.ru_maxrss / 1024.0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!r.ok)
        std::fprintf(stderr, "bench_cli: %s failed\n", argv[0]);
    return r;
}

// Empties a folder of outputs, so each round writes new files. (Replacing existing ones
// costs both sides more on ext4, which starts writing the new data at the rename or
// truncation; that case is measured on its own below.)
void clear(const QString& outDir)
{
    QDir d(outDir);
    for (const QString& f : d.entryList(QDir::Files))
        d.remove(f);
}

Run renderAll(const QStringList& inputs, const QString& outDir, int jobs, const char* rect = kRect, bool fresh = true,
              const QStringList& more = {})
{
    if (fresh)
        clear(outDir);
    const QStringList drag = (rect ? QStringList{"--rect", rect} : QStringList{"--face"}) + more;
    return runProcess(QStringList{QStringLiteral(RUPELO_RENDER)} + drag
                      + QStringList{"--degree", "75", "--jobs", QString::number(jobs), "--force", "--quiet", "--out-dir",
                                    outDir}
                      + inputs);
}

Run plainAll(const QStringList& inputs, const QString& outDir, int jobs, bool fresh = true, bool synced = false)
{
    if (fresh)
        clear(outDir);
    return runProcess(QStringList{QCoreApplication::applicationFilePath(), synced ? "--plain-synced" : "--plain",
                                  QString::number(jobs), outDir} + inputs);
}

Run convertAll(const QString& inDir, const QString& outDir, int jobs)
{
    clear(outDir);
    const QString script = QStringLiteral("cd '%1' && ls | xargs -P%2 -I{} convert {} '%3'/{}")
                               .arg(inDir, QString::number(jobs), outDir);
    return runProcess({"sh", "-c", script});
}

// The best of a few rounds of each side, interleaved so drifts in the machine's speed touch
// both alike, after a round that warms the page cache and the output files.
template <class A, class B>
std::pair<Run, Run> bestOf(A a, B b)
{
    a();
    b();
    Run ra, rb;
    ra.seconds = rb.seconds = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        const Run x = a(), y = b();
        if (x.seconds < ra.seconds)
            ra = x;
        if (y.seconds < rb.seconds)
            rb = y;
    }
    return {ra, rb};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && (args[1] == QLatin1String("--plain") || args[1] == QLatin1String("--plain-synced")))
        return plainReadWrite(args[2].toInt(), args[3], args.mid(4), args[1] == QLatin1String("--plain-synced"));

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    QDir().mkpath(dir.filePath("in"));
    QStringList inputs;
    for (int i = 0; i < kPictures; ++i) {
        inputs << dir.filePath(QStringLiteral("in/p%1.bmp").arg(i, 3, 10, QLatin1Char('0')));
        if (!QImageWriter(inputs.last(), "BMP").write(makePicture(kWidth, kHeight, i))) {
            std::fprintf(stderr, "bench_cli: cannot write %s\n", qPrintable(inputs.last()));
            return 1;
        }
    }
    const QString outA = dir.filePath("plain"), outB = dir.filePath("rendered"), outC = dir.filePath("convert");
    for (const QString& d : {outA, outB, outC})
        QDir().mkpath(d);
    const int cores = std::max(1, QThread::idealThreadCount());

    // JPEG photographs, as a camera leaves them: 200 of 1024 x 768 on one thread and on
    // every core, and one of 6000 x 4000, against the plain loop writing JPEG at quality 90
    // (what rupelo-render writes for these, whose noted quality is 90). rupelo-render's
    // outputs are on the disk when it ends: the aim is against the plain loop with the same
    // one sync at its end.
    {
        const QString jin = dir.filePath("jpeg"), jplain = dir.filePath("jplain"), jout = dir.filePath("jout");
        for (const QString& d : {jin, jplain, jout})
            QDir().mkpath(d);
        QStringList photos;
        for (int i = 0; i < kPictures; ++i) {
            photos << QDir(jin).filePath(QStringLiteral("p%1.jpg").arg(i, 3, 10, QLatin1Char('0')));
            QImageWriter w(photos.last(), "JPEG");
            w.setQuality(90);
            if (!w.write(photo(kWidth, kHeight, i))) {
                std::fprintf(stderr, "bench_cli: cannot write %s\n", qPrintable(photos.last()));
                return 1;
            }
        }
        for (int jobs : {1, cores}) {
            const auto [plain, rendered] = bestOf([&] { return plainAll(photos, jplain, jobs, true, true); },
                                                  [&] { return renderAll(photos, jout, jobs); });
            const auto [unsynced, again] = bestOf([&] { return plainAll(photos, jplain, jobs); },
                                                  [&] { return renderAll(photos, jout, jobs); });
            const double ours = std::min(rendered.seconds, again.seconds);
            std::printf("JPEG batch, %d photos %dx%d, --jobs %d: rupelo-render %.3f s, plain read+write with one sync "
                        "%.3f s: time ratio %.3f (aim: at most 1.05); without the sync %.3f s: %.3f\n",
                        kPictures, kWidth, kHeight, jobs, ours, plain.seconds, ours / plain.seconds, unsynced.seconds,
                        ours / unsynced.seconds);
            std::fflush(stdout);
        }
        const QString big = QDir(jin).filePath("big.jpg");
        QImageWriter w(big, "JPEG");
        w.setQuality(90);
        if (!w.write(photo(6000, 4000, 0)))
            return 1;
        const auto [plain, rendered] = bestOf([&] { return plainAll({big}, jplain, 1, true, true); },
                                              [&] { return renderAll({big}, jout, 1, "2800,1600,3200,2100"); });
        const double picture4 = 6000.0 * 4000 * 4 / 1048576;
        std::printf("JPEG, one 6000x4000 photo, a face-sized drag: rupelo-render %.3f s, %.0f MiB = %.2f x w*h*4 "
                    "(aim: at most 1.3); plain read+write with one sync %.3f s, %.0f MiB = %.2f x: time ratio %.3f "
                    "(aim: at most 1.05)\n",
                    rendered.seconds, rendered.peakMiB, rendered.peakMiB / picture4, plain.seconds, plain.peakMiB,
                    plain.peakMiB / picture4, rendered.seconds / plain.seconds);
        std::fflush(stdout);
        for (const QString& d : {jin, jplain, jout})
            QDir(d).removeRecursively();
    }

    // Peak memory of one 6000 x 4000 picture with five faces, BMP and JPEG, a drag given and
    // the faces found, against w x h x 4.
    {
        const QString min = dir.filePath("min"), mout = dir.filePath("mout");
        QDir().mkpath(min);
        QDir().mkpath(mout);
        const QImage group = photo(6000, 4000, 0, 5, 300);
        const QString bmp = QDir(min).filePath("group.bmp"), jpg = QDir(min).filePath("group.jpg");
        QImageWriter jw(jpg, "JPEG");
        jw.setQuality(90);
        if (!QImageWriter(bmp, "BMP").write(group) || !jw.write(group))
            return 1;
        const double picture4 = 6000.0 * 4000 * 4 / 1048576;
        for (const QString& in : {bmp, jpg})
            for (const char* rect : {"2800,1600,3200,2100", static_cast<const char*>(nullptr)}) {
                renderAll({in}, mout, 1, rect);
                const Run r = renderAll({in}, mout, 1, rect);
                std::printf("rupelo-render peak memory, one 6000x4000 %s, %s: %.0f MiB = %.2f x w*h*4 (aim: at most "
                            "1.3)%s\n",
                            in.endsWith(QLatin1String(".bmp")) ? "BMP" : "JPEG", rect ? "--rect" : "--face (5 faces)",
                            r.peakMiB, r.peakMiB / picture4, r.ok ? "" : " (the run failed)");
            }
        std::fflush(stdout);
        QDir(min).removeRecursively();
        QDir(mout).removeRecursively();
    }

    // AVIF: a 12 MP photo decoded and written as JPEG (--format jpg, at the table's quality
    // 92) against avifdec writing the same, where libavif's tools are installed.
    if (!QStandardPaths::findExecutable(QStringLiteral("avifenc")).isEmpty()
        && !QStandardPaths::findExecutable(QStringLiteral("avifdec")).isEmpty()) {
        const QString ain = dir.filePath("avif"), aout = dir.filePath("aout");
        QDir().mkpath(ain);
        QDir().mkpath(aout);
        const QString png = QDir(ain).filePath("photo.png"), avif = QDir(ain).filePath("photo.avif");
        if (!QImageWriter(png, "PNG").write(photo(4000, 3000, 0))
            || !runProcess({"sh", "-c", QStringLiteral("avifenc -s 8 '%1' '%2' >/dev/null").arg(png, avif)}).ok)
            return 1;
        const QString decoded = QDir(aout).filePath("photo.jpg");
        const auto [plain, rendered] = bestOf(
            [&] { return runProcess({"sh", "-c", QStringLiteral("avifdec -q 92 '%1' '%2' >/dev/null").arg(avif, decoded)}); },
            [&] { return renderAll({avif}, aout, 1, "2000,1000,2300,1400", true, {"--format", "jpg"}); });
        std::printf("AVIF, a 4000x3000 photo to JPEG: rupelo-render %.3f s, avifdec %.3f s: time ratio %.3f (aim: at "
                    "most 1.2)\n",
                    rendered.seconds, plain.seconds, rendered.seconds / plain.seconds);
        std::fflush(stdout);
        QDir(ain).removeRecursively();
        QDir(aout).removeRecursively();
    } else {
        std::printf("AVIF against avifdec: skipped, libavif's tools (libavif-bin) are not installed\n");
    }

    // The tool against the plain loop, on one thread and on every core; rupelo-render's
    // outputs are on the disk when it ends, so the plain loop is measured both without and
    // with the same sync at its end.
    for (int jobs : {1, cores}) {
        const auto [plain, rendered] = bestOf([&] { return plainAll(inputs, outA, jobs); },
                                              [&] { return renderAll(inputs, outB, jobs); });
        const auto [synced, again] = bestOf([&] { return plainAll(inputs, outA, jobs, true, true); },
                                            [&] { return renderAll(inputs, outB, jobs); });
        std::printf("rupelo-render --jobs %d, %d pictures %dx%d: %.2f s; plain QImageReader+QImageWriter %.2f s: "
                    "time ratio %.3f%s; plain with one sync at the end %.2f s: time ratio %.3f\n",
                    jobs, kPictures, kWidth, kHeight, std::min(rendered.seconds, again.seconds), plain.seconds,
                    std::min(rendered.seconds, again.seconds) / plain.seconds, jobs == 1 ? " (aim: at most 1.15)" : "",
                    synced.seconds, std::min(rendered.seconds, again.seconds) / synced.seconds);
        std::fflush(stdout);
    }
    // Throughput by jobs: it grows up to the cores and never drops beyond. The plain loop
    // with the same one sync at its end is measured at the same counts: where the machine
    // itself (its disk, its memory) stops growing, both stop. The rounds go over every count
    // in turn, so that the writing back of earlier rounds and drifts in the machine's speed
    // weigh on all counts alike, not on the last ones.
    {
        QList<int> counts{1, 2, 4, 8, cores, 2 * cores};
        std::sort(counts.begin(), counts.end());
        counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
        std::vector<double> tool(size_t(counts.size()), 1e9), plain(size_t(counts.size()), 1e9);
        for (int jobs : counts)
            renderAll(inputs, outB, jobs);
        for (int r = 0; r < kRateRounds; ++r) {
            for (qsizetype i = 0; i < counts.size(); ++i) {
                tool[size_t(i)] = std::min(tool[size_t(i)], renderAll(inputs, outB, counts[i]).seconds);
                plain[size_t(i)] = std::min(plain[size_t(i)], plainAll(inputs, outA, counts[i], true, true).seconds);
            }
        }
        // The lowest rate of a count against the best of the counts below it.
        auto worstDrop = [&](const std::vector<double>& seconds) {
            double best = 0, worst = 1;
            for (double s : seconds) {
                if (best > 0)
                    worst = std::min(worst, (1 / s) / best);
                best = std::max(best, 1 / s);
            }
            return worst;
        };
        for (qsizetype i = 0; i < counts.size(); ++i)
            std::printf("rupelo-render --jobs %d: %.0f pictures/s, %.2f x the rate of --jobs 1 (the plain loop with "
                        "its sync on as many threads: %.2f x its own)\n",
                        counts[i], kPictures / tool[size_t(i)], tool[0] / tool[size_t(i)], plain[0] / plain[size_t(i)]);
        std::printf("rupelo-render: lowest rate against the best of fewer jobs %.3f, the plain loop's %.3f (aim: no "
                    "drop, 1.0 within noise)\n",
                    worstDrop(tool), worstDrop(plain));
        std::fflush(stdout);
    }
    // Every core: the tool, the plain loop and ImageMagick.
    {
        const auto [plainOver, renderedOver] = bestOf([&] { return plainAll(inputs, outA, cores, false); },
                                                      [&] { return renderAll(inputs, outB, cores, kRect, false); });
        std::printf("the same, replacing the outputs of the run before (--force): %.2f s, plain %.2f s: time ratio %.3f\n",
                    renderedOver.seconds, plainOver.seconds, renderedOver.seconds / plainOver.seconds);
        if (!QStandardPaths::findExecutable(QStringLiteral("convert")).isEmpty()) {
            const auto [magick, again] = bestOf([&] { return convertAll(dir.filePath("in"), outC, cores); },
                                                [&] { return renderAll(inputs, outB, cores); });
            std::printf("rupelo-render --jobs %d: %.2f s, xargs -P%d convert %.2f s: time ratio %.3f (aim: under 1)\n",
                        cores, again.seconds, cores, magick.seconds, again.seconds / magick.seconds);
        } else {
            std::printf("rupelo-render against ImageMagick: skipped, convert is not installed\n");
        }
        std::fflush(stdout);
    }
    // One big photo: time and peak memory against plain reading and writing.
    {
        const QString big = dir.filePath("big/photo.bmp");
        QDir().mkpath(dir.filePath("big"));
        const QImage photo = makePicture(6000, 4000, 7);
        if (!QImageWriter(big, "BMP").write(photo))
            return 1;
        const QString outs = dir.filePath("bigout");
        QDir().mkpath(outs);
        const auto [plain, rendered] = bestOf([&] { return plainAll({big}, outs, 1); },
                                              [&] { return renderAll({big}, outs, 1, kBigRect); });
        std::printf("rupelo-render, one 6000x4000 picture: %.2f s, %.0f MiB; plain read+write %.2f s, %.0f MiB: "
                    "time ratio %.3f, memory ratio %.3f (aim: memory at most 1.3)\n",
                    rendered.seconds, rendered.peakMiB, plain.seconds, plain.peakMiB, rendered.seconds / plain.seconds,
                    rendered.peakMiB / plain.peakMiB);

        // "Save as" of that picture: the program's writer against QImageWriter alone, in
        // this process, on the picture as the canvas holds it.
        const QString target = dir.filePath("big/saved.bmp");
        auto timed = [](auto f) {
            QElapsedTimer t;
            t.start();
            f();
            Run r;
            r.seconds = t.nsecsElapsed() / 1e9;
            return r;
        };
        const auto [qt, ours] = bestOf([&] { return timed([&] { QImageWriter(target, "BMP").write(photo); }); },
                                       [&] { return timed([&] { picture::writeBmp(photo, target); }); });
        std::printf("save as, 6000x4000: picture::writeBmp %.3f s, QImageWriter alone %.3f s: time ratio %.3f "
                    "(aim: at most 1.3)\n",
                    ours.seconds, qt.seconds, ours.seconds / qt.seconds);
        std::fflush(stdout);
    }
    return 0;
}
