// The error report window: layout, icon, sound, focus, one fresh window per report.
#include "auxiliary/ErrRet.h"
#include "main/Form1.h"
#include "mainwindow.h"
#include "testsupport.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

using testsupport::RecordingSound;

// ErrRet::report() does not return until its window is closed, so the checks on a shown window run
// as callbacks inside its modal loop. Tests that only need the built window take it from
// instance() and delete it themselves.
class TestErrRet : public QObject {
    Q_OBJECT

    // Run report() and, once its window is up, hand it to inspect(), then close it by close.
    static void reportAndClose(const QString& a, const QString& b,
                               const std::function<void(ErrRet*)>& inspect,
                               const std::function<void(ErrRet*)>& close)
    {
        // Stays false if no modal ErrRet turned up, so inspections that never ran cannot pass as a
        // success.
        bool seen = false;
        // Must be queued before report() is called: the modal loop started there is what fires the
        // timer, and nothing after the call runs until the window has gone. Capturing the locals
        // by reference works because this function is still waiting in report() at that time.
        QTimer::singleShot(0, [&] {
            auto* e = qobject_cast<ErrRet*>(testsupport::waitForModal());
            if (!e)
                return;
            seen = true;
            // A failed QVERIFY or QCOMPARE in inspect() returns from that callback alone, so
            // close() still runs and the modal loop can end.
            inspect(e);
            close(e);
        });
        ErrRet::report(a, b);
        QVERIFY(seen);
    }
    static void pressOk(ErrRet* e) { QTest::mouseClick(e->Command1, Qt::LeftButton); }

private slots:
    // Runs after every test function and every data row, so each of them has to leave no current
    // window behind, whether it was closed or deleted.
    void cleanup() { QVERIFY(!ErrRet::exists()); }

    void layout_data()
    {
        testsupport::placementRows({
            {"Command1", "Command1", {160, 80, 81, 31}},
            {"Label2", "Label2", {96, 48, 281, 31}},
            {"Label1", "Label1", {88, 16, 281, 31}},
            {"Image1", "Image1", {24, 24, 32, 32}},
        });
    }
    void layout()
    {
        RecordingSound rec;
        testsupport::checkPlacement(ErrRet::instance());
        // Nothing shows this window, so nothing closes it either; without the delete, cleanup()
        // would fail for each row.
        delete ErrRet::instance();
    }

    void windowAndFrame()
    {
        RecordingSound rec;
        reportAndClose("a", "b", [](ErrRet* e) {
            QCOMPARE(e->windowTitle(), QString::fromUtf8("\u30a8\u30e9\u30fc\u5fa9\u5e30"));
            // The client area, not centred on anything.
            QCOMPARE(e->geometry(), QRect(205, 215, 386, 120));
            // Equal minimum and maximum sizes are what keep the window from being resized.
            QCOMPARE(e->minimumSize(), QSize(386, 120));
            QCOMPARE(e->maximumSize(), QSize(386, 120));
            const Qt::WindowFlags f = e->windowFlags();
            QVERIFY(f & Qt::WindowTitleHint);
            QVERIFY(f & Qt::WindowSystemMenuHint);
            QVERIFY(!(f & Qt::WindowMinimizeButtonHint));
            QVERIFY(!(f & Qt::WindowMaximizeButtonHint));
            QVERIFY(e->isModal());
            // focusWidget() is null until one of the application's windows is active, so this wait
            // has to come before the focus check.
            QVERIFY(QTest::qWaitForWindowActive(e));
            QCOMPARE(QApplication::focusWidget(), e->Command1);
            QCOMPARE(e->Command1->text(), QStringLiteral("OK"));
            // Front-most first: the button is above the labels, the labels above the icon.
            const QObjectList& kids = e->children();
            // Siblings are painted in the order of the child list, so a higher index lies further
            // to the front.
            QVERIFY(kids.indexOf(e->Command1) > kids.indexOf(e->Label2));
            QVERIFY(kids.indexOf(e->Label2) > kids.indexOf(e->Label1));
            QVERIFY(kids.indexOf(e->Label1) > kids.indexOf(e->Image1));
        }, pressOk);
    }

    void warningIcon()
    {
        RecordingSound rec;
        ErrRet* e = ErrRet::instance();
        // One fixed format makes the pixel values and the comparison with the window icon
        // independent of how the pixmap is stored.
        const QImage icon = e->Image1->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(icon.size(), QSize(32, 32));
        QVERIFY(!e->windowIcon().isNull());
        QCOMPARE(e->windowIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32), icon);
        // Transparent outside the disc, black rim, yellow disc, black blades and centre.
        QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(icon.pixel(31, 31)), 0);
        // Setting the alpha bits leaves only the colour to compare, since qRgb() always yields an
        // opaque value. The rim's own alpha is not checked here.
        QCOMPARE(icon.pixel(16, 0) | 0xFF000000, qRgb(0, 0, 0));
        QCOMPARE(icon.pixel(16, 16), qRgb(0, 0, 0));
        QCOMPARE(icon.pixel(16, 5), qRgb(255, 255, 0)); // between the two upper blades
        QCOMPARE(icon.pixel(16, 24), qRgb(0, 0, 0));    // the lower blade
        QCOMPARE(icon.pixel(8, 11), qRgb(0, 0, 0));     // the upper left blade
        QCOMPARE(icon.pixel(24, 11), qRgb(0, 0, 0));    // the upper right blade
        // Collects fully opaque pixels only. Comparing the sets then demands that both colours
        // occur and that no third one does, such as a blended shade along an edge.
        QSet<QRgb> colours;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                if (qAlpha(icon.pixel(x, y)) == 255)
                    colours.insert(icon.pixel(x, y));
        QCOMPARE(colours, (QSet<QRgb>{qRgb(0, 0, 0), qRgb(255, 255, 0)}));
        delete e;
    }

    void everyReportIsAFreshWindowWithItsSound_data()
    {
        QTest::addColumn<bool>("fromFrame");
        QTest::newRow("OK") << false;
        QTest::newRow("closed from the frame") << true;
    }
    void everyReportIsAFreshWindowWithItsSound()
    {
        QFETCH(bool, fromFrame);
        RecordingSound rec;
        // Both ways out have to behave alike: a click on the button, or close() called on the
        // window as its frame would do.
        auto close = [&](ErrRet* e) {
            if (fromFrame)
                e->close();
            else
                pressOk(e);
        };
        const QString first = QString::fromUtf8("\u305d\u306e\u3084\u3046\u306a\u30d5\u30a1\u30a4\u30eb\u306f\u3001");
        const QString second = QString::fromUtf8("\u3000\u3000\u7121\u3000\u3000\u3000\u3044\u3000\u3000\uff01\u3000\uff01\u3000\uff01");
        // Becomes null by itself when the window is destroyed, which is how the test tells closed
        // from deleted.
        QPointer<ErrRet> firstWindow;
        reportAndClose(first, second, [&](ErrRet* e) {
            firstWindow = e;
            QCOMPARE(e->Label1->text(), first);
            QCOMPARE(e->Label2->text(), second);
        }, close);
        QVERIFY(!ErrRet::exists());
        // A deferred deletion waits for an event loop to deliver it, and the test function has not
        // gone back to one. Delivering such events here makes the next check independent of
        // whether report() already did.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!firstWindow);
        reportAndClose("x", "y", [&](ErrRet* e) {
            QCOMPARE(e->Label1->text(), QStringLiteral("x"));
            QCOMPARE(e->Label2->text(), QStringLiteral("y"));
        }, close);
        // Two reports give two requests: one sound per window, and none added by closing it.
        QCOMPARE(rec.requests.size(), 2);
        for (const auto& r : rec.requests) {
            QCOMPARE(r.name, QStringLiteral("error.wav"));
            QCOMPARE(r.flags, uint16_t(1));
        }
    }

    void aReportBeforeTheClosedWindowIsDeletedGetsAFreshOne_data()
    {
        QTest::addColumn<bool>("fromFrame");
        QTest::newRow("OK") << false;
        QTest::newRow("closed from the frame") << true;
    }
    void aReportBeforeTheClosedWindowIsDeletedGetsAFreshOne()
    {
        // The closed window lives on until its modal show has returned; a report made in
        // that moment must not take it over again.
        QFETCH(bool, fromFrame);
        RecordingSound rec;
        QPointer<ErrRet> first;
        bool secondSeen = false;
        // The second report is made from the close callback, while the first report() is still on
        // the stack. Its modal loop therefore runs nested in the first one's.
        reportAndClose("a", "b", [&](ErrRet* e) { first = e; }, [&](ErrRet* e) {
            if (fromFrame)
                e->close();
            else
                pressOk(e);
            // The order of these three checks shows the state under test: the first object is
            // still alive, is hidden, and is already no longer the current window.
            QVERIFY(first);
            QVERIFY(!first->isVisible());
            QVERIFY(!ErrRet::exists());
            // The inner call queues its own timer for the nested loop, and that window is always
            // closed by OK, whatever the row says about the first.
            reportAndClose("c", "d", [&](ErrRet* second) {
                secondSeen = true;
                QVERIFY(second != first.data());
                QCOMPARE(second->Label1->text(), QStringLiteral("c"));
                QCOMPARE(second->Label2->text(), QStringLiteral("d"));
            }, pressOk);
        });
        // Checked out here as well, so that the test fails if the nested report never reached its
        // inspection.
        QVERIFY(secondSeen);
        // Once the outer report() has returned, the first window must be destroyed without any
        // help from the test.
        QVERIFY(!first);
        QCOMPARE(rec.requests.size(), 2);
    }

    void escapeLeavesItOpen()
    {
        // No cancel button: Escape, also with a modifier, closes nothing; OK still does.
        RecordingSound rec;
        bool open = false;
        reportAndClose("a", "b", [&](ErrRet* e) {
            // Sends the key where a user's key press would arrive, and falls back to the window if
            // nothing has the focus.
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : e;
            for (Qt::KeyboardModifiers m : {Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ShiftModifier)})
                QTest::keyClick(target, Qt::Key_Escape, m);
            // Has to be read before pressOk() closes the window, so the result is kept for the
            // check after the call.
            open = e->isVisible() && ErrRet::exists();
        }, pressOk);
        QVERIFY(open);
        QVERIFY(!ErrRet::exists());
    }

    void neitherMinimisedNorMaximised_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("minimised") << int(Qt::WindowMinimized);
        QTest::newRow("maximised") << int(Qt::WindowMaximized);
    }
    void neitherMinimisedNorMaximised()
    {
        // What a window manager may offer regardless of the frame is undone.
        QFETCH(int, state);
        RecordingSound rec;
        reportAndClose("a", "b", [&](ErrRet* e) {
            e->setWindowState(Qt::WindowStates(state));
            // The state may be put back only after further events, so this polls instead of
            // checking once.
            QVERIFY(testsupport::waitFor([&] { return e->windowState() == Qt::WindowNoState; }));
            QVERIFY(e->isVisible());
            // Undoing the state must also bring back the exact client rectangle, not merely a
            // normal window.
            QCOMPARE(e->geometry(), QRect(205, 215, 386, 120));
        }, pressOk);
    }

    void noSoundDeviceNoRequest()
    {
        // With 0 passed here the report must still open and close as usual, but ask for no sound
        // at all.
        RecordingSound rec(0);
        reportAndClose("a", "b", [](ErrRet*) {}, pressOk);
        QVERIFY(rec.requests.isEmpty());
    }

    void mainWindowResetsWhenTheLastModalWindowGoes()
    {
        RecordingSound rec;
        Form1 form;
        QVERIFY(testsupport::startShown(form));
        Form1Parts ui(form);
        // Set after the main window has started and to values other than the expected ones, so the
        // zeros and the stopped timer below show that a reset took place around the report.
        ui.selLeft = 3;
        ui.selBottom = 9;
        ui.Timer1->setEnabled(true);
        reportAndClose("a", "b", [](ErrRet*) {}, pressOk);
        // The casts match the 16-bit type of the fields, as QCOMPARE wants both sides to have the
        // same type.
        QCOMPARE(ui.selLeft, int16_t(0));
        QCOMPARE(ui.selBottom, int16_t(0));
        QVERIFY(!ui.Timer1->enabled());
    }
};

QTEST_MAIN(TestErrRet)
#include "test_errret.moc"
