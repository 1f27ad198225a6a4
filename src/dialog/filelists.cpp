#include "dialog/filelists.h"

#include "imaging/filename.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QSet>
#include <QStorageInfo>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace filelists {

namespace {

bool under(const QString& path, const QString& root)
{
    if (root == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    return path == root || path.startsWith(root + QLatin1Char('/'));
}

bool pseudoFileSystem(const QString& type)
{
    static const QSet<QString> pseudo = {
        "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "pstore",
        "debugfs", "tracefs", "configfs", "fusectl", "mqueue", "hugetlbfs", "bpf",
        "binfmt_misc", "autofs", "efivarfs", "nsfs", "rpc_pipefs", "selinuxfs", "ramfs",
    };
    return pseudo.contains(type);
}

QHash<QString, QString>& lastDirectories()
{
    static QHash<QString, QString> dirs;
    return dirs;
}

ReadDir& readDir()
{
    static ReadDir read = ::readdir;
    return read;
}

} // namespace

QString Drive::text() const
{
    return label.isEmpty() ? root : root + QStringLiteral("  [") + label + QLatin1Char(']');
}

QVector<Drive> arrangeDrives(const QVector<Mount>& mounts)
{
    QVector<Drive> out;
    QSet<QString> seen;
    for (const Mount& m : mounts) {
        const QString root = QDir::cleanPath(m.root);
        if (!m.isDir || root.isEmpty() || !root.startsWith(QLatin1Char('/')) || pseudoFileSystem(m.type))
            continue;
        // Kernel and device trees, and runtime state other than removable media.
        if (under(root, "/proc") || under(root, "/sys") || under(root, "/dev")
            || (under(root, "/run") && !under(root, "/run/media")))
            continue;
        if (seen.contains(root))
            continue;
        seen.insert(root);
        out.push_back({root, m.label});
    }
    std::sort(out.begin(), out.end(), [](const Drive& a, const Drive& b) {
        if ((a.root == "/") != (b.root == "/"))
            return a.root == "/";
        return a.root < b.root;
    });
    if (out.isEmpty() || out.front().root != "/")
        out.prepend({QStringLiteral("/"), QString()});
    return out;
}

QVector<Drive> drives()
{
    QVector<Mount> mounts;
    for (const QStorageInfo& s : QStorageInfo::mountedVolumes()) {
        if (!s.isValid() || !s.isReady())
            continue;
        mounts.push_back({s.rootPath(), s.name(), QString::fromUtf8(s.fileSystemType()),
                          QFileInfo(s.rootPath()).isDir()});
    }
    return arrangeDrives(mounts);
}

int driveOf(const QVector<Drive>& drives, const QString& path)
{
    const QString p = QDir::cleanPath(path);
    int best = -1;
    for (int i = 0; i < drives.size(); ++i)
        if (under(p, drives[i].root) && (best < 0 || drives[i].root.size() > drives[best].root.size()))
            best = i;
    return best;
}

void sortNames(QStringList& names)
{
    // Each name's case-folded form once, rather than folding both sides at every one of the
    // n log n comparisons: the order is that of QString::compare(Qt::CaseInsensitive), ties
    // broken by the names themselves.
    struct Keyed {
        QString key, name;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(names.size()));
    for (QString& n : names) {
        QString key(n.size(), Qt::Uninitialized);
        QChar* k = key.data();
        const QChar* c = n.constData();
        for (qsizetype i = 0; i < n.size(); ++i) {
            if (c[i].isHighSurrogate() && i + 1 < n.size() && c[i + 1].isLowSurrogate()) {
                const char32_t f = QChar::toCaseFolded(QChar::surrogateToUcs4(c[i], c[i + 1]));
                k[i] = QChar::highSurrogate(f);
                k[i + 1] = QChar::lowSurrogate(f);
                ++i;
            } else {
                k[i] = c[i].toCaseFolded();
            }
        }
        keyed.push_back({std::move(key), std::move(n)});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        const int c = a.key.compare(b.key);
        return c != 0 ? c < 0 : a.name < b.name;
    });
    for (size_t i = 0; i < keyed.size(); ++i)
        names[qsizetype(i)] = std::move(keyed[i].name);
}

ReadDir setReadDir(ReadDir read)
{
    return std::exchange(readDir(), read ? read : ::readdir);
}

struct FolderReader::Dir {
    DIR* d = nullptr;
};

FolderReader::FolderReader(const QString& dir) : dir_(std::make_unique<Dir>())
{
    dir_->d = ::opendir(filename::toNative(dir).constData());
}

FolderReader::~FolderReader()
{
    if (dir_->d)
        ::closedir(dir_->d);
}

bool FolderReader::read(int count, QVector<Entry>& out)
{
    DIR* d = dir_->d;
    if (!d)
        return false;
    for (int i = 0; i < count; ++i) {
        const dirent* e = readDir()(d);
        if (!e)
            return false;
        const char* n = e->d_name;
        if (n[0] == '.')
            continue;
        Entry entry;
        unsigned char type = e->d_type;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            // What a link points to, or what a file system that does not say is: a stat,
            // which opens nothing.
            struct stat st;
            if (::fstatat(::dirfd(d), n, &st, 0) != 0)
                continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        entry.isDir = type == DT_DIR;
        entry.isFile = type == DT_REG;
        if (!entry.isDir && !entry.isFile)
            continue;
        const QByteArray bytes = QByteArray::fromRawData(n, qsizetype(std::strlen(n)));
        // Most names are plain ASCII, which needs no decoding.
        const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; });
        entry.name = ascii ? QString::fromLatin1(bytes) : filename::fromNative(bytes);
        out.push_back(std::move(entry));
    }
    return true;
}

namespace {

char32_t folded(QChar c) { return c.toCaseFolded().unicode(); }

// Whether c matches the pattern item at p ('?', a [...] set or a plain character); `after`
// is where the next item starts.
bool matchOne(const QChar* p, const QChar* end, QChar c, const QChar** after)
{
    if (*p == QLatin1Char('?')) {
        *after = p + 1;
        return true;
    }
    if (*p == QLatin1Char('[')) {
        const QChar* q = p + 1;
        const bool negate = q < end && (*q == QLatin1Char('!') || *q == QLatin1Char('^'));
        if (negate)
            ++q;
        const QChar* first = q;
        const QChar* close = nullptr;
        for (const QChar* r = first; r < end; ++r)
            if (*r == QLatin1Char(']') && r != first) {
                close = r;
                break;
            }
        if (close) {
            bool in = false;
            const char32_t lc = c.toLower().unicode(), uc = c.toUpper().unicode();
            for (const QChar* r = first; r < close; ++r) {
                char32_t lo = r->unicode(), hi = lo;
                if (r + 2 < close && r[1] == QLatin1Char('-')) {
                    hi = r[2].unicode();
                    r += 2;
                }
                for (char32_t v : {char32_t(c.unicode()), lc, uc})
                    in |= v >= lo && v <= hi;
            }
            *after = close + 1;
            return in != negate;
        }
        // An unclosed '[' is a plain character.
    }
    *after = p + 1;
    return folded(*p) == folded(c);
}

} // namespace

namespace {
bool matchesOne(QStringView pattern, const QString& name);
} // namespace

bool matches(const QString& pattern, const QString& name)
{
    // Part by part, without making a list: this runs once for every name of a folder.
    const QStringView all(pattern);
    for (qsizetype from = 0; from <= all.size();) {
        qsizetype end = all.indexOf(QLatin1Char(';'), from);
        if (end < 0)
            end = all.size();
        if (end > from && matchesOne(all.sliced(from, end - from), name))
            return true;
        from = end + 1;
    }
    return false;
}

namespace {
bool matchesOne(QStringView pattern, const QString& name)
{
    const QChar *p = pattern.constData(), *pe = p + pattern.size();
    const QChar *n = name.constData(), *ne = n + name.size();
    // Where the last '*' was, and how much of the name it has taken so far.
    const QChar *starP = nullptr, *starN = nullptr;
    while (n < ne) {
        if (p < pe) {
            if (*p == QLatin1Char('*')) {
                starP = ++p;
                starN = n;
                continue;
            }
            const QChar* after = nullptr;
            if (matchOne(p, pe, *n, &after)) {
                p = after;
                ++n;
                continue;
            }
        }
        if (!starP)
            return false;
        p = starP;
        n = ++starN;
    }
    while (p < pe && *p == QLatin1Char('*'))
        ++p;
    return p == pe;
}
} // namespace

bool canEnter(const QString& path)
{
    if (path.isEmpty())
        return false;
    // access() rather than the permission bits: it answers for this process, root included.
    const QByteArray p = filename::toNative(path);
    struct stat st;
    return ::stat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(p.constData(), R_OK | X_OK) == 0;
}

QString currentDirectory()
{
    QByteArray buf(4096, Qt::Uninitialized);
    while (!::getcwd(buf.data(), size_t(buf.size()))) {
        if (errno != ERANGE)
            return QDir::rootPath();
        buf.resize(buf.size() * 2);
    }
    return filename::fromNative(QByteArray(buf.constData()));
}

bool setCurrentDirectory(const QString& path) { return ::chdir(filename::toNative(path).constData()) == 0; }

Listing::Listing(QObject* parent) : QObject(parent)
{
    next_.setSingleShot(true);
    next_.setInterval(0);
    connect(&next_, &QTimer::timeout, this, &Listing::step);
}

Listing::~Listing() = default;

void Listing::start(const QString& dir, Keep keep)
{
    stop();
    reader_ = std::make_unique<FolderReader>(dir);
    keep_ = std::move(keep);
    step();
}

void Listing::stop()
{
    next_.stop();
    reader_.reset();
    names_.clear();
}

void Listing::step()
{
    if (!reader_)
        return;
    QVector<Entry> entries;
    entries.reserve(sliceEntries);
    const bool more = reader_->read(sliceEntries, entries);
    for (Entry& e : entries)
        if (keep_(e))
            names_ << std::move(e.name);
    if (more) {
        next_.start();
        return;
    }
    reader_.reset();
    QStringList names = std::move(names_);
    names_.clear();
    sortNames(names);
    emit finished(names);
}

QString lastDirectoryOn(const QString& driveRoot)
{
    const QString d = lastDirectories().value(driveRoot);
    return !d.isEmpty() && canEnter(d) ? d : driveRoot;
}

void rememberDirectory(const QString& driveRoot, const QString& dir) { lastDirectories()[driveRoot] = dir; }

RowFeeder::RowFeeder(QObject* parent, AddRows add) : QObject(parent), add_(std::move(add))
{
    timer_.setSingleShot(true);
    timer_.setInterval(0);
    connect(&timer_, &QTimer::timeout, this, &RowFeeder::step);
}

void RowFeeder::start(const QStringList& names)
{
    stop();
    names_ = names;
    if (!names_.isEmpty())
        step();
}

void RowFeeder::stop()
{
    timer_.stop();
    names_.clear();
    next_ = 0;
}

void RowFeeder::step()
{
    const qsizetype from = next_, to = std::min(names_.size(), next_ + Listing::sliceEntries);
    add_(names_, from, to);
    next_ = to;
    if (next_ < names_.size()) {
        timer_.start();
        return;
    }
    stop();
}

} // namespace filelists

// ---- drive list

DriveListBox::DriveListBox(QWidget* parent) : QComboBox(parent)
{
    setDrives(filelists::drives());
    connect(this, &QComboBox::activated, this, [this](int i) {
        if (i == shown_)
            return;
        std::swap(i, shown_);
        previous_ = i;
        emit driveChanged();
    });
}

void DriveListBox::changeEvent(QEvent* e)
{
    QComboBox::changeEvent(e);
    // The drop-down is a window of its own and draws in the menu's colours: it is given the
    // list's, so the open list looks like the closed one.
    if (e->type() == QEvent::PaletteChange) {
        QPalette p = view()->palette();
        for (auto g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            const QColor text = palette().color(g, QPalette::Text), ground = palette().color(g, QPalette::Base);
            for (auto r : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
                p.setColor(g, r, text);
            for (auto r : {QPalette::Base, QPalette::Window, QPalette::Button})
                p.setColor(g, r, ground);
        }
        view()->setPalette(p);
    }
}

void DriveListBox::setDrives(const QVector<filelists::Drive>& drives)
{
    const QSignalBlocker b(this);
    clear();
    drives_ = drives;
    for (const auto& d : drives_)
        addItem(d.text(), d.root);
    shown_ = previous_ = -1;
}

QString DriveListBox::drive() const { return currentIndex() >= 0 ? drives_[currentIndex()].root : QString(); }

void DriveListBox::setDrive(const QString& path)
{
    const int i = filelists::driveOf(drives_, path);
    if (i < 0)
        return;
    shown_ = i;
    const QSignalBlocker b(this);
    setCurrentIndex(i);
}

void DriveListBox::revert()
{
    shown_ = previous_;
    const QSignalBlocker b(this);
    setCurrentIndex(previous_);
}

// ---- directory list

namespace {
// Indents each row by its level, so the path reads as a hierarchy.
class IndentDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int step = 10;
    void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override
    {
        QStyleOptionViewItem opt(o);
        opt.rect.setLeft(opt.rect.left() + step * i.data(DirListBox::LevelRole).toInt());
        QStyledItemDelegate::paint(p, opt, i);
    }
    QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override
    {
        QSize s = QStyledItemDelegate::sizeHint(o, i);
        s.rwidth() += step * i.data(DirListBox::LevelRole).toInt();
        return s;
    }
};
} // namespace

DirListBox::DirListBox(QWidget* parent) : QListWidget(parent)
{
    setItemDelegate(new IndentDelegate(this));
    // Long names are cut off at the edge, as the lists always did.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setIconSize(QSize(12, 12));
    setSelectionMode(QAbstractItemView::SingleSelection);
    // The index rather than the item: opening lists afresh, which deletes the items.
    connect(this, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& i) { setPath(i.data(PathRole).toString()); });
    // One line of one font a row: laid out once, not row by row.
    setUniformItemSizes(true);
    listing_ = new filelists::Listing(this);
    feeder_ = new filelists::RowFeeder(this, [this](const QStringList& names, qsizetype from, qsizetype to) {
        addRows(names, from, to);
    });
    connect(listing_, &filelists::Listing::finished, feeder_, &filelists::RowFeeder::start);
}

bool DirListBox::setPath(const QString& path)
{
    const QString abs = path.startsWith(QLatin1Char('/')) ? path
                        : path.isEmpty()                  ? filelists::currentDirectory()
                                                          : filelists::currentDirectory() + QLatin1Char('/') + path;
    const QString p = QDir::cleanPath(abs);
    if (!filelists::canEnter(p))
        return false;
    if (p == path_)
        return true;
    path_ = p;
    refresh();
    emit pathChanged();
    return true;
}

void DirListBox::refresh()
{
    const QSignalBlocker b(this);
    feeder_->stop();
    clear();
    const QIcon opened = style()->standardIcon(QStyle::SP_DirOpenIcon);
    // The chain from the root down, each ancestor one step further in.
    QStringList parts = path_.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString at = QStringLiteral("/");
    QListWidgetItem* current = nullptr;
    for (int level = 0; level <= parts.size(); ++level) {
        if (level > 0)
            at = (level == 1 ? QString() : at) + QLatin1Char('/') + parts[level - 1];
        auto* item = new QListWidgetItem(
            opened, level == 0 ? QStringLiteral("/") : filename::forDisplay(parts[level - 1]), this);
        item->setData(PathRole, at);
        item->setData(LevelRole, level);
        current = item;
    }
    setCurrentItem(current);
    currentRow_ = row(current);
    // The subdirectories follow once they are read: at once for a folder of ordinary size.
    listing_->start(path_, [](const filelists::Entry& e) { return e.isDir; });
}

void DirListBox::addRows(const QStringList& subdirectories, qsizetype from, qsizetype to)
{
    const QSignalBlocker b(this);
    const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
    // The current directory's row, wherever the user has moved meanwhile.
    QListWidgetItem* current = item(currentRow_);
    const int subLevel = current ? current->data(LevelRole).toInt() + 1 : 1;
    for (qsizetype i = from; i < to; ++i) {
        const QString& name = subdirectories[i];
        auto* item = new QListWidgetItem(closed, filename::forDisplay(name), this);
        item->setData(PathRole, path_ == "/" ? "/" + name : path_ + "/" + name);
        item->setData(LevelRole, subLevel);
    }
    if (from == 0) {
        setCurrentItem(current);
        // From the root down as far as fits, the current directory always in view.
        scrollToTop();
        scrollToItem(current, QAbstractItemView::EnsureVisible);
    }
}

// ---- file list

FileListBox::FileListBox(QWidget* parent) : QListWidget(parent)
{
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Every row is one line of the same font: laid out once, not row by row (a folder may
    // hold tens of thousands of pictures).
    setUniformItemSizes(true);
    connect(this, &QListWidget::itemSelectionChanged, this, [this] {
        const auto sel = selectedItems();
        if (!sel.isEmpty())
            emit fileSelected(nameOf(sel.front()));
    });
    // A click on the entry already selected selects it again: the name box, edited since,
    // gets the entry's name back, and a double-click opens the entry it was made on.
    connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { emit fileSelected(nameOf(item)); });
    connect(this, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { emit fileDoubleClicked(nameOf(item)); });
    listing_ = new filelists::Listing(this);
    feeder_ = new filelists::RowFeeder(this, [this](const QStringList& names, qsizetype from, qsizetype to) {
        addRows(names, from, to);
    });
    connect(listing_, &filelists::Listing::finished, feeder_, &filelists::RowFeeder::start);
}

void FileListBox::setPath(const QString& path)
{
    path_ = path;
    refresh();
}

void FileListBox::setPattern(const QString& pattern)
{
    // The same pattern again lists nothing: a change of directory sets the pattern and
    // then the path, and must not read the folder it is leaving once more.
    if (pattern == pattern_)
        return;
    pattern_ = pattern;
    refresh();
}

void FileListBox::refresh()
{
    feeder_->stop();
    {
        const QSignalBlocker b(this);
        clear();
    }
    if (path_.isEmpty()) {
        listing_->stop();
        return;
    }
    const QString pattern = pattern_;
    listing_->start(path_, [pattern](const filelists::Entry& e) { return e.isFile && filelists::matches(pattern, e.name); });
}

void FileListBox::addRows(const QStringList& names, qsizetype from, qsizetype to)
{
    const QSignalBlocker b(this);
    QStringList shown;
    shown.reserve(to - from);
    for (qsizetype i = from; i < to; ++i)
        shown << filename::forDisplay(names[i]);
    addItems(shown);
    // A name that is not valid UTF-8 is shown with replacement characters; the row keeps the
    // name itself.
    for (qsizetype i = from; i < to; ++i)
        if (!shown[i - from].isSharedWith(names[i]))
            item(int(i))->setData(Qt::UserRole, names[i]);
}

QString FileListBox::nameOf(const QListWidgetItem* item)
{
    if (!item)
        return {};
    const QVariant exact = item->data(Qt::UserRole);
    return exact.isValid() ? exact.toString() : item->text();
}

QStringList FileListBox::names() const
{
    QStringList out;
    for (int i = 0; i < count(); ++i)
        out << nameOf(item(i));
    return out;
}
