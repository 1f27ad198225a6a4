#include "auxiliary/Form2.h"
#include "auxiliary/Form3.h"
#include "auxiliary/Form4.h"
#include "auxiliary/slide.h"
#include "main/Form1.h"
#include "platform/mainhost.h"
#include "platform/twips.h"
#include "mainwindow.h"
#include "testsupport.h"

#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>
#include <optional>

using testsupport::RecordingSound;

namespace {
QString requests(const RecordingSound& s)
{
    QStringList out;
    for (const auto& r : s.requests)
        out << QStringLiteral("%1/%2").arg(r.name).arg(r.flags);
    return out.join(' ');
}

bool anyAboutWindow() { return Form2::exists() || Form3::exists() || Form4::exists(); }

void tearDown()
{
    if (Form4::exists())
        delete Form4::instance();
    Form2::destroy();
    Form3::destroy();
}

// The three windows shown with the slide timer stopped: the case drives each tick itself.
Form2* shownStill()
{
    Form2* f2 = Form2::instance();
    f2->Timer2->setEnabled(false);
    f2->show();
    Form3::instance()->show();
    Form4::instance()->show();
    return f2;
}

// A window's outer left edge in twips. Until the window is framed Qt knows no frame, and
// places the client area where the main window's frame, the one the window will get, puts it.
double outerLeft(const QWidget* w)
{
    QMargins frame = twips::frameMargins(w);
    if (frame.isNull() && mainhost::widget())
        frame = twips::frameMargins(mainhost::widget());
    return double(w->geometry().x() - frame.left()) * twips::perPixel;
}

// Which of Form3's frames is on top and visible.
int shownFrame(Form3* f)
{
    int shown = -1;
    for (int i = 0; i < 3; ++i)
        if (f->Image1[i]->isVisibleTo(f)) {
            if (shown >= 0)
                return -2;
            shown = i;
        }
    return shown;
}
} // namespace

class TestAbout : public QObject {
    Q_OBJECT

    std::unique_ptr<Form1> form;
    std::optional<Form1Parts> ui;

private slots:
    void init()
    {
        QVERIFY(testsupport::startWithParts(form, ui));
    }
    void cleanup()
    {
        tearDown();
        form.reset();
        QVERIFY(!anyAboutWindow());
    }

    void slideSchedule_data()
    {
        QTest::addColumn<int>("screenPx");
        QTest::addColumn<int>("form2");
        QTest::addColumn<int>("form3");
        QTest::addColumn<int>("form4");
        QTest::addColumn<int>("animationTick");
        QTest::newRow("640 pixels") << 640 << 4 << 5 << 5 << 15;
        QTest::newRow("800 pixels") << 800 << 5 << 5 << 5 << 16;
        // Worked by hand: each step takes 2000 twips off the outer left edge, kept in whole
        // pixels (halves up); a window rests at the first step at or past
        // (screen - client width) / 2.
        QTest::newRow("1024 pixels") << 1024 << 6 << 6 << 6 << 19;
        QTest::newRow("1920 pixels, Form4 a step more") << 1920 << 9 << 9 << 10 << 29;
        // Widths on which a window lands exactly on its target, and rests there:
        // 676 px: Form2 from 10155 to 8160, 6165, 4170, 2175 = (10140 - 5790) / 2.
        QTest::newRow("676 pixels, Form2 exactly") << 676 << 4 << 5 << 5 << 15;
        // 609 px: Form3 from 9645 to 7650, 5655, 3660, 1665 = (9135 - 5805) / 2.
        QTest::newRow("609 pixels, Form3 exactly") << 609 << 4 << 4 << 5 << 14;
        // 547 px: Form4 from 9210 to 7215, 5220, 3225, 1230 = (8205 - 5745) / 2.
        QTest::newRow("547 pixels, Form4 exactly") << 547 << 4 << 4 << 4 << 13;
    }
    void slideSchedule()
    {
        QFETCH(int, screenPx);
        const slide::Schedule s = slide::schedule(screenPx);
        QTEST(s.ticks[0], "form2");
        QTEST(s.ticks[1], "form3");
        QTEST(s.ticks[2], "form4");
        QTEST(s.animationTick, "animationTick");
    }

    // The load step: positions beyond the right edge, the two others created hidden, the
    // tune requested directly (also without a device), the slide timer at 52 ms.
    void loadStep_data()
    {
        QTest::addColumn<int>("devices");
        QTest::newRow("with a device") << 1;
        QTest::newRow("without a device") << 0;
    }
    void loadStep()
    {
        QFETCH(int, devices);
        RecordingSound sound{uint16_t(devices)};
        Form2* f2 = Form2::instance();
        QCOMPARE(requests(sound), QStringLiteral("dedasi.wav/9"));
        QVERIFY(Form3::exists());
        QVERIFY(Form4::exists());
        QVERIFY(!f2->isVisible());
        QVERIFY(!Form3::instance()->isVisible());
        QVERIFY(!Form4::instance()->isVisible());
        const int sw = twips::screenWidth();
        const QWidget* w[3] = {f2, Form3::instance(), Form4::instance()};
        const int offset[3] = {10, 510, 1010};
        for (int i = 0; i < 3; ++i)
            QCOMPARE(outerLeft(w[i]), twips::toPixels(sw + offset[i]) * twips::perPixel);
        QCOMPARE(f2->Timer2->interval(), 52);
        QVERIFY(f2->Timer2->enabled());
        QVERIFY(!f2->Timer3->enabled());
        QVERIFY(!Form3::instance()->Timer1->enabled());
        QCOMPARE(f2->slideStep, int16_t(2000));
        QCOMPARE(f2->slideState, int16_t(0));
        // Until the slide has finished: the neutral portrait, Form3's frame 2 on top.
        QVERIFY(f2->Picture1[0]->isVisibleTo(f2));
        QVERIFY(!f2->Picture1[1]->isVisibleTo(f2));
        Form3* f3 = Form3::instance();
        for (QLabel* l : f3->Image1)
            QVERIFY(l->isVisibleTo(f3));
        QCOMPARE(f3->childAt(f3->Image1[0]->geometry().center()), static_cast<QWidget*>(f3->Image1[2]));
    }

    // The real windows on the 800-pixel offscreen screen, tick by tick.
    void slideOnTheScreen()
    {
        RecordingSound sound;
        Form2* f2 = shownStill();
        QWidget* w[3] = {f2, Form3::instance(), Form4::instance()};
        // Shown, yet none on the screen before its own slide begins.
        const auto onScreen = [&](int i) { return w[i]->windowHandle() && w[i]->windowHandle()->isVisible(); };
        for (int i = 0; i < 3; ++i) {
            QVERIFY(w[i]->isVisible());
            QVERIFY2(!onScreen(i), qPrintable(w[i]->objectName()));
        }
        int ticks[3] = {0, 0, 0};
        int n = 0;
        while (f2->slideState < 3 && n < 100) {
            const int before = f2->slideState;
            f2->Timer2_Timer();
            ++n;
            ++ticks[before];
            QVERIFY(!f2->Timer3->enabled());
            for (int i = 0; i < 3; ++i)
                QVERIFY2(onScreen(i) == (i <= before), qPrintable(QStringLiteral("%1 after tick %2").arg(w[i]->objectName()).arg(n)));
        }
        QCOMPARE(ticks[0], 5);
        QCOMPARE(ticks[1], 5);
        QCOMPARE(ticks[2], 5);
        const double sw = twips::screenWidth();
        for (int i = 0; i < 3; ++i) {
            // At rest at the first step at or past the target, the outer left edge against
            // half the client width.
            const double left = outerLeft(w[i]);
            const double target = (sw - w[i]->width() * twips::perPixel) / 2;
            QVERIFY2(left <= target && left > target - 2000, qPrintable(QString::number(left)));
        }
        QVERIFY(!Form3::instance()->Timer1->enabled());
        f2->Timer2_Timer(); // the 16th tick
        QVERIFY(!f2->Timer2->enabled());
        QVERIFY(f2->Timer3->enabled());
        QCOMPARE(f2->Timer3->interval(), 100);
        QVERIFY(Form3::instance()->Timer1->enabled());
        QCOMPARE(Form3::instance()->Timer1->interval(), 250);
    }

    // The first window closed on its own while the others still wait off the screen: they
    // come onto it, where the user can still end the sequence.
    void firstClosedBringsTheWaiting()
    {
        RecordingSound sound;
        Form2* f2 = shownStill();
        f2->Timer2_Timer();
        QWidget* waiting[2] = {Form3::instance(), Form4::instance()};
        for (QWidget* w : waiting)
            QVERIFY(!w->windowHandle() || !w->windowHandle()->isVisible());
        f2->close();
        QVERIFY(!Form2::exists());
        for (QWidget* w : waiting) {
            QVERIFY(w->isVisible());
            QVERIFY2(w->windowHandle() && w->windowHandle()->isVisible(), qPrintable(w->objectName()));
        }
    }

    void frameCycle()
    {
        for (int run = 0; run < 2; ++run) {
            // A new window starts the cycle afresh.
            Form3* f3 = Form3::instance();
            QCOMPARE(f3->frameCounter, int16_t(0));
            const int want[6] = {0, 1, 2, 0, 1, 2};
            const int counter[6] = {1, 2, 0, 1, 2, 0};
            for (int i = 0; i < 6; ++i) {
                f3->Timer1_Timer();
                QCOMPARE(shownFrame(f3), want[i]);
                QCOMPARE(f3->frameCounter, int16_t(counter[i]));
            }
            Form3::destroy();
        }
    }

    void flickerShowsOnePortrait()
    {
        RecordingSound sound;
        Form2* f2 = Form2::instance();
        f2->Timer2->setEnabled(false);
        int grins = 0;
        for (int i = 0; i < 50; ++i) {
            f2->Timer3_Timer();
            const bool grin = f2->Picture1[1]->isVisibleTo(f2);
            QCOMPARE(f2->Picture1[0]->isVisibleTo(f2), !grin);
            grins += grin;
        }
        QVERIFY(grins > 5 && grins < 45);
    }

    // The about command, closed in each way while the windows are still sliding or after
    // they have arrived: all three go, the scratch ends the tune, and nothing comes back.
    void closeSequence_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("waitForArrival");
        QTest::addColumn<int>("devices");
        QTest::addColumn<QString>("sounds");
        const QString both = QStringLiteral("dedasi.wav/9 scratch.wav/1");
        for (bool arrive : {false, true})
            for (const char* how : {"click", "enter", "space", "frame"})
                QTest::newRow(qPrintable(QStringLiteral("%1%2").arg(how, arrive ? " after arrival" : " while sliding")))
                    << QString::fromLatin1(how) << arrive << 1 << both;
        // Without a device the tune is still asked for directly; the scratch goes through
        // PlayEffect, which asks for nothing.
        QTest::newRow("click without a device") << "click" << false << 0 << "dedasi.wav/9";
        QTest::newRow("frame without a device") << "frame" << false << 0 << "dedasi.wav/9";
    }
    void closeSequence()
    {
        QFETCH(QString, how);
        QFETCH(bool, waitForArrival);
        QFETCH(int, devices);
        QFETCH(QString, sounds);
        RecordingSound sound{uint16_t(devices)};
        ui->selLeft = 9;
        int stateAtClose = -1;
        bool shown[3] = {};
        bool openWhileDown = false;
        bool ran = false;
        QTimer::singleShot(0, form.get(), [&] {
            QWidget* m = testsupport::waitForModal();
            ran = true;
            auto* f4 = qobject_cast<Form4*>(m);
            if (!f4)
                return;
            shown[0] = Form2::exists() && Form2::instance()->isVisible();
            shown[1] = Form3::exists() && Form3::instance()->isVisible();
            shown[2] = f4->isVisible();
            if (waitForArrival)
                testsupport::waitFor([] { return Form2::exists() && Form2::instance()->Timer3->enabled(); }, 3000);
            stateAtClose = Form2::exists() ? Form2::instance()->slideState : -1;
            if (how == "click") {
                QTest::mouseClick(f4->Command1, Qt::LeftButton);
            } else if (how == "enter") {
                QVERIFY(QTest::qWaitForWindowActive(f4));
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            } else if (how == "space") {
                QVERIFY(QTest::qWaitForWindowActive(f4));
                QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f4->Command1));
                // The button goes down on the press and is clicked on the release.
                QTest::keyPress(f4->Command1, Qt::Key_Space);
                openWhileDown = Form2::exists() && Form4::exists() && f4->Command1->isDown();
                QTest::keyRelease(f4->Command1, Qt::Key_Space);
            } else {
                f4->close();
            }
        });
        form->Mabout_Click();
        QVERIFY(ran);
        QVERIFY(shown[0] && shown[1] && shown[2]);
        if (how == "space")
            QVERIFY2(openWhileDown, "Space closed the sequence before it was released");
        if (waitForArrival)
            QCOMPARE(stateAtClose, 3);
        else
            QVERIFY(stateAtClose >= 0 && stateAtClose < 3);
        QVERIFY(!anyAboutWindow());
        QCOMPARE(requests(sound), sounds);
        // The main window's activation reset ran.
        QCOMPARE(ui->selLeft, int16_t(0));
        // Nothing comes back: no window, no tune.
        QTest::qWait(300);
        QVERIFY(!anyAboutWindow());
        QCOMPARE(requests(sound), sounds);
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY2(!w->objectName().startsWith(QStringLiteral("Form")) || w == form.get(), qPrintable(w->objectName()));
    }

    // Enter while the credits window is still beyond the screen's edge, so the window system
    // hands the key to whichever of the program's windows has the focus: the main window
    // before the first step, then Form2 or Form3 as each enters. It is the credits button's
    // default all the same, and Space presses the button that has its focus: all three go.
    // Escape is no such key. (On the 800-pixel screen each window takes five ticks.)
    void keyBeforeTheCreditsArrive_data()
    {
        QTest::addColumn<int>("ticks");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("focused");
        QTest::addColumn<int>("slideState");
        QTest::addColumn<bool>("closes");
        QTest::newRow("before the first tick") << 0 << int(Qt::Key_Return) << "Form1" << 0 << true;
        QTest::newRow("on the first tick") << 1 << int(Qt::Key_Return) << "Form2" << 0 << true;
        QTest::newRow("Form2 at rest") << 5 << int(Qt::Key_Return) << "Form2" << 1 << true;
        QTest::newRow("Form3's first step, keypad Enter") << 6 << int(Qt::Key_Enter) << "Form3" << 1 << true;
        QTest::newRow("Form3 at rest") << 10 << int(Qt::Key_Return) << "Form3" << 2 << true;
        QTest::newRow("Space, the button having the focus") << 3 << int(Qt::Key_Space) << "Form2" << 0 << true;
        QTest::newRow("Escape on the first tick") << 1 << int(Qt::Key_Escape) << "Form2" << 0 << false;
    }
    void keyBeforeTheCreditsArrive()
    {
        QFETCH(int, ticks);
        QFETCH(int, key);
        QFETCH(QString, focused);
        QFETCH(int, slideState);
        QFETCH(bool, closes);
        RecordingSound sound;
        int stateAtKey = -1;
        bool creditsOnScreen = true;
        bool goneByKey = false;
        bool ran = false;
        QTimer::singleShot(0, form.get(), [&] {
            auto* f4 = qobject_cast<Form4*>(testsupport::waitForModal());
            ran = true;
            if (!f4 || !Form2::exists())
                return;
            // Whatever happens here, the sequence ends, or the modal show would never return.
            const auto endAnyway = qScopeGuard([] {
                if (Form4::exists())
                    Form4::instance()->Command1->click();
            });
            Form2* f2 = Form2::instance();
            // The case drives the slide itself, from its start.
            f2->Timer2->setEnabled(false);
            QCOMPARE(f2->slideState, int16_t(0));
            QCOMPARE(outerLeft(f2), twips::toPixels(twips::screenWidth() + 10) * twips::perPixel);
            for (int i = 0; i < ticks; ++i)
                f2->Timer2_Timer();
            stateAtKey = f2->slideState;
            creditsOnScreen = f4->testAttribute(Qt::WA_DontShowOnScreen) == false || f4->isActiveWindow();
            QWidget* target = focused == "Form1" ? static_cast<QWidget*>(form.get())
                              : focused == "Form2" ? static_cast<QWidget*>(f2)
                                                   : static_cast<QWidget*>(Form3::instance());
            QVERIFY(target->windowHandle());
            // As the window system delivers it: to the window, not to a widget in it.
            QTest::keyClick(target->windowHandle(), Qt::Key(key),
                            key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            QTest::qWait(50);
            goneByKey = !anyAboutWindow();
        });
        form->Mabout_Click();
        QVERIFY(ran);
        QVERIFY2(!creditsOnScreen, "the credits window was on the screen, or active, at the key");
        QCOMPARE(stateAtKey, slideState);
        QCOMPARE(goneByKey, closes);
        QVERIFY(!anyAboutWindow());
        QCOMPARE(requests(sound), QStringLiteral("dedasi.wav/9 scratch.wav/1"));
    }

    // Form3 closed by its frame before its turn or in the middle of its own slide: the slide
    // passes it over in one tick and never re-creates it; Form4 still arrives, and Form2's
    // animation starts. (On the 800-pixel screen each window takes five ticks.)
    void windowClosedInMidSlide_data()
    {
        QTest::addColumn<int>("ticksBeforeClose");
        QTest::addColumn<int>("ticksInAll");
        QTest::newRow("before its turn") << 2 << 5 + 1 + 5 + 1;
        QTest::newRow("while it slides") << 7 << 5 + 2 + 1 + 5 + 1;
    }
    void windowClosedInMidSlide()
    {
        QFETCH(int, ticksBeforeClose);
        QFETCH(int, ticksInAll);
        RecordingSound sound;
        Form2* f2 = shownStill();
        int n = 0;
        for (; n < ticksBeforeClose; ++n)
            f2->Timer2_Timer();
        QCOMPARE(f2->slideState, int16_t(ticksBeforeClose < 5 ? 0 : 1));
        QVERIFY(Form3::instance()->close());
        QVERIFY(!Form3::exists());
        while (!f2->Timer3->enabled() && n < 100) {
            f2->Timer2_Timer();
            ++n;
            QVERIFY(!Form3::exists());
        }
        QCOMPARE(n, ticksInAll);
        QVERIFY(!f2->Timer2->enabled());
        QVERIFY(Form4::exists());
        const double left = outerLeft(Form4::instance());
        const double target = (twips::screenWidth() - 5745) / 2.0;
        QVERIFY2(left <= target && left > target - 2000, qPrintable(QString::number(left)));
    }

    // A second about command starts everything afresh.
    void secondSequenceRestarts()
    {
        RecordingSound sound;
        for (int run = 0; run < 2; ++run) {
            QTimer::singleShot(0, form.get(), [&] {
                auto* f4 = qobject_cast<Form4*>(testsupport::waitForModal());
                QVERIFY(f4);
                QCOMPARE(Form2::instance()->slideState, int16_t(0));
                QCOMPARE(Form3::instance()->frameCounter, int16_t(0));
                QCOMPARE(outerLeft(Form2::instance()), twips::toPixels(twips::screenWidth() + 10) * twips::perPixel);
                f4->Command1->click();
            });
            form->Mabout_Click();
            QVERIFY(!anyAboutWindow());
        }
        QCOMPARE(requests(sound), QStringLiteral("dedasi.wav/9 scratch.wav/1 dedasi.wav/9 scratch.wav/1"));
    }

    // The credits window going by another way (the program quitting) takes the other two
    // with it, silently.
    void creditsWindowDestroyedTakesTheOthers()
    {
        RecordingSound sound;
        Form2::instance();
        delete Form4::instance();
        QVERIFY(!anyAboutWindow());
        QCOMPARE(requests(sound), QStringLiteral("dedasi.wav/9"));
    }

    void texts()
    {
        RecordingSound sound;
        Form2* f2 = Form2::instance();
        QCOMPARE(f2->windowTitle(), QStringLiteral("about it"));
        QCOMPARE(Form3::instance()->windowTitle(), QStringLiteral("about it!"));
        QCOMPARE(Form4::instance()->windowTitle(), QStringLiteral("about it!!"));
        QCOMPARE(f2->size(), QSize(386, 118));
        QCOMPARE(Form3::instance()->size(), QSize(387, 96));
        QCOMPARE(Form4::instance()->size(), QSize(383, 118));
        QCOMPARE(f2->Label1->text(), QString::fromUtf16(u"\u5143 \u7956"));
        QCOMPARE(f2->Label2->text(), QStringLiteral("Ver 1.1"));
        Form4* f4 = Form4::instance();
        QCOMPARE(f4->Command1->text(), QStringLiteral("o k ?"));
        QVERIFY(f4->Command1->isDefault());
        QCOMPARE(f4->Label1[0]->text(), QStringLiteral(" program :"));
        QCOMPARE(f4->Label1[4]->text(), QStringLiteral(" e-mail :"));
        QVERIFY(f4->Label1[1]->text().endsWith(QStringLiteral("@example.org")));
        // The lettering keeps to its area.
        const QRectF area(120, 32, 248, 54);
        for (const QLineF& l : Form2::strokes)
            QVERIFY(area.contains(l.p1()) && area.contains(l.p2()));
    }
};

QTEST_MAIN(TestAbout)
#include "test_about.moc"
