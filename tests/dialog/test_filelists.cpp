// The drive, directory and file lists' plain logic.
#include "dialog/filelists.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

using filelists::Drive;
using filelists::Mount;

Q_DECLARE_METATYPE(QVector<Mount>)

class TestFileLists : public QObject {
    Q_OBJECT

    static void touch(const QString& path)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }

private slots:
    void drivesRootFirstNoPseudo_data()
    {
        QTest::addColumn<QVector<Mount>>("mounts");
        QTest::addColumn<QStringList>("roots");
        QTest::newRow("root listed late comes first")
            << QVector<Mount>{{"/media/usb", "STICK", "vfat"}, {"/home", "", "ext4"}, {"/", "", "ext4"}}
            << QStringList{"/", "/home", "/media/usb"};
        QTest::newRow("kernel trees and pseudo file systems left out")
            << QVector<Mount>{{"/", "", "overlay"}, {"/proc", "", "proc"}, {"/sys/fs/cgroup", "", "cgroup2"},
                              {"/dev/shm", "", "tmpfs"}, {"/srv", "", "autofs"}, {"/run/lock", "", "tmpfs"},
                              {"/run/media/me/CARD", "CARD", "exfat"}, {"/tmp", "", "tmpfs"}}
            << QStringList{"/", "/run/media/me/CARD", "/tmp"};
        QTest::newRow("a file bind-mounted is no drive; each mount point once")
            << QVector<Mount>{{"/", "", "ext4"}, {"/etc/hosts", "", "ext4", false}, {"/data", "", "xfs"},
                              {"/data/", "", "xfs"}}
            << QStringList{"/", "/data"};
        QTest::newRow("no root mount still offers the root")
            << QVector<Mount>{{"/mnt/a", "", "ext4"}} << QStringList{"/", "/mnt/a"};
    }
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
        QTest::newRow("prefix is not a parent") << "/media/usb2/pics" << 1;
        QTest::newRow("nested mount") << "/media/usb/inner/a" << 3;
    }
    void driveOfTakesLongestMountPoint()
    {
        QFETCH(QString, path);
        QFETCH(int, drive);
        const QVector<Drive> drives{{"/", ""}, {"/media", ""}, {"/media/usb", ""}, {"/media/usb/inner", ""}};
        QCOMPARE(filelists::driveOf(drives, path), drive);
    }

    void filesMatchBmpWithoutRegardToCaseSorted()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        for (const char* n : {"b.bmp", "FACE.BMP", "a.Bmp", "c.bmp.txt", "photo.png", "noext", ".hidden.bmp", "Z.bmp"})
            touch(tmp.filePath(n));
        QVERIFY(QDir(tmp.path()).mkdir("folder.bmp"));
        QCOMPARE(filelists::matchingFiles(tmp.path(), "*.bmp"),
                 (QStringList{"a.Bmp", "b.bmp", "FACE.BMP", "Z.bmp"}));
    }

    void subdirectoriesVisibleOnlySortedWithoutCase()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QDir d(tmp.path());
        for (const char* n : {"beta", "Alpha", ".git", ".cache", "gamma", "Beta2"})
            QVERIFY(d.mkdir(n));
        touch(tmp.filePath("afile"));
        QCOMPARE(filelists::subdirectories(tmp.path()), (QStringList{"Alpha", "beta", "Beta2", "gamma"}));
    }

    void sortKeepsCaseTwinsInFixedOrder()
    {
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
        QVERIFY(!filelists::canEnter(QString()));
    }

    // A folder that can be listed but not entered (read permission without search) is no
    // place to go: it is listed among the subdirectories, but canEnter refuses it and the
    // directory list stays where it was. Root may enter anything, so under root the case
    // runs again as nobody.
    void listableButNotEnterable()
    {
        if (::geteuid() == 0) {
            if (qEnvironmentVariableIsSet("RUPELO_TEST_AS_NOBODY"))
                QFAIL("still root after dropping to nobody");
            QStringList command;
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
            p.setWorkingDirectory(QDir::tempPath());
            p.start(command.takeFirst(), command << QCoreApplication::applicationFilePath() << "listableButNotEnterable");
            QVERIFY(p.waitForFinished(60000));
            QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAll().constData());
            return;
        }
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString locked = tmp.filePath("locked");
        QVERIFY(QDir(tmp.path()).mkdir("locked"));
        touch(locked + "/inside.bmp");
        QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        QCOMPARE(filelists::subdirectories(tmp.path()), QStringList{"locked"});
        QVERIFY(!filelists::canEnter(locked));
        DirListBox list;
        QVERIFY(list.setPath(tmp.path()));
        QSignalSpy moved(&list, &DirListBox::pathChanged);
        QVERIFY(!list.setPath(locked));
        QCOMPARE(list.path(), tmp.path());
        QCOMPARE(moved.count(), 0);
        QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void driveRemembersItsDirectoryUntilItIsGone()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString root = tmp.path();
        QCOMPARE(filelists::lastDirectoryOn(root), root);
        QVERIFY(QDir(root).mkpath("a/b"));
        filelists::rememberDirectory(root, root + "/a/b");
        QCOMPARE(filelists::lastDirectoryOn(root), root + "/a/b");
        QVERIFY(QDir(root + "/a").removeRecursively());
        QCOMPARE(filelists::lastDirectoryOn(root), root);
    }
};

QTEST_MAIN(TestFileLists)
#include "test_filelists.moc"
