// rupelo-render: the main window's expression change, from the command line, for many
// pictures at once. The pixels come from the same renderer the window's ticks run.
#include "platform/picture.h"
#include "platform/surface.h"
#include "render/faces/facefinder.h"
#include "render/renderer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kUsage = 2;

const char* const kHelp =
    "Usage: rupelo-render --rect L,T,R,B [--degree D] [-o OUT | --out-dir DIR]\n"
    "                     [--jobs N] [--force] [--quiet] PICTURE...\n"
    "       rupelo-render --face [--degree D] [-o OUT | --out-dir DIR]\n"
    "                     [--jobs N] [--force] [--quiet] PICTURE...\n"
    "       rupelo-render --list-faces [--jobs N] [--quiet] PICTURE...\n"
    "\n"
    "Changes the expression of the face in each PICTURE as rupelo does after a drag\n"
    "pressed at L,T and released at R,B, and writes the result.\n"
    "\n"
    "  --rect L,T,R,B  the drag's corners in pixels: press at L,T, release at R,B.\n"
    "                  Columns L+1 to R+1 change. It must run left to right and top\n"
    "                  to bottom (L < R, T < B); R and B may lie beyond the picture.\n"
    "  --face          find the faces instead (dlib's frontal-face detector) and\n"
    "                  render every one, each as its own drag, left to right. A\n"
    "                  picture without a face fails and is not written.\n"
    "  --list-faces    render nothing; print a line NAME L,T,R,B for every face\n"
    "                  found, left to right, in the form --rect takes.\n"
    "  --degree D      -100 (angry) to 100 (smiling), the scroll bar's value\n"
    "                  (75 when left out).\n"
    "  -o OUT          the output for a single PICTURE; PNG when OUT ends in .png,\n"
    "                  otherwise a 24-bit BMP.\n"
    "  --out-dir DIR   outputs in DIR, each named as its picture with .bmp.\n"
    "                  Without -o or --out-dir each output goes beside its picture\n"
    "                  as NAME-smile.bmp (D >= 0) or NAME-frown.bmp (D < 0).\n"
    "  --jobs N        pictures rendered in parallel (the number of cores when\n"
    "                  left out).\n"
    "  --force         replace existing outputs (an input is never replaced).\n"
    "  --quiet         no progress line.\n"
    "  --help          this text.\n"
    "  --version       the program's version.\n"
    "\n"
    "Every output is written to a temporary file first and renamed into place.\n"
    "Exit status: 0 every picture written (or listed), 1 some failed (each named on\n"
    "standard error), 2 usage error.\n";

struct Options {
    int left = 0, top = 0, right = 0, bottom = 0;
    int degree = 75;
    QString out, outDir;
    int jobs = 0;
    bool force = false, quiet = false;
    bool face = false, listFaces = false;
    QStringList pictures;
};

struct UsageError {
    QString text;
};

void printErr(const QString& s)
{
    const QByteArray b = s.toLocal8Bit();
    std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
}

bool parseInt(const QString& s, int lo, int hi, int* v)
{
    bool ok = false;
    const qlonglong n = s.trimmed().toLongLong(&ok, 10);
    if (!ok || n < lo || n > hi)
        return false;
    *v = int(n);
    return true;
}

void parseRect(const QString& text, Options& o)
{
    const QStringList parts = text.split(QLatin1Char(','));
    constexpr int lo = std::numeric_limits<int16_t>::min();
    constexpr int hi = std::numeric_limits<int16_t>::max();
    int v[4];
    if (parts.size() != 4)
        throw UsageError{QStringLiteral("--rect wants four numbers L,T,R,B, not '%1'").arg(text)};
    for (int i = 0; i < 4; ++i)
        if (!parseInt(parts[i], lo, hi, &v[i]))
            throw UsageError{QStringLiteral("--rect: '%1' is not a whole number from %2 to %3")
                                 .arg(parts[i], QString::number(lo), QString::number(hi))};
    o.left = v[0], o.top = v[1], o.right = v[2], o.bottom = v[3];
    // The press is on the picture, so its corner is never negative.
    if (o.left < 0 || o.top < 0)
        throw UsageError{QStringLiteral("--rect: the first corner %1,%2 is not on a picture")
                             .arg(o.left).arg(o.top)};
    if (o.left == o.right && o.top == o.bottom)
        throw UsageError{QStringLiteral("--rect: %1 is a click, not a drag: nothing would change")
                             .arg(text)};
    if (o.left >= o.right)
        throw UsageError{QStringLiteral("--rect: %1 is not drawn left to right (L < R): nothing "
                                        "would change").arg(text)};
    if (o.top >= o.bottom)
        throw UsageError{QStringLiteral("--rect: %1 is not drawn top to bottom (T < B): nothing "
                                        "would change").arg(text)};
}

QString takeValue(const QStringList& args, int& i, const QString& name)
{
    const QString a = args[i];
    const int eq = a.indexOf(QLatin1Char('='));
    if (a.startsWith(QLatin1String("--")) && eq > 0)
        return a.mid(eq + 1);
    if (i + 1 >= args.size())
        throw UsageError{QStringLiteral("%1 needs a value").arg(name)};
    return args[++i];
}

// Returns std::nullopt after --help or --version (already printed).
std::optional<Options> parseArgs(const QStringList& args)
{
    Options o;
    bool haveRect = false, haveJobs = false, onlyPictures = false;
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        if (onlyPictures || !a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            o.pictures << a;
            continue;
        }
        const QString name = a.startsWith(QLatin1String("--")) ? a.section(QLatin1Char('='), 0, 0) : a;
        if (name == QLatin1String("--")) {
            onlyPictures = true;
        } else if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            std::fputs(kHelp, stdout);
            return std::nullopt;
        } else if (name == QLatin1String("--version")) {
            std::printf("rupelo-render %s\n", RUPELO_VERSION);
            return std::nullopt;
        } else if (name == QLatin1String("--rect")) {
            parseRect(takeValue(args, i, name), o);
            haveRect = true;
        } else if (name == QLatin1String("--face")) {
            o.face = true;
        } else if (name == QLatin1String("--list-faces")) {
            o.listFaces = true;
        } else if (name == QLatin1String("--degree")) {
            const QString v = takeValue(args, i, name);
            if (!parseInt(v, -100, 100, &o.degree))
                throw UsageError{QStringLiteral("--degree: '%1' is not a whole number from -100 to 100").arg(v)};
        } else if (name == QLatin1String("-o") || name == QLatin1String("--out")) {
            o.out = takeValue(args, i, name);
            if (o.out.isEmpty())
                throw UsageError{QStringLiteral("-o needs a file name")};
        } else if (name == QLatin1String("--out-dir")) {
            o.outDir = takeValue(args, i, name);
            if (o.outDir.isEmpty())
                throw UsageError{QStringLiteral("--out-dir needs a folder name")};
        } else if (name == QLatin1String("--jobs") || name == QLatin1String("-j")) {
            const QString v = takeValue(args, i, name);
            if (!parseInt(v, 1, 1024, &o.jobs))
                throw UsageError{QStringLiteral("--jobs: '%1' is not a number from 1 to 1024").arg(v)};
            haveJobs = true;
        } else if (name == QLatin1String("--force") || name == QLatin1String("-f")) {
            o.force = true;
        } else if (name == QLatin1String("--quiet") || name == QLatin1String("-q")) {
            o.quiet = true;
        } else {
            throw UsageError{QStringLiteral("unknown option '%1'").arg(a)};
        }
    }
    if (haveRect && o.face)
        throw UsageError{QStringLiteral("--rect and --face do not go together: one says where the face is, "
                                        "the other finds it")};
    if (o.listFaces && (haveRect || o.face))
        throw UsageError{QStringLiteral("--list-faces renders nothing; it goes without %1")
                             .arg(haveRect ? QStringLiteral("--rect") : QStringLiteral("--face"))};
    if (o.listFaces && (!o.out.isEmpty() || !o.outDir.isEmpty()))
        throw UsageError{QStringLiteral("--list-faces writes no picture; it goes without -o and --out-dir")};
    if (!haveRect && !o.face && !o.listFaces)
        throw UsageError{QStringLiteral("--rect L,T,R,B is required (or --face, or --list-faces)")};
    if (o.pictures.isEmpty())
        throw UsageError{QStringLiteral("no PICTURE given")};
    if (!o.out.isEmpty() && !o.outDir.isEmpty())
        throw UsageError{QStringLiteral("-o and --out-dir do not go together")};
    if (!o.out.isEmpty() && o.pictures.size() > 1)
        throw UsageError{QStringLiteral("-o names one output, but %1 pictures were given; use --out-dir")
                             .arg(o.pictures.size())};
    if (!haveJobs)
        o.jobs = std::max(1, QThread::idealThreadCount());
    return o;
}

struct Job {
    QString input;
    QString output;
    bool png = false;
    QString error;  // set before rendering when the job cannot run at all
};

// The identity of an existing file, so a hard link or a second name for an input is caught.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

std::optional<FileId> fileId(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

QString outputFor(const Options& o, const QString& input)
{
    if (!o.out.isEmpty())
        return o.out;
    const QFileInfo fi(input);
    if (!o.outDir.isEmpty())
        return QDir(o.outDir).filePath(fi.completeBaseName() + QStringLiteral(".bmp"));
    const QString suffix = o.degree >= 0 ? QStringLiteral("-smile.bmp") : QStringLiteral("-frown.bmp");
    const QString name = fi.completeBaseName() + suffix;
    // Beside the input, spelt as the input's folder was.
    const qsizetype slash = input.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? name : input.left(slash + 1) + name;
}

std::vector<Job> planJobs(const Options& o)
{
    std::set<FileId> inputs;
    for (const QString& p : o.pictures)
        if (auto id = fileId(p))
            inputs.insert(*id);

    std::vector<Job> jobs;
    std::set<QString> taken;
    for (const QString& p : o.pictures) {
        Job j;
        j.input = p;
        j.output = outputFor(o, p);
        j.png = j.output.endsWith(QLatin1String(".png"), Qt::CaseInsensitive);
        const QString key = QFileInfo(j.output).absoluteFilePath();
        const auto id = fileId(j.output);
        if (id && inputs.count(*id))
            j.error = QStringLiteral("its output %1 is an input; inputs are never overwritten").arg(j.output);
        else if (taken.count(key))
            j.error = QStringLiteral("its output %1 is already the output of another picture").arg(j.output);
        else if (id && !o.force)
            j.error = QStringLiteral("%1 exists; --force replaces it").arg(j.output);
        taken.insert(key);
        jobs.push_back(j);
    }
    return jobs;
}

bool writePng(const QImage& img, const QString& path, QString* why)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        *why = f.errorString();
        return false;
    }
    QImageWriter w(&f, "PNG");
    if (!w.write(img.convertToFormat(QImage::Format_RGB888))) {
        *why = w.errorString();
        f.cancelWriting();
        return false;
    }
    if (!f.commit()) {
        *why = f.errorString();
        return false;
    }
    return true;
}

// The faces of a picture for --face and --list-faces, in the order they are rendered, or
// the reason there are none.
std::vector<faces::Rect> facesOf(const QImage& img, QString* why)
{
    std::vector<faces::Rect> found = faces::leftToRight(faces::find(img));
    if (found.empty())
        *why = QStringLiteral("no face found");
    return found;
}

// One picture, start to end; the reason when it failed. With --list-faces, *listing gets
// the picture's lines.
QString runJob(const Options& o, const Job& j, QString* listing)
{
    if (!j.error.isEmpty())
        return j.error;
    QString why;
    std::optional<QImage> img = picture::read(j.input, &why);
    if (!img)
        return why.isEmpty() ? QStringLiteral("not a picture that can be read") : why;
    if (o.listFaces) {
        for (const faces::Rect& r : facesOf(*img, &why))
            *listing += QStringLiteral("%1 %2,%3,%4,%5\n").arg(j.input).arg(r.left).arg(r.top).arg(r.right).arg(r.bottom);
        return why;
    }
    ImageSurface surface(*img);
    const float degree = float(double(o.degree) / 100.0);
    if (o.face) {
        // Each face is rendered as its own drag, on what the drags before it left.
        const std::vector<faces::Rect> found = facesOf(*img, &why);
        if (found.empty())
            return why;
        for (const faces::Rect& r : found)
            render::renderRect(surface, r.left, r.top, r.right, r.bottom, degree);
    } else {
        if (o.left >= img->width() || o.top >= img->height())
            return QStringLiteral("the first corner %1,%2 lies outside the picture (%3 × %4)")
                .arg(o.left).arg(o.top).arg(img->width()).arg(img->height());
        render::renderRect(surface, o.left, o.top, o.right, o.bottom, degree);
    }
    // Checked again just before the write: another process may have made it meanwhile.
    if (!o.force && QFileInfo::exists(j.output))
        return QStringLiteral("%1 exists; --force replaces it").arg(j.output);
    const bool ok = j.png ? writePng(*img, j.output, &why) : picture::writeBmp(*img, j.output, &why);
    if (!ok)
        return QStringLiteral("cannot write %1: %2").arg(j.output, why);
    return {};
}

int run(const Options& o)
{
    if (!o.outDir.isEmpty() && !QDir().mkpath(o.outDir)) {
        printErr(QStringLiteral("rupelo-render: cannot make the folder %1\n").arg(o.outDir));
        return 1;
    }
    // The reader's process-wide limits, set once before the workers share them.
    picture::installLimits();
    std::vector<Job> jobs;
    if (o.listFaces) {
        for (const QString& p : o.pictures)
            jobs.push_back(Job{p, QString(), false, QString()});
    } else {
        jobs = planJobs(o);
    }
    const size_t n = jobs.size();
    std::vector<QString> results(n), listings(n);
    std::vector<char> done(n, 0);
    std::mutex m;
    std::condition_variable cv;
    std::atomic<size_t> next{0};
    size_t finished = 0;

    auto worker = [&] {
        for (;;) {
            const size_t i = next++;
            if (i >= n)
                return;
            QString listing;
            QString r = runJob(o, jobs[i], &listing);
            {
                std::lock_guard<std::mutex> lock(m);
                results[i] = std::move(r);
                listings[i] = std::move(listing);
                done[i] = 1;
                ++finished;
            }
            cv.notify_one();
        }
    };
    const size_t threads = std::min<size_t>(size_t(o.jobs), n);
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t)
        pool.emplace_back(worker);

    // Failures are reported in the order the pictures were given, as soon as every picture
    // before them is done; the progress line is redrawn below them.
    const bool progress = !o.quiet && ::isatty(STDERR_FILENO);
    size_t reported = 0, failed = 0;
    bool lineShown = false;
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
        cv.wait_for(lock, std::chrono::milliseconds(100));
        QString lines, listed;
        while (reported < n && done[reported]) {
            listed += listings[reported];
            if (!results[reported].isEmpty()) {
                ++failed;
                lines += QStringLiteral("rupelo-render: %1: %2\n").arg(jobs[reported].input, results[reported]);
            }
            ++reported;
        }
        const size_t f = finished;
        lock.unlock();
        if (!listed.isEmpty()) {
            const QByteArray b = listed.toLocal8Bit();
            std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
            std::fflush(stdout);
        }
        if (progress) {
            QString status = QStringLiteral("rupelo-render: %1/%2 pictures").arg(f).arg(n);
            if (failed)
                status += QStringLiteral(", %1 failed").arg(failed);
            printErr((lineShown ? QStringLiteral("\r\033[K") : QString()) + lines + status);
            lineShown = true;
        } else if (!lines.isEmpty()) {
            printErr(lines);
        }
        std::fflush(stderr);
        lock.lock();
        if (reported == n)
            break;
    }
    lock.unlock();
    for (auto& t : pool)
        t.join();
    if (progress)
        printErr(QStringLiteral("\n"));
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("rupelo-render"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RUPELO_VERSION));
    std::optional<Options> o;
    try {
        o = parseArgs(QCoreApplication::arguments());
    } catch (const UsageError& e) {
        printErr(QStringLiteral("rupelo-render: %1\nTry 'rupelo-render --help'.\n").arg(e.text));
        return kUsage;
    }
    if (!o)
        return 0;
    return run(*o);
}
