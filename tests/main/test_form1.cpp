/*
 * Drives the main window as a user would and compares what it shows with what it stores. A fresh
 * Form1 is started before each test, and Form1Parts gives the tests its controls and the shared
 * selection and rendering fields. The functions ending in _data supply rows to the test of the
 * same name. The scroll bar tests follow one value from key or mouse through the bar to the
 * percentage in Label2 and to expressionDegree, which is the value divided by 100. The later tests
 * cover the reset on activation, the refusal to be maximized and copying to the clipboard.
 */
#include "main/Form1.h"
#include "platform/fonts.h"
#include "mainwindow.h"
#include "testsupport.h"

#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QtTest>
#include <optional>

class TestForm1 : public QObject {
    Q_OBJECT

    std::unique_ptr<Form1> form;
    // Optional because it needs a started window to refer to, which exists from init() on. It must
    // not be used once cleanup() has destroyed the form.
    std::optional<Form1Parts> ui;

    // Asks the style where a part of the scroll bar lies, in the bar's own coordinates, so clicks
    // hit it whatever the style draws. The option is filled by hand because QScrollBar keeps its
    // own filling function protected. It has to be called again after a change of value, as the
    // thumb and the trough on either side of it move.
    QRect sub(QStyle::SubControl sc)
    {
        QStyleOptionSlider opt;
        opt.initFrom(ui->HScroll1);
        opt.orientation = Qt::Horizontal;
        opt.minimum = ui->HScroll1->minimum();
        opt.maximum = ui->HScroll1->maximum();
        // Position and value are passed separately: they differ while the thumb is being dragged.
        opt.sliderPosition = ui->HScroll1->sliderPosition();
        opt.sliderValue = ui->HScroll1->value();
        opt.singleStep = ui->HScroll1->singleStep();
        opt.pageStep = ui->HScroll1->pageStep();
        opt.upsideDown = false;
        opt.subControls = QStyle::SC_All;
        return ui->HScroll1->style()->subControlRect(QStyle::CC_ScrollBar, &opt, sc, ui->HScroll1);
    }

private slots:
    void init()
    {
        // If the window does not start, this failure makes Qt Test skip the test function, which
        // would otherwise use an empty form.
        QVERIFY(testsupport::startWithParts(form, ui));
    }
    void cleanup() { form.reset(); }

    void windowTexts()
    {
        QCOMPARE(form->windowTitle(), QString::fromUtf8("rupelo"));
        QCOMPARE(ui->Label1[0]->text(), QString::fromUtf8("\u6012"));
        QCOMPARE(ui->Label1[1]->text(), QString::fromUtf8("\u7b11"));
        QCOMPARE(ui->Label2->text(), QStringLiteral("75%"));
        QCOMPARE(ui->goUndo->text(), QString::fromUtf8("\u5fa9\u6d3b!!"));
        QCOMPARE(ui->BmpName->text(), QString());
        QVERIFY(!ui->BmpName->isVisible());
        QVERIFY(!ui->Picture1->isVisible());
    }

    void controlRectangles_data()
    {
        // Rectangles are x, y, width and height in pixels within the client area. The first row is
        // the canvas before a picture is loaded; its 305 x 377 is also the size
        // copyPutsCanvasImageOnClipboard() expects, so the two change together.
        testsupport::placementRows({
            {"Picture1", "Picture1", {8, 28, 305, 377}},
            {"BmpName", "BmpName", {8, 32, 281, 27}},
            {"HScroll1", "HScroll1", {32, 4, 121, 19}},
            {"Label1(0)", "Label1_0", {8, 4, 25, 19}},
            {"Label1(1)", "Label1_1", {157, 4, 25, 19}},
            {"Label2", "Label2", {184, 4, 49, 19}},
            {"goUndo", "goUndo", {240, 4, 49, 21}},
        });
    }
    void controlRectangles() { testsupport::checkPlacement(ui->client()); }

    void coloursAndFonts()
    {
        QCOMPARE(ui->client()->palette().color(QPalette::Window), QColor(128, 128, 128));
        QVERIFY(ui->client()->autoFillBackground());
        // White text without a background of its own, unlike Label2 below, which paints black
        // behind its green.
        for (QLabel* l : ui->Label1) {
            QCOMPARE(l->palette().color(QPalette::WindowText), QColor(Qt::white));
            QVERIFY(!l->autoFillBackground()); // the grey shows through
            QCOMPARE(l->font().pointSizeF(), 13.5);
            QVERIFY(l->font().bold());
        }
        QCOMPARE(ui->Label2->palette().color(QPalette::WindowText), QColor(0, 255, 0));
        QCOMPARE(ui->Label2->palette().color(QPalette::Window), QColor(Qt::black));
        QVERIFY(ui->Label2->autoFillBackground());
        QCOMPARE(ui->Label2->font().pointSizeF(), 15.0);
        QVERIFY(ui->Label2->alignment() & Qt::AlignLeft);
        // Every percentage fits the label: the "%" of "-100%" loses no more than the last
        // column of its bold stroke.
        const QFontMetrics pct(ui->Label2->font());
        // Makes sure that the font being measured has the Japanese glyph too, so the widths below
        // are taken from the face the window is meant to use.
        QVERIFY(pct.inFont(QChar(0x7b11)));
        // The label is 49 pixels wide, so an advance of up to 50 passes. The whole range of the
        // bar is tried, as the widest text depends on the font's digits.
        for (int v = -100; v <= 100; ++v)
            QVERIFY2(pct.horizontalAdvance(QString::number(v) + "%") <= ui->Label2->width() + 1,
                     qPrintable(QString::number(v)));
        QCOMPARE(ui->goUndo->font().pointSizeF(), 9.75);
        QVERIFY(ui->goUndo->font().bold());
        // The Japanese face really has the glyphs.
        QVERIFY(QFontMetrics(ui->Label1[0]->font()).inFont(QChar(0x6012)));
        QVERIFY(QFontMetrics(ui->goUndo->font()).inFont(QChar(0x5fa9)));
    }

    void tabOrder()
    {
        // The canvas is hidden until a picture arrives, and a hidden widget cannot take the focus.
        ui->Picture1->show();
        ui->Picture1->setFocus();
        QCOMPARE(ui->Picture1->nextInFocusChain(), static_cast<QWidget*>(ui->HScroll1));
        // The key goes to whichever widget has the focus at that moment, so the second Tab starts
        // from where the first one led.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(ui->HScroll1));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(ui->goUndo));
        QVERIFY(ui->Label1[0]->focusPolicy() == Qt::NoFocus);
        QVERIFY(ui->Label2->focusPolicy() == Qt::NoFocus);
    }

    // Enter presses the focused undo button as Space does, and only the focused one: the
    // main window has no default button that Enter would press from elsewhere.
    void enterOnButtons_data()
    {
        // Modifiers and keys travel as int because the fetched type must match the column's
        // exactly. The last column is the number of clicks undo must report, whichever widget has
        // the focus.
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("repeats");
        QTest::addColumn<int>("clicks");
        QTest::newRow("Return on undo") << "goUndo" << int(Qt::Key_Return) << 0 << 0 << 1;
        QTest::newRow("keypad Enter on undo") << "goUndo" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 0 << 1;
        QTest::newRow("Space on undo") << "goUndo" << int(Qt::Key_Space) << 0 << 0 << 1;
        // Three repeats of a held key follow the press, yet the button is to be clicked once.
        QTest::newRow("Return held on undo") << "goUndo" << int(Qt::Key_Return) << 0 << 3 << 1;
        QTest::newRow("Ctrl+Return on undo") << "goUndo" << int(Qt::Key_Return) << int(Qt::ControlModifier) << 0 << 0;
        QTest::newRow("Return on the scroll bar") << "HScroll1" << int(Qt::Key_Return) << 0 << 0 << 0;
        QTest::newRow("keypad Enter on the scroll bar") << "HScroll1" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 0 << 0;
    }
    void enterOnButtons()
    {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, repeats);
        QFETCH(int, clicks);
        QWidget* target = ui->client()->findChild<QWidget*>(focus);
        QVERIFY(target);
        // QApplication::focusWidget() names a widget only while the window is active, so this has
        // to come before the focus check.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        target->setFocus();
        QCOMPARE(QApplication::focusWidget(), target);
        // Watches the undo button in the scroll bar rows as well, where a click would mean that
        // Enter reached it from elsewhere.
        QSignalSpy pressed(ui->goUndo, &QPushButton::clicked);
        const auto mods = Qt::KeyboardModifiers(modifiers);
        // Events are built by hand since QTest::keyClick() sends a plain press and release and
        // cannot mark a press as a repeat.
        QKeyEvent down(QEvent::KeyPress, key, mods, key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r"));
        QApplication::sendEvent(target, &down);
        for (int i = 0; i < repeats; ++i) {
            // The last argument marks the press as an automatic repeat.
            QKeyEvent again(QEvent::KeyPress, key, mods, QStringLiteral("\r"), true);
            QApplication::sendEvent(target, &again);
        }
        // The clicks are counted after the release, because a button answers Space when the key
        // comes up.
        QKeyEvent up(QEvent::KeyRelease, key, mods, key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r"));
        QApplication::sendEvent(target, &up);
        QCOMPARE(pressed.count(), clicks);
        QVERIFY(!ui->goUndo->isDefault());
    }

    void menus()
    {
        const QList<QAction*> menus = form->menuBar()->actions();
        QCOMPARE(menus.size(), 3);
        // For a separator just the flag is compared; its empty text and key are placeholders.
        struct Item { const char* text; QKeySequence key; bool separator; };
        const QList<QList<Item>> expected = {
            {{"open", QKeySequence("Ctrl+O"), false}, {"save as", QKeySequence("Ctrl+S"), false},
             {"", {}, true}, {"quit", QKeySequence("Ctrl+Q"), false}},
            {{"copy", QKeySequence("Ctrl+C"), false}, {"paste", QKeySequence("Ctrl+V"), false},
             {"face", QKeySequence("Ctrl+F"), false}, {"undo", QKeySequence("Ctrl+Z"), false},
             {"redo", QKeySequence("Ctrl+Shift+Z"), false}},
            {{"about", QKeySequence("Ctrl+A"), false}, {"", {}, true}, {"help", QKeySequence("Ctrl+H"), false}},
        };
        const QStringList titles = {"file", "edit", "help"};
        for (int m = 0; m < 3; ++m) {
            QCOMPARE(menus[m]->text(), titles[m]);
            const QList<QAction*> items = menus[m]->menu()->actions();
            // Compared before the loop, since a failure leaves the function here and the index
            // below then stays within the expected list.
            QCOMPARE(items.size(), expected[m].size());
            for (int i = 0; i < items.size(); ++i) {
                QCOMPARE(items[i]->isSeparator(), expected[m][i].separator);
                if (expected[m][i].separator)
                    continue;
                QCOMPARE(items[i]->text(), QString::fromLatin1(expected[m][i].text));
                QCOMPARE(items[i]->shortcut(), expected[m][i].key);
                // Nothing to step back or forward to at start: "undo" and "redo" are greyed.
                const bool history = items[i] == ui->Mundo || items[i] == ui->Mredo;
                QCOMPARE(items[i]->isEnabled(), !history);
                QVERIFY(items[i]->isVisible() && !items[i]->isChecked());
            }
        }
        // shortcut(), used in the loop, gives the first key alone, so the second one for redo is
        // checked here.
        QCOMPARE(ui->Mredo->shortcuts(), (QList<QKeySequence>{QKeySequence("Ctrl+Shift+Z"), QKeySequence("Ctrl+Y")}));
        QCOMPARE(ui->m1->objectName(), QStringLiteral("m1"));
        QCOMPARE(ui->m2->objectName(), QStringLiteral("m2"));
    }

    // One bar is taken through 75, 74, 64 and 65: an arrow moves it by 1, the trough by 10. sub()
    // is asked anew before each click because the parts have moved.
    void scrollBarArrowsAndTrough()
    {
        QScrollBar* sb = ui->HScroll1;
        QCOMPARE(sb->value(), 75);
        QCOMPARE(ui->expressionDegree, 0.75f);
        QTest::mouseClick(sb, Qt::LeftButton, {}, sub(QStyle::SC_ScrollBarSubLine).center());
        QCOMPARE(sb->value(), 74);
        QCOMPARE(ui->Label2->text(), QStringLiteral("74%"));
        QCOMPARE(ui->expressionDegree, float(74 / 100.0));
        QTest::mouseClick(sb, Qt::LeftButton, {}, sub(QStyle::SC_ScrollBarSubPage).center());
        QCOMPARE(sb->value(), 64);
        QCOMPARE(ui->Label2->text(), QStringLiteral("64%"));
        QTest::mouseClick(sb, Qt::LeftButton, {}, sub(QStyle::SC_ScrollBarAddLine).center());
        QCOMPARE(sb->value(), 65);
    }

    void scrollBarKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("value");
        // Each row starts from 75 in a fresh window. Up and Page Up lower the value although the
        // bar is horizontal: 75 - 1 = 74 and 75 - 10 = 65.
        QTest::newRow("left arrow") << int(Qt::Key_Left) << 74;
        QTest::newRow("right arrow") << int(Qt::Key_Right) << 76;
        QTest::newRow("up arrow") << int(Qt::Key_Up) << 74;
        QTest::newRow("down arrow") << int(Qt::Key_Down) << 76;
        QTest::newRow("page up") << int(Qt::Key_PageUp) << 65;
        QTest::newRow("page down") << int(Qt::Key_PageDown) << 85;
    }
    void scrollBarKeys()
    {
        QFETCH(int, key);
        QFETCH(int, value);
        ui->HScroll1->setFocus();
        QTest::keyClick(ui->HScroll1, Qt::Key(key));
        QCOMPARE(ui->HScroll1->value(), value);
        QCOMPARE(ui->Label2->text(), QString::number(value) + "%");
        QCOMPARE(ui->expressionDegree, float(value / 100.0));
    }

    void scrollBarEndsAndMiddle_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<float>("degree");
        QTest::newRow("left end") << -100 << "-100%" << -1.0f;
        QTest::newRow("right end") << 100 << "100%" << 1.0f;
        QTest::newRow("middle") << 0 << "0%" << 0.0f;
        // The cast is required: the column holds float, and a double would not match its type. A
        // negative value keeps its sign in both the text and the degree.
        QTest::newRow("-77") << -77 << "-77%" << float(-0.77);
    }
    void scrollBarEndsAndMiddle()
    {
        QFETCH(int, value);
        QFETCH(QString, text);
        QFETCH(float, degree);
        ui->HScroll1->setFocus();
        // Keys as a user would press them: Home/End reach the ends.
        if (value == -100)
            QTest::keyClick(ui->HScroll1, Qt::Key_Home);
        else if (value == 100)
            QTest::keyClick(ui->HScroll1, Qt::Key_End);
        else
            ui->HScroll1->setValue(value);
        QCOMPARE(ui->HScroll1->value(), value);
        QCOMPARE(ui->Label2->text(), text);
        QCOMPARE(ui->expressionDegree, degree);
    }

    // While the thumb is held, the bar's position moves but its value does not, so label and
    // degree stay at 75. The release makes the value catch up, and both follow it.
    void thumbDragUpdatesOnlyAtTheEnd()
    {
        QScrollBar* sb = ui->HScroll1;
        const QRect thumb = sub(QStyle::SC_ScrollBarSlider);
        const QRect groove = sub(QStyle::SC_ScrollBarGroove);
        QTest::mousePress(sb, Qt::LeftButton, {}, thumb.center());
        // Sent by hand with the left button given as held, without which the bar would not take
        // the move for a drag. The target is 2 pixels inside the left end of the groove, well
        // below 75.
        QMouseEvent move(QEvent::MouseMove, QPointF(groove.left() + 2, thumb.center().y()),
                         sb->mapToGlobal(QPointF(groove.left() + 2, thumb.center().y())),
                         Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(sb, &move);
        QVERIFY(sb->sliderPosition() < 75);
        QCOMPARE(ui->Label2->text(), QStringLiteral("75%"));
        QCOMPARE(ui->expressionDegree, 0.75f);
        // Released at the point the drag reached, so that the release adds no movement of its own.
        QTest::mouseRelease(sb, Qt::LeftButton, {}, QPoint(groove.left() + 2, thumb.center().y()));
        QCOMPARE(sb->value(), sb->sliderPosition());
        QVERIFY(sb->value() < 75);
        QCOMPARE(ui->Label2->text(), QString::number(sb->value()) + "%");
        QCOMPARE(ui->expressionDegree, float(sb->value() / 100.0));
    }

    void timerStartsDisabledAtOneMillisecond()
    {
        // This timer drives the rendering, so it has to be off until something is selected.
        QCOMPARE(ui->Timer1->interval(), 1);
        QVERIFY(!ui->Timer1->enabled());
    }

    void activationReset()
    {
        // Gives the fields values that differ from their reset ones, so a field the reset misses
        // or wrongly touches can be told.
        auto dirty = [&] {
            // Drawn right to left, so a render tick slipping in before the reset (the timer
            // is on) changes nothing the checks look at.
            ui->selLeft = 3; ui->selTop = 2; ui->selRight = 1; ui->selBottom = 4;
            ui->dragX = 5; ui->dragY = 6; ui->selecting = 1;
            ui->renderCol = 7; ui->renderRow = 8; ui->expressionDegree = 0.5f;
            ui->Timer1->setEnabled(true);
        };
        // The four selection values from dirty() are positive and add up to 10, the drag point to
        // 11. A value left behind therefore cannot cancel out another, and a sum of 0 is enough.
        auto checkReset = [&] {
            QVERIFY(!ui->Timer1->enabled());
            QCOMPARE(ui->selLeft + ui->selTop + ui->selRight + ui->selBottom, 0);
            QCOMPARE(ui->dragX + ui->dragY, 0);
            // Left alone by the reset.
            QCOMPARE(ui->selecting, int16_t(1));
            QCOMPARE(ui->renderCol, int16_t(7));
            QCOMPARE(ui->renderRow, int16_t(8));
            QCOMPARE(ui->expressionDegree, 0.5f);
        };

        dirty();
        // Sent straight to the form, so this case does not depend on the window system changing
        // the active window.
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(form.get(), &activate);
        checkReset();

        // A modal show started by the main window ends with the reset, activation or not.
        dirty();
        QDialog dlg(form.get());
        // Queued before showModal() and run by the dialog's own loop. The fields are dirtied again
        // there, so it is the end of the modal show that has to clear them, not something at its
        // opening.
        QTimer::singleShot(0, &dlg, [&] {
            dirty();
            dlg.accept();
        });
        form->showModal(&dlg);
        checkReset();

        // Coming back from another program leaves the state alone: the real-window suite
        // shows that with a second X client, which the offscreen platform cannot model.

        // From another window of the program back to the main window: the reset runs.
        QWidget other;
        other.setGeometry(400, 400, 50, 50);
        other.show();
        // The other window must really be active first; otherwise activating the form would be no
        // change and would bring no event. The fields are dirtied after that, just before the way
        // back.
        QVERIFY(QTest::qWaitForWindowActive(&other));
        dirty();
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        checkReset();
    }

    void cannotBeMaximized()
    {
        const QSize before = form->size();
        form->setWindowState(Qt::WindowMaximized);
        // The state is set back through the event loop, so both checks keep trying for a while
        // instead of looking once.
        QTRY_VERIFY(!(form->windowState() & Qt::WindowMaximized));
        QTRY_COMPARE(form->size(), before);
    }

    void copyPutsCanvasImageOnClipboard()
    {
        QClipboard* cb = QGuiApplication::clipboard();
        // Puts text on the clipboard first, so that the checks below prove that copying replaced
        // its content.
        cb->setText("something else");
        QTest::keyClick(form.get(), Qt::Key_C, Qt::ControlModifier);
        QImage got = cb->image();
        // Before a picture is loaded, copying still yields the whole canvas, white and 305 x 377,
        // although the canvas is not visible.
        QCOMPARE(got.size(), QSize(305, 377));
        QCOMPARE(got.convertToFormat(QImage::Format_RGB32).pixel(100, 100), qRgb(255, 255, 255));

        QImage pic(20, 10, QImage::Format_RGB32);
        pic.fill(qRgb(10, 20, 30));
        // One odd pixel away from the centre shows a picture that was shifted, mirrored or turned
        // on its way.
        pic.setPixel(3, 4, qRgb(200, 100, 50));
        form->takePicture(pic, Form1::PictureFrom::Undo, QString(), Form1::Fitting::None);
        form->Mcpy_Click();
        // The clipboard may return another pixel format, so the image is brought to that of pic
        // before the two are compared.
        got = cb->image().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(got, pic);
        QVERIFY(cb->text().isEmpty());
    }
};

QTEST_MAIN(TestForm1)
#include "test_form1.moc"
