#include "dialog/filelists.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QKeyEvent>
#include <QPainter>
#include <QSet>
#include <QStorageInfo>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>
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
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
}

QStringList subdirectories(const QString& dir)
{
    // Hidden entries are left out unless QDir::Hidden is asked for; dot names count as hidden.
    QStringList names = QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    names.removeIf([](const QString& n) { return n.startsWith(QLatin1Char('.')); });
    sortNames(names);
    return names;
}

QStringList matchingFiles(const QString& dir, const QString& pattern)
{
    // QDir matches name filters without regard to case unless told otherwise.
    QStringList names = QDir(dir).entryList(QStringList{pattern}, QDir::Files, QDir::NoSort);
    names.removeIf([](const QString& n) { return n.startsWith(QLatin1Char('.')); });
    sortNames(names);
    return names;
}

bool canEnter(const QString& path)
{
    // access() rather than the permission bits: it answers for this process, root included.
    const QByteArray p = QFile::encodeName(path);
    return !path.isEmpty() && QFileInfo(path).isDir() && ::access(p.constData(), R_OK | X_OK) == 0;
}

QString lastDirectoryOn(const QString& driveRoot)
{
    const QString d = lastDirectories().value(driveRoot);
    return !d.isEmpty() && canEnter(d) ? d : driveRoot;
}

void rememberDirectory(const QString& driveRoot, const QString& dir) { lastDirectories()[driveRoot] = dir; }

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
}

bool DirListBox::setPath(const QString& path)
{
    const QString p = QDir::cleanPath(QDir(path).absolutePath());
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
    clear();
    const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
    const QIcon opened = style()->standardIcon(QStyle::SP_DirOpenIcon);
    // The chain from the root down, each ancestor one step further in.
    QStringList parts = path_.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString at = QStringLiteral("/");
    QListWidgetItem* current = nullptr;
    for (int level = 0; level <= parts.size(); ++level) {
        if (level > 0)
            at = (level == 1 ? QString() : at) + QLatin1Char('/') + parts[level - 1];
        auto* item = new QListWidgetItem(opened,
                                         level == 0 ? QStringLiteral("/") : parts[level - 1], this);
        item->setData(PathRole, at);
        item->setData(LevelRole, level);
        current = item;
    }
    const int subLevel = int(parts.size()) + 1;
    for (const QString& name : filelists::subdirectories(path_)) {
        auto* item = new QListWidgetItem(closed, name, this);
        item->setData(PathRole, path_ == "/" ? "/" + name : path_ + "/" + name);
        item->setData(LevelRole, subLevel);
    }
    setCurrentItem(current);
    // From the root down as far as fits, the current directory always in view.
    scrollToTop();
    scrollToItem(current, QAbstractItemView::EnsureVisible);
}

void DirListBox::open(QListWidgetItem* item)
{
    if (item)
        setPath(item->data(PathRole).toString());
}

void DirListBox::keyPressEvent(QKeyEvent* e)
{
    // Enter opens the directory here rather than pressing the dialog's default button.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
        open(currentItem());
        e->accept();
        return;
    }
    QListWidget::keyPressEvent(e);
}

// ---- file list

FileListBox::FileListBox(QWidget* parent) : QListWidget(parent)
{
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::SingleSelection);
    connect(this, &QListWidget::itemSelectionChanged, this, [this] {
        const auto sel = selectedItems();
        if (!sel.isEmpty())
            emit fileSelected(sel.front()->text());
    });
    // A click on the entry already selected selects it again: the name box, edited since,
    // gets the entry's name back, and a double-click opens the entry it was made on.
    connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { emit fileSelected(item->text()); });
    connect(this, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { emit fileDoubleClicked(item->text()); });
}

void FileListBox::setPath(const QString& path)
{
    path_ = path;
    refresh();
}

void FileListBox::setPattern(const QString& pattern)
{
    pattern_ = pattern;
    refresh();
}

void FileListBox::refresh()
{
    const QSignalBlocker b(this);
    clear();
    if (!path_.isEmpty())
        addItems(filelists::matchingFiles(path_, pattern_));
}

QStringList FileListBox::names() const
{
    QStringList out;
    for (int i = 0; i < count(); ++i)
        out << item(i)->text();
    return out;
}
