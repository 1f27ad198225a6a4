// Quit ends every loop at once, the nested modal ones included.
#include "main/Form1.h"
#include "mainwindow.h"

#include <QDialog>
#include <QtTest>

// Triggers the quit from inside a modal dialog opened by the outer event loop, then checks that
// both loops unwound with exit code 0.
class TestQuit : public QObject {
    Q_OBJECT
private slots:
    void quitFromInsideAModalWindowEndsEverything()
    {
        Form1 form;
        QVERIFY(testsupport::startShown(form));
        Form1Parts ui(form);

        bool modalReturned = false;
        QTimer::singleShot(0, &form, [&] {
            QDialog dlg(&form);
            // Queued before showModal, which holds up this lambda until the dialog's loop ends.
            QTimer::singleShot(50, &form, [&] { ui.Mq->trigger(); });
            form.showModal(&dlg);
            modalReturned = true;
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        bool timedOut = false;
        // Without this, a quit that failed to end the loops would hang the test.
        connect(&watchdog, &QTimer::timeout, [&] { timedOut = true; QCoreApplication::exit(2); });
        watchdog.start(10000);
        const int rc = QCoreApplication::exec();
        QVERIFY(!timedOut);
        QCOMPARE(rc, 0);
        QVERIFY(modalReturned);
    }
};

QTEST_MAIN(TestQuit)
#include "test_quit.moc"
