// How fast the renderer runs in the real windows, offscreen: columns per second against the
// 1 ms tick limit, how the progress window's timers and cancel keep up meanwhile, and the
// CPU time of one tick against the 1 ms budget.
#include "main/Form1.h"
#include "mainwindow.h"
#include "platform/fonts.h"
#include "platform/twips.h"
#include "progress/stts.h"

#include "testsupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

QImage portrait(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgb((x * 255) / w, (y * 255) / h, ((x ^ y) >> 2) & 0xFF);
    }
    return img;
}

void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Ticks per second of a plain 1 ms precise QTimer with an empty handler, for comparison.
double plainTimerRate()
{
    QTimer t;
    t.setTimerType(Qt::PreciseTimer);
    t.setInterval(1);
    quint64 n = 0;
    QObject::connect(&t, &QTimer::timeout, [&] { ++n; });
    QElapsedTimer clock;
    t.start();
    clock.start();
    settle(1000);
    t.stop();
    return double(n) * 1000.0 / double(clock.elapsed());
}

struct Intervals {
    std::vector<qint64> at;
    // Mean gap and the worst distance of a tick from its place on the schedule that starts
    // at the first tick recorded.
    double mean() const { return at.size() < 2 ? 0 : double(at.back() - at.front()) / double(at.size() - 1); }
    double worstLate(double periodMs) const
    {
        double worst = 0;
        for (size_t i = 0; i < at.size(); ++i)
            worst = std::max(worst, std::fabs(double(at[i] - at.front()) / 1e6 - double(i) * periodMs));
        return worst;
    }
};

// The window fitted to the picture at 100 % even where the screen is smaller (offscreen it
// is 800 x 600): these figures are for every pixel shown; bench_pace_x measures the view
// scaled to a screen.
void atFullSize(Form1& form, int w, int h)
{
    twips::setOuterSize(&form, w * 15.1 + 320, h * 15.1 + 1250);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    fonts::installSubstitutions();
    testsupport::RecordingSound silence(0); // no device: nothing is played

    const double plain = plainTimerRate();

    Form1 form;
    Form1Parts ui(form);
    form.startUp(QString());
    ui.Picture1->setPicture(portrait(2400, 1800));
    ui.Picture1->show();
    atFullSize(form, 2400, 1800);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        std::fprintf(stderr, "bench_render: the window was never exposed\n");
    settle(100);

    // 1. A 2000-column rendering of a 2400 x 1800 picture under the modal progress window.
    Intervals bar, blink;
    QElapsedTimer clock;
    qint64 windowGoneNs = 0;
    QTimer::singleShot(0, &form, [&] {
        stts* w = stts::instance();
        QObject::connect(w->Timer2, &VbTimer::tick, [&] { bar.at.push_back(clock.nsecsElapsed()); });
        QObject::connect(w->Timer1, &VbTimer::tick, [&] { blink.at.push_back(clock.nsecsElapsed()); });
        QObject::connect(w, &stts::closed, [&] { windowGoneNs = clock.nsecsElapsed(); });
    });
    const double cpu0 = threadCpuMs();
    QTest::mousePress(ui.Picture1, Qt::LeftButton, Qt::NoModifier, QPoint(200, 40));
    QTest::mouseMove(ui.Picture1, QPoint(1200, 900));
    clock.start();
    QTest::mouseRelease(ui.Picture1, Qt::LeftButton, Qt::NoModifier, QPoint(2200, 1760));
    const double elapsedS = double(windowGoneNs ? windowGoneNs : clock.nsecsElapsed()) / 1e9;
    const double cpuPerColumn = (threadCpuMs() - cpu0) / 2001.0;
    const int columns = ui.renderCol - 200;
    const double rate = double(columns) / elapsedS;
    std::printf("render pace: %d columns of 1720 rows in %.3f s = %.1f columns/s = %.3f of the 1000/s limit "
                "(an idle plain 1 ms QTimer here: %.0f ticks/s = %.3f)\n",
                columns, elapsedS, rate, rate / 1000.0, plain, plain / 1000.0);
    std::printf("render CPU: %.3f ms per column of 1720 rows, repaints and the progress window included\n",
                cpuPerColumn);
    std::printf("progress bar: updated every %.1f ms (%zu updates), at most %.1f ms off its 200 ms schedule\n",
                bar.mean() / 1e6, bar.at.size(), bar.worstLate(200));
    std::printf("blinking: every %.1f ms (%zu blinks), at most %.1f ms off its 750 ms schedule\n",
                blink.mean() / 1e6, blink.at.size(), blink.worstLate(750));
    settle(50);

    // 1b. The same rendering driven by a plain 1 ms QTimer instead, for comparison.
    ui.Picture1->setPicture(portrait(2400, 1800));
    settle(50);
    QTimer plainTicks;
    plainTicks.setTimerType(Qt::PreciseTimer);
    plainTicks.setInterval(1);
    QObject::connect(&plainTicks, &QTimer::timeout, &form, &Form1::Timer1_Timer);
    qint64 plainGoneNs = 0;
    QTimer::singleShot(0, &form, [&] {
        ui.Timer1->setEnabled(false);
        QObject::connect(stts::instance(), &stts::closed, [&] {
            plainGoneNs = clock.nsecsElapsed();
            plainTicks.stop();
        });
        plainTicks.start();
    });
    QTest::mousePress(ui.Picture1, Qt::LeftButton, Qt::NoModifier, QPoint(200, 40));
    clock.start();
    QTest::mouseRelease(ui.Picture1, Qt::LeftButton, Qt::NoModifier, QPoint(2200, 1760));
    const double plainRate = double(ui.renderCol - 200) / (double(plainGoneNs ? plainGoneNs : clock.nsecsElapsed()) / 1e9);
    std::printf("the same under a plain 1 ms QTimer: %.1f columns/s = %.3f of the limit\n", plainRate,
                plainRate / 1000.0);
    settle(50);

    // 2. Cancel half-way through the same rendering: how long until the window has gone.
    ui.Picture1->setPicture(portrait(2400, 1800));
    settle(50);
    double cancelMs = -1;
    int cancelColumn = 0;
    QTimer::singleShot(1000, &form, [&] {
        QPushButton* b = stts::instance()->Command1;
        const QPoint c = b->rect().center();
        QElapsedTimer t;
        t.start();
        QObject::connect(stts::instance(), &stts::closed, [&, t] {
            cancelMs = double(t.nsecsElapsed()) / 1e6;
            cancelColumn = ui.renderCol;
        });
        // As the window system would deliver the click: queued behind whatever is pending.
        QCoreApplication::postEvent(b, new QMouseEvent(QEvent::MouseButtonPress, c, b->mapToGlobal(c), Qt::LeftButton,
                                                       Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(b, new QMouseEvent(QEvent::MouseButtonRelease, c, b->mapToGlobal(c),
                                                       Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    });
    QTest::mousePress(ui.Picture1, Qt::LeftButton, Qt::NoModifier, QPoint(200, 40));
    QTest::mouseRelease(ui.Picture1, Qt::LeftButton, Qt::NoModifier, QPoint(2200, 1760));
    std::printf("cancel: window gone %.2f ms after the click, at column %d of 2201\n", cancelMs, cancelColumn);
    settle(50);

    // 3. The CPU time of one tick for a column of 4000 rows, on the real canvas.
    ui.Picture1->setPicture(portrait(64, 4100));
    settle(50);
    std::vector<double> ticks;
    for (int rep = 0; rep < 5; ++rep) {
        ui.selLeft = 1;
        ui.selTop = 50;
        ui.selRight = 60;
        ui.selBottom = 4050;
        ui.renderCol = ui.selLeft;
        ui.renderRow = ui.selTop;
        ui.expressionDegree = 0.75f;
        for (int c = 0; c < 55; ++c) {
            const double t0 = threadCpuMs();
            form.Timer1_Timer();
            ticks.push_back(threadCpuMs() - t0);
            QCoreApplication::processEvents();
        }
        stts::closeIfExists();
        settle(20);
    }
    std::sort(ticks.begin(), ticks.end());
    const double median = ticks[ticks.size() / 2];
    std::printf("tick CPU: %.1f us for a 4000-row column = %.3f of the 1 ms budget (median of %zu ticks; "
                "slowest %.1f us)\n",
                median * 1000.0, median, ticks.size(), ticks.back() * 1000.0);

    // 4. A 6000 x 4000 photo: the pace of a 100- and a 600-column drag over a face-sized
    // rectangle, from the release until the progress window has gone (what a person sees).
    ui.Picture1->setPicture(portrait(6000, 4000));
    ui.Picture1->show();
    atFullSize(form, 6000, 4000);
    settle(300);
    for (int cols : {100, 600}) {
        std::vector<double> rates;
        for (int rep = 0; rep < 5; ++rep) {
            qint64 goneNs = 0;
            QTimer::singleShot(0, &form, [&] {
                QObject::connect(stts::instance(), &stts::closed, [&] { goneNs = clock.nsecsElapsed(); });
            });
            const int left = 2000, top = 1000;
            QTest::mousePress(ui.Picture1, Qt::LeftButton, Qt::NoModifier, QPoint(left, top));
            QTest::mouseMove(ui.Picture1, QPoint(left + cols / 2, top + 400));
            clock.start();
            QTest::mouseRelease(ui.Picture1, Qt::LeftButton, Qt::NoModifier, QPoint(left + cols, top + 800));
            const int ticks = ui.renderCol - left;
            rates.push_back(double(ticks) / (double(goneNs ? goneNs : clock.nsecsElapsed()) / 1e9));
            settle(100);
        }
        std::sort(rates.begin(), rates.end());
        std::printf("render pace, 6000 x 4000 picture, %d-column drag (in-process, offscreen): %.1f columns/s = %.3f "
                    "of the 1000/s limit (median of %zu; slowest %.1f)\n",
                    cols, rates[rates.size() / 2], rates[rates.size() / 2] / 1000.0, rates.size(), rates.front());
    }

    return 0;
}
