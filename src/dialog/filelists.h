#pragma once
// The dialog's drive, directory and file lists. Linux has no drive letters: a "drive" is a
// mounted file system a user can browse, named by its mount point.
#include <QComboBox>
#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QVector>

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

// The visible subdirectories of dir (hidden ones left out), sorted without regard to case.
QStringList subdirectories(const QString& dir);
// The files of dir matching the pattern without regard to case, sorted the same way.
QStringList matchingFiles(const QString& dir, const QString& pattern);
// Sorts names without regard to case; names that differ only in case keep a fixed order.
void sortNames(QStringList& names);
// Whether the program can make path its current directory and list it.
bool canEnter(const QString& path);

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
// subdirectories. A double-click or Enter opens one.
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
signals:
    void pathChanged();

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    void open(QListWidgetItem* item);
    QString path_;
};

// The file list: bare names of the files of a directory that match a pattern.
class FileListBox : public QListWidget {
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr);
    QString path() const { return path_; }
    QString pattern() const { return pattern_; }
    void setPath(const QString& path);
    void setPattern(const QString& pattern);
    void refresh();
    QStringList names() const;
signals:
    // The user selected an entry.
    void fileSelected(const QString& name);
    void fileDoubleClicked(const QString& name);

private:
    QString path_;
    QString pattern_ = QStringLiteral("*.*");
};
