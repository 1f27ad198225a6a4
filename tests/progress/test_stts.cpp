// The progress window: creation, layout, the bar, the blinking, cancel and its lifetime.
#include "progress/stts.h"
#include "testsupport.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

// Works on the one shared window behind stts::instance(), which creates it on first use, and reads
// its child widgets directly. No test inherits a window, because cleanup() deletes whatever the
// one before left behind. Tests of the bar set a percentage, call the Timer2 handler by hand and
// read back the green segments, while the timing tests let the real timers run in the event loop.
// Tests that open the window with exec() queue a lambda beforehand, since exec() blocks until the
// window closes and the lambda has to close it.
class TestStts : public QObject {
    Q_OBJECT

    static QList<int> greenSegments()
    {
        // Indices come out in ascending order, so callers can compare whole lists. With no window
        // around, the instance() call below creates a blank one.
        QList<int> on;
        for (int k = 0; k < 16; ++k)
            if (stts::instance()->Shape1[k]->fillColor() == sttsbar::segmentOn)
                on << k;
        return on;
    }

private slots:
    // Qt Test calls this after each test function and after each data row.
    void cleanup()
    {
        // Without the check, instance() would create a window just to delete it.
        if (stts::exists())
            delete stts::instance();
        QVERIFY(!stts::exists());
    }

    void createdHiddenByACaption()
    {
        QVERIFY(!stts::exists());
        stts::instance()->setPercent(12);
        QVERIFY(stts::exists());
        stts* w = stts::instance();
        QVERIFY(!w->isVisible());
        QCOMPARE(w->seleX->text(), QString("000"));
        QCOMPARE(w->seleY->text(), QString("000"));
        QCOMPARE(w->statL->text(), QString("12"));
        // setPercent() changes the caption alone; segments change in Timer2's handler, and no
        // event loop has run yet to call it.
        QVERIFY(greenSegments().isEmpty());
        QVERIFY(!w->Label2->isHidden());
        QVERIFY(w->Timer1->enabled());
        QVERIFY(w->Timer2->enabled());
        QCOMPARE(w->Timer1->interval(), 750);
        QCOMPARE(w->Timer2->interval(), 200);
    }

    void windowAndTexts()
    {
        stts* w = stts::instance();
        QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
        // Width 281 and height 99 put the last column at 280 and the last row at 98, where
        // lookOfTheWindow() looks for the black lines.
        QCOMPARE(w->geometry(), QRect(278, 252, 281, 99));
        QCOMPARE(w->palette().color(QPalette::Window), QColor(128, 128, 128));
        QCOMPARE(w->Label2->text(), QString(" now rendering !"));
        QCOMPARE(w->Command1->text(), QString("cancel"));
        QVERIFY(!w->Command1->isDefault());
        // Qt turns autoDefault on for push buttons inside a dialog, and Enter could then press
        // "cancel" while the focus is elsewhere.
        QVERIFY(!w->Command1->autoDefault());
        QCOMPARE(w->statL->palette().color(QPalette::WindowText), QColor(255, 0, 255));
        QCOMPARE(w->Label2->palette().color(QPalette::WindowText), QColor(255, 255, 255));
        const QString texts[8] = {"status:", "%", "height :", "width :", "[pixel]", "[pixel]", "selection", "/"};
        for (int i = 0; i < 8; ++i)
            QCOMPARE(w->Label1[i]->text(), texts[i]);
        QVERIFY(w->Label2->font().bold());
        QCOMPARE(w->Label2->font().pointSizeF(), 18.0);
        QCOMPARE(w->statL->font().pointSizeF(), 9.75);
        QCOMPARE(w->Command1->font().pointSizeF(), 8.25);
        QVERIFY(w->statL->alignment() & Qt::AlignRight);
        QVERIFY(w->seleX->alignment() & Qt::AlignRight);
        QVERIFY(w->Label1[6]->alignment() & Qt::AlignHCenter);
    }

    void controlRectangles_data()
    {
        testsupport::placementRows({
            {"Picture1", "Picture1", {8, 42, 145, 35}},
            {"Command1", "Command1", {152, 59, 119, 18}},
            {"Label1(7)", "Label1_7", {160, 76, 9, 15}},
            {"seleY", "seleY", {200, 76, 27, 13}},
            {"seleX", "seleX", {96, 76, 27, 13}},
            {"Label1(6)", "Label1_6", {8, 76, 57, 13}},
            {"Label1(5)", "Label1_5", {232, 76, 33, 15}},
            {"Label1(2)", "Label1_2", {168, 76, 33, 13}},
            {"Label1(4)", "Label1_4", {128, 76, 33, 15}},
            {"Label1(3)", "Label1_3", {64, 76, 33, 13}},
            {"statL", "statL", {216, 42, 40, 16}},
            {"Label1(0)", "Label1_0", {152, 42, 65, 17}},
        });
    }
    void controlRectangles() { testsupport::checkPlacement(stts::instance()); }

    void segmentsSitInsideTheFrame()
    {
        stts* w = stts::instance();
        // Segments are 6 wide at a step of 8, leaving gaps of 2. The last one, k = 15, starts at 1
        // + 8 + 120 = 129 and ends at 134, inside the frame's width of 145.
        for (int k = 0; k < 16; ++k) {
            QCOMPARE(w->Shape1[k]->parentWidget(), static_cast<QWidget*>(w->Picture1));
            // Inside the frame's one-pixel border.
            QCOMPARE(w->Shape1[k]->geometry(), QRect(1 + 8 + 8 * k, 1 + 10, 6, 17));
        }
        // The frame and the button lie on top of the labels and the drawn lines.
        const QObjectList kids = w->children();
        // Qt stacks siblings in the order of children(), so a higher index lies on top.
        QVERIFY(kids.indexOf(w->Picture1) > kids.indexOf(w->Label2));
        QVERIFY(kids.indexOf(w->Command1) > kids.indexOf(w->statL));
    }

    void lookOfTheWindow()
    {
        stts* w = stts::instance();
        // grab() paints a window that was never shown. Its image is in device pixels, so the
        // coordinates below hold at a device pixel ratio of 1.
        const QImage img = w->grab().toImage();
        auto px = [&](int x, int y) { return QColor(img.pixel(x, y)); };
        QCOMPARE(px(100, 0), QColor(Qt::white));   // Line1
        QCOMPARE(px(0, 50), QColor(Qt::white));    // Line2
        QCOMPARE(px(100, 98), QColor(Qt::black));  // Line3
        QCOMPARE(px(280, 50), QColor(Qt::black));  // Line4
        QCOMPARE(px(140, 12), QColor(Qt::black));  // Shape2's top edge
        QCOMPARE(px(276, 50), QColor(128, 128, 128));
        // The sum gives (20, 61). Segment 0 covers columns 17 to 22 and rows 53 to 69 of the
        // window, so this point is well inside it.
        QCOMPARE(px(8 + 1 + 8 + 3, 42 + 1 + 10 + 8), QColor(Qt::black)); // segment 0, off
    }

    void barUpdate_data()
    {
        QTest::addColumn<qint64>("percent");
        QTest::addColumn<QString>("statL");
        // Index of the highest green segment; -1 means none.
        QTest::addColumn<int>("last");
        QTest::newRow("0") << qint64(0) << "0" << 0;
        QTest::newRow("6") << qint64(6) << "6" << 0;
        QTest::newRow("57") << qint64(57) << "57" << 9;
        // One short of 95, where segment 15 would turn on.
        QTest::newRow("94") << qint64(94) << "94" << 14;
        QTest::newRow("100") << qint64(100) << "100" << 15;
        // Values above 100 do occur: render::tick() ends at 125 for a selection 4 wide. The
        // caption shows the number as it is, and only the bar is limited.
        QTest::newRow("125 stays inside the bar") << qint64(125) << "125" << 15;
        QTest::newRow("-7") << qint64(-7) << "-7" << -1;
    }
    void barUpdate()
    {
        QFETCH(qint64, percent);
        QFETCH(QString, statL);
        QFETCH(int, last);
        stts* w = stts::instance();
        w->setPercent(percent);
        QCOMPARE(w->statL->text(), statL);
        // Calling the handler directly spares the 200 ms wait.
        w->Timer2_Timer();
        // All segments up to last are expected; with -1 the loop adds nothing and the list stays
        // empty.
        QList<int> want;
        for (int k = 0; k <= last; ++k)
            want << k;
        QCOMPARE(greenSegments(), want);
    }

    void segmentThresholds()
    {
        // Segment k turns green once the percentage reaches these values.
        const int at[16] = {0, 7, 13, 19, 26, 32, 38, 45, 51, 57, 64, 70, 76, 83, 89, 95};
        // Both sides of each threshold are checked: 45 gives segment 7, 44 still gives 6. The
        // steps are uneven, 6 or 7, so an even sixteenth of 100 would not do: 7 * 6.25 = 43.75
        // would already light segment 7 at 44.
        for (int k = 0; k < 16; ++k) {
            QCOMPARE(sttsbar::lastSegment(at[k]), k);
            if (k > 0)
                QCOMPARE(sttsbar::lastSegment(at[k] - 1), k - 1);
        }
    }

    void barOnlyEverTurnsGreen()
    {
        stts* w = stts::instance();
        w->setPercent(57);
        w->Timer2_Timer();
        w->setPercent(13);
        w->Timer2_Timer();
        // 57 lights segments 0 to 9. 13 alone would light only 0 to 2, but the handler does not
        // turn the others off again.
        QCOMPARE(greenSegments().size(), 10);
    }

    void barTimerTurnsSegmentZeroGreen()
    {
        // Started before the window exists, so the measured time cannot be shorter than the
        // timer's own.
        QElapsedTimer t;
        t.start();
        stts* w = stts::instance();
        QVERIFY(greenSegments().isEmpty());
        QVERIFY(testsupport::waitFor([&] { return w->Shape1[0]->fillColor() == sttsbar::segmentOn; }, 2000));
        // Leaves 20 ms of tolerance below the 200 ms interval.
        QVERIFY2(t.elapsed() >= 180, qPrintable(QString::number(t.elapsed())));
        // No percentage was set; the bar then behaves as at 0, which lights segment 0.
        QCOMPARE(greenSegments(), QList<int>{0});
    }

    void blinking()
    {
        QElapsedTimer t;
        t.start();
        stts* w = stts::instance();
        QVERIFY(!w->Label2->isHidden());
        QVERIFY(testsupport::waitFor([&] { return w->Label2->isHidden(); }, 3000));
        const qint64 hiddenAt = t.elapsed();
        QVERIFY(testsupport::waitFor([&] { return !w->Label2->isHidden(); }, 3000));
        const qint64 shownAt = t.elapsed();
        // The interval is 750 ms; 50 ms are allowed for timer and polling inaccuracy.
        QVERIFY2(hiddenAt >= 700, qPrintable(QString::number(hiddenAt)));
        QVERIFY2(shownAt - hiddenAt >= 700, qPrintable(QString::number(shownAt - hiddenAt)));
        // The handler itself: visible hides, hidden shows.
        w->Timer1_Timer();
        // No events are processed between the two direct calls, so the running timer cannot toggle
        // the label in between.
        QVERIFY(w->Label2->isHidden());
        w->Timer1_Timer();
        QVERIFY(!w->Label2->isHidden());
    }

    void cancelClosesAtOnceAndDestroys()
    {
        // QPointer turns null when the window is destroyed, which is how the end of its life is
        // observed.
        QPointer<stts> w = stts::instance();
        w->seleX->setText("35");
        bool closedSeen = false;
        connect(w, &stts::closed, this, [&] { closedSeen = true; });
        // Queued now, run by the event loop inside exec().
        QTimer::singleShot(0, this, [&] {
            QWidget* m = testsupport::waitForModal();
            QCOMPARE(m, static_cast<QWidget*>(w.data()));
            QVERIFY(w->isVisible());
            QCOMPARE(w->seleX->text(), QString("35"));
            QTest::mouseClick(w->Command1, Qt::LeftButton);
            // Gone for everyone from the click on.
            QVERIFY(!stts::exists());
        });
        w->exec();
        QVERIFY(closedSeen);
        // The click only takes the window out of stts::exists(); the object itself must be gone by
        // the time exec() has returned.
        QVERIFY(w.isNull());
        QVERIFY(!stts::exists());
        // The next caption brings a new window, black and blank.
        stts::instance()->seleY->setText("42");
        // "000" instead of the "35" set above proves that this is a different window.
        QCOMPARE(stts::instance()->seleX->text(), QString("000"));
        QVERIFY(greenSegments().isEmpty());
    }

    // Enter presses "cancel" while it has the focus, and nothing while the bar has it:
    // "cancel" is no default button.
    void enterPressesOnlyTheFocusedCancel_data()
    {
        QTest::addColumn<bool>("onCancel");
        QTest::newRow("focus on cancel") << true;
        QTest::newRow("focus on the bar") << false;
    }
    void enterPressesOnlyTheFocusedCancel()
    {
        QFETCH(bool, onCancel);
        QPointer<stts> w = stts::instance();
        bool open = false;
        QWidget* focusAtOpen = nullptr;
        // Fetched before exec(), as w is null afterwards. The final comparison uses both pointers
        // as addresses only and never dereferences them.
        QWidget* bar = w->Picture1;
        QTimer::singleShot(0, this, [&] {
            testsupport::waitForModal();
            // The focus is read either way: a window that never became active shows in it.
            (void)QTest::qWaitForWindowActive(w);
            focusAtOpen = QApplication::focusWidget();
            QWidget* target = onCancel ? static_cast<QWidget*>(w->Command1) : w->Picture1;
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Return);
            QCoreApplication::processEvents();
            // w is tested first: Enter may already have destroyed the window.
            open = w && stts::exists();
            // If Enter did nothing, this click closes the window so that exec() returns.
            if (open)
                w->Command1->click();
        });
        w->exec();
        QCOMPARE(open, !onCancel);
        // The bar, first in the tab order, has the focus when the window opens.
        QCOMPARE(focusAtOpen, bar);
    }

    void escapeDoesNotClose()
    {
        QPointer<stts> w = stts::instance();
        bool stillOpen = false;
        QTimer::singleShot(0, this, [&] {
            testsupport::waitForModal();
            QTest::keyClick(w, Qt::Key_Escape);
            QCoreApplication::processEvents();
            // Recorded here because the click that follows ends the window, leaving nothing to ask
            // after exec().
            stillOpen = w && w->isVisible() && stts::exists();
            w->Command1->click();
        });
        w->exec();
        QVERIFY(stillOpen);
    }

    void closingAHiddenWindowDestroysIt()
    {
        QPointer<stts> w = stts::instance();
        stts::closeIfExists();
        QVERIFY(!stts::exists());
        // The window leaves stts::exists() at once, but the object may be deleted later from the
        // event loop, which this macro keeps running while it waits.
        QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 2000);
        // Nothing to close: nothing created either.
        stts::closeIfExists();
        QVERIFY(!stts::exists());
    }
};

// Widgets need a QApplication, which this macro creates; the timer and renderer tests do with
// less.
QTEST_MAIN(TestStts)
#include "test_stts.moc"
