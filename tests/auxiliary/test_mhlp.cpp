/*
 * Tests the help window in two ways: its static content and layout are read from an instance taken
 * directly, and its behaviour is driven through the main window's help command. That command
 * blocks in a modal loop, so withHelp() queues a callback that runs inside the loop, acts on the
 * window and closes it. Callbacks copy what they see into locals of the test, and the comparisons
 * follow once the command has returned and the window is gone. Init and cleanup give every data
 * row a new main window and remove any help window still alive. The expected text is spelt out
 * here separately, so a changed character in the window's own text shows up as a difference.
 */
#include "auxiliary/mHlp.h"
#include "main/Form1.h"
#include "platform/twips.h"
#include "mainwindow.h"
#include "testsupport.h"

#include <QClipboard>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QtTest>
#include <optional>

namespace {
// The usage text, written out code point by code point.
const char16_t* const usage[25] = {
    u"\u307e\u3065\u3001\u4f55\u3067\u3082\uff25\u304b\u3089\u53d6\u308a\u5408\u3048\u305a\u4eba\u306e ",
    u"\u9854\u304c\u5199\u3063\u3066\u308b bmp\u753b\u50cf\u3092\u958b\u3044\u3066 ",
    u"\u4e0b\u3055\u3044\u3002 ",
    u"bmp\u4ee5\u5916\u306e\u753b\u50cf\u306f\u3001\u4ed6\u306e\u30d3\u30e5\u30fc\u30ef ",
    u"(web\uff8c\uff9e\uff97\uff73\uff7b\uff9e,GV,QT,\u7b49\u3005)\u304b\u3089 ",
    u"copy & paste \u3067\u6301\u3063\u3066\u3053\u308c\u307e\u3059\u3002 ",
    u"win95\u306e\u30c9\u30e9\u30c3\u30b0\u30c9\u30ed\u30c3\u30d7\u3082\u5bfe\u5fdc\u3002 ",
    u"\uff08\u305f\u3060\u3057\uff11\u500b\u305a\u3064\u306b\u9650\u308b!!\uff09 ",
    u"",
    u"\u8868\u60c5\u8abf\u7bc0\u30b9\u30af\u30ed\u30fc\u30eb\u30d0\u30fc\u3067\u3001\u7b11\u5ea6\u3001 ",
    u"\u6012\u5ea6\u3092\u6c7a\u3081\u308b\u3002 ",
    u"(\u00b175% \u304c\u7a0b\u826f\u3044\u306a..) ",
    u"",
    u"\u56f3\uff11\u306e\u3088\u3046\u306b\u3001\u5de6\u4e0a\u304b\u3089\u53f3\u4e0b\u306b ",
    u"\u304b\u3051\u3066\u30de\u30a6\u30b9\u3067\u9854\u3092\u56f2\u3093\u3067\u4e0b\u3055\u3044\u3002 ",
    u"",
    u"\u30dc\u30bf\u30f3\u3092\u96e2\u3059\u3068\u30ec\u30f3\u30c0\u30ea\u30f3\u30b0\u3092\u958b\u59cb ",
    u"\u3057\u307e\u3059\u3002 ",
    u"",
    u"\u56f3\uff12\u3067\u30ec\u30f3\u30c0\u30ea\u30f3\u30b0\u5b8c\u4e86\u3002 ",
    u"",
    u"save as\u30e1\u30cb\u30e5\u30fc\u3067\u3001\u6b64\u306e\u753b\u50cf\u304c ",
    u"\u4fdd\u5b58\u3055\u308c\u307e\u3059\u3002 ",
    u"",
    u"\u30b2\u30ed\u3084\u3070 \uff01\uff01 ",
};

// Joins the table into the full text: one line break in front, then one after each of the 25
// entries. That makes 26 breaks, so splitting on them yields 27 pieces, the first and last of them
// empty.
QString expectedText()
{
    QString t = QStringLiteral("\r\n");
    for (const char16_t* l : usage)
        t += QString::fromUtf16(l) + QStringLiteral("\r\n");
    return t;
}

// Spells a string as hexadecimal UTF-16 units, so that a failed comparison shows exactly which
// character differs, even between full-width and half-width look-alikes. For example, the caption
// of zu1 becomes "56f3 20 31".
QString codePoints(const QString& s)
{
    QStringList out;
    for (QChar c : s)
        out << QString::number(c.unicode(), 16);
    return out.join(' ');
}
} // namespace

class TestHelp : public QObject {
    Q_OBJECT

    std::unique_ptr<Form1> form;
    // Filled by init() together with form and describes that form, so use it only while the form
    // of the current test is alive.
    std::optional<Form1Parts> ui;

    // Run the help command; inside() runs from within its modal loop once the window is up
    // and must close it. Returns when the command has returned.
    void withHelp(const std::function<void(mHlp*)>& inside)
    {
        // Set as soon as the callback fires, whether or not a help window was found, so that a
        // callback that never ran is told apart from one that found nothing.
        bool ran = false;
        // Must be queued before the command is called, because MMhelp_Click() does not return
        // until the window closes. The zero timer then fires from the modal loop's own event
        // processing.
        QTimer::singleShot(0, form.get(), [&] {
            auto* w = qobject_cast<mHlp*>(testsupport::waitForModal());
            ran = true;
            // Without a help window the callback is skipped and the caller's locals keep their
            // initial values. Each test chooses those so that at least one of its later checks
            // fails.
            if (!w)
                return;
            // A failing QVERIFY in the callback returns only from the callback. Control still
            // comes back here, and the clean-up below can end the modal loop.
            inside(w);
            // A failed check must not leave the window open.
            if (mHlp::exists())
                mHlp::instance()->done(0);
        });
        // Blocks until the window has been closed from inside the callback above.
        form->MMhelp_Click();
        QVERIFY(ran);
        QVERIFY(!mHlp::exists());
    }

private slots:
    // Qt Test calls this before each test and each data row, so no state of the main window
    // carries over from one row to the next.
    void init()
    {
        QVERIFY(testsupport::startWithParts(form, ui));
    }
    void cleanup()
    {
        // Tests such as layout() take an instance without running the modal command and leave it
        // standing. It is removed here, before the main window goes. Asking exists() first
        // matters, since instance() hands out a window even when none was opened.
        if (mHlp::exists())
            delete mHlp::instance();
        form.reset();
    }

    void usageTextCodePoints()
    {
        const QString got = mHlp::usageText();
        const QString want = expectedText();
        QCOMPARE(codePoints(got), codePoints(want));
        // Every line but the empty ones ends in one half-width space.
        const QStringList lines = got.split(QStringLiteral("\r\n"));
        // 25 lines plus the empty pieces before the first break and after the last one.
        QCOMPARE(lines.size(), 27);
        QVERIFY(lines.first().isEmpty());
        QVERIFY(lines.last().isEmpty());
        // Indexes 1 to 25 are the usage lines themselves; 0 and 26 are the empty ends checked
        // above.
        for (int i = 1; i <= 25; ++i)
            QCOMPARE(lines[i].isEmpty() || (lines[i].endsWith(' ') && !lines[i].endsWith(QStringLiteral("  "))), true);
    }

    // Positions are in twips, 15 to a pixel, and are half of screen minus window. For 800 x 800
    // and a 503 x 364 window: (12000 - 7545) / 2 = 2227.5 and (12000 - 5460) / 2 = 3270. Halves
    // are kept, not rounded.
    void centredPos_data()
    {
        QTest::addColumn<QSize>("screenPx");
        QTest::addColumn<QSize>("outerPx");
        QTest::addColumn<QPointF>("want");
        QTest::newRow("800x800") << QSize(800, 800) << QSize(503, 364) << QPointF(2227.5, 3270);
        QTest::newRow("1024x768") << QSize(1024, 768) << QSize(499, 361) << QPointF(3937.5, 3052.5);
        // A window larger than the screen gets a negative position, not one held at zero: (6000 -
        // 7545) / 2 = -772.5.
        QTest::newRow("narrower than the window") << QSize(400, 600) << QSize(503, 364) << QPointF(-772.5, 1770);
        QTest::newRow("lower than the window") << QSize(640, 300) << QSize(503, 364) << QPointF(1027.5, -480);
        QTest::newRow("smaller both ways") << QSize(320, 200) << QSize(503, 364) << QPointF(-1372.5, -1230);
    }
    void centredPos()
    {
        QFETCH(QSize, screenPx);
        QFETCH(QSize, outerPx);
        QFETCH(QPointF, want);
        const QPointF got = mHlp::centredPos(screenPx * twips::perPixel, outerPx * twips::perPixel);
        QCOMPARE(got, want);
    }

    // Rectangles are left, top, width and height in pixels. Each caption starts three pixels below
    // its picture: Picture1 ends at 56 + 85 = 141 and zu1 starts at 144; Picture2 ends at 297 and
    // zu2 starts at 300.
    void layout_data()
    {
        testsupport::placementRows({
            {"Command1", "Command1", {384, 12, 97, 29}},
            {"Picture2", "Picture2", {376, 212, 111, 85}},
            {"Picture1", "Picture1", {376, 56, 111, 85}},
            {"Text1", "Text1", {8, 56, 353, 275}},
            {"zu2", "zu2", {408, 300, 45, 18}},
            {"zu1", "zu1", {408, 144, 49, 18}},
            {"Label1", "Label1", {8, 8, 337, 32}},
        });
    }
    void layout()
    {
        mHlp* w = mHlp::instance();
        QCOMPARE(w->size(), QSize(497, 338));
        QCOMPARE(w->windowTitle(), QStringLiteral(" h  e  l  p "));
        testsupport::checkPlacement(w);
    }

    void texts()
    {
        mHlp* w = mHlp::instance();
        QCOMPARE(codePoints(w->Command1->text()), codePoints(QString::fromUtf16(u"\u9589\u3058\u308c")));
        QCOMPARE(codePoints(w->zu1->text()), codePoints(QString::fromUtf16(u"\u56f3 1")));
        QCOMPARE(codePoints(w->zu2->text()), codePoints(QString::fromUtf16(u"\u56f3 2")));
        QCOMPARE(codePoints(w->Label1->text()),
                 codePoints(QString::fromUtf16(u" \u4f7f\u7528\u65b9\u6cd5\u3060\u3088.... ")));
        // Only the presence of the two pictures is checked, not what they show.
        QVERIFY(!w->Picture1->pixmap().isNull());
        QVERIFY(!w->Picture2->pixmap().isNull());
    }

    void captionsLook_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("points");
        QTest::addColumn<bool>("italic");
        QTest::addColumn<int>("horizontal");
        QTest::newRow("Label1") << "Label1" << 18.0 << true << int(Qt::AlignLeft);
        QTest::newRow("zu1") << "zu1" << 13.5 << false << int(Qt::AlignHCenter);
        QTest::newRow("zu2") << "zu2" << 13.5 << false << int(Qt::AlignHCenter);
    }
    // Yellow on an opaque spring green, bold, the text from the top of the label.
    void captionsLook()
    {
        QFETCH(QString, name);
        QFETCH(double, points);
        QFETCH(bool, italic);
        QFETCH(int, horizontal);
        mHlp* w = mHlp::instance();
        // Looks the label up by object name, so the names in the data rows must match the names
        // set on the widgets.
        auto* l = w->findChild<QLabel*>(name);
        QVERIFY(l);
        QCOMPARE(l->palette().color(QPalette::WindowText), QColor(0xFF, 0xFF, 0x00));
        // A label paints its palette's Window colour only when it fills its own background;
        // without this the colour checked next would not be seen.
        QVERIFY(l->autoFillBackground());
        QCOMPARE(l->palette().color(QPalette::Window), QColor(0x00, 0xFF, 0x7F));
        // The fractional size is read because 13.5 points would be lost in the whole-number
        // pointSize().
        QCOMPARE(l->font().pointSizeF(), points);
        QVERIFY(l->font().bold());
        QCOMPARE(l->font().italic(), italic);
        // The masks separate the two halves of the alignment flags, so that each can be compared
        // without the other.
        QCOMPARE(int(l->alignment() & Qt::AlignHorizontal_Mask), horizontal);
        QCOMPARE(int(l->alignment() & Qt::AlignVertical_Mask), int(Qt::AlignTop));
    }

    void textBoxShowsTheUsageText()
    {
        mHlp* w = mHlp::instance();
        QString shown = expectedText();
        // The text box hands its content back with bare line feeds, so the expected text is
        // brought to the same form before comparing.
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QCOMPARE(w->Text1->toPlainText(), shown);
        // An empty first row and an empty row after the last line.
        QCOMPARE(w->Text1->document()->blockCount(), 27);
        QVERIFY(w->Text1->document()->firstBlock().text().isEmpty());
        QVERIFY(w->Text1->document()->lastBlock().text().isEmpty());
        QCOMPARE(w->Text1->lineWrapMode(), QPlainTextEdit::NoWrap);
        // The text is meant to be editable; the typing, paste and drop tests below depend on it.
        QVERIFY(!w->Text1->isReadOnly());
    }

    // The real window: centred by its outer size, frame included, on the 800 x 800 screen.
    void centredOnTheScreen()
    {
        QPoint got, want;
        // Both sizes start out equal, so the last check fails if the callback never filled them.
        // It also needs a window manager that draws a frame, because without one the outer and
        // client sizes are the same.
        QSize frame, client;
        withHelp([&](mHlp* w) {
            QVERIFY(QTest::qWaitForWindowExposed(w));
            // Worked out anew on each poll, because the outer size, and with it the centred
            // position, can change when the window manager adds the frame.
            const auto expected = [w] {
                const QPointF p = mHlp::centredPos({twips::screenWidth(), twips::screenHeight()},
                                                   w->frameGeometry().size() * twips::perPixel);
                return QPoint(twips::toPixels(p.x()), twips::toPixels(p.y()));
            };
            // The result of the wait is not used: a timeout simply leaves a wrong position in the
            // locals, and the comparison after the modal loop reports both values.
            testsupport::waitFor([&] { return w->frameGeometry().topLeft() == expected(); }, 2000);
            // Copied out before the click below, which closes the window.
            got = w->frameGeometry().topLeft();
            want = expected();
            frame = w->frameGeometry().size();
            client = w->size();
            w->Command1->click();
        });
        QCOMPARE(got, want);
        // The frame counts: the client area alone would put the window elsewhere.
        QVERIFY(frame != client);
    }

    // Enter presses the default button wherever the focus is: on the button, where the
    // window opens with it, or in the text, which takes no new line from it.
    void enterClosesAndResets_data()
    {
        QTest::addColumn<QString>("focusOn");
        QTest::addColumn<int>("key");
        QTest::newRow("button, Return") << "Command1" << int(Qt::Key_Return);
        QTest::newRow("text, Return") << "Text1" << int(Qt::Key_Return);
        QTest::newRow("text, keypad Enter") << "Text1" << int(Qt::Key_Enter);
    }
    void enterClosesAndResets()
    {
        QFETCH(QString, focusOn);
        QFETCH(int, key);
        // Both values are put out of their reset state first, so that the checks at the end can
        // tell that the reset really ran.
        ui->selLeft = 7;
        ui->Timer1->setEnabled(true);
        QString focus;
        bool isDefault = false;
        bool closed = false;
        withHelp([&](mHlp* w) {
            QVERIFY(QTest::qWaitForWindowActive(w));
            // The Command1 row moves no focus on purpose: it checks that the window opens with the
            // focus already on the button.
            if (focusOn == QStringLiteral("Text1"))
                w->Text1->setFocus();
            QWidget* f = QApplication::focusWidget();
            focus = f ? f->objectName() : QString();
            // Read before the key press, since that press closes the window.
            isDefault = w->Command1->isDefault();
            // A real keypad Enter carries the keypad modifier, so the simulated one does too.
            QTest::keyClick(f ? f : w, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            closed = !mHlp::exists() && !w->isVisible();
        });
        QCOMPARE(focus, focusOn);
        QVERIFY(isDefault);
        QVERIFY(closed);
        // The main window's activation reset ran when the modal show returned.
        QCOMPARE(ui->selLeft, int16_t(0));
        QVERIFY(!ui->Timer1->enabled());
    }

    void minimisingIsUndone()
    {
        // A window manager may offer a minimise box the hints do not ask for.
        bool restored = false;
        withHelp([&](mHlp* w) {
            QVERIFY(QTest::qWaitForWindowActive(w));
            w->setWindowState(Qt::WindowMinimized);
            // The state change and its undoing arrive as events, so the state is polled.
            // Visibility is checked as well, because a hidden window could also report the normal
            // state.
            restored = testsupport::waitFor([&] { return w->windowState() == Qt::WindowNoState; }) && w->isVisible();
            w->Command1->click();
        });
        QVERIFY(restored);
    }

    void closingFromTheFrameDestroys()
    {
        bool closed = false;
        withHelp([&](mHlp* w) {
            // Sends the same close event as the frame's close button, going round Command1 and the
            // Enter key.
            w->close();
            closed = !mHlp::exists() && !w->isVisible();
        });
        QVERIFY(closed);
    }

    // A paste with nothing to paste (the clipboard's owner offers no formats) changes
    // nothing and the text stays editable; offered text still pastes.
    void pasteTakesOnlyWhatIsOffered_data()
    {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("no formats, Ctrl+V") << QString() << int(Qt::Key_V) << int(Qt::ControlModifier);
        QTest::newRow("no formats, Shift+Insert") << QString() << int(Qt::Key_Insert) << int(Qt::ShiftModifier);
        QTest::newRow("text, Ctrl+V") << QStringLiteral("abc") << int(Qt::Key_V) << int(Qt::ControlModifier);
    }
    void pasteTakesOnlyWhatIsOffered()
    {
        QFETCH(QString, offered);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        // The clipboard takes ownership of this object, so it is not deleted here. Left without
        // text it stands for an owner that offers no formats at all.
        auto* md = new QMimeData;
        if (!offered.isEmpty())
            md->setText(offered);
        QGuiApplication::clipboard()->setMimeData(md);
        QString shown = expectedText();
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QString pasted, typed;
        withHelp([&](mHlp* w) {
            QVERIFY(QTest::qWaitForWindowActive(w));
            w->Text1->setFocus();
            // With the cursor at the very start, anything pasted or typed ends up in front of the
            // whole usage text, which keeps the expected strings simple.
            w->Text1->moveCursor(QTextCursor::Start);
            QTest::keyClick(w->Text1, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            pasted = w->Text1->toPlainText();
            // Typing after the paste shows that the box still accepts input and where the cursor
            // stands: with "abc" offered, the text then begins with "abcz".
            QTest::keyClicks(w->Text1, QStringLiteral("z"));
            typed = w->Text1->toPlainText();
            w->Command1->click();
        });
        // Done before the comparisons, because a failing one returns at once and would leave this
        // row's data on the clipboard, which outlives the test.
        QGuiApplication::clipboard()->clear();
        QCOMPARE(pasted, offered + shown);
        QCOMPARE(typed, offered + QStringLiteral("z") + shown);
    }

    // What is dropped on the text goes in only when it is text: a drop offering no format, or
    // only a picture, is refused and changes nothing.
    void dropTakesOnlyText_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("inserted");
        QTest::newRow("no formats") << QString() << QByteArray() << QString();
        // The length is given explicitly because the bytes contain zeros, at which a plain C
        // string would end.
        QTest::newRow("a picture only") << QStringLiteral("image/png") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << QString();
        QTest::newRow("text") << QStringLiteral("text/plain") << QByteArray("dropped") << QStringLiteral("dropped");
    }
    void dropTakesOnlyText()
    {
        QFETCH(QString, format);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, inserted);
        QString shown = expectedText();
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QString after;
        // Starts as true so that a refusal has to be observed; a callback that never ran cannot
        // pass for one.
        bool accepted = true;
        withHelp([&](mHlp* w) {
            QVERIFY(QTest::qWaitForWindowActive(w));
            // May live on the stack, since sendEvent() delivers each event before it returns and
            // nothing is left queued that points to it.
            QMimeData md;
            if (!format.isEmpty())
                md.setData(format, bytes);
            // In a scrolling text widget, drag and drop events go to the viewport, not to the
            // outer widget.
            QWidget* target = w->Text1->viewport();
            const QPointF at(4, 4); // before the text's first (empty) line
            // Enter, move and drop are sent in the order of a real drag, so the widget can decide
            // on the offered formats before the drop reaches it.
            QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &md, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &enter);
            QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &md, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &move);
            QDropEvent drop(at, Qt::CopyAction, &md, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &drop);
            accepted = drop.isAccepted();
            after = w->Text1->toPlainText();
            w->Command1->click();
        });
        // Only the row that expects inserted text expects the drop to be accepted.
        QCOMPARE(accepted, !inserted.isEmpty());
        QCOMPARE(after, inserted + shown);
    }

    void editIsGoneAfterReopening()
    {
        QString shown = expectedText();
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QString edited, reopened;
        withHelp([&](mHlp* w) {
            QVERIFY(QTest::qWaitForWindowActive(w));
            w->Text1->setFocus();
            w->Text1->moveCursor(QTextCursor::Start);
            QTest::keyClicks(w->Text1, QStringLiteral("xyz"));
            edited = w->Text1->toPlainText();
            w->Command1->click();
        });
        // The second opening reads the text before anything touches it, so an edit kept from the
        // first one would show up here.
        withHelp([&](mHlp* w) {
            reopened = w->Text1->toPlainText();
            w->Command1->click();
        });
        QCOMPARE(edited, QStringLiteral("xyz") + shown);
        QCOMPARE(reopened, shown);
    }
};

QTEST_MAIN(TestHelp)
#include "test_mhlp.moc"
