// The file dialog window: layout, art, navigation, focus and dragging.
#include <QAbstractItemView>
#include "dialog/fileactions.h"
#include "dialog/frmOpen.h"
#include "main/Form1.h"
#include "imaging/filename.h"
#include "platform/twips.h"
#include "mainwindow.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>

// Drives the file dialog through its public widgets and checks what the user would see: texts,
// geometry, pixels, focus order, folder and drive changes, opening, saving and dragging. Before a
// test, init() builds a small folder tree, makes it the current directory and starts a main form;
// cleanup() undoes this in reverse. The dialog is a single shared instance that is created on
// first request, takes its starting folder from the process's current directory and changes that
// directory as the user navigates. Tests therefore depend on the current directory being set
// before the dialog is first touched. Errors that the open and save code would report are
// collected in a list, so an empty list means that nothing was complained of.
class TestFrmOpen : public QObject {
    Q_OBJECT

    std::unique_ptr<Form1> form;
    // Filled by startWithParts() together with the form. It gives the tests access to the form's
    // widgets, such as the picture and the name label.
    std::optional<Form1Parts> ui;
    // Held by pointer so that init() can create a fresh folder for a test and cleanup() can delete
    // it at a chosen moment.
    std::unique_ptr<QTemporaryDir> tmp;
    // The directory the process was started in. It is read once, before init() changes the current
    // directory, and restored by cleanup().
    QString startDir;
    // One entry of two strings per reported error, in order of arrival. It is emptied by init(),
    // so a count of 1 means one report within the running test.
    QVector<QStringList> reports;

    // Writes a single byte, enough for the name to be listed but not a decodable picture. Tests
    // that need a picture to load write a real one themselves. A failing QVERIFY in here returns
    // from this helper alone; the caller goes on, with the failure recorded.
    static void touch(const QString& path)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }

    // Gets or creates the dialog, sets its mode before it is shown and waits until its window is
    // active, since focus and key tests depend on that. QVERIFY cannot return from a function with
    // a result, so failure is handed back as a null pointer for the caller to check.
    frmOpen* shown(frmOpen::Mode mode)
    {
        frmOpen* d = frmOpen::instance();
        d->setMode(mode);
        d->show();
        d->activateWindow();
        if (!QTest::qWaitForWindowActive(d))
            return nullptr;
        return d;
    }

    void closeDialog()
    {
        // Asked first because instance() would create a dialog just to cancel it.
        if (frmOpen::exists()) {
            frmOpen::instance()->Command1->click();
            QVERIFY(testsupport::waitFor([] {
                // Deletion asked for with deleteLater() is carried out when control returns to the
                // event loop, so it is forced here. Otherwise the old dialog could live on into
                // the next step of the test.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return !frmOpen::exists();
            }));
        }
    }

    // Finds a row of the directory list by its exact text, or gives null if there is none. The
    // list holds the path from the root down and then the subdirectories, so the last match is the
    // deepest one: should a folder above also be called "inner", the subdirectory "inner" is still
    // the one chosen.
    QListWidgetItem* dirRow(frmOpen* d, const QString& name)
    {
        const auto found = d->dirOpen->findItems(name, Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.back();
    }

    // A null item, as dirRow() gives for an unknown name, is recorded as a failure and nothing is
    // clicked. The calling test is not ended by it.
    void doubleClick(QListWidget* list, QListWidgetItem* item)
    {
        QVERIFY(item);
        testsupport::doubleClick(list, item);
    }

private slots:
    void initTestCase() { startDir = QDir::currentPath(); }

    // Builds the tree the expectations rest on. The hidden folder must stay out of the directory
    // list and notes.txt out of the file list. "b.bmp" and "FACE.BMP" show the sorting: by plain
    // character codes the capital F would come first, while the tests expect b.bmp first.
    void init()
    {
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        QDir d(tmp->path());
        QVERIFY(d.mkpath("Pics/inner"));
        QVERIFY(d.mkpath("Pics/.hidden"));
        QVERIFY(d.mkpath("Pics/zoo"));
        QVERIFY(d.mkpath("Pics/Attic"));
        for (const char* n : {"Pics/FACE.BMP", "Pics/b.bmp", "Pics/notes.txt", "Pics/inner/deep.bmp"})
            touch(tmp->filePath(n));
        // Comes before any dialog exists, because a new dialog opens in the current directory.
        QVERIFY(QDir::setCurrent(tmp->filePath("Pics")));
        QVERIFY(testsupport::startWithParts(form, ui));
        reports.clear();
        // Replaces the way errors are shown, so they can be counted and compared here. The lambda
        // keeps a pointer to this object and is therefore taken out again in cleanup().
        fileactions::setReporter([this](const QString& a, const QString& b) { reports.push_back({a, b}); });
    }

    // The order matters: the dialog is closed while the form still lives, the reporter is removed
    // after that, and the process leaves the temporary folder before the folder is deleted, so
    // that it is not left standing in a directory that is gone.
    void cleanup()
    {
        closeDialog();
        fileactions::setReporter({});
        form.reset();
        QDir::setCurrent(startDir);
        tmp.reset();
    }

    void windowAndTexts()
    {
        // Taken without shown(), so the values below are those of creation, before a mode is set
        // or the window appears.
        frmOpen* d = frmOpen::instance();
        QCOMPARE(d->windowTitle(), QStringLiteral("files"));
        QVERIFY(d->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(d->size(), QSize(328, 253));
        QCOMPARE(d->palette().color(QPalette::Window), QColor(192, 192, 192));
        QCOMPARE(d->Command1->text(), QStringLiteral("C a n c e l"));
        QCOMPARE(d->cmdOpen[0]->text(), QStringLiteral("O   k"));
        // The default button is what Enter presses from elsewhere in the dialog;
        // enterInDirectoryListPressesOk() relies on it.
        QVERIFY(d->cmdOpen[0]->isDefault());
        QCOMPARE(d->Label1->text(), QStringLiteral(" directory:(&D)"));
        QCOMPARE(d->lblOpen[0]->text(), QStringLiteral(" file name:(&N)"));
        QCOMPARE(d->lblOpen[3]->text(), QStringLiteral(" drive:(&V)"));
        QCOMPARE(d->BmpOpen->text(), QStringLiteral("*.bmp"));
        QCOMPARE(d->filOpen->pattern(), QStringLiteral("*.bmp;*.png;*.jpg;*.jpeg;*.jpe;*.gif;*.webp;*.tif;*.tiff;"
                                                       "*.heic;*.heif;*.hif;*.avif"));
        const QString here = QDir::currentPath();
        QCOMPARE(d->dirOpen->path(), here);
        QCOMPARE(d->filOpen->path(), here);
        QCOMPARE(d->lblOpen[1]->text(), here);
        // driveOf() gives an index into the drive list for a path. The root of that entry must be
        // the drive selected at the start, whatever is mounted on the machine running the test.
        QCOMPARE(d->drvOpen->drive(), d->drvOpen->drives()[filelists::driveOf(d->drvOpen->drives(), here)].root);
        // The cast gives both sides of the comparison the same type as the field.
        QCOMPARE(d->grabX, int16_t(0));
        QCOMPARE(d->grabbing, int16_t(0));
    }

    // The trailing figures are the source of the rectangles: for Command1, 3000 / 15 = 200, 3300 /
    // 15 = 220, 1815 / 15 = 121 and 315 / 15 = 21. The divisions come out even, so no rounding is
    // involved. Label2 spans columns 16 to 328 and so runs one pixel past the window, whose last
    // column is 327. Pixel positions used in the painting tests below follow from these
    // rectangles.
    void controlRectangles_data()
    {
        // The layout's twips, 15 to a pixel.
        testsupport::placementRows({
            {"Command1", "Command1", {200, 220, 121, 21}},    // 3000, 3300, 1815, 315
            {"BmpOpen", "BmpOpen", {8, 220, 177, 20}},        // 120, 3300, 2655, 300
            {"filOpen", "filOpen", {200, 24, 121, 171}},      // 3000, 360, 1815, 2565
            {"dirOpen", "dirOpen", {8, 24, 177, 92}},         // 120, 360, 2655, 1380
            {"drvOpen", "drvOpen", {8, 136, 177, 18}},        // 120, 2040, 2655, 270
            {"cmdOpen(0)", "cmdOpen_0", {200, 200, 121, 21}}, // 3000, 3000, 1815, 315
            {"Label1", "Label1", {14, 156, 161, 21}},         // 210, 2340, 2415, 315
            {"lblOpen(0)", "lblOpen_0", {14, 200, 161, 21}},  // 210, 3000, 2415, 315
            {"lblOpen(3)", "lblOpen_3", {14, 116, 145, 21}},  // 210, 1740, 2175, 315
            {"lblOpen(1)", "lblOpen_1", {8, 180, 153, 17}},   // 120, 2700, 2295, 255
            {"Label2", "Label2", {16, 6, 313, 10}},           // 240, 90, 4695, 150
        });
    }
    void controlRectangles() { testsupport::checkPlacement(frmOpen::instance()); }

    void coloursAndFonts()
    {
        frmOpen* d = frmOpen::instance();
        QCOMPARE(d->BmpOpen->palette().color(QPalette::Text), QColor(0, 0, 128));
        QCOMPARE(d->BmpOpen->palette().color(QPalette::Base), QColor(192, 192, 192));
        QVERIFY(d->BmpOpen->font().bold() && d->BmpOpen->font().italic());
        QCOMPARE(d->BmpOpen->font().pointSizeF(), 13.5);
        QVERIFY(!d->BmpOpen->hasFrame());
        QCOMPARE(d->filOpen->palette().color(QPalette::Text), QColor(255, 255, 255));
        QCOMPARE(d->filOpen->palette().color(QPalette::Base), QColor(0, 0, 0));
        QCOMPARE(d->filOpen->font().pointSizeF(), 9.75);
        QCOMPARE(d->dirOpen->palette().color(QPalette::Text), QColor(255, 255, 0));
        QVERIFY(d->dirOpen->font().underline());
        QCOMPARE(d->drvOpen->palette().color(QPalette::Button), QColor(128, 128, 128));
        // The drop-down, a window of its own, in the list's colours too.
        d->drvOpen->showPopup();
        // The palette is copied and the popup hidden before the comparisons, because a failing
        // comparison returns at once and would leave the popup open.
        const QPalette popup = d->drvOpen->view()->palette();
        d->drvOpen->hidePopup();
        // Drawn as a list or, by this style, as a menu: both sets of roles.
        for (auto r : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
            QCOMPARE(popup.color(r), QColor(255, 255, 255));
        for (auto r : {QPalette::Base, QPalette::Window, QPalette::Button})
            QCOMPARE(popup.color(r), QColor(128, 128, 128));
        QVERIFY(d->drvOpen->font().bold());
        QCOMPARE(d->drvOpen->font().pointSizeF(), 7.5);
        // The three captions that carry an access key share one look; the path display,
        // lblOpen[1], has its own colour and is checked separately.
        for (QLabel* l : {d->Label1, d->lblOpen[0], d->lblOpen[3]}) {
            QCOMPARE(l->palette().color(QPalette::WindowText), QColor(128, 0, 128));
            QVERIFY(l->font().bold());
            QCOMPARE(l->font().pointSizeF(), 13.5);
        }
        QCOMPARE(d->Label2->palette().color(QPalette::WindowText), QColor(255, 255, 255));
        QCOMPARE(d->Label2->palette().color(QPalette::Window), QColor(0, 0, 0));
        QCOMPARE(d->lblOpen[1]->palette().color(QPalette::WindowText), QColor(128, 128, 128));
        for (QPushButton* b : {d->cmdOpen[0], d->Command1}) {
            QVERIFY(b->font().italic());
            QCOMPARE(b->font().pointSizeF(), 8.25);
        }
    }

    // Compares the bead with a drawing of it in letters, so a changed pixel shows up with its
    // place. In row 1, "..MDM...", the pixel at x = 3 is D and must be (102, 102, 102), while its
    // neighbours at 2 and 4 are M, 153. The band is sampled at two opposite corners and near the
    // middle.
    void beadArtPixelForPixel()
    {
        // . ground (204), D dark (102), M mid (153), W white.
        const char* rows[6] = {"........", "..MDM...", "..DDDW..", "..MDMW..", "...WW...", "........"};
        const QImage bead(":/art/dialog_bead.bmp");
        QCOMPARE(bead.size(), QSize(8, 6));
        QCOMPARE(bead.depth(), 32); // read back as RGB32 from a 24-bit file
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                // Letters other than D, M and W fall through to the ground value, 204.
                const int v = rows[y][x] == 'D' ? 102 : rows[y][x] == 'M' ? 153 : rows[y][x] == 'W' ? 255 : 204;
                QCOMPARE(QColor(bead.pixel(x, y)), QColor(v, v, v));
            }
        const QImage band(":/art/dialog_band.bmp");
        QCOMPARE(band.size(), QSize(161, 18));
        for (QPoint p : {QPoint(0, 0), QPoint(160, 17), QPoint(80, 9)})
            QCOMPARE(QColor(band.pixel(p)), QColor(255, 204, 204));
    }

    void paintedFrameBeadsAndBand()
    {
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        const QImage img = d->grab().toImage();
        // Reads a pixel of the grabbed window as a colour. Coordinates are window pixels from 0,
        // so in a window of 328 by 253 the last column is 327 and the last row 252.
        auto at = [&img](int x, int y) { return QColor(img.pixel(x, y)); };
        // Raised frame: white top and left, grey right and bottom.
        QCOMPARE(at(0, 120), QColor(Qt::white));
        // The second white column: the left edge is two pixels wide, as is the grey bottom edge at
        // rows 251 and 252.
        QCOMPARE(at(1, 120), QColor(Qt::white));
        QCOMPARE(at(200, 0), QColor(Qt::white));
        QCOMPARE(at(327, 120), QColor(128, 128, 128));
        QCOMPARE(at(200, 252), QColor(128, 128, 128));
        QCOMPARE(at(200, 251), QColor(128, 128, 128));
        // Engraved line under the name box.
        QCOMPARE(at(100, 240), QColor(Qt::white));
        QCOMPARE(at(100, 241), QColor(128, 128, 128));
        // Band beyond the path display's reach.
        QCOMPARE(at(175, 188), QColor(255, 204, 204));
        // Beads, the columns in front of the captions.
        const QImage bead(":/art/dialog_bead.bmp");
        // The tops lie 8 pixels below those of the captions: 116 + 8 = 124, 156 + 8 = 164, 200 + 8
        // = 208. Beads start at x = 8 and the captions at x = 14, which leaves the first 6 of a
        // bead's 8 columns to compare.
        for (int top : {124, 164, 208})
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 6; ++x)
                    QCOMPARE(at(8 + x, top + y), QColor(bead.pixel(x, y)));
    }

    // The closed drive list is flat grey with white marks (its drive and its arrow), as the
    // other lists are flat in their colours: no raised button, no gradient.
    void driveListFlatGrey()
    {
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        // The look being checked is that of the unfocused control, so the test first makes sure
        // that the focus is elsewhere.
        QVERIFY(!d->drvOpen->hasFocus());
        const QImage img = d->grab().toImage();
        const QRect box(8, 136, 177, 18);
        QCOMPARE(d->drvOpen->geometry(), box);
        const QColor grey(128, 128, 128);
        int white = 0, ground = 0, other = 0;
        // QRect's bottom() and right() are the last row and column inside the rectangle, here 153
        // and 184, hence the <= in these loops.
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) {
                const QColor c(img.pixel(x, y));
                // Sorts a pixel into white, ground or other. A neutral grey lighter than 128
                // counts as neither, being the soft edge of a mark; a tinted pixel, or a grey
                // darker than the ground such as a button's shadow, counts as other and fails the
                // test.
                if (c == QColor(Qt::white))
                    ++white;
                else if (c == grey)
                    ++ground;
                // Anti-aliased edges of the white marks lie between the two.
                else if (!(c.red() == c.green() && c.green() == c.blue() && c.red() > 128))
                    ++other;
            }
        QCOMPARE(other, 0);
        QVERIFY(white > 0);
        // The list covers 177 * 18 = 3186 pixels, so at least 2867 of them must be plain ground.
        // This keeps the allowance for soft edges from letting a gradient through.
        QVERIFY2(ground >= box.width() * box.height() * 9 / 10, qPrintable(QString::number(ground)));
        // The edges and the empty middle are the ground itself.
        for (int x = box.left(); x <= box.right(); ++x) {
            QCOMPARE(QColor(img.pixel(x, box.top())), grey);
            QCOMPARE(QColor(img.pixel(x, box.bottom())), grey);
        }
        // Column 8 + 120 = 128 lies between the drive's text on the left and the arrow on the
        // right.
        for (int y = box.top(); y <= box.bottom(); ++y)
            QCOMPARE(QColor(img.pixel(box.left() + 120, y)), grey);
    }

    void centredOnEveryCreation()
    {
        // Half the dialog's size in twips is taken from the middle of the screen: 328 * 15 / 2 =
        // 2460 and 253 * 15 / 2 = 1897.5.
        const QPoint centre(twips::toPixels(twips::screenWidth() / 2.0 - 2460),
                            twips::toPixels(twips::screenHeight() / 2.0 - 1897.5));
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        QCOMPARE(d->frameGeometry().topLeft(), centre);
        d->move(10, 20);
        // The window system may carry out a move later than the call, so the position is awaited
        // rather than read at once.
        QVERIFY(testsupport::waitFor([d] { return d->frameGeometry().topLeft() == QPoint(10, 20); }));
        // The moved dialog is destroyed and a new one made; it must be centred again and not take
        // over the old position.
        closeDialog();
        d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        QCOMPARE(d->frameGeometry().topLeft(), centre);
    }

    void accessKeysGoToNameBox_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Alt+D") << int(Qt::Key_D);
        QTest::newRow("Alt+N") << int(Qt::Key_N);
        QTest::newRow("Alt+V") << int(Qt::Key_V);
    }
    // The three captions name the directory list, the file name and the drive, yet their keys all
    // lead to the name box. Focus is first put on Command1, as the name box has it when the dialog
    // opens and the test would otherwise pass without the key doing a thing.
    void accessKeysGoToNameBox()
    {
        QFETCH(int, key);
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        d->Command1->setFocus();
        QVERIFY(testsupport::waitFor([d] { return d->Command1->hasFocus(); }));
        QTest::keyClick(d->Command1, Qt::Key(key), Qt::AltModifier);
        QVERIFY(testsupport::waitFor([d] { return d->BmpOpen->hasFocus(); }));
    }

    void tabOrderSkipsDisabledFileList_data()
    {
        QTest::addColumn<bool>("open");
        QTest::newRow("open") << true;
        QTest::newRow("save") << false;
    }
    // Walks the focus with Tab from the name box and records where it lands. In Open mode six
    // stops lead back to the name box. In Save mode the file list is left out, so the round has
    // five stops and the sixth Tab arrives at the directory list again.
    void tabOrderSkipsDisabledFileList()
    {
        QFETCH(bool, open);
        frmOpen* d = shown(open ? frmOpen::Mode::Open : frmOpen::Mode::Save);
        QVERIFY(d);
        QVERIFY(testsupport::waitFor([d] { return d->BmpOpen->hasFocus(); }));
        QList<QWidget*> seen;
        for (int i = 0; i < 6; ++i) {
            // Sent to whichever widget has the focus now, since the receiver changes with each
            // step.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            seen << QApplication::focusWidget();
        }
        QList<QWidget*> want{d->dirOpen, d->filOpen, d->cmdOpen[0], d->Command1, d->drvOpen, d->BmpOpen};
        if (!open)
            want = {d->dirOpen, d->cmdOpen[0], d->Command1, d->drvOpen, d->BmpOpen, d->dirOpen};
        QCOMPARE(seen, want);
    }

    void directoryListDrawsPathThenVisibleSubdirectories()
    {
        frmOpen* d = frmOpen::instance();
        const QString here = QDir::currentPath();
        // For a current directory of /tmp/x/Pics the parts are tmp, x and Pics. The rows expected
        // are "/", tmp, x, Pics, Attic, inner, zoo, with levels 0, 1, 2, 3, 4, 4, 4.
        const QStringList parts = here.split('/', Qt::SkipEmptyParts);
        QStringList names, paths;
        QList<int> levels;
        for (int i = 0; i < d->dirOpen->count(); ++i) {
            names << d->dirOpen->item(i)->text();
            paths << d->dirOpen->item(i)->data(DirListBox::PathRole).toString();
            levels << d->dirOpen->item(i)->data(DirListBox::LevelRole).toInt();
        }
        QStringList wantNames{"/"};
        wantNames << parts << QStringList{"Attic", "inner", "zoo"};
        QCOMPARE(names, wantNames);
        QList<int> wantLevels;
        for (int i = 0; i <= parts.size(); ++i)
            wantLevels << i;
        wantLevels << parts.size() + 1 << parts.size() + 1 << parts.size() + 1;
        QCOMPARE(levels, wantLevels);
        // The root takes row 0, so the current folder sits at the row numbered by the count of its
        // parts, 3 in the example above.
        QCOMPARE(paths[parts.size()], here);
        QCOMPARE(paths.back(), here + "/zoo");
        QCOMPARE(d->dirOpen->currentItem()->text(), parts.back());
        // Shows both filter and order: notes.txt is left out, FACE.BMP matches "*.bmp" despite its
        // capitals, and sorting ignores case.
        QCOMPARE(d->filOpen->names(), (QStringList{"b.bmp", "FACE.BMP"}));
    }

    // Moving to another folder reads that folder only: the one left is not listed again
    // (as the system sees it: no open of the folder left).
    void directoryChangeReadsOnlyTheNewFolder()
    {
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        // Non-blocking, so that the read loop below ends when no events are left instead of
        // waiting for more.
        const int ino = inotify_init1(IN_NONBLOCK);
        QVERIFY(ino >= 0);
        // A failed check returns from the middle of the function; the guard closes the descriptor
        // then too.
        auto closeIno = qScopeGuard([&] { ::close(ino); });
        // The watch starts after the dialog is up, so the first listing of the folder is not
        // counted.
        QVERIFY(inotify_add_watch(ino, QFile::encodeName(tmp->filePath("Pics")).constData(), IN_OPEN) >= 0);
        doubleClick(d->dirOpen, dirRow(d, "inner"));
        QCOMPARE(d->filOpen->names(), QStringList{"deep.bmp"});
        // Gives a repeated listing that was merely queued the chance to run before the events are
        // counted.
        QCoreApplication::processEvents();
        int opens = 0;
        char buf[4096];
        for (ssize_t n; (n = ::read(ino, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + n;) {
                // The buffer holds records of varying length: a fixed header followed by len bytes
                // of name. The pointer therefore advances by both. An event on something inside
                // the folder, such as opening "inner", carries a name, while one on the watched
                // folder itself has len 0.
                auto* ev = reinterpret_cast<inotify_event*>(p);
                opens += (ev->mask & IN_OPEN) && ev->len == 0 ? 1 : 0; // the folder itself
                p += sizeof(inotify_event) + ev->len;
            }
        QCOMPARE(opens, 0);
    }

    // A name that is not UTF-8: listed and shown with a replacement character, picked and
    // opened with its exact bytes; a folder of such a name becomes the current directory
    // exactly.
    void namesNotUtf8ShownReplacedTakenExactly()
    {
        // Paths with the odd byte are built as raw bytes and passed to system calls, because a
        // lone \xe9 is not valid UTF-8 and would not survive an ordinary conversion to QString and
        // back.
        const QByteArray pics = QFile::encodeName(tmp->filePath("Pics"));
        QImage img(31, 17, QImage::Format_RGB32);
        img.fill(qRgb(10, 200, 30));
        QVERIFY(img.save(tmp->filePath("plain.bmp"), "BMP"));
        // The picture is saved under a plain name, which QImage can take, and then renamed to the
        // bytes wanted. Its unusual size, 31 by 17, later proves that this very file was opened.
        QCOMPARE(::rename(QFile::encodeName(tmp->filePath("plain.bmp")).constData(),
                          (pics + "/latin\xe9.bmp").constData()),
                 0);
        QCOMPARE(::mkdir((pics + "/dossier\xe9").constData(), 0755), 0);
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        const QString shownName = QStringLiteral("latin") + QChar(QChar::ReplacementCharacter) + ".bmp";
        QListWidgetItem* item = d->filOpen->findItems(shownName, Qt::MatchExactly).value(0);
        QVERIFY(item);
        // Item views receive mouse events on their viewport, and visualItemRect() is in the
        // viewport's coordinates.
        QTest::mouseClick(d->filOpen->viewport(), Qt::LeftButton, {}, d->filOpen->visualItemRect(item).center());
        QCOMPARE(d->BmpOpen->text(), shownName);
        // The box shows the replacement character, from which the byte could not be recovered.
        // chosenName() must therefore carry the name of the picked entry, not the text displayed.
        QCOMPARE(filename::toNative(d->chosenName()), QByteArray("latin\xe9.bmp"));
        // Edited, the box's text is what counts.
        d->BmpOpen->setText("other.bmp");
        QCOMPARE(d->chosenName(), QStringLiteral("other.bmp"));

        const QString dossier = QStringLiteral("dossier") + QChar(QChar::ReplacementCharacter);
        doubleClick(d->dirOpen, dirRow(d, dossier));
        QCOMPARE(filename::toNative(d->dirOpen->path()), pics + "/dossier\xe9");
        // Asks the system itself, so the bytes are compared without a conversion by Qt in between.
        // The buffer is zero-filled and the comparison takes the part up to the first zero.
        QByteArray cwd(4096, 0);
        QVERIFY(::getcwd(cwd.data(), size_t(cwd.size())));
        QCOMPARE(QByteArray(cwd.constData()), pics + "/dossier\xe9");
        QCOMPARE(d->lblOpen[1]->text(), tmp->filePath("Pics/") + dossier);

        // Back up, and open the picture by a double-click: the file of exactly that name.
        doubleClick(d->dirOpen, dirRow(d, "Pics"));
        item = d->filOpen->findItems(shownName, Qt::MatchExactly).value(0);
        QVERIFY(item);
        doubleClick(d->filOpen, item);
        testsupport::readingsDone();
        QVERIFY(reports.isEmpty());
        QCOMPARE(ui->Picture1->image().size(), QSize(31, 17));
        QCOMPARE(QColor(ui->Picture1->image().pixel(3, 3)), QColor(10, 200, 30));
        // The title shows the replaced form of the name, while the text of BmpName still converts
        // back to the exact bytes.
        QCOMPARE(form->windowTitle(), shownName + " / rupelo");
        QCOMPARE(filename::toNative(ui->BmpName->text()), QByteArray("latin\xe9.bmp"));
    }

    // Saving in a folder whose name is not UTF-8 writes the file in exactly that folder.
    void saveInFolderNamedNotUtf8()
    {
        const QByteArray pics = QFile::encodeName(tmp->filePath("Pics"));
        QCOMPARE(::mkdir((pics + "/dossier\xe9").constData(), 0755), 0);
        QImage img(9, 7, QImage::Format_RGB32);
        img.fill(qRgb(1, 2, 3));
        // Gives the form a picture to save, without a file name of its own.
        form->takePicture(img, Form1::PictureFrom::Undo, QString(), Form1::Fitting::None);
        frmOpen* d = shown(frmOpen::Mode::Save);
        QVERIFY(d);
        doubleClick(d->dirOpen, dirRow(d, QStringLiteral("dossier") + QChar(QChar::ReplacementCharacter)));
        d->BmpOpen->setText("out.bmp");
        d->cmdOpen[0]->click();
        QVERIFY(testsupport::waitFor([] { return !fileactions::saveUnderWay(); }, 30000));
        QVERIFY(reports.isEmpty());
        struct stat st;
        // Looked up by raw bytes: a file written to a folder with the replacement character in its
        // name would not be found here.
        QCOMPARE(::stat((pics + "/dossier\xe9/out.bmp").constData(), &st), 0);
        // A row of 9 pixels at 3 bytes takes 27 bytes and is padded to a multiple of 4, giving 28.
        // With the 54 bytes of header the file has 54 + 196 = 250 bytes, which also shows that it
        // was written completely.
        QCOMPARE(qint64(st.st_size), qint64(54 + 7 * 28)); // header, 7 rows of 27 bytes padded to 28
    }

    // A named pipe in the folder is no picture: not listed, and named in the name box it
    // gets the open error at once (opening it would wait for a writer for ever).
    void namedPipeIsRefusedWithoutWaiting()
    {
        // The name matches the list's pattern, so it must be the kind of file that keeps the pipe
        // out of the list.
        QCOMPARE(::mkfifo(QFile::encodeName(tmp->filePath("Pics/pipe.bmp")).constData(), 0644), 0);
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        QCOMPARE(d->filOpen->names(), (QStringList{"b.bmp", "FACE.BMP"}));
        d->BmpOpen->setText("pipe.bmp");
        d->cmdOpen[0]->click();
        testsupport::readingsDone();
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.front().front(), QStringLiteral("そのやうなファイルは、"));
        QVERIFY(frmOpen::exists());
    }

    void selectionPutsBareNameInNameBox()
    {
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        QListWidgetItem* item = d->filOpen->findItems("FACE.BMP", Qt::MatchExactly).value(0);
        QVERIFY(item);
        QTest::mouseClick(d->filOpen->viewport(), Qt::LeftButton, {}, d->filOpen->visualItemRect(item).center());
        QCOMPARE(d->BmpOpen->text(), QStringLiteral("FACE.BMP"));
    }

    void saveModeFileListIgnoresClicks()
    {
        frmOpen* d = shown(frmOpen::Mode::Save);
        QVERIFY(d);
        QCOMPARE(d->filOpen->names(), (QStringList{"b.bmp", "FACE.BMP"}));
        // Row 1 is FACE.BMP. Both a click and a double-click on it must leave the name box at its
        // pattern, load no picture and keep the dialog open.
        QListWidgetItem* item = d->filOpen->item(1);
        QTest::mouseClick(d->filOpen->viewport(), Qt::LeftButton, {}, d->filOpen->visualItemRect(item).center());
        doubleClick(d->filOpen, item);
        testsupport::readingsDone();
        QCOMPARE(d->BmpOpen->text(), QStringLiteral("*.bmp"));
        QVERIFY(frmOpen::exists() && d->isVisible());
        QVERIFY(reports.isEmpty());
        QVERIFY(!ui->Picture1->isVisible());
    }

    void directoryChangeResetsNameBoxAndFollowsCurrentDirectory()
    {
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        // A typed name makes the reset visible; the box starts with "*.bmp", so without this the
        // check below would prove nothing.
        d->BmpOpen->setText("typed.bmp");
        QListWidgetItem* inner = dirRow(d, "inner");
        QVERIFY(inner);
        doubleClick(d->dirOpen, inner);
        const QString innerPath = tmp->filePath("Pics/inner");
        QCOMPARE(d->dirOpen->path(), innerPath);
        QCOMPARE(d->BmpOpen->text(), QStringLiteral("*.bmp"));
        QCOMPARE(d->filOpen->path(), innerPath);
        QCOMPARE(d->filOpen->names(), QStringList{"deep.bmp"});
        QCOMPARE(d->lblOpen[1]->text(), innerPath);
        QCOMPARE(QDir::currentPath(), innerPath);
        QVERIFY(reports.isEmpty());
        QVERIFY(d->isVisible());

        // Climbing back up through an ancestor row.
        doubleClick(d->dirOpen, dirRow(d, "Pics"));
        QCOMPARE(QDir::currentPath(), tmp->filePath("Pics"));
        QCOMPARE(d->filOpen->names(), (QStringList{"b.bmp", "FACE.BMP"}));
    }

    // Enter in the directory list presses the default button, "O   k", on the name box's
    // text; the directory picked in the list stays unopened.
    void enterInDirectoryListPressesOk_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
    }
    void enterInDirectoryListPressesOk()
    {
        QFETCH(int, key);
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        const QString here = d->dirOpen->path();
        d->BmpOpen->setText("typed.bmp");
        d->dirOpen->setFocus();
        // Selecting the row without activating it sets up the question: Enter must act on the
        // typed name, not on this folder.
        d->dirOpen->setCurrentItem(dirRow(d, "inner"));
        QTest::keyClick(d->dirOpen, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        testsupport::readingsDone();
        // No such file: the open's error, and the dialog stays where it was.
        QCOMPARE(reports.size(), 1);
        QVERIFY(d->isVisible());
        QCOMPARE(d->dirOpen->path(), here);
        QCOMPARE(QDir::currentPath(), here);
        QCOMPARE(d->BmpOpen->text(), QStringLiteral("typed.bmp"));
    }

    void vanishedDirectoryKeepsThePreviousOne()
    {
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        d->BmpOpen->setText("typed.bmp");
        // The row is fetched before the folder is removed. The list has not been read again by
        // then, so the entry can still be double-clicked.
        QListWidgetItem* zoo = dirRow(d, "zoo");
        QVERIFY(zoo);
        QVERIFY(QDir(tmp->filePath("Pics/zoo")).removeRecursively());
        doubleClick(d->dirOpen, zoo);
        QCOMPARE(d->dirOpen->path(), tmp->filePath("Pics"));
        QCOMPARE(QDir::currentPath(), tmp->filePath("Pics"));
        // The name box is reset when a change of folder succeeds; here the change fails and the
        // typed text has to survive.
        QCOMPARE(d->BmpOpen->text(), QStringLiteral("typed.bmp"));
    }

    // The dialog itself is destroyed in between, so the folder is carried over by the process's
    // current directory. The name box, in contrast, starts afresh with its pattern.
    void reopeningStartsWhereTheUserNavigated()
    {
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        QCOMPARE(d->dirOpen->path(), tmp->filePath("Pics"));
        closeDialog();
        d = shown(frmOpen::Mode::Open);
        QCOMPARE(d->dirOpen->path(), tmp->filePath("Pics"));
        doubleClick(d->dirOpen, dirRow(d, "inner"));
        closeDialog();
        QCOMPARE(QDir::currentPath(), tmp->filePath("Pics/inner"));
        d = shown(frmOpen::Mode::Open);
        QCOMPARE(d->dirOpen->path(), tmp->filePath("Pics/inner"));
        QCOMPARE(d->filOpen->names(), QStringList{"deep.bmp"});
        QCOMPARE(d->BmpOpen->text(), QStringLiteral("*.bmp"));
    }

    // Whatever closes it, the next touch, even before the event loop has run again, creates
    // a new dialog with its creation steps rather than finding the closing one.
    void closedDialogIsGoneAtOnce()
    {
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        // Turns null by itself when the dialog is deleted, which makes it possible to ask about
        // the old dialog without touching freed memory.
        QPointer<frmOpen> old(d);
        // Position and text are altered so that a reused dialog would be told from a new one.
        d->move(10, 20);
        d->BmpOpen->setText("b.bmp");
        d->Command1->click();
        QVERIFY(!frmOpen::exists());
        frmOpen* again = frmOpen::instance();
        // If the old dialog has already been deleted, the new one may lie at the same address, so
        // the pointers are compared only while the old one still exists.
        QVERIFY(old.isNull() || again != old.data());
        QCOMPARE(again->BmpOpen->text(), QStringLiteral("*.bmp"));
        QCOMPARE(again->pos(), QPoint(twips::toPixels(twips::screenWidth() / 2.0 - 2460),
                                      twips::toPixels(twips::screenHeight() / 2.0 - 1897.5)));
        // Deleting the dialog directly, without Cancel, must also make exists() false.
        delete again;
        QVERIFY(!frmOpen::exists());
    }

    void cancelDestroysAndChangesNothing()
    {
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        QPointer<frmOpen> guard(d);
        d->BmpOpen->setText("b.bmp");
        d->Command1->click();
        QVERIFY(testsupport::waitFor([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return guard.isNull();
        }));
        QVERIFY(!frmOpen::exists());
        QVERIFY(reports.isEmpty());
        QVERIFY(!ui->Picture1->isVisible());
        QCOMPARE(form->windowTitle(), QStringLiteral("rupelo"));
    }

    void driveChangeReturnsToWhereTheUserWasOnIt()
    {
        // Two directories stand in for two mounted drives.
        QVERIFY(QDir(tmp->path()).mkpath("DriveB/sub"));
        const QString a = tmp->filePath("Pics"), b = tmp->filePath("DriveB");
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        // Index 0 is the root, 1 is Pics and 2 is DriveB. The current folder lies under both "/"
        // and Pics, and the text expected below shows that the closer of the two is selected.
        d->drvOpen->setDrives({{"/", ""}, {a, "A"}, {b, "B"}});
        d->drvOpen->setDrive(d->dirOpen->path());
        QCOMPARE(d->drvOpen->currentText(), a + "  [A]");
        doubleClick(d->dirOpen, dirRow(d, "inner"));
        QCOMPARE(QDir::currentPath(), a + "/inner");

        // Setting the index from code does not emit activated(), which Qt keeps for a choice made
        // by the user, so the signal is sent by hand.
        auto pick = [d](int i) {
            d->drvOpen->setCurrentIndex(i);
            emit d->drvOpen->activated(i);
        };
        d->BmpOpen->setText("typed.bmp");
        pick(2);
        QCOMPARE(d->dirOpen->path(), b);
        QCOMPARE(QDir::currentPath(), b);
        QCOMPARE(d->BmpOpen->text(), QStringLiteral("*.bmp"));
        QCOMPARE(d->filOpen->path(), b);
        // The folder reached on each drive is remembered separately: leaving DriveB in "sub" and
        // going to Pics gives "inner", visited earlier, and going back gives "sub".
        doubleClick(d->dirOpen, dirRow(d, "sub"));
        pick(1);
        QCOMPARE(d->dirOpen->path(), a + "/inner");
        QCOMPARE(d->drvOpen->drive(), a);
        pick(2);
        QCOMPARE(d->dirOpen->path(), b + "/sub");

        // A drive that cannot be entered keeps the previous drive and directory.
        QVERIFY(QDir(a).removeRecursively());
        d->BmpOpen->setText("typed.bmp");
        pick(1);
        QCOMPARE(d->dirOpen->path(), b + "/sub");
        QCOMPARE(d->drvOpen->drive(), b);
        QCOMPARE(d->BmpOpen->text(), QStringLiteral("typed.bmp"));
        QCOMPARE(QDir::currentPath(), b + "/sub");
    }

    // X, Y of the press and of the first move, in twips within the strip.
    void dragArithmetic_data()
    {
        QTest::addColumn<double>("downX");
        QTest::addColumn<double>("downY");
        QTest::addColumn<double>("moveX");
        QTest::addColumn<double>("moveY");
        QTest::newRow("pressed at the top edge jumps up 100") << 600.0 << 0.0 << 600.0 << 0.0;
        QTest::newRow("pressed near the bottom jumps down almost 50") << 600.0 << 149.0 << 600.0 << 149.0;
        QTest::newRow("at 100 twips no jump") << 600.0 << 100.0 << 600.0 << 100.0;
        QTest::newRow("grab point kept horizontally") << 600.4 << 50.0 << 1350.0 << 50.0;
        QTest::newRow("leftwards") << 3000.0 << 30.0 << 1500.0 << 130.0;
    }
    // Horizontally the window keeps the point where it was grabbed, rounded to a whole twip:
    // pressed at 600.4 and moved to 1350, it goes 750 twips, 50 pixels, to the right. Vertically
    // the place of the press plays no part and 100 is subtracted from the move's Y instead. A move
    // at Y = 0 thus lifts the window by 100 twips, about 7 pixels, and one at 149 lowers it by 49,
    // about 3.
    void dragArithmetic()
    {
        QFETCH(double, downX);
        QFETCH(double, downY);
        QFETCH(double, moveX);
        QFETCH(double, moveY);
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        // In twips, the unit of the mouse coordinates, so that rounding to pixels happens once, on
        // the final sum.
        const QPoint before = twips::outerPos(d);
        d->Label2_MouseDown(downX, downY);
        QCOMPARE(d->grabX, int16_t(std::lround(downX)));
        QCOMPARE(d->grabbing, int16_t(1));
        d->Label2_MouseMove(moveX, moveY);
        const QPoint want(twips::toPixels(before.x() + moveX - std::lround(downX)),
                          twips::toPixels(before.y() + moveY - 100));
        QVERIFY(testsupport::waitFor([&] { return d->frameGeometry().topLeft() == want; }));
        d->Label2_MouseUp(moveX, moveY);
        QCOMPARE(d->grabbing, int16_t(0));
        // Without a held button a move does nothing.
        d->Label2_MouseMove(moveX + 900, moveY + 900);
        // That nothing happens cannot be waited for, so a short pause gives a wrong move time to
        // show. It would be 900 / 15 = 60 pixels off.
        QTest::qWait(20);
        QCOMPARE(d->frameGeometry().topLeft(), want);
    }

    void dragWithRealMouseFollowsPointer()
    {
        frmOpen* d = shown(frmOpen::Mode::Open);
        QVERIFY(d);
        // In pixels here, since the events below are real mouse events in pixels; 40 pixels across
        // the strip are 600 twips.
        const QPoint start = d->frameGeometry().topLeft();
        // Pressed at the strip's top row: the first move lifts the window by 100 twips (7 px).
        QTest::mousePress(d->Label2, Qt::LeftButton, {}, QPoint(40, 0));
        QTest::mouseMove(d->Label2, QPoint(40, 0));
        QVERIFY(testsupport::waitFor([&] { return d->frameGeometry().topLeft() == start + QPoint(0, -7); }));
        // The pointer, unmoved on the screen, now lies 7 px down in the strip: the window stays.
        QTest::mouseMove(d->Label2, QPoint(40, 7));
        QTest::qWait(20);
        QCOMPARE(d->frameGeometry().topLeft(), start + QPoint(0, -7));
        // The pointer goes from 40 to 70 within the strip, so the window follows by 30 pixels.
        QTest::mouseMove(d->Label2, QPoint(70, 7));
        QVERIFY(testsupport::waitFor([&] { return d->frameGeometry().topLeft() == start + QPoint(30, -7); }));
        // The window has moved 30 pixels to the right under the pointer, which puts the pointer
        // back at 40 in the strip.
        QTest::mouseRelease(d->Label2, Qt::LeftButton, {}, QPoint(40, 7));
        QCOMPARE(d->grabbing, int16_t(0));
    }
};

// Supplies main() with an application object and runs the private slots as tests. The class is
// declared in this source, so its generated meta-object code has to be included after it.
QTEST_MAIN(TestFrmOpen)
#include "test_frmopen.moc"
