// The render pace seen from outside, through a real window system: Xvfb with openbox, the
// built rupelo on a 6000 x 4000 photo, a drag made with the XTEST extension as a person's
// mouse would make it, and the time from the release until the progress window is gone as
// the X server reports it, against the 1000 columns/s limit.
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

// Xvfb on the first free display from :170 up; its name once it is ready.
std::string startXvfb(int w, int h)
{
    for (int n = 170; n < 260; ++n) {
        if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0)
            continue;
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        const std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "x24";
        // The write end goes to the server, which writes its display number once ready.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const std::string disp = ":" + std::to_string(n), fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", disp.c_str(), "-screen", "0", geometry.c_str(), "-nolisten", "tcp",
                              "-displayfd", fd.c_str(), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            return {};
        }
        children.push_back(pid);
        std::string got;
        pollfd p{fds[0], POLLIN, 0};
        char buf[16];
        while (got.find('\n') == std::string::npos && ::poll(&p, 1, 15000) > 0) {
            const ssize_t k = ::read(fds[0], buf, sizeof buf);
            if (k <= 0)
                break;
            got.append(buf, size_t(k));
        }
        ::close(fds[0]);
        if (std::atoi(got.c_str()) == n && got.find('\n') != std::string::npos)
            return disp;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        children.pop_back();
    }
    return {};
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

} // namespace

int main()
{
    const char* exe = RUPELO_EXE;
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

    const std::string display = startXvfb(6400, 4300);
    if (display.empty()) {
        std::printf("render pace through X: skipped, Xvfb could not start\n");
        return 0;
    }
    std::atexit(stopAll);
    const auto env = environment(display, home);
    Display* d = nullptr;
    for (int i = 0; i < 100 && !d; ++i) {
        d = XOpenDisplay(display.c_str());
        if (!d)
            QThread::msleep(50);
    }
    if (!d) {
        std::printf("render pace through X: skipped, the display does not answer\n");
        return 0;
    }
    int ev0, err0, maj, min;
    if (!XTestQueryExtension(d, &ev0, &err0, &maj, &min)) {
        std::printf("render pace through X: skipped, no XTEST\n");
        return 0;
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

    spawn({exe, picture.toStdString()}, env);
    // The main window, fitted to the picture.
    Window main = 0;
    const double until = nowS() + 60;
    int cx = 0, cy = 0;
    while (nowS() < until) {
        main = findClient(d, "rupelo");
        if (main) {
            XWindowAttributes a;
            XGetWindowAttributes(d, main, &a);
            if (a.width >= pw && a.map_state == IsViewable) {
                Window child;
                XTranslateCoordinates(d, main, DefaultRootWindow(d), 0, 0, &cx, &cy, &child);
                break;
            }
        }
        QThread::msleep(100);
    }
    if (!main || nowS() >= until) {
        std::printf("render pace through X: skipped, rupelo's window never came\n");
        return 0;
    }
    QThread::msleep(2000);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);

    const int left = 2000, top = 1000;
    for (int cols : {100, 600}) {
        std::vector<double> rates;
        for (int rep = 0; rep < 9; ++rep) {
            // Well inside the canvas (8, 28 and the menu bar into the client area).
            const int x0 = cx + 8 + left, y0 = cy + 60 + top;
            XTestFakeMotionEvent(d, -1, x0, y0, 0);
            XSync(d, False);
            QThread::msleep(100);
            XTestFakeButtonEvent(d, 1, True, 0);
            XSync(d, False);
            for (int i = 1; i <= 8; ++i) {
                XTestFakeMotionEvent(d, -1, x0 + cols * i / 8, y0 + 800 * i / 8, 0);
                XSync(d, False);
                QThread::msleep(30);
            }
            QThread::msleep(100);
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
            }
            XTestFakeButtonEvent(d, 1, False, 0);
            XSync(d, False);
            const double t0 = nowS();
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
                rates.push_back(double(cols + 1) / (t1 - t0));
            if (std::getenv("BENCH_VERBOSE"))
                std::fprintf(stderr, "  %d columns: %.1f ms\n", cols + 1, (t1 - t0) * 1e3);
            QThread::msleep(700);
        }
        if (rates.empty()) {
            std::printf("render pace through X, %d-column drag: no progress window seen\n", cols);
            continue;
        }
        std::sort(rates.begin(), rates.end());
        std::printf("render pace, 6000 x 4000 picture, %d-column drag (seen from outside: Xvfb, openbox, XTEST): "
                    "%.1f columns/s = %.3f of the 1000/s limit (median of %zu; slowest %.1f)\n",
                    cols, rates[rates.size() / 2], rates[rates.size() / 2] / 1000.0, rates.size(), rates.front());
    }
    XCloseDisplay(d);
    return 0;
}
