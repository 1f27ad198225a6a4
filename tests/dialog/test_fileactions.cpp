// What the file dialog's "O   k" and double-click do: open and save, with their failures.
#include "auxiliary/ErrRet.h"
#include "dialog/fileactions.h"
#include "platform/mainhost.h"
#include "dialog/frmOpen.h"
#include "main/Form1.h"
#include "platform/twips.h"
#include "mainwindow.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace {
// The texts are compared character for character, so the full-width spaces at the start of each
// second line count as well.
const QString openFirst = QStringLiteral("そのやうなファイルは、");
const QString openSecond = QStringLiteral("　　無　　　い　　！　！　！");
const QString saveFirst = QStringLiteral("それ、ｄｏｓで やってはいけない");
const QString saveSecond = QStringLiteral("　　ファイル名よ、、あんた。");

// The seed shifts all three channels, so pictures with different seeds differ from the first pixel
// on. For picture(200, 150, 1), pixel (3, 4) is (16, 13, 8). Format_RGB32 matters because QImage
// comparisons in the tests are made against images in that same format.
QImage picture(int w, int h, int seed)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb((x * 5 + seed) % 256, (y * 3 + seed) % 256, (x + y + seed) % 256));
    return img;
}

// A file that cannot be opened gives the same empty array as an empty file. Comparing with
// non-empty bytes read earlier therefore also notices that a file has vanished.
QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// What this process writes on standard error meanwhile (into a file in place of fd 2).
class StandardError {
public:
    StandardError()
    {
        // Text still buffered belongs to the old destination, so it is pushed out before fd 2 is
        // pointed elsewhere.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        file_ = std::tmpfile();
        if (file_)
            ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StandardError()
    {
        restore();
        if (file_)
            std::fclose(file_);
    }
    // Ends the capture and then reads it back, so nothing written after this call is included. The
    // rewind is needed because fd 2 shared its file offset with file_, which leaves the position
    // at the end of what was written. Without a temporary file the list is empty.
    QStringList lines()
    {
        restore();
        if (!file_)
            return {};
        std::rewind(file_);
        QByteArray all;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
            all.append(buf, qsizetype(n));
        return QString::fromUtf8(all).split('\n', Qt::SkipEmptyParts);
    }
    // A copy would hold the same descriptor and FILE, and both objects would restore and close
    // them.
    StandardError(const StandardError&) = delete;
    StandardError& operator=(const StandardError&) = delete;

private:
    // Runs from both lines() and the destructor. Setting saved_ to -1 makes the second run do
    // nothing, so the saved descriptor is not closed twice. The flush comes first so that buffered
    // text still lands in the temporary file.
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// Each test drives the real main window and dialog inside a fresh temporary directory and judges
// the result by the window's state, the files on disk and the collected reports. Slots ending in
// _data supply the rows for the slot of the same name, and init() and cleanup() run around each
// row.
class TestFileActions : public QObject {
    Q_OBJECT

    struct Report {
        // dialogShown is taken at the moment of the report. It tells a failed open, reported over
        // the visible dialog, from a failed save, reported once the dialog has closed.
        QString first, second;
        bool dialogShown;
    };

    std::unique_ptr<Form1> form;
    std::optional<Form1Parts> ui;
    std::unique_ptr<QTemporaryDir> tmp;
    QString startDir;
    // Filled by the reporter that init() installs. An empty list means no error was reported, so
    // tests that expect an earlier error clear it before going on.
    QVector<Report> reports;
    QImage face, other; // FACE.BMP and b.bmp

    // An empty name gives the Pics directory itself, which the tests use to list it. It needs tmp,
    // so it cannot be called from a _data slot.
    QString path(const QString& name) const { return tmp->filePath("Pics/" + name); }

    // Runs open or save from the menu; act runs once the dialog is the modal window.
    bool runDialog(bool open, const std::function<void(frmOpen*)>& act)
    {
        bool ran = false;
        // Queued before the menu command, because that call does not return until the modal dialog
        // is done. The timer then fires inside the dialog's own event loop.
        QTimer::singleShot(0, form.get(), [&] {
            auto* d = qobject_cast<frmOpen*>(testsupport::waitForModal());
            if (d) {
                // The pointer turns null when the dialog is deleted, so the delayed close below
                // does not touch a dialog that has already gone.
                QPointer<frmOpen> guard(d);
                act(d);
                // A failed check above must not leave the modal loop running.
                QTimer::singleShot(2000, [guard] { if (guard) guard->close(); });
            }
            ran = d != nullptr;
        });
        open ? form->Mopen_Click() : form->Msave_Click();
        // True only if the modal window really was the file dialog, so that act ran, and no dialog
        // instance is left afterwards.
        return ran && !frmOpen::exists();
    }

    // The name box gets name, then "O   k" is pressed.
    // A save is written off the window's thread: this returns once it is done.
    bool okWith(bool open, const QString& name)
    {
        const bool ran = runDialog(open, [&](frmOpen* d) {
            d->BmpOpen->setText(name);
            d->cmdOpen[0]->click();
            testsupport::readingsDone();
            // A failed open leaves the dialog up, and Command1 dismisses it so that the menu
            // command can return. exists() is asked before d is used, since a successful open or a
            // save may already have removed the dialog.
            if (frmOpen::exists() && d->isVisible())
                d->Command1->click();
        });
        // True means that the dialog came and went and that no save is pending, not that the open
        // or save worked. Opening a missing file also gives true, and the callers look at reports
        // for the outcome.
        return ran && testsupport::waitFor([] { return !fileactions::saveUnderWay(); }, 30000);
    }

    // The title and label carry the name as it was given, not a resolved path: "inner/deep.bmp"
    // gives "inner/deep.bmp / rupelo". A failing check returns from this helper only, so the
    // calling test carries on after it, though it is marked as failed.
    void checkOpened(const QString& name, const QImage& img)
    {
        QCOMPARE(form->windowTitle(), name + QStringLiteral(" / rupelo"));
        QCOMPARE(ui->BmpName->text(), name);
        QVERIFY(ui->Picture1->isVisible());
        QCOMPARE(ui->Picture1->image(), img);
        QVERIFY(!ui->Timer1->enabled());
        QVERIFY(reports.isEmpty());
    }

private slots:
    void initTestCase()
    {
        // Remembered before init() moves the process into a temporary directory, so that cleanup()
        // can go back.
        startDir = QDir::currentPath();
        face = picture(200, 150, 1);
        other = picture(40, 30, 99);
    }

    void init()
    {
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        QVERIFY(QDir(tmp->path()).mkpath("Pics/inner"));
        QVERIFY(QDir(tmp->path()).mkpath("Elsewhere"));
        QVERIFY(face.save(path("FACE.BMP"), "BMP"));
        // The format is passed explicitly because this name has no suffix from which Qt could
        // choose one.
        QVERIFY(face.save(path("face"), "BMP"));
        QVERIFY(other.save(path("b.bmp"), "BMP"));
        QVERIFY(other.save(path("inner/deep.bmp"), "BMP"));
        {
            // The inner scope closes the file, so its text is on disk before a test tries to open
            // it as a picture.
            QFile f(path("notes.bmp"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("this is no picture at all, only text");
        }
        // Bare names such as "b.bmp" are resolved against the process's current directory, so this
        // has to be Pics for them to be found.
        QVERIFY(QDir::setCurrent(tmp->filePath("Pics")));
        QVERIFY(testsupport::startWithParts(form, ui));
        reports.clear();
        // Takes the place of the error window, which would otherwise be modal and wait for an
        // answer in each failure test.
        fileactions::setReporter([this](const QString& a, const QString& b) {
            reports.push_back({a, b, frmOpen::exists() && frmOpen::instance()->isVisible()});
        });
    }

    void cleanup()
    {
        // The order matters. The reporter goes first because it captures this object. The form
        // goes while the directory still exists, since closing it finishes pending saves. The
        // process leaves the directory before tmp deletes it.
        fileactions::setReporter({});
        form.reset();
        QDir::setCurrent(startDir);
        tmp.reset();
    }

    void menuCommandsSetTheMode_data()
    {
        QTest::addColumn<bool>("open");
        QTest::newRow("open") << true;
        QTest::newRow("save") << false;
    }
    void menuCommandsSetTheMode()
    {
        QFETCH(bool, open);
        // Save first, so the open command must enable the list again.
        QVERIFY(okWith(!open, "*.bmp"));
        // The preparing command used "*.bmp", which fails in both modes and leaves one report
        // behind.
        reports.clear();
        // Non-zero values and a running timer are planted here, so that the zeros and the stopped
        // timer checked at the end can only come from a reset.
        ui->selLeft = ui->selTop = ui->dragX = 5;
        ui->Timer1->setEnabled(true);
        QString title;
        // Both start at the opposite of what is expected, so the test fails if the callback never
        // sets them.
        bool listEnabled = !open, escapeClosed = true;
        QVERIFY(runDialog(open, [&](frmOpen* d) {
            title = d->Label2->text();
            listEnabled = d->filOpen->isEnabled();
            // Escape must leave the dialog up, so visibility is read before Command1 really closes
            // it.
            QTest::keyClick(d->BmpOpen, Qt::Key_Escape);
            escapeClosed = !d->isVisible();
            d->Command1->click();
        }));
        QCOMPARE(title, open ? QStringLiteral(" O  P  E  N     B  M  P    F  I  L  E")
                             : QStringLiteral(" S  A  V  E     B  M  P    F  I  L  E"));
        // Both captions have the same length. For the open one that is 11 characters up to the N,
        // 5 spaces, 7 for B M P, 4 spaces and 10 for F I L E, which makes 37.
        QCOMPARE(title.size(), 37);
        QCOMPARE(listEnabled, open);
        QVERIFY(!escapeClosed);
        // Back from the modal show, the main window's activation reset has run.
        QVERIFY(!ui->Timer1->enabled());
        QCOMPARE(ui->selLeft, int16_t(0));
        QCOMPARE(ui->dragX, int16_t(0));
        QVERIFY(reports.isEmpty());
    }

    void openFailuresKeepTheDialogOpen_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("the *.bmp default") << "*.bmp";
        QTest::newRow("missing name") << "nosuch.bmp";
        QTest::newRow("not a picture") << "notes.bmp";
        QTest::newRow("empty") << "";
        QTest::newRow("a directory") << "inner";
    }
    void openFailuresKeepTheDialogOpen()
    {
        QFETCH(QString, name);
        // Kept to show that a failed open leaves the canvas exactly as it was, not merely hidden.
        const QImage before = ui->Picture1->image();
        bool stillOpen = false;
        QString nameBoxAfter;
        QVERIFY(runDialog(true, [&](frmOpen* d) {
            d->BmpOpen->setText(name);
            d->cmdOpen[0]->click();
            testsupport::readingsDone();
            // The dialog's state is copied into locals while it is still up, because d must not be
            // used once runDialog() has returned.
            stillOpen = frmOpen::exists() && d->isVisible();
            nameBoxAfter = d->BmpOpen->text();
            d->Command1->click();
        }));
        QVERIFY(stillOpen);
        QCOMPARE(nameBoxAfter, name);
        // One press of the button gives exactly one report, whatever the reason for the failure.
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports[0].first, openFirst);
        QCOMPARE(reports[0].second, openSecond);
        QVERIFY(reports[0].dialogShown);
        QCOMPARE(form->windowTitle(), QStringLiteral("rupelo"));
        QCOMPARE(ui->BmpName->text(), QString());
        QVERIFY(!ui->Picture1->isVisible());
        QCOMPARE(ui->Picture1->image(), before);
    }

    void openFailureAfterAGoodOpenKeepsThatPicture()
    {
        QVERIFY(okWith(true, "b.bmp"));
        QVERIFY(okWith(true, "nosuch.bmp"));
        QCOMPARE(reports.size(), 1);
        // checkOpened() requires an empty list, so the expected report is counted and then
        // removed.
        reports.clear();
        checkOpened("b.bmp", other);
    }

    void openBareNameAndFullPath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isFace");
        QTest::newRow("bare name") << "FACE.BMP" << true;
        QTest::newRow("different case from the file") << "b.bmp" << false;
        QTest::newRow("no extension") << "face" << true;
        QTest::newRow("relative with a directory") << "inner/deep.bmp" << false;
        // "FULL" stands for a path that is not known yet. The _data slot runs before init() has
        // made the temporary directory, so the test slot fills in the real path.
        QTest::newRow("full path") << "FULL" << true;
    }
    void openBareNameAndFullPath()
    {
        QFETCH(QString, name);
        QFETCH(bool, isFace);
        if (name == "FULL")
            name = path("FACE.BMP");
        // Started on purpose, so that the stopped timer checked in checkOpened() shows that
        // something switched it off.
        ui->Timer1->setEnabled(true);
        QVERIFY(okWith(true, name));
        checkOpened(name, isFace ? face : other);
    }

    void openFitsTheWindowByTheFullRule()
    {
        QVERIFY(okWith(true, "FACE.BMP"));
        // 200 x 150 pixels: 4600 twips wide, 150 x 15.1 + 1250 high.
        const QSize outer = twips::outerSize(form.get());
        // Sizes may be off by 15 twips either way. The expected height is 150 x 15.1 + 1250 =
        // 3515, so 3500 to 3530 passes.
        QVERIFY2(qAbs(outer.width() - 4600) <= 15, qPrintable(QString::number(outer.width())));
        QVERIFY2(qAbs(outer.height() - (150 * 15.1 + 1250)) <= 15, qPrintable(QString::number(outer.height())));
    }

    void selectionThenOkAndDoubleClickOpen_data()
    {
        QTest::addColumn<bool>("byDoubleClick");
        QTest::addColumn<bool>("editedAfterSelecting");
        QTest::newRow("select, O   k") << false << false;
        QTest::newRow("double-click") << true << false;
        // The entry is already selected and the name box says something else: clicking the
        // entry again names it, and double-clicking it opens it, not what the box said.
        QTest::newRow("reselect after editing, O   k") << false << true;
        QTest::newRow("double-click after editing") << true << true;
    }
    void selectionThenOkAndDoubleClickOpen()
    {
        QFETCH(bool, byDoubleClick);
        QFETCH(bool, editedAfterSelecting);
        QVERIFY(runDialog(true, [&](frmOpen* d) {
            QListWidgetItem* item = d->filOpen->findItems("FACE.BMP", Qt::MatchExactly).value(0);
            // value(0) gives null when the list has no such entry. A failure here leaves only the
            // callback, and the delayed close in runDialog() then ends the modal loop.
            QVERIFY(item);
            // After this click the entry is already selected, so clicking it again changes no
            // selection. The later click or double-click must therefore work without a selection
            // change.
            if (editedAfterSelecting) {
                QTest::mouseClick(d->filOpen->viewport(), Qt::LeftButton, {},
                                  d->filOpen->visualItemRect(item).center());
                QVERIFY(item->isSelected());
                d->BmpOpen->setText(QStringLiteral("b.bmp"));
            }
            if (byDoubleClick) {
                testsupport::doubleClick(d->filOpen, item);
                testsupport::readingsDone();
            } else {
                QTest::mouseClick(d->filOpen->viewport(), Qt::LeftButton, {},
                                  d->filOpen->visualItemRect(item).center());
                // In the edited row the box held "b.bmp" just before, so this shows that the click
                // alone put the entry's name back.
                QCOMPARE(d->BmpOpen->text(), QStringLiteral("FACE.BMP"));
                d->cmdOpen[0]->click();
                testsupport::readingsDone();
            }
        }));
        checkOpened("FACE.BMP", face);
    }

    void enterInNameBoxPressesOk_data()
    {
        QTest::addColumn<bool>("open");
        QTest::newRow("open") << true;
        QTest::newRow("save") << false;
    }
    void enterInNameBoxPressesOk()
    {
        QFETCH(bool, open);
        QVERIFY(runDialog(open, [&](frmOpen* d) {
            d->BmpOpen->setFocus();
            d->BmpOpen->setText(open ? "b.bmp" : "saved.bmp");
            // The button is not clicked here, so the Return key alone has to start the open or
            // save.
            QTest::keyClick(d->BmpOpen, Qt::Key_Return);
            testsupport::readingsDone();
        }));
        // runDialog() waits only for the dialog. The save may still be writing, and the file must
        // be complete before it is compared.
        QVERIFY(testsupport::waitFor([] { return !fileactions::saveUnderWay(); }, 30000));
        if (open)
            checkOpened("b.bmp", other);
        else
            QCOMPARE(QImage(path("saved.bmp")), ui->Picture1->image());
        QVERIFY(reports.isEmpty());
    }

    void okDoesNothingBeforeAMenuCommandSetsTheMode()
    {
        // The dialog is shown directly, without Mopen_Click() or Msave_Click(), so no mode has
        // been chosen. The button must then neither open, report nor close anything.
        frmOpen* d = frmOpen::instance();
        d->show();
        d->BmpOpen->setText("b.bmp");
        d->cmdOpen[0]->click();
        testsupport::readingsDone();
        QVERIFY(frmOpen::exists() && d->isVisible());
        d->Command1->click();
        QVERIFY(reports.isEmpty());
        QCOMPARE(form->windowTitle(), QStringLiteral("rupelo"));
    }

    void saveWritesTheCanvasAs24BitBmp_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("no extension") << "result";
        QTest::newRow("over an existing file") << "b.bmp";
        QTest::newRow("into a subdirectory") << "inner/out.bmp";
        QTest::newRow("full path") << "FULL";
    }
    void saveWritesTheCanvasAs24BitBmp()
    {
        QFETCH(QString, name);
        if (name == "FULL")
            name = tmp->filePath("Elsewhere/full.bmp");
        QVERIFY(okWith(true, "FACE.BMP"));
        // A drawn pixel is part of what gets saved.
        ui->Picture1->pset(3, 4, qRgb(1, 2, 3));
        // Taken after the pixel is drawn and before the save, so it is the exact picture the file
        // must hold.
        const QImage canvas = ui->Picture1->image();
        QVERIFY(okWith(false, name));
        QVERIFY(reports.isEmpty());
        const QByteArray bytes = contents(name);
        QVERIFY(bytes.startsWith("BM"));
        // The header keeps this as a 16-bit number with the low byte first: bytes 0x18 and 0x00
        // give 24 | 0 << 8 = 24.
        QCOMPARE(quint8(bytes[28]) | quint8(bytes[29]) << 8, 24); // bits per pixel
        QCOMPARE(QImage::fromData(bytes, "BMP").convertToFormat(QImage::Format_RGB32), canvas);
        // The main window is untouched by a save.
        QCOMPARE(form->windowTitle(), QStringLiteral("FACE.BMP / rupelo"));
        QCOMPARE(ui->BmpName->text(), QStringLiteral("FACE.BMP"));
        // Only the named file is new: no temporary file is left behind.
        QDir dir(QFileInfo(name).absolutePath());
        // Catches leftovers named after the target with something added, such as "b.bmp.xyz" or
        // "result.xyz". The saved file "result" passes because it has no dot.
        for (const QString& n : dir.entryList(QDir::Files))
            QVERIFY2(!n.contains(".bmp.") && !n.startsWith("result."), qPrintable(n));
    }

    void savedWithoutExtensionIsNotListed()
    {
        QVERIFY(okWith(false, "plain"));
        QVERIFY(QFile::exists(path("plain")));
        QVERIFY(runDialog(true, [&](frmOpen* d) {
            // The save itself succeeds; it is the list that leaves out names without the
            // extension. "FACE.BMP" in the next check shows that upper case is listed.
            QVERIFY(!d->filOpen->names().contains("plain"));
            QVERIFY(d->filOpen->names().contains("FACE.BMP"));
            d->Command1->click();
        }));
    }

    // The error window names neither the file nor the reason: standard error says both, in
    // one line "PROGRAM: NAME: REASON" (the reason as the system words it, where one is fixed).
    void saveFailuresReportAfterClosingAndKeepOldFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("survivor"); // an existing file that must stay as it was
        QTest::addColumn<QString>("said");     // the line on standard error, after "PROGRAM: "
        const QString wild = QStringLiteral(": a file name cannot hold * or ?");
        QTest::newRow("the *.bmp default") << "*.bmp" << "" << "*.bmp" + wild;
        QTest::newRow("question mark") << "b?.bmp" << "" << "b?.bmp" + wild;
        // Read as a pattern, this name would match b.bmp, so that file must come through
        // unchanged.
        QTest::newRow("wildcard matching an existing file") << "b.bm?" << "b.bmp" << "b.bm?" + wild;
        QTest::newRow("empty") << "" << "" << "save: no file name";
        QTest::newRow("missing directory") << "nodir/x.bmp" << "" << "nodir/x.bmp: No such file or directory";
        QTest::newRow("below a file") << "b.bmp/x.bmp" << "b.bmp" << "b.bmp/x.bmp: Not a directory";
        // A text ending in ": " fixes only the start of the line, and the test then just requires
        // some reason after it.
        QTest::newRow("an existing directory") << "inner" << "inner/deep.bmp" << "inner: ";
        // No GIF writer: refused before anything is written, never BMP bytes under .gif.
        const QString gif = QStringLiteral(": GIF is not written by this program; name it .png, .jpg, .webp, .tif, "
                                           ".heic, .avif or .bmp");
        QTest::newRow("gif") << "x.gif" << "" << "x.gif" + gif;
        QTest::newRow("GIF over an existing file") << "b.bmp.GIF" << "b.bmp.GIF" << "b.bmp.GIF" + gif;
        // root writes into read-only folders; the kernel's own tree refuses everyone.
        QTest::newRow("read-only directory")
            << (geteuid() == 0 ? QStringLiteral("/proc/rupelo-test.bmp") : QStringLiteral("ro/b.bmp"))
            << (geteuid() == 0 ? QString() : QStringLiteral("ro/b.bmp"))
            << (geteuid() == 0 ? QStringLiteral("/proc/rupelo-test.bmp: ") : QStringLiteral("ro/b.bmp: Permission denied"));
    }
    void saveFailuresReportAfterClosingAndKeepOldFiles()
    {
        QFETCH(QString, name);
        QFETCH(QString, survivor);
        QFETCH(QString, said);
        // Only the GIF row meets both conditions; the "ro/b.bmp" row also names its own survivor
        // but ends differently. The copy gives the refused save an existing file to leave alone.
        if (name == survivor && name.endsWith(".GIF"))
            QVERIFY(QFile::copy(path("b.bmp"), path(name)));
        if (name.startsWith("ro/")) {
            QVERIFY(QDir(path("")).mkdir("ro"));
            QVERIFY(other.save(path("ro/b.bmp"), "BMP"));
            // The file is put in place before write permission is taken away. Read and execute
            // remain, so the directory can still be listed and its file read.
            QVERIFY(QFile::setPermissions(path("ro"), QFile::ReadOwner | QFile::ExeOwner));
        }
        const QByteArray old = survivor.isEmpty() ? QByteArray() : contents(path(survivor));
        // Listed after the row's own files are prepared, so they count as already there and any
        // other new entry shows up as a difference.
        const QStringList before = QDir(path("")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QVERIFY(okWith(true, "FACE.BMP"));
        // Starts after the successful open, so only what the save writes is captured.
        StandardError err;
        QVERIFY(okWith(false, name)); // the dialog is gone after a failed save
        const QStringList lines = err.lines();
        const QString line = QCoreApplication::applicationName() + ": " + said;
        // Where the reason depends on the file system, only that there is one.
        const bool told = std::any_of(lines.begin(), lines.end(), [&](const QString& l) {
            // For "inner: " a line passes if it begins with the program name and "inner: " and has
            // more text after it. For "b.bmp/x.bmp: Not a directory" the whole line must match.
            return said.endsWith(": ") ? l.startsWith(line) && l.size() > line.size() : l == line;
        });
        QVERIFY2(told, qPrintable(lines.join('\n')));
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports[0].first, saveFirst);
        QCOMPARE(reports[0].second, saveSecond);
        // Unlike a failed open, a failed save closes the dialog first and reports afterwards.
        QVERIFY(!reports[0].dialogShown);
        if (!survivor.isEmpty())
            QCOMPARE(contents(path(survivor)), old);
        QCOMPARE(QDir(path("")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
        if (name.startsWith("ro/")) {
            QCOMPARE(QDir(path("ro")).entryList(QDir::Files), QStringList{"b.bmp"});
            // Write permission is given back so that the temporary directory can delete what is
            // inside.
            QFile::setPermissions(path("ro"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QCOMPARE(form->windowTitle(), QStringLiteral("FACE.BMP / rupelo"));
    }

    // The dialog's save is written off the window's thread with the busy cursor: drawing on
    // the canvas meanwhile does not reach the file (it holds the picture as it was when
    // saved), a second save waits for the first, and the cursor comes back when both are done.
    void saveRunsOffTheWindowsThread()
    {
        // Large enough that the saves should still be running when the checks right after
        // startSave() look at them.
        QImage big = picture(3000, 2000, 7);
        mainhost::current()->showPicture(big, QStringLiteral("big"));
        fileactions::startSave(QStringLiteral("first.png"));
        fileactions::startSave(QStringLiteral("second.bmp"));
        QVERIFY(fileactions::saveUnderWay());
        QCOMPARE(form->cursor().shape(), Qt::BusyCursor);
        // Drawn while second.bmp may still be waiting its turn. Pixel (5, 5) of big is (32, 22,
        // 17), so a file holding (1, 2, 3) there would show that the picture was taken too late.
        ui->Picture1->pset(5, 5, qRgb(1, 2, 3));
        QVERIFY(testsupport::waitFor([] { return !fileactions::saveUnderWay(); }, 60000));
        QVERIFY(reports.isEmpty());
        QCOMPARE(form->cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(QImage(path("first.png")).convertToFormat(QImage::Format_RGB32), big);
        QCOMPARE(QImage(path("second.bmp")).convertToFormat(QImage::Format_RGB32), big);
        // The drawing did reach the canvas: point() gives red 1, green 2 and blue 3 as 0x010203,
        // without an alpha byte.
        QCOMPARE(ui->Picture1->point(5, 5), qint64(0x010203));
        // A refused name is reported at once, a failed write once it has failed.
        fileactions::startSave(QStringLiteral("x.gif"));
        // No waiting here: the refusal has to be reported before startSave() returns.
        QCOMPARE(reports.size(), 1);
        fileactions::startSave(QStringLiteral("nodir/x.png"));
        QVERIFY(testsupport::waitFor([] { return !fileactions::saveUnderWay(); }, 60000));
        QCOMPARE(reports.size(), 2);
        QCOMPARE(reports[1].first, saveFirst);
        QVERIFY(!QFileInfo::exists(path("x.gif")));
    }

    // Closing the main window while saves are under way or waiting writes them all first.
    void savesFinishedWhenTheWindowGoes()
    {
        const QImage big = picture(3000, 2000, 9);
        mainhost::current()->showPicture(big, QStringLiteral("big"));
        fileactions::startSave(QStringLiteral("one.png"));
        fileactions::startSave(QStringLiteral("two.png"));
        QVERIFY(fileactions::saveUnderWay());
        ui.reset();
        // Destroying the form must block until both files are written, so they are read straight
        // afterwards without waiting. The reset in cleanup() then finds the pointer already empty.
        form.reset();
        QCOMPARE(QImage(path("one.png")).convertToFormat(QImage::Format_RGB32), big);
        QCOMPARE(QImage(path("two.png")).convertToFormat(QImage::Format_RGB32), big);
        QVERIFY(reports.isEmpty());
    }

    void saveFailingHalfWayKeepsTheOldFile()
    {
        QVERIFY(okWith(true, "FACE.BMP"));
        const QByteArray old = contents(path("b.bmp"));
        // A full disk, as far as this process is concerned: writes beyond 4 KiB fail.
        rlimit saved{};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &saved) == 0);
        // Going over the file size limit raises SIGXFSZ, which ends the process by default. With
        // the signal ignored, the write fails with an error instead, as the test needs.
        auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Only the soft limit is lowered, so the process may raise it again. The canvas needs 200
        // x 150 x 3 = 90000 bytes of pixels, so the save breaks off part way, while the old b.bmp
        // with its 3600 fits below the limit.
        small.rlim_cur = 4096;
        QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
        // The result is kept and checked only after the limit and handler are restored. A failing
        // check returns at once and would leave the later tests under the small limit.
        const bool closed = okWith(false, "b.bmp");
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
        QVERIFY(closed);
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports[0].first, saveFirst);
        QCOMPARE(contents(path("b.bmp")), old);
        // Hidden files are listed too, so a leftover partial file is found even if it is
        // concealed.
        QCOMPARE(QDir(path("")).entryList(QStringList{"b.bmp*"}, QDir::Files | QDir::Hidden), QStringList{"b.bmp"});
    }

    void undoAfterNavigatingLooksInTheNewDirectory()
    {
        QVERIFY(okWith(true, "b.bmp"));
        // Same name, different picture: Pics holds the small one and Elsewhere the large one, so
        // the image shown later tells which directory was used.
        QVERIFY(face.save(tmp->filePath("Elsewhere/b.bmp"), "BMP"));
        QVERIFY(runDialog(true, [&](frmOpen* d) {
            // The directory chosen in the dialog becomes the process's current directory and stays
            // so, although the dialog is then left without opening anything.
            QVERIFY(d->dirOpen->setPath(tmp->filePath("Elsewhere")));
            d->Command1->click();
        }));
        QCOMPARE(QDir::currentPath(), tmp->filePath("Elsewhere"));
        testsupport::RecordingSound sounds;
        form->goUndo_Click();
        // The bare name now finds the other directory's b.bmp.
        QCOMPARE(ui->Picture1->image(), face);
        QCOMPARE(ui->BmpName->text(), QStringLiteral("b.bmp"));
        QCOMPARE(form->windowTitle(), QStringLiteral("b.bmp / rupelo"));
    }

    // With the real error window: its lines, and what lies under it.
    void errorWindowShowsTheLines_data()
    {
        QTest::addColumn<bool>("open");
        QTest::newRow("open") << true;
        QTest::newRow("save") << false;
    }
    void errorWindowShowsTheLines()
    {
        QFETCH(bool, open);
        // Without a reporter, failures bring up the real ErrRet window, which the test has to
        // answer itself.
        fileactions::setReporter({});
        testsupport::RecordingSound sounds;
        QString first, second;
        bool dialogUnder = false, seen = false;
        auto answerError = [&] {
            testsupport::whenModal(form.get(), [&](QWidget* modal) {
                auto* e = qobject_cast<ErrRet*>(modal);
                // The file dialog can be the modal window when this is called. Returning false
                // declines it, and only the error window is read and answered.
                if (!e)
                    return false;
                seen = true;
                first = e->Label1->text();
                second = e->Label2->text();
                dialogUnder = frmOpen::exists() && frmOpen::instance()->isVisible();
                e->Command1->click();
                return true;
            });
        };
        QVERIFY(runDialog(open, [&](frmOpen* d) {
            d->BmpOpen->setText(open ? "nosuch.bmp" : "*.bmp");
            // Set up before the click, because the error window is modal and has to be answered
            // while it is up.
            answerError();
            d->cmdOpen[0]->click();
            testsupport::readingsDone();
            if (frmOpen::exists() && d->isVisible())
                d->Command1->click();
        }));
        QVERIFY(seen);
        QCOMPARE(first, open ? openFirst : saveFirst);
        QCOMPARE(second, open ? openSecond : saveSecond);
        QCOMPARE(dialogUnder, open);
        // The closed error window may be waiting for deferred deletion. Sending those events here
        // lets it really go, instead of leaving it for the next test.
        QVERIFY(testsupport::waitFor([] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !ErrRet::exists();
        }));
        QVERIFY(!QFile::exists(path("*.bmp")));
    }

    void droppedFileOpensAsTheDialogWould()
    {
        // The main window takes drops from its creation on.
        QVERIFY(form->acceptDrops());
        // Sends the enter and drop events straight to the window and returns whether the enter was
        // accepted. The mime data lives only until the lambda returns, so the window has to take
        // the file name during the event.
        auto drop = [this](const QString& file) {
            QMimeData mime;
            mime.setUrls({QUrl::fromLocalFile(file)});
            const QPointF at(100, 100);
            QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(form.get(), &enter);
            const bool accepted = enter.isAccepted();
            QDropEvent dropped(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(form.get(), &dropped);
            return accepted;
        };
        // The drop is over before the file is opened: the error comes after the event.
        QVERIFY(drop(path("notes.bmp")));
        QCOMPARE(reports.size(), 0);
        QTRY_COMPARE(reports.size(), 1);
        QCOMPARE(reports[0].first, openFirst);
        QCOMPARE(reports[0].second, openSecond);
        QCOMPARE(form->windowTitle(), QStringLiteral("rupelo"));
        reports.clear();
        // No modal window closes here, so only the open itself stops the renderer.
        ui->Timer1->setEnabled(true);
        QVERIFY(drop(path("FACE.BMP")));
        // A dropped file comes with its full path, so the title shows the whole path and not just
        // the file name.
        QTRY_COMPARE(form->windowTitle(), path("FACE.BMP") + " / rupelo");
        checkOpened(path("FACE.BMP"), face);

        // Text without a file is not taken.
        QMimeData text;
        text.setText("hello");
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        // Marked as ignored beforehand, so the event can only end up accepted if the window
        // accepts it.
        enter.ignore();
        QApplication::sendEvent(form.get(), &enter);
        QVERIFY(!enter.isAccepted());
    }
};

QTEST_MAIN(TestFileActions)
#include "test_fileactions.moc"
