// The drive, directory and file lists' plain logic.
#include "dialog/filelists.h"
#include "imaging/filename.h"
#include "testsupport.h"

#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

using filelists::Drive;
using filelists::Mount;

// Test columns and QFETCH keep their cells by meta type, so QVector<Mount> has to be declared to
// Qt's type system before a test table can carry it. The macro must stand at global scope.
Q_DECLARE_METATYPE(QVector<Mount>)

class TestFileLists : public QObject {
    Q_OBJECT

    // readdir on a file system that gives no entry's type.
    static dirent* untypedReadDir(DIR* d)
    {
        // The real entry is changed in place, in the stream's own buffer, so its name stays
        // correct and just the type hint is lost. A null at the end of the directory is passed on,
        // which ends the caller's loop.
        dirent* e = ::readdir(d);
        if (e)
            e->d_type = DT_UNKNOWN;
        return e;
    }

    // Makes a one-byte file. A failed QVERIFY marks the test as failed but returns from this
    // helper alone, so the calling test still runs on to its next check.
    static void touch(const QString& path)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }

    // A file under a name given as bytes, made with POSIX calls (Qt's would change the name).
    static void touchBytes(const QByteArray& path)
    {
        // The bytes go to the system exactly as given, without passing through QString. The check
        // below returns before close() when open() fails, so close() never gets -1.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    }

    // Turns listed names back into system bytes, so a comparison fails if a name lost or changed a
    // byte on its way through QString, even where the displayed text would look the same.
    static QList<QByteArray> bytesOf(const QStringList& names)
    {
        QList<QByteArray> out;
        for (const QString& n : names)
            out << filename::toNative(n);
        return out;
    }

    // The names the file list shows for dir under the pattern, once it has read them all.
    static QStringList filesListed(const QString& dir, const QString& pattern)
    {
        FileListBox list;
        // The pattern is set before the path, so the listing that setPath() starts already filters
        // by it.
        list.setPattern(pattern);
        list.setPath(dir);
        // A big folder is read from the event loop, so the names are complete only once listing()
        // turns false. On a timeout the bracketed text is returned in place of names, and the
        // caller's comparison fails with a readable reason.
        if (!testsupport::waitFor([&] { return !list.listing(); }, 10000))
            return {QStringLiteral("(still listing)")};
        return list.names();
    }

    // The subdirectories the directory list shows below dir, each by its exact name.
    static QStringList subdirectoriesListed(const QString& dir)
    {
        DirListBox list;
        if (!list.setPath(dir))
            return {QStringLiteral("(cannot enter)")};
        if (!testsupport::waitFor([&] { return !list.listing(); }, 10000))
            return {QStringLiteral("(still listing)")};
        QStringList names;
        // Rows up to the current one are the path from the root down to dir, so the subdirectories
        // begin one row later.
        for (int i = list.currentRow() + 1; i < list.count(); ++i) {
            // The name is cut from the full path in PathRole, not taken from the row's text,
            // because the path keeps the exact name. For "/tmp/x/beta" the last slash is at 6, so
            // mid(7) gives "beta".
            const QString path = list.item(i)->data(DirListBox::PathRole).toString();
            names << path.mid(path.lastIndexOf('/') + 1);
        }
        return names;
    }

private slots:
    void drivesRootFirstNoPseudo_data()
    {
        QTest::addColumn<QVector<Mount>>("mounts");
        QTest::addColumn<QStringList>("roots");
        QTest::newRow("root listed late comes first")
            << QVector<Mount>{{"/media/usb", "STICK", "vfat"}, {"/home", "", "ext4"}, {"/", "", "ext4"}}
            << QStringList{"/", "/home", "/media/usb"};
        // The type alone does not decide: /dev/shm, /run/lock and /tmp are all tmpfs, yet /tmp
        // stays. Nor does /run as a whole drop out, since a card mounted under /run/media is kept.
        // An overlay root counts as a drive too.
        QTest::newRow("kernel trees and pseudo file systems left out")
            << QVector<Mount>{{"/", "", "overlay"}, {"/proc", "", "proc"}, {"/sys/fs/cgroup", "", "cgroup2"},
                              {"/dev/shm", "", "tmpfs"}, {"/srv", "", "autofs"}, {"/run/lock", "", "tmpfs"},
                              {"/run/media/me/CARD", "CARD", "exfat"}, {"/tmp", "", "tmpfs"}}
            << QStringList{"/", "/run/media/me/CARD", "/tmp"};
        // The false in the fourth field marks the mount point as not being a directory; the other
        // mounts leave that field at its default. "/data" and "/data/" differ by a trailing slash
        // and must give one entry.
        QTest::newRow("a file bind-mounted is no drive; each mount point once")
            << QVector<Mount>{{"/", "", "ext4"}, {"/etc/hosts", "", "ext4", false}, {"/data", "", "xfs"},
                              {"/data/", "", "xfs"}}
            << QStringList{"/", "/data"};
        QTest::newRow("no root mount still offers the root")
            << QVector<Mount>{{"/mnt/a", "", "ext4"}} << QStringList{"/", "/mnt/a"};
    }
    // Runs once for each row above and compares just the roots, in order, so both a missing drive
    // and a misplaced one fail.
    void drivesRootFirstNoPseudo()
    {
        QFETCH(QVector<Mount>, mounts);
        QFETCH(QStringList, roots);
        QStringList got;
        for (const Drive& d : filelists::arrangeDrives(mounts))
            got << d.root;
        QCOMPARE(got, roots);
    }

    void driveTextShowsMountPointAndLabel()
    {
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments. With a label the text has two spaces and brackets; with an empty label it is
        // the bare mount point.
        QCOMPARE((Drive{"/media/usb", "STICK"}.text()), QStringLiteral("/media/usb  [STICK]"));
        QCOMPARE((Drive{"/", ""}.text()), QStringLiteral("/"));
    }

    void driveOfTakesLongestMountPoint_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("drive");
        QTest::newRow("root") << "/" << 0;
        QTest::newRow("plain directory") << "/usr/share" << 0;
        QTest::newRow("mount point itself") << "/media/usb" << 2;
        QTest::newRow("inside mount") << "/media/usb/pics/x" << 2;
        // "/media/usb2/pics" starts with the characters of "/media/usb", but the next one is '2'
        // and not a slash, so the mount does not contain it. The longest real parent is "/media",
        // index 1.
        QTest::newRow("prefix is not a parent") << "/media/usb2/pics" << 1;
        QTest::newRow("nested mount") << "/media/usb/inner/a" << 3;
    }
    void driveOfTakesLongestMountPoint()
    {
        QFETCH(QString, path);
        QFETCH(int, drive);
        // The expected numbers in the table are indexes into this list: 0 is the root, 1 "/media",
        // 2 "/media/usb" and 3 "/media/usb/inner". Changing its order means changing the table.
        const QVector<Drive> drives{{"/", ""}, {"/media", ""}, {"/media/usb", ""}, {"/media/usb/inner", ""}};
        QCOMPARE(filelists::driveOf(drives, path), drive);
    }

    void filesMatchBmpWithoutRegardToCaseSorted()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // Besides the four wanted names there is one for each way to be left out: a suffix that is
        // not at the end, another extension, none at all, and a leading dot, which hides a file
        // although "*.bmp" would match it.
        for (const char* n : {"b.bmp", "FACE.BMP", "a.Bmp", "c.bmp.txt", "photo.png", "noext", ".hidden.bmp", "Z.bmp"})
            touch(tmp.filePath(n));
        // A directory whose name fits the pattern must still not show up as a file.
        QVERIFY(QDir(tmp.path()).mkdir("folder.bmp"));
        QCOMPARE(filesListed(tmp.path(), "*.bmp"),
                 (QStringList{"a.Bmp", "b.bmp", "FACE.BMP", "Z.bmp"}));
    }

    void subdirectoriesVisibleOnlySortedWithoutCase()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QDir d(tmp.path());
        // Mixed case shows the order: by character code "Beta2" would come before "beta", but
        // without regard to case "beta" is first, being the shorter of two names with the same
        // start. The dot names must not appear.
        for (const char* n : {"beta", "Alpha", ".git", ".cache", "gamma", "Beta2"})
            QVERIFY(d.mkdir(n));
        touch(tmp.filePath("afile"));
        QCOMPARE(subdirectoriesListed(tmp.path()), (QStringList{"Alpha", "beta", "Beta2", "gamma"}));
    }

    // The file list's pattern matches as QDir's name filters did: *, ? and [...] sets,
    // without regard to case. Hand-worked rows, and the same answer from Qt's own wildcard
    // conversion for every row it can take (names that are valid text).
    void wildcardMatches_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("match");
        QTest::newRow("bmp") << "*.bmp" << "face.bmp" << true;
        QTest::newRow("case") << "*.bmp" << "FACE.BmP" << true;
        QTest::newRow("only the suffix") << "*.bmp" << "face.bmp.txt" << false;
        QTest::newRow("just the suffix") << "*.bmp" << ".bmp" << true;
        QTest::newRow("too short") << "*.bmp" << "bmp" << false;
        QTest::newRow("star matches empty") << "a*b" << "ab" << true;
        // The first star takes "X" and the second must stretch over "YbZ" to reach the final c.
        // The next row has no c at the end, so every way of sharing out the characters has to
        // fail.
        QTest::newRow("star backtracks") << "a*b*c" << "aXbYbZc" << true;
        QTest::newRow("star backtracks, no end") << "a*b*c" << "aXbYbZ" << false;
        QTest::newRow("question one char") << "?.bmp" << "a.bmp" << true;
        QTest::newRow("question not none") << "?.bmp" << ".bmp" << false;
        QTest::newRow("set") << "[ab]x" << "Bx" << true;
        QTest::newRow("set miss") << "[ab]x" << "cx" << false;
        QTest::newRow("range") << "[a-c]1" << "B1" << true;
        QTest::newRow("negated set") << "[!a]1" << "b1" << true;
        QTest::newRow("negated set miss") << "[!a]1" << "A1" << false;
        QTest::newRow("star dot star") << "*.*" << "noext" << false;
        QTest::newRow("star dot star ext") << "*.*" << "a.b" << true;
        QTest::newRow("non-ASCII folds") << "*.bmp" << QString::fromUtf8("ÉTÉ.BMP") << true;
        QTest::newRow("accented letter folds") << QString::fromUtf8("é*") << QString::fromUtf8("Été") << true;
        // The byte e9 followed by a dot is not valid UTF-8. The name must still match by its
        // readable suffix.
        QTest::newRow("not UTF-8") << "*.bmp" << filename::fromNative("latin\xe9.bmp") << true;
        QTest::newRow("not UTF-8, no match") << "*.png" << filename::fromNative("latin\xe9.bmp") << false;
        // Several patterns: any one of them.
        QTest::newRow("list, first") << "*.bmp;*.jpg" << "a.BMP" << true;
        QTest::newRow("list, last") << "*.bmp;*.jpg" << "IMG_1.JPG" << true;
        QTest::newRow("list, none") << "*.bmp;*.jpg" << "a.png" << false;
        // The pattern is split at semicolons but the name is not: "a.bmp;.jpg" is one name, and it
        // matches through its ending ".jpg".
        QTest::newRow("list, a name with a semicolon") << "*.bmp;*.jpg" << "a.bmp;.jpg" << true;
        // The nothing after the last semicolon is not a pattern of its own; otherwise it would
        // match the empty name.
        QTest::newRow("list, empty part matches nothing") << "*.bmp;" << "" << false;
    }
    void wildcardMatches()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, name);
        QFETCH(bool, match);
        QCOMPARE(filelists::matches(pattern, name), match);
        // Names that forDisplay() would change are not valid text, so Qt's regular expressions are
        // not asked about them. For the others each non-empty part is converted by Qt, and one hit
        // is enough, as in matches().
        if (filename::forDisplay(name) == name) {
            bool any = false;
            for (const QString& one : pattern.split(QLatin1Char(';'), Qt::SkipEmptyParts))
                any |= QRegularExpression::fromWildcard(one, Qt::CaseInsensitive).match(name).hasMatch();
            QCOMPARE(any, match);
        }
    }

    // Names are the system's bytes: one that is not UTF-8 is listed, and gives back its bytes.
    void namesThatAreNotUtf8AreListedExactly()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QByteArray dir = QFile::encodeName(tmp.path());
        // Three kinds of name: a lone Latin-1 byte, valid UTF-8, and a three-byte UTF-8 sequence
        // cut off after its second byte. The expected list below is in sorted order, not in the
        // order of creation.
        touchBytes(dir + "/latin\xe9.bmp");
        touchBytes(dir + "/caf\xc3\xa9.bmp");
        touchBytes(dir + "/half\xe3\x81.BMP");
        QCOMPARE(::mkdir((dir + "/dossier\xe9").constData(), 0755), 0);
        QCOMPARE(bytesOf(filesListed(tmp.path(), "*.bmp")),
                 (QList<QByteArray>{"caf\xc3\xa9.bmp", "half\xe3\x81.BMP", "latin\xe9.bmp"}));
        QCOMPARE(bytesOf(subdirectoriesListed(tmp.path())), QList<QByteArray>{"dossier\xe9"});
        // A folder whose own name is not UTF-8 is read as well.
        const QString inner = filename::fromNative(dir + "/dossier\xe9");
        touchBytes(dir + "/dossier\xe9/in\xff.bmp");
        // Both entering and reading must turn the QString back into the same bytes; a replaced
        // byte would name a folder that does not exist.
        QVERIFY(filelists::canEnter(inner));
        QCOMPARE(bytesOf(filesListed(inner, "*.bmp")), QList<QByteArray>{"in\xff.bmp"});
    }

    // Only regular files are files and only directories directories, links counting as what
    // they point to: a pipe, a broken link, a link to a folder are no pictures. Listing opens
    // none of them (a pipe would block). The same on a file system that does not say what
    // its entries are (every entry DT_UNKNOWN, as some network and older ones give).
    void onlyRegularFilesAndDirectoriesCount_data()
    {
        QTest::addColumn<bool>("untyped");
        QTest::newRow("types given") << false;
        QTest::newRow("types unknown") << true;
    }
    void onlyRegularFilesAndDirectoriesCount()
    {
        QFETCH(bool, untyped);
        // setReadDir() hands back the function that was in use, and the destructor reinstalls it.
        // A failed check returns from the middle of the test, so a plain call at the end would be
        // skipped and the replacement would leak into later tests.
        struct Restore {
            filelists::ReadDir was;
            ~Restore() { filelists::setReadDir(was); }
        } restore{filelists::setReadDir(untyped ? untypedReadDir : nullptr)};
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QByteArray dir = QFile::encodeName(tmp.path());
        touch(tmp.filePath("face.bmp"));
        QVERIFY(QDir(tmp.path()).mkdir("real"));
        QCOMPARE(::mkfifo((dir + "/pipe.bmp").constData(), 0644), 0);
        // The targets are relative, so they are resolved from the folder holding the links.
        // "missing.bmp" is never created, which makes that link broken.
        QCOMPARE(::symlink("face.bmp", (dir + "/link.bmp").constData()), 0);
        QCOMPARE(::symlink("missing.bmp", (dir + "/broken.bmp").constData()), 0);
        QCOMPARE(::symlink("real", (dir + "/linkdir.bmp").constData()), 0);
        QCOMPARE(filesListed(tmp.path(), "*.bmp"), (QStringList{"face.bmp", "link.bmp"}));
        // "linkdir.bmp" counts as a directory because its target is one, whatever its suffix. The
        // pipe and the broken link are in neither list.
        QCOMPARE(subdirectoriesListed(tmp.path()), (QStringList{"linkdir.bmp", "real"}));
        QVERIFY(!filelists::canEnter(tmp.filePath("pipe.bmp")));
    }

    // The order is that of a plain case-insensitive comparison, ties by the names.
    void sortIsCaseInsensitiveCompare()
    {
        // The list mixes names that differ by case alone, accented and other non-ASCII letters,
        // digits and names that are not UTF-8. Digits are compared one by one, so "a10" comes
        // before "a2".
        QStringList names{"b", "B", "a", "Zeta", "zeta", "apple", "Apple", "a10", "a2", "_x", "1",
                          QString::fromUtf8("été"), QString::fromUtf8("Été"), QString::fromUtf8("ÉTÉ"),
                          QString::fromUtf8("Ärger"), QString::fromUtf8("ärger"), QString::fromUtf8("Ωmega"),
                          QString::fromUtf8("ωmega"), QString::fromUtf8("straße"), QString::fromUtf8("STRASSE"),
                          QString::fromUtf8("日本"), filename::fromNative("x\xff"), filename::fromNative("X\xfe")};
        QStringList want = names;
        // This is the reference that sortNames() must equal. When two names are the same without
        // case, their character codes decide, so "B" comes before "b". As no name occurs twice,
        // exactly one order is right.
        std::sort(want.begin(), want.end(), [](const QString& a, const QString& b) {
            const int c = a.compare(b, Qt::CaseInsensitive);
            return c != 0 ? c < 0 : a < b;
        });
        // Each round starts from another random order, which would show a result that depends on
        // how the names came in.
        for (int round = 0; round < 20; ++round) {
            QStringList got = names;
            std::shuffle(got.begin(), got.end(), *QRandomGenerator::global());
            filelists::sortNames(got);
            QCOMPARE(got, want);
        }
    }

    // A folder bigger than a slice is read and shown over several passes of the event loop,
    // in the same order as a small one; a smaller one before setPath() returns.
    void bigFolderListedInSlices()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // More than three slices, so one pass cannot finish the listing. If the slice size
        // changes, the test grows with it.
        const int n = 3 * filelists::Listing::sliceEntries + 5;
        QStringList want;
        const QByteArray dir = QFile::encodeName(tmp.path());
        for (int i = 0; i < n; ++i) {
            // Gives p0.txt, P1.bmp, p2.bmp, P3.txt and so on. Every third entry is filtered out,
            // and the alternating case makes a case-sensitive order differ from the wanted one.
            const QString name = QStringLiteral("%1%2.%3").arg(i % 2 ? "P" : "p").arg(i).arg(i % 3 ? "bmp" : "txt");
            touchBytes(dir + "/" + name.toLatin1());
            if (i % 3)
                want << name;
        }
        std::sort(want.begin(), want.end(), [](const QString& a, const QString& b) {
            const int c = a.compare(b, Qt::CaseInsensitive);
            return c != 0 ? c < 0 : a < b;
        });
        FileListBox list;
        list.setPattern("*.bmp");
        list.setPath(tmp.path());
        // Checked before the event loop runs again: setPath() has returned with the work
        // unfinished and fewer rows than the final count.
        QVERIFY(list.listing());
        QVERIFY(list.count() < want.size());
        QVERIFY(testsupport::waitFor([&] { return !list.listing(); }, 10000));
        QCOMPARE(list.names(), want);

        // Going elsewhere mid-way: only the new folder ends up listed.
        QTemporaryDir small;
        touch(small.filePath("only.bmp"));
        // Setting the same path again starts a fresh listing, which the next call has to abandon.
        // The small folder fits in one slice and is complete when setPath() returns.
        list.setPath(tmp.path());
        QVERIFY(list.listing());
        list.setPath(small.path());
        QVERIFY(!list.listing());
        QCOMPARE(list.names(), QStringList{"only.bmp"});
        // Lets the event loop run, so that a leftover pass of the abandoned listing would get its
        // chance to add rows and be noticed.
        QTest::qWait(50);
        QCOMPARE(list.names(), QStringList{"only.bmp"});
    }

    // The directory list of a folder with more subfolders than a slice: the path from the
    // root first, then every subfolder in order, the current directory's row current.
    void manySubdirectoriesListedInSlices()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const int n = filelists::Listing::sliceEntries + 3;
        QStringList want;
        for (int i = 0; i < n; ++i) {
            const QString name = QStringLiteral("%1%2").arg(i % 2 ? "D" : "d").arg(i);
            QCOMPARE(::mkdir(QFile::encodeName(tmp.filePath(name)).constData(), 0755), 0);
            want << name;
        }
        std::sort(want.begin(), want.end(), [](const QString& a, const QString& b) {
            const int c = a.compare(b, Qt::CaseInsensitive);
            return c != 0 ? c < 0 : a < b;
        });
        DirListBox list;
        QVERIFY(list.setPath(tmp.path()));
        QVERIFY(list.listing());
        QVERIFY(testsupport::waitFor([&] { return !list.listing(); }, 10000));
        // One row for each part of the path and one for the root. For "/tmp/x" that is 2 + 1 = 3:
        // rows 0 to 2 are the path, row 2 is current, and the subfolders start at row 3 with level
        // 3.
        const int chain = int(tmp.path().split('/', Qt::SkipEmptyParts).size()) + 1;
        QCOMPARE(list.count(), chain + n);
        QStringList got;
        for (int i = chain; i < list.count(); ++i) {
            got << list.item(i)->text();
            QCOMPARE(list.item(i)->data(DirListBox::LevelRole).toInt(), chain);
        }
        QCOMPARE(got, want);
        QCOMPARE(list.currentRow(), chain - 1);
        QCOMPARE(list.currentItem()->data(DirListBox::PathRole).toString(), tmp.path());
    }

    void sortKeepsCaseTwinsInFixedOrder()
    {
        // The same three names in two input orders must both become a, B, b. By character code
        // alone "B" would be first, which the last check rules out.
        QStringList a{"b", "B", "a"}, b{"B", "a", "b"};
        filelists::sortNames(a);
        filelists::sortNames(b);
        QCOMPARE(a, b);
        QCOMPARE(a.first(), QStringLiteral("a"));
    }

    void canEnterOnlyDirectories()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        touch(tmp.filePath("f.bmp"));
        QVERIFY(filelists::canEnter(tmp.path()));
        QVERIFY(!filelists::canEnter(tmp.filePath("f.bmp")));
        QVERIFY(!filelists::canEnter(tmp.filePath("missing")));
        // An empty path must be refused, not taken as the current directory.
        QVERIFY(!filelists::canEnter(QString()));
    }

    // A folder that can be listed but not entered (read permission without search) is no
    // place to go: it is listed among the subdirectories, but canEnter refuses it and the
    // directory list stays where it was. Root may enter anything, so under root the case
    // runs again as nobody.
    void listableButNotEnterable()
    {
        if (::geteuid() == 0) {
            // The variable is set for the child process below. Finding it while still root means
            // the change of user had no effect, and failing here stops the test from starting
            // itself over and over.
            if (qEnvironmentVariableIsSet("RUPELO_TEST_AS_NOBODY"))
                QFAIL("still root after dropping to nobody");
            QStringList command;
            // The trailing "--" ends the tool's own options, so what is appended later is taken as
            // the program to run and its argument.
            if (const QString setpriv = QStandardPaths::findExecutable("setpriv"); !setpriv.isEmpty())
                command << setpriv << "--reuid=nobody" << "--regid=nogroup" << "--clear-groups" << "--";
            else if (const QString runuser = QStandardPaths::findExecutable("runuser"); !runuser.isEmpty())
                command << runuser << "-u" << "nobody" << "--";
            else
                QSKIP("running as root, and neither setpriv nor runuser is there to run as nobody");
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("RUPELO_TEST_AS_NOBODY", "1");
            p.setProcessEnvironment(env);
            p.setProcessChannelMode(QProcess::MergedChannels);
            // The child does not inherit the present working directory, which the user nobody may
            // have no right to enter.
            p.setWorkingDirectory(QDir::tempPath());
            // The first element becomes the program and the rest its arguments, ending with this
            // test binary and the one function to run. start() takes the list by reference, so the
            // result is the same whichever argument is evaluated first.
            p.start(command.takeFirst(), command << QCoreApplication::applicationFilePath() << "listableButNotEnterable");
            QVERIFY(p.waitForFinished(60000));
            // Standard error was merged into standard output, so on a failure the message shows
            // all that the child reported.
            QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAll().constData());
            return;
        }
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString locked = tmp.filePath("locked");
        QVERIFY(QDir(tmp.path()).mkdir("locked"));
        touch(locked + "/inside.bmp");
        // Done after the file is put inside, since without write and search permission nothing
        // could be created there any more.
        QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        QCOMPARE(subdirectoriesListed(tmp.path()), QStringList{"locked"});
        QVERIFY(!filelists::canEnter(locked));
        DirListBox list;
        QVERIFY(list.setPath(tmp.path()));
        // Attached after the first setPath(), so that the count below concerns the refused move
        // alone.
        QSignalSpy moved(&list, &DirListBox::pathChanged);
        QVERIFY(!list.setPath(locked));
        QCOMPARE(list.path(), tmp.path());
        QCOMPARE(moved.count(), 0);
        // The owner gets full access back so that QTemporaryDir can delete the folder and the file
        // in it.
        QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void driveRemembersItsDirectoryUntilItIsGone()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString root = tmp.path();
        // Nothing has been remembered for this fresh root yet, so the answer is the root itself.
        QCOMPARE(filelists::lastDirectoryOn(root), root);
        QVERIFY(QDir(root).mkpath("a/b"));
        filelists::rememberDirectory(root, root + "/a/b");
        QCOMPARE(filelists::lastDirectoryOn(root), root + "/a/b");
        // Removing the parent takes the remembered "a/b" with it. The lookup must notice that the
        // directory is gone and fall back to the root.
        QVERIFY(QDir(root + "/a").removeRecursively());
        QCOMPARE(filelists::lastDirectoryOn(root), root);
    }
};

// Supplies main() with the application object that the list widgets and the event loop need. The
// moc output is included after it because the Q_OBJECT class is defined in a source file, not in a
// header.
QTEST_MAIN(TestFileLists)
#include "test_filelists.moc"
