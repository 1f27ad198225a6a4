// The writer's files: a temporary beside the target put in its place, the signal handler that
// removes named temporaries, and the sync to the disk.

#include "imaging/picture.h"
#include "imaging/picturedetail.h"

#include "imaging/filename.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {

using namespace detail;

namespace {

// The names of the temporaries this process has on the disk, for the signal handler: a
// fixed table, each slot claimed and given back with atomic operations only.
namespace live {

constexpr int kSlots = 256;
enum : int { Free, Filling, Named };
struct Slot {
    std::atomic<int> state{Free};
    char name[PATH_MAX]{};
};
// Zero in the program's image, not written slot by slot at start: that touched 256 pages (a
// megabyte) in every process.
constinit Slot table[kSlots];

// The slot holding name, or -1 when the name is too long or every slot is taken (the
// temporary is then only cleaned up by a later run).
int add(const QByteArray& name)
{
    if (name.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = Free;
        if (table[i].state.compare_exchange_strong(expected, Filling)) {
            std::memcpy(table[i].name, name.constData(), size_t(name.size()) + 1);
            table[i].state.store(Named);
            return i;
        }
    }
    return -1;
}

void remove(int slot)
{
    if (slot >= 0)
        table[slot].state.store(Free);
}

// A temporary is named on the disk inside a Naming: while one is, the handler waits before
// it looks at the table, and once the process is ending no new one begins (a name made on
// the disk after the handler had looked would be left behind).
std::atomic<bool> ending{false};
std::atomic<int> naming{0};
const int handled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

class Naming {
public:
    Naming()
    {
        // Not handled on this thread meanwhile: the handler would wait for itself.
        sigset_t block;
        sigemptyset(&block);
        for (int sig : handled)
            sigaddset(&block, sig);
        pthread_sigmask(SIG_BLOCK, &block, &old_);
        naming.fetch_add(1);
        if (ending.load()) {
            naming.fetch_sub(1);
            for (;;) // the handler's thread is ending the process
                ::pause();
        }
    }
    ~Naming()
    {
        naming.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    Naming(const Naming&) = delete;
    Naming& operator=(const Naming&) = delete;

private:
    sigset_t old_;
};

void onSignal(int sig)
{
    ending.store(true);
    // The names being made now, made (a file system that hangs is waited for 2 s at most).
    for (int waited = 0; naming.load() != 0 && waited < 2000; ++waited) {
        const timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
    }
    for (Slot& s : table)
        if (s.state.load() == Named)
            ::unlink(s.name);
    // Then the signal's own end, so the exit status says which signal it was.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig); // delivered as the handler returns
}

} // namespace live

// Temporaries of processes that were killed outright (the moment between naming the new
// file and renaming it): a name this writer gives, of a process that no longer exists,
// unchanged for a minute (a process of another PID namespace sharing the folder may still
// be writing it), owned by this user. Looked for once per folder and process.
void removeStaleTemporaries(const QByteArray& folder)
{
    static std::mutex m;
    static QList<QByteArray> done;
    {
        std::lock_guard<std::mutex> lock(m);
        if (done.contains(folder))
            return;
        done << folder;
    }
    DIR* d = ::opendir(folder.constData());
    if (!d)
        return;
    const time_t now = ::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        // .NAME.PID.N.tmp
        const QByteArray name(e->d_name);
        if (!name.startsWith('.') || !name.endsWith(".tmp"))
            continue;
        const QList<QByteArray> parts = name.chopped(4).split('.');
        if (parts.size() < 4)
            continue;
        bool pidOk = false, counterOk = false;
        const long pid = parts[parts.size() - 2].toLong(&pidOk);
        parts.last().toUInt(&counterOk);
        if (!pidOk || !counterOk || pid <= 0 || pid == long(::getpid()))
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || st.st_uid != ::geteuid() || now - st.st_mtime < 60)
            continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// The file being written: without a name while it is written where the file system allows
// (a kill then leaves nothing), named beside its target only for the moment before the
// rename; on other file systems named from the start. A named temporary is listed for the
// signal handler.
class Temporary {
public:
    ~Temporary()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!name_.isEmpty())
            ::unlink(name_.constData());
        live::remove(slot_);
    }
    int fd() const { return fd_; }
    const QByteArray& name() const { return name_; }

    // false with errno set.
    bool create(const QByteArray& target)
    {
        folder_ = filename::folderOf(target);
        base_ = target.mid(target.lastIndexOf('/') + 1);
        if (base_.size() > 200)
            base_ = base_.left(200);
        removeStaleTemporaries(folder_);
        if (anonymousLinkable()) {
            fd_ = ::open(folder_.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd_ >= 0)
                return true;
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                return false;
        }
        // A name that no other process and no other thread of this one picks, with O_EXCL.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QByteArray name = freshName();
            live::Naming naming;
            listName(name);
            fd_ = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd_ >= 0) {
                name_ = name;
                return true;
            }
            const int e = errno;
            unlistName();
            if (e != EEXIST) {
                errno = e;
                return false;
            }
        }
        errno = EEXIST;
        return false;
    }

    // Gives the written file its name beside the target and closes it; false with errno.
    bool nameAndClose()
    {
        if (name_.isEmpty()) {
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
            int e = EEXIST;
            for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
                const QByteArray name = freshName();
                live::Naming naming;
                listName(name);
                if (::linkat(AT_FDCWD, self, AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0) {
                    name_ = name;
                    e = 0;
                } else {
                    e = errno;
                    unlistName();
                }
            }
            if (e) {
                errno = e;
                return false;
            }
        }
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

    // A file without a name given the target's at once, where no other file has it (a
    // link never replaces): no moment in which a kill leaves anything. 1 when done, 0 with
    // errno on failure (EEXIST when the name is taken), -1 when the file has a name already.
    int linkAsNew(const QByteArray& target)
    {
        if (!name_.isEmpty())
            return -1;
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        if (::linkat(AT_FDCWD, self, AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW) != 0)
            return 0;
        const int fd = fd_;
        fd_ = -1;
        ::close(fd); // a file system that has O_TMPFILE reports no write error here
        return 1;
    }

    // After the rename: the name is the target's now.
    void renamed()
    {
        name_.clear();
        unlistName();
    }

private:
    // O_TMPFILE is linked through /proc (linkat's AT_EMPTY_PATH needs a privilege).
    static bool anonymousLinkable()
    {
        static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
        return proc;
    }
    QByteArray freshName()
    {
        static std::atomic<unsigned> counter{0};
        char tag[48];
        std::snprintf(tag, sizeof tag, ".%ld.%u.tmp", long(::getpid()), counter++);
        return folder_ + "/." + base_ + tag;
    }
    // Listed before the name exists, so that no moment is left in which a signal would
    // find it on the disk and not in the list.
    void listName(const QByteArray& name) { slot_ = live::add(name); }
    void unlistName()
    {
        live::remove(slot_);
        slot_ = -1;
    }

    int fd_ = -1;
    int slot_ = -1;
    QByteArray folder_, base_, name_;
};

// The file a name stands for: through symbolic links, to the file they end at, whether it
// exists yet or not (a dangling link is written through, and stays a link).
bool resolveTarget(QByteArray* target, QString* why)
{
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(target->constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        if (links == 40)
            return fail(why, errnoText(ELOOP));
        std::vector<char> to(size_t(std::max<off_t>(st.st_size, PATH_MAX)) + 1);
        const ssize_t n = ::readlink(target->constData(), to.data(), to.size());
        if (n < 0)
            return fail(why, errnoText(errno));
        if (size_t(n) >= to.size())
            return fail(why, errnoText(ENAMETOOLONG));
        const QByteArray link(to.data(), n);
        *target = link.startsWith('/') ? link : filename::folderOf(*target) + '/' + link;
    }
}

// The old file's permission bits (and, where this process may, its owner) for the new one.
bool takeOver(int fd, const struct stat& old, QString* why)
{
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Not ours to give away: the file becomes this user's, as any editor leaves it.
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0)
        return fail(why, errnoText(errno));
    return true;
}

// Puts the written temporary in the target's place.
bool putInPlace(Temporary& tmp, const QByteArray& target, bool replace, QString* why)
{
    if (!replace) {
        const int linked = tmp.linkAsNew(target);
        if (linked == 1)
            return true;
        if (linked == 0)
            return fail(why, errnoText(errno));
    }
    if (!tmp.nameAndClose())
        return fail(why, errnoText(errno));
    int renamed;
    if (replace) {
        // Something else may have taken the name meanwhile; it is replaced only if it is
        // still a regular file.
        struct stat st {};
        if (::stat(target.constData(), &st) == 0 && !S_ISREG(st.st_mode))
            return fail(why, kindOf(st.st_mode));
        renamed = ::rename(tmp.name().constData(), target.constData());
    } else {
        renamed = ::renameat2(AT_FDCWD, tmp.name().constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
        if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the exclusive rename: a hard link never replaces either
            // (and the temporary's name is then removed by the destructor).
            if (::link(tmp.name().constData(), target.constData()) != 0)
                return fail(why, errnoText(errno));
            return true;
        }
    }
    if (renamed != 0)
        return fail(why, errnoText(errno));
    tmp.renamed();
    return true;
}

bool writeFile(const QImage& picture, const QString& path, const WriteOptions& options, QString* why)
{
    if (path.isEmpty())
        return fail(why, QStringLiteral("no file name"));
    if (picture.isNull())
        return fail(why, QStringLiteral("the picture is empty"));
    if (!withinLimits(picture.size(), why))
        return false;
    // Through a symbolic link the file it names is written, and the link stays.
    QByteArray target = filename::toNative(path);
    if (!resolveTarget(&target, why))
        return false;
    struct stat st {};
    const bool exists = ::stat(target.constData(), &st) == 0;
    if (!exists && errno != ENOENT)
        return fail(why, errnoText(errno));
    if (exists && !S_ISREG(st.st_mode))
        return fail(why, kindOf(st.st_mode));
    if (exists && !options.replace)
        return fail(why, errnoText(EEXIST));

    Temporary tmp;
    if (!tmp.create(target))
        return fail(why, errnoText(errno));
    if (exists && !takeOver(tmp.fd(), st, why))
        return false;
    try {
        if (!encodeInto(tmp.fd(), picture, options, why))
            return false;
    } catch (const std::bad_alloc&) {
        return fail(why, QStringLiteral("out of memory"));
    }
    if (options.startWriteback)
        ::sync_file_range(tmp.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return putInPlace(tmp, target, options.replace, why);
}

} // namespace

std::optional<Format> formatForName(const QString& path, QString* why)
{
    return formats::forOutputName(path, why);
}

void installSignalHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct sigaction sa {};
        sa.sa_handler = live::onSignal;
        sigfillset(&sa.sa_mask);
        for (int sig : live::handled) {
            struct sigaction old {};
            // A signal ignored by whoever started the program (nohup) stays ignored.
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
                ::sigaction(sig, &sa, nullptr);
        }
    });
}

bool write(const QImage& picture, const QString& path, const WriteOptions& options, QString* why)
{
    try {
        return writeFile(picture, path, options, why);
    } catch (const std::bad_alloc&) {
        return fail(why, QStringLiteral("out of memory"));
    }
}

bool writeBmp(const QImage& img, const QString& path, QString* why)
{
    return write(img, path, WriteOptions{}, why);
}

bool syncToDisk(const QStringList& paths, QString* why)
{
    // Only these files and their folders: a sync of the whole file system would wait for
    // every other program's writes as well.
    QList<QByteArray> folders;
    for (const QString& path : paths) {
        const QByteArray native = filename::toNative(path);
        if (!folders.contains(filename::folderOf(native)))
            folders << filename::folderOf(native);
        const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return fail(why, errnoText(errno));
        const bool ok = ::fdatasync(fd) == 0;
        const int e = errno;
        ::close(fd);
        if (!ok)
            return fail(why, errnoText(e));
    }
    for (const QByteArray& folder : folders) {
        const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return fail(why, errnoText(errno));
        const bool ok = ::fsync(fd) == 0;
        const int e = errno;
        ::close(fd);
        if (!ok)
            return fail(why, errnoText(e));
    }
    return true;
}

} // namespace picture
