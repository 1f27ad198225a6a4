// The render pace seen from outside, through a real window system: Xvfb with openbox, the
// built rupelo on a 6000 x 4000 photo, a drag made with the XTEST extension as a person's
// mouse would make it, and the time from the release until the progress window is gone as
// the X server reports it, against the 1000 columns/s limit. On a screen the photo fits
// (every pixel at 100 %) and on a 1280 x 1024 one (the photo scaled to fit the screen);
// face-sized and tall drags, on an idle machine and beside busy loops.
#include "platform/canvas.h"
#include "xdisplay.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <csignal>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::vector<pid_t> children;
// A session that could not run makes the benchmark fail: it measured nothing.
bool notRun = false;

void stopAll()
{
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        ::kill(*it, SIGTERM);
        ::waitpid(*it, nullptr, 0);
    }
    children.clear();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid > 0)
        children.push_back(pid);
    return pid;
}

// The environment with DISPLAY set and the program's platform left to it.
std::vector<std::string> environment(const std::string& display, const std::string& home)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0
            || v.rfind("HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.push_back("DISPLAY=" + display);
    env.push_back("HOME=" + home);
    env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    env.push_back("SDL_AUDIODRIVER=dummy");
    return env;
}

// Xvfb from the suites' allocator of displays; its name once it is ready. It ends with
// the other children.
std::string startXvfb(int w, int h)
{
    const xdisplay::Server x = xdisplay::start(w, h);
    if (x.name.empty()) {
        std::fprintf(stderr, "render pace through X: %s\n", x.error.c_str());
        return {};
    }
    children.push_back(x.pid);
    return x.name;
}

double nowS()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string nameOf(Display* d, Window w)
{
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False, AnyPropertyType, &type,
                           &format, &n, &after, &data) == Success && data) {
        out.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    return out;
}

// The top-level client window named `name`, from the window manager's list.
Window findClient(Display* d, const std::string& name)
{
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Window found = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 1024, False,
                           XA_WINDOW, &type, &format, &n, &after, &data) == Success && data) {
        auto* ws = reinterpret_cast<Window*>(data);
        for (unsigned long i = 0; i < n && !found; ++i)
            if (nameOf(d, ws[i]) == name)
                found = ws[i];
        XFree(data);
    }
    return found;
}

// Waits for an X event matching `want` until the deadline; false when none came.
template <class Want>
bool waitEvent(Display* d, XEvent& ev, double deadline, Want want)
{
    for (;;) {
        while (XPending(d)) {
            XNextEvent(d, &ev);
            if (want(ev))
                return true;
        }
        const double left = deadline - nowS();
        if (left <= 0)
            return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, int(std::min(left * 1000, 50.0)) + 1);
    }
}


// Busy loops beside the benchmark, each ending by itself after `seconds` at the latest.
std::vector<pid_t> busyLoops(int n, int seconds)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(unsigned(seconds));
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0)
            pids.push_back(pid);
    }
    return pids;
}

void stopLoops(std::vector<pid_t>& pids)
{
    for (pid_t p : pids) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    pids.clear();
}

struct Drag {
    const char* what;
    int left, top, right, bottom; // picture pixels
};

// One session: Xvfb of the given size, openbox, rupelo on the picture; each drag made
// `reps` times, its pace printed.
void session(const QString& picture, const std::string& home, int pw, int ph, int sw, int sh,
             const std::vector<Drag>& drags, int busy, int reps)
{
    const std::string display = startXvfb(sw, sh);
    if (display.empty()) {
        notRun = true;
        std::printf("render pace through X: skipped, Xvfb could not start\n");
        return;
    }
    const auto env = environment(display, home);
    Display* d = nullptr;
    for (int i = 0; i < 100 && !d; ++i) {
        d = XOpenDisplay(display.c_str());
        if (!d)
            QThread::msleep(50);
    }
    if (!d) {
        notRun = true;
        std::printf("render pace through X: skipped, the display does not answer\n");
        stopAll();
        return;
    }
    int ev0, err0, maj, min;
    if (!XTestQueryExtension(d, &ev0, &err0, &maj, &min)) {
        notRun = true;
        std::printf("render pace through X: skipped, no XTEST\n");
        XCloseDisplay(d);
        stopAll();
        return;
    }
    spawn({"openbox", "--sm-disable"}, env);
    const Atom wmCheck = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    for (int i = 0; i < 200; ++i) {
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, DefaultRootWindow(d), wmCheck, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data);
        if (data)
            XFree(data);
        if (n)
            break;
        QThread::msleep(50);
    }
    QThread::msleep(500);

    // What the canvas shows: the picture whole at 100 % when its window fits the screen,
    // else scaled to the largest view whose window does (the program's own rule).
    const QSize bound(int((sw * 15.0 - 320) / 15.1), int((sh * 15.0 - 1250) / 15.1));
    const bool fits = (pw * 15.1 + 320) / 15 <= sw && (ph * 15.1 + 1250) / 15 <= sh;
    const QSize view = fits ? QSize(pw, ph) : viewmap::fitted(QSize(pw, ph), bound);
    const viewmap::Axis ax{pw, view.width()}, ay{ph, view.height()};

    spawn({RUPELO_EXE, picture.toStdString()}, env);
    Window main = 0;
    const double until = nowS() + 60;
    int cx = 0, cy = 0;
    while (nowS() < until) {
        main = findClient(d, "rupelo");
        if (main) {
            XWindowAttributes a;
            XGetWindowAttributes(d, main, &a);
            if (a.width >= view.width() && a.map_state == IsViewable) {
                Window child;
                XTranslateCoordinates(d, main, DefaultRootWindow(d), 0, 0, &cx, &cy, &child);
                break;
            }
        }
        QThread::msleep(100);
    }
    if (!main || nowS() >= until) {
        notRun = true;
        std::printf("render pace through X: skipped, rupelo's window never came\n");
        XCloseDisplay(d);
        stopAll();
        return;
    }
    QThread::msleep(2000);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);

    std::vector<pid_t> loops;
    if (busy)
        loops = busyLoops(busy, 30 + int(drags.size()) * reps * 6);
    for (const Drag& g : drags) {
        // The view pixels over the drag's corners, and the picture pixels they select.
        const int vl = int(ax.cell(g.left)), vt = int(ay.cell(g.top)), vr = int(ax.cell(g.right)),
                  vb = int(ay.cell(g.bottom));
        const int columns = int(ax.pick(vr) - ax.pick(vl)) + 1;
        std::vector<double> rates;
        for (int rep = 0; rep < reps; ++rep) {
            // The canvas at 8, 28 in the client area, below the menu bar.
            const int x0 = cx + 8 + vl, y0 = cy + 60 + vt;
            XTestFakeMotionEvent(d, -1, x0, y0, 0);
            XSync(d, False);
            QThread::msleep(100);
            XTestFakeButtonEvent(d, 1, True, 0);
            XSync(d, False);
            for (int i = 1; i <= 8; ++i) {
                XTestFakeMotionEvent(d, -1, x0 + (vr - vl) * i / 8, y0 + (vb - vt) * i / 8, 0);
                XSync(d, False);
                QThread::msleep(30);
            }
            QThread::msleep(100);
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
            }
            // The clock starts as the release is sent, not once the server has answered for
            // it: by then, on a loaded machine, the rendering may have run for a while.
            const double t0 = nowS();
            XTestFakeButtonEvent(d, 1, False, 0);
            XFlush(d);
            // The progress window (281 x 99, reparented into openbox's frame), then its end.
            XEvent ev;
            Window progress = 0;
            const bool came = waitEvent(d, ev, t0 + 10, [&](const XEvent& e) {
                if (e.type != ReparentNotify)
                    return false;
                XWindowAttributes a;
                if (!XGetWindowAttributes(d, e.xreparent.window, &a) || a.width != 281 || a.height != 99)
                    return false;
                progress = e.xreparent.window;
                XSelectInput(d, progress, StructureNotifyMask);
                return true;
            });
            const bool gone = came && waitEvent(d, ev, t0 + 30, [&](const XEvent& e) {
                return (e.type == UnmapNotify && e.xunmap.window == progress)
                       || (e.type == DestroyNotify && e.xdestroywindow.window == progress);
            });
            const double t1 = nowS();
            if (gone)
                rates.push_back(double(columns) / (t1 - t0));
            if (std::getenv("BENCH_VERBOSE"))
                std::fprintf(stderr, "  %s: %d columns: %.1f ms\n", g.what, columns, (t1 - t0) * 1e3);
            QThread::msleep(700);
        }
        const std::string where = fits ? "at 100 %" : "scaled to fit " + std::to_string(view.width()) + " x "
                                                          + std::to_string(view.height());
        const std::string load = busy ? ", " + std::to_string(busy) + " busy loops beside" : ", idle";
        if (rates.empty()) {
            std::printf("render pace through X, %s, %s%s: no progress window seen\n", g.what, where.c_str(),
                        load.c_str());
            continue;
        }
        std::sort(rates.begin(), rates.end());
        std::printf("render pace, %d x %d picture %s on a %d x %d screen, %s (%d columns)%s: %.1f columns/s = "
                    "%.3f of the 1000/s limit (median of %zu; slowest %.3f)\n",
                    pw, ph, where.c_str(), sw, sh, g.what, columns, load.c_str(), rates[rates.size() / 2],
                    rates[rates.size() / 2] / 1000.0, rates.size(), rates.front() / 1000.0);
        std::fflush(stdout);
    }
    stopLoops(loops);
    XCloseDisplay(d);
    stopAll();
}

} // namespace

int main()
{
    const int pw = 6000, ph = 4000;
    QTemporaryDir tmp;
    const std::string home = tmp.filePath("home").toStdString();
    QDir().mkpath(QString::fromStdString(home));
    const QString picture = tmp.filePath("photo.bmp");
    {
        QImage img(pw, ph, QImage::Format_RGB32);
        for (int y = 0; y < ph; ++y) {
            auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < pw; ++x)
                line[x] = qRgb((x * 255) / pw, (y * 255) / ph, ((x ^ y) >> 2) & 0xFF);
        }
        img.save(picture, "BMP");
    }
    std::atexit(stopAll);
    const std::vector<Drag> face = {{"100-column drag", 2000, 1000, 2100, 1800},
                                    {"600-column drag", 2000, 1000, 2600, 1800}};
    const std::vector<Drag> tall = {{"tall 400 x 3800 drag", 2000, 100, 2400, 3900}};
    const int reps = std::getenv("BENCH_QUICK") ? 3 : 7;
    // The screen the photo fits on, and a usual one.
    session(picture, home, pw, ph, 6400, 4300, face, 0, reps);
    session(picture, home, pw, ph, 1280, 1024, face, 0, reps);
    for (int busy : {0, 15}) {
        session(picture, home, pw, ph, 6400, 4300, tall, busy, reps);
        session(picture, home, pw, ph, 1280, 1024, tall, busy, reps);
    }
    return notRun ? 1 : 0;
}
