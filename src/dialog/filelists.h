#pragma once
// The dialog's drive, directory and file lists. Linux has no drive letters: a "drive" is a
// mounted file system a user can browse, named by its mount point.
#include <QComboBox>
#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <dirent.h>
#include <functional>
#include <memory>

namespace filelists {

struct Mount {
    QString root;  // mount point
    QString label; // volume label, may be empty
    QString type;  // file system type
    bool isDir = true;
};

struct Drive {
    QString root;
    QString label;
    QString text() const; // what the drive list shows
};

// The browsable drives among the mounts: no pseudo file systems, nothing under /proc, /sys
// or /dev, each mount point once; the root first, the others by mount point.
QVector<Drive> arrangeDrives(const QVector<Mount>& mounts);
// The drives of this machine.
QVector<Drive> drives();
// Index of the drive holding path (the longest mount point that contains it), or -1.
int driveOf(const QVector<Drive>& drives, const QString& path);

// One entry of a folder: its name exactly as the system gives it (filename::fromNative),
// and what it is (a symbolic link counts as what it points to; anything else, a pipe, a
// device, a socket or a broken link, is neither).
struct Entry {
    QString name;
    bool isDir = false;
    bool isFile = false;
};

// Reads a folder a slice at a time with readdir, which keeps every name's bytes (QDir's
// names lose the bytes that are not UTF-8). Nothing is ever opened but the folder itself,
// so no pipe or device in it can block. Hidden entries (dot names) are left out.
class FolderReader {
public:
    explicit FolderReader(const QString& dir);
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;
    // Appends up to `count` more entries to out; false once the folder has been read to its
    // end (or could not be read at all).
    bool read(int count, QVector<Entry>& out);

private:
    struct Dir;
    std::unique_ptr<Dir> dir_;
};

// The readdir every folder is read with, and replacing it (the previous one is returned).
// Some file systems (network ones, older ones) leave an entry's type unknown (DT_UNKNOWN);
// tests stand such a file system in front of the real readdir.
using ReadDir = dirent* (*)(DIR*);
ReadDir setReadDir(ReadDir read);

// Whether name matches the wildcard pattern (*, ? and [...] sets), without regard to case.
// A pattern of several, separated by ';' ("*.bmp;*.png"), matches what any one of them does.
bool matches(const QString& pattern, const QString& name);
// Sorts names without regard to case; names that differ only in case keep a fixed order.
void sortNames(QStringList& names);
// Whether the program can make path its current directory and list it.
bool canEnter(const QString& path);
// The program's current directory, exactly (QDir::currentPath() loses bytes), and making
// a directory current.
QString currentDirectory();
bool setCurrentDirectory(const QString& path);

// Lists a folder in slices from the event loop, so that a folder of any size leaves the
// window answering. A folder of up to one slice is listed before start() returns; a bigger
// one reports when it is done. Starting again drops a listing still under way.
class Listing : public QObject {
    Q_OBJECT
public:
    using Keep = std::function<bool(const Entry&)>;
    // Entries read per slice: a slice takes a few milliseconds on a plain disk.
    static constexpr int sliceEntries = 4096;

    explicit Listing(QObject* parent = nullptr);
    ~Listing() override;
    void start(const QString& dir, Keep keep);
    void stop();
    bool busy() const { return reader_ != nullptr; }
signals:
    // The names kept, sorted by sortNames().
    void finished(const QStringList& names);

private:
    void step();

    std::unique_ptr<FolderReader> reader_;
    Keep keep_;
    QStringList names_;
    QTimer next_;
};

// Adds a list's rows a slice at a time from the event loop: the first rows show at once,
// and the window answers between slices. The first slice is added before start() returns.
class RowFeeder : public QObject {
    Q_OBJECT
public:
    // Adds the rows for names[from, to).
    using AddRows = std::function<void(const QStringList& names, qsizetype from, qsizetype to)>;
    RowFeeder(QObject* parent, AddRows add);
    void start(const QStringList& names);
    void stop();
    bool busy() const { return !names_.isEmpty(); }

private:
    void step();

    AddRows add_;
    QStringList names_;
    qsizetype next_ = 0;
    QTimer timer_;
};

// The directory a drive was last left in (the drive's root when never visited, or when
// that directory is gone), and recording it; kept for as long as the program runs.
QString lastDirectoryOn(const QString& driveRoot);
void rememberDirectory(const QString& driveRoot, const QString& dir);

} // namespace filelists

// The drive list: reports the user's choice with driveChanged.
class DriveListBox : public QComboBox {
    Q_OBJECT
public:
    explicit DriveListBox(QWidget* parent = nullptr);
    // The root of the chosen drive.
    QString drive() const;
    // Show the drive holding path, without reporting a change.
    void setDrive(const QString& path);
    const QVector<filelists::Drive>& drives() const { return drives_; }
    // Offer these drives instead of the machine's (the list starts with the machine's).
    void setDrives(const QVector<filelists::Drive>& drives);
    // Go back to the drive shown before the last choice.
    void revert();
signals:
    void driveChanged();

protected:
    void changeEvent(QEvent* e) override;

private:
    QVector<filelists::Drive> drives_;
    int shown_ = -1;
    int previous_ = -1;
};

// The directory list: the path from the root down, then the current directory's
// subdirectories. A double-click opens one; Enter is left to the window (its default button).
class DirListBox : public QListWidget {
    Q_OBJECT
public:
    enum { PathRole = Qt::UserRole + 1, LevelRole };
    explicit DirListBox(QWidget* parent = nullptr);
    QString path() const { return path_; }
    // Move to path; reports pathChanged when it differs from the current one. A directory
    // that cannot be entered keeps the current path (false).
    bool setPath(const QString& path);
    // Lists the current path afresh.
    void refresh();
    // Whether a listing of a big folder is still under way.
    bool listing() const { return listing_->busy() || feeder_->busy(); }
signals:
    void pathChanged();

private:
    void addRows(const QStringList& subdirectories, qsizetype from, qsizetype to);
    QString path_;
    int currentRow_ = 0;
    filelists::Listing* listing_ = nullptr;
    filelists::RowFeeder* feeder_ = nullptr;
};

// The file list: bare names of the files of a directory that match a pattern.
class FileListBox : public QListWidget {
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr);
    QString path() const { return path_; }
    QString pattern() const { return pattern_; }
    // Lists the path afresh.
    void setPath(const QString& path);
    // Lists the path afresh when the pattern differs from the one in force.
    void setPattern(const QString& pattern);
    void refresh();
    // The names listed, each exactly as the system gives it; the list shows them with
    // filename::forDisplay().
    QStringList names() const;
    // The name of a row, exactly.
    static QString nameOf(const QListWidgetItem* item);
    // Whether a listing of a big folder is still under way.
    bool listing() const { return listing_->busy() || feeder_->busy(); }
signals:
    // The user selected an entry.
    void fileSelected(const QString& name);
    void fileDoubleClicked(const QString& name);

private:
    void addRows(const QStringList& names, qsizetype from, qsizetype to);
    QString path_;
    QString pattern_ = QStringLiteral("*.*");
    filelists::Listing* listing_ = nullptr;
    filelists::RowFeeder* feeder_ = nullptr;
};
