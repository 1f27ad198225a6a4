// rupelo-render's batch: the jobs a command line makes, a pool of threads that works on
// them within one memory budget, and the reports in the order the pictures were given. The
// pixels come from the same renderer the window's ticks run.
#include "batch.h"

#include "imaging/filename.h"
#include "imaging/picture.h"
#include "imaging/surface.h"
#include "terminal/terminal.h"
#include "faces/facefinder.h"
#include "render/renderer.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cli {

namespace {

struct Job {
    QString input;
    QString output;
    picture::Format format = picture::Format::Bmp;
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
    if (::stat(filename::toNative(path).constData(), &st) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

QString lastComponent(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The name without its last suffix, as QFileInfo::completeBaseName() gives it.
QString completeBaseName(const QString& path)
{
    const QString name = lastComponent(path);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}

// The format an output is written in: what -o's name asks for; else --format's; else the
// input's own (by its content), as the format table says such an input is written.
picture::Format outputFormat(const Options& o, const QString& input)
{
    if (!o.out.isEmpty())
        return picture::formatForName(o.out).value_or(picture::Format::Bmp);
    if (o.format)
        return *o.format;
    std::optional<picture::Format> own = picture::formatOf(input);
    if (!own)
        if (const formats::Entry* e = formats::bySuffix(input))
            own = e->format;
    return own ? formats::entry(*own).batchWrites : picture::Format::Bmp;
}

// An output's suffix: the input's own, as spelt, when the output keeps its format (a.JPG ->
// a.JPG), else the written format's.
QString outputSuffix(const QString& input, picture::Format written)
{
    const formats::Entry* e = formats::bySuffix(lastComponent(input));
    if (e && e->format == written)
        return lastComponent(input).section(QLatin1Char('.'), -1);
    return formats::suffix(written);
}

QString outputFor(const Options& o, const QString& input)
{
    if (!o.out.isEmpty())
        return o.out;
    const QString ext = outputSuffix(input, outputFormat(o, input));
    if (!o.outDir.isEmpty()) {
        const QString folder = o.outDir.endsWith(QLatin1Char('/')) ? o.outDir : o.outDir + QLatin1Char('/');
        return folder + completeBaseName(input) + QLatin1Char('.') + ext;
    }
    const QString suffix = (o.degree >= 0 ? QStringLiteral("-smile.") : QStringLiteral("-frown.")) + ext;
    const QString name = completeBaseName(input) + suffix;
    // Beside the input, spelt as the input's folder was.
    const qsizetype slash = input.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? name : input.left(slash + 1) + name;
}

// Which file an output will be: an existing one by its device and inode, a new one by its
// folder's real path and its name. Two spellings of one file give the same key.
QByteArray outputKey(const QString& output)
{
    const QByteArray native = filename::toNative(output);
    struct stat st {};
    if (::stat(native.constData(), &st) == 0)
        return "file " + QByteArray::number(quint64(st.st_dev)) + ' ' + QByteArray::number(quint64(st.st_ino));
    const QByteArray folder = filename::folderOf(native);
    const QByteArray name = native.mid(native.lastIndexOf('/') + 1);
    if (char* real = ::realpath(folder.constData(), nullptr)) {
        const QByteArray r(real);
        std::free(real);
        return "new " + r + '/' + name;
    }
    // A folder still to be made: by its spelling, made absolute and clean.
    return "new " + filename::toNative(QDir::cleanPath(QDir::current().absoluteFilePath(filename::fromNative(folder))))
        + '/' + name;
}

std::vector<Job> planJobs(const Options& o)
{
    std::set<FileId> inputs;
    for (const QString& p : o.pictures)
        if (auto id = fileId(p))
            inputs.insert(*id);

    std::vector<Job> jobs;
    std::vector<QByteArray> keys;
    std::map<QByteArray, std::vector<size_t>> sharing; // output file -> the jobs that would write it
    for (const QString& p : o.pictures) {
        Job j;
        j.input = p;
        j.output = outputFor(o, p);
        j.format = outputFormat(o, p);
        const auto id = fileId(j.output);
        QByteArray key;
        if (id && inputs.count(*id)) {
            j.error = QStringLiteral("its output %1 is an input; inputs are never overwritten").arg(j.output);
        } else {
            key = outputKey(j.output);
            sharing[key].push_back(jobs.size());
            // --force replaces a file, never a folder: no reason to suggest it for one.
            if (id && QFileInfo(j.output).isDir())
                j.error = QStringLiteral("cannot write %1: %2").arg(j.output, picture::errnoText(EISDIR));
            else if (id && !o.force)
                j.error = QStringLiteral("%1 exists; --force replaces it").arg(j.output);
        }
        keys.push_back(key);
        jobs.push_back(j);
    }
    // Pictures that would have one output are each refused (which one would win is no rule
    // anyone could guess); every other picture is still written.
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (keys[i].isEmpty())
            continue;
        const std::vector<size_t>& same = sharing[keys[i]];
        if (same.size() < 2)
            continue;
        QStringList others;
        for (size_t k : same)
            if (k != i)
                others << jobs[k].input;
        jobs[i].error = QStringLiteral("its output %1 would also be written for %2; give them outputs of their own")
                            .arg(jobs[i].output, others.join(QStringLiteral(", ")));
    }
    return jobs;
}

// Makes a folder and those above it, as mkdir -p does.
bool makeFolders(const QString& path, QString* why)
{
    const QByteArray native = filename::toNative(path);
    for (qsizetype at = 1; at <= native.size(); ++at) {
        if (at < native.size() && native[at] != '/')
            continue;
        const QByteArray part = native.left(at);
        if (::mkdir(part.constData(), 0777) != 0 && errno != EEXIST) {
            *why = picture::errnoText(errno);
            return false;
        }
    }
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = picture::errnoText(ENOTDIR);
        return false;
    }
    return true;
}

// The memory all pictures being worked on may take together. A job takes its share before
// it reads its picture and gives it back when done, so big pictures run fewer at a time.
class MemoryBudget {
public:
    explicit MemoryBudget(qint64 total) : total_(total) {}
    qint64 total() const { return total_; }
    void take(qint64 bytes)
    {
        std::unique_lock<std::mutex> lock(m_);
        // A job always runs when nothing else does, so a job that fits at all never waits
        // for ever.
        cv_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= total_; });
        used_ += bytes;
    }
    void give(qint64 bytes)
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            used_ -= bytes;
        }
        cv_.notify_all();
    }

private:
    const qint64 total_;
    qint64 used_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
};

// Half of the physical memory, and no more than the address space this process may still
// take (a limit set with ulimit or prlimit), less room for the program itself.
qint64 defaultBudget(int threads)
{
    const qint64 pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    qint64 budget = pages > 0 && pageSize > 0 ? pages * pageSize / 2 : qint64(1) << 31;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit lim {};
        if (::getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
            continue;
        qint64 inUse = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            long long size = 0;
            if (std::fscanf(f, "%lld", &size) == 1)
                inUse = size * pageSize;
            std::fclose(f);
        }
        const qint64 room = qint64(lim.rlim_cur) - inUse - qint64(threads) * (16 << 20) - (64 << 20);
        budget = std::min(budget, std::max<qint64>(room, 16 << 20));
    }
    return budget;
}

// What a job takes beyond its picture: the reader's and writer's buffers, the renderer.
constexpr qint64 kJobOverhead = 4 << 20;

QString mib(qint64 bytes)
{
    return QString::number((bytes + (1 << 20) - 1) >> 20);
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
QString runJob(const Options& o, const Job& j, MemoryBudget& budget, QString* listing)
{
    if (!j.error.isEmpty())
        return j.error;
    QString why;
    // The memory is taken once the header is judged, before anything is decoded, and given
    // back when the job ends.
    struct Give {
        MemoryBudget& b;
        qint64 n = 0;
        ~Give() { b.give(n); }
    } give{budget};
    const picture::Admit admit = [&](qint64 need, QString* refused) {
        // Finding the faces takes its levels on top (the picture has at most need / 4 pixels).
        const qint64 bytes = need + kJobOverhead + (o.face || o.listFaces ? faces::searchMemory(need / 4) : 0);
        if (bytes > budget.total()) {
            *refused = QStringLiteral("the picture needs about %1 MiB, more than the %2 MiB this run may use (--memory)")
                           .arg(mib(bytes), mib(budget.total()));
            return false;
        }
        budget.take(bytes);
        give.n = bytes;
        return true;
    };
    std::optional<QImage> img = picture::read(j.input, admit, &why);
    if (!img)
        return why.isEmpty() ? QStringLiteral("not a picture that can be read") : why;
    if (o.listFaces) {
        for (const faces::Rect& r : facesOf(*img, &why))
            *listing += QStringLiteral("%1 %2,%3,%4,%5\n").arg(j.input).arg(r.left).arg(r.top).arg(r.right).arg(r.bottom);
        return why;
    }
    // The job's picture is its own while it renders: its pixels are taken once.
    RasterSurface surface(*img);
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
    picture::WriteOptions w;
    w.format = j.format;
    // Without --force the name is taken only if it is still free at the moment of the rename.
    w.replace = o.force;
    w.startWriteback = true;
    w.keepMetadata = !o.stripMetadata;
    bool ok = picture::write(*img, j.output, w, &why);
    // The output folder is made at the start; when something (another run's clean-up, on a
    // shared folder, as GNU parallel's --cleanup does) has removed it since, it is made
    // again, a few times, as that clean-up may strike again between the two steps.
    QString again;
    for (int attempt = 0; attempt < 5 && !ok && !o.outDir.isEmpty() && why == picture::errnoText(ENOENT)
                          && makeFolders(o.outDir, &again); ++attempt)
        ok = picture::write(*img, j.output, w, &why);
    if (!ok) {
        // A folder made meanwhile, under the name.
        if (!o.force && why == picture::errnoText(EEXIST) && QFileInfo(j.output).isDir())
            return QStringLiteral("cannot write %1: %2").arg(j.output, picture::errnoText(EISDIR));
        if (!o.force && why == picture::errnoText(EEXIST))
            return QStringLiteral("%1 exists; --force replaces it").arg(j.output);
        return QStringLiteral("cannot write %1: %2").arg(j.output, why);
    }
    return {};
}

QString runJobSafely(const Options& o, const Job& j, MemoryBudget& budget, QString* listing)
{
    try {
        return runJob(o, j, budget, listing);
    } catch (const std::bad_alloc&) {
        return QStringLiteral("out of memory");
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    }
}

// The jobs of a run, in the order the pictures were given. Throws UsageError.
std::vector<Job> jobsOf(const Options& o)
{
    if (!o.listFaces)
        return planJobs(o);
    std::vector<Job> jobs;
    for (const QString& p : o.pictures)
        jobs.push_back(Job{p, QString(), picture::Format::Bmp, QString()});
    return jobs;
}

// What a run shows on standard error: each failure on a line of its own and, on a terminal,
// a progress line redrawn below them.
class ProgressLine {
public:
    ProgressLine(bool shown, size_t total) : shown_(shown), total_(total) {}

    void update(const QString& failures, size_t finished, size_t failed)
    {
        if (shown_) {
            QString status = QStringLiteral("rupelo-render: %1/%2 pictures").arg(finished).arg(total_);
            if (failed)
                status += QStringLiteral(", %1 failed").arg(failed);
            printErr((drawn_ ? QStringLiteral("\r\033[K") : QString()) + failures + status);
            drawn_ = true;
        } else if (!failures.isEmpty()) {
            printErr(failures);
        }
        std::fflush(stderr);
    }

    void finish()
    {
        if (shown_)
            printErr(QStringLiteral("\n"));
    }

private:
    const bool shown_;
    const size_t total_;
    bool drawn_ = false;
};

// A failure of standard output, said once however often it fails.
void reportOutputLost(const QString& why)
{
    static bool said = false;
    if (!said)
        printErr(QStringLiteral("rupelo-render: standard output: %1\n").arg(why));
    said = true;
}

// The listed faces, on standard output as they come; false once any are lost.
bool writeListing(const QString& listed)
{
    QString why;
    if (terminal::writeOut(filename::toNative(listed), &why))
        return true;
    reportOutputLost(why);
    return false;
}


// The pictures of one run: a pool of threads works on them, the thread that started the
// pool reports them in the order they were given.
class Batch {
public:
    Batch(const Options& o, const std::vector<Job>& jobs, MemoryBudget& budget)
        : o_(o), jobs_(jobs), budget_(budget), results_(jobs.size()), listings_(jobs.size()), done_(jobs.size(), 0)
    {
    }
    ~Batch() { join(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void start(size_t threads)
    {
        try {
            for (size_t t = 0; t < threads; ++t)
                pool_.emplace_back([this] {
                    while (step()) {
                    }
                });
        } catch (const std::system_error&) {
            // The system gives no more threads: those that started do the work, or, with
            // none, this thread does it between its reports.
        }
    }

    // Failures are reported in the order the pictures were given, as soon as every picture
    // before them is done. Returns how many failed, once every picture is done.
    size_t report()
    {
        const size_t n = jobs_.size();
        ProgressLine line(!o_.quiet && ::isatty(STDERR_FILENO), n);
        size_t failed = 0;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            waitOrWork(lock);
            QString failures, listed;
            failed += takeDone(&failures, &listed);
            const size_t finished = finished_;
            lock.unlock();
            // A listing lost is said at once; the exit status follows from closeOutput().
            if (!listed.isEmpty())
                writeListing(listed);
            line.update(failures, finished, failed);
            lock.lock();
            if (reported_ == n)
                break;
        }
        lock.unlock();
        join();
        line.finish();
        return failed;
    }

    // The outputs written, once report() has returned.
    QStringList written() const
    {
        QStringList w;
        for (size_t i = 0; i < jobs_.size(); ++i)
            if (results_[i].isEmpty() && !jobs_[i].output.isEmpty())
                w << jobs_[i].output;
        return w;
    }

private:
    // One picture; false when none is left.
    bool step()
    {
        const size_t i = next_++;
        if (i >= jobs_.size())
            return false;
        QString listing;
        QString r = runJobSafely(o_, jobs_[i], budget_, &listing);
        {
            std::lock_guard<std::mutex> lock(m_);
            results_[i] = std::move(r);
            listings_[i] = std::move(listing);
            done_[i] = 1;
            ++finished_;
        }
        cv_.notify_one();
        return true;
    }

    // Until something may have finished: with no pool, this thread does a picture itself.
    void waitOrWork(std::unique_lock<std::mutex>& lock)
    {
        if (pool_.empty()) {
            lock.unlock();
            step();
            lock.lock();
        } else {
            cv_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    // The pictures done since the last call with none before them still running: their
    // failures' lines and their listings. Returns how many of them failed. Holds the lock.
    size_t takeDone(QString* failures, QString* listed)
    {
        size_t failed = 0;
        while (reported_ < jobs_.size() && done_[reported_]) {
            *listed += listings_[reported_];
            if (!results_[reported_].isEmpty()) {
                ++failed;
                *failures += QStringLiteral("rupelo-render: %1: %2\n").arg(jobs_[reported_].input, results_[reported_]);
            }
            ++reported_;
        }
        return failed;
    }

    void join()
    {
        for (auto& t : pool_)
            if (t.joinable())
                t.join();
    }

    const Options& o_;
    const std::vector<Job>& jobs_;
    MemoryBudget& budget_;
    std::vector<QString> results_, listings_;
    std::vector<char> done_;
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<size_t> next_{0};
    size_t finished_ = 0, reported_ = 0;
    std::vector<std::thread> pool_;
};

// What was written is on the disk before the program says it is done: one sync at the end
// (each file's writing to the disk was started as soon as it was written).
bool syncOutputs(const QStringList& written)
{
    QString why;
    if (picture::syncToDisk(written, &why))
        return true;
    printErr(QStringLiteral("rupelo-render: the outputs could not be written to the disk: %1\n").arg(why));
    return false;
}

} // namespace

bool closeOutput()
{
    QString why;
    if (terminal::closeOut(&why))
        return true;
    reportOutputLost(why);
    return false;
}

int run(const Options& o)
{
    std::vector<Job> jobs;
    try {
        jobs = jobsOf(o);
    } catch (const UsageError& e) {
        return usageError(e);
    }
    QString why;
    if (!o.outDir.isEmpty() && !makeFolders(o.outDir, &why)) {
        printErr(QStringLiteral("rupelo-render: cannot make the folder %1: %2\n").arg(o.outDir, why));
        return 1;
    }
    // The reader's process-wide limits, set once before the workers share them.
    picture::installLimits();
    const size_t threads = std::min<size_t>(size_t(o.jobs), jobs.size());
    MemoryBudget budget(o.memory > 0 ? o.memory : defaultBudget(int(threads)));
    Batch batch(o, jobs, budget);
    batch.start(threads);
    const size_t failed = batch.report();
    if (!syncOutputs(batch.written()))
        return 1;
    return failed ? 1 : 0;
}

} // namespace cli
