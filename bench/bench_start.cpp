// Start-up seen from outside, on an X server of its own with no window manager:
// - the built program against a plain Qt picture viewer (plain_viewer: QImageReader, one
//   copy scaled to fit the screen, a QLabel), from the start until the picture is drawn on
//   the screen (a band of known colour across the middle of the picture seen in the middle
//   row of the window), for a 640 x 480 BMP and a 6000 x 4000 JPEG (aim: at most 1.2);
// - the window's peak memory with the 6000 x 4000 picture shown and after "face" (Ctrl+F)
//   has looked through it, against the picture's w x h x 4 bytes (aim: at most 1.4);
// - a 6000 x 4000 AVIF to the picture drawn against avifdec decoding it to a JPEG;
// - the shared libraries mapped with the picture shown, against the viewer's, and
//   `rupelo --version` against a bare Qt program;
// - `./run PICTURE` once set up against starting the built program (aim: at most 1.3).
// The sides are started in turn, several times; the ratios are those of the medians.
#include "xdisplay.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSet>
#include <QTemporaryDir>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kRounds = 15, kViewerRounds = 11;
constexpr double kTarget = 1.3, kViewerTarget = 1.2, kMemoryTarget = 1.4;
// The band across the middle of every picture, and how near a screen pixel must be to it.
const QRgb kMark = qRgb(40, 200, 90);
constexpr int kNear = 24;

double nowS()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, bool quiet = true)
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
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}


std::vector<std::string> environment(const std::string& display)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.push_back("DISPLAY=" + display);
    env.push_back("SDL_AUDIODRIVER=dummy");
    return env;
}

// Whether the middle row of a window shows the band: a third of its pixels near kMark.
bool showsMark(Display* d, Window w)
{
    XWindowAttributes at{};
    if (!XGetWindowAttributes(d, w, &at) || at.map_state != IsViewable || at.width < 4 || at.height < 4)
        return false;
    XImage* row = XGetImage(d, w, 0, at.height / 2, unsigned(at.width), 1, AllPlanes, ZPixmap);
    if (!row)
        return false;
    int near = 0;
    for (int x = 0; x < at.width; ++x) {
        const unsigned long p = XGetPixel(row, x, 0);
        const int r = int((p >> 16) & 0xff), g = int((p >> 8) & 0xff), b = int(p & 0xff);
        if (std::abs(r - qRed(kMark)) < kNear && std::abs(g - qGreen(kMark)) < kNear && std::abs(b - qBlue(kMark)) < kNear)
            ++near;
    }
    XDestroyImage(row);
    return near * 3 >= at.width;
}

// A top-level window mapped since the last call (None when none came).
Window mappedWindow(Display* d)
{
    while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MapNotify && ev.xmap.event == DefaultRootWindow(d) && !ev.xmap.override_redirect)
            return ev.xmap.window;
    }
    return None;
}

void waitForEvents(Display* d, int ms)
{
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, ms);
}

// Seconds from the start of the command until a top-level window is mapped (or, with
// `drawn`, until it shows the band); < 0 when that did not come within 30 s. The program is
// ended afterwards unless `*kept` is given, which then takes its pid and window.
struct Kept {
    pid_t pid = -1;
    Window window = None;
};
double timeToWindow(Display* d, const std::vector<std::string>& cmd, const std::vector<std::string>& env,
                    bool drawn = false, Kept* kept = nullptr)
{
    XSync(d, True); // what came before is not this start's
    const double t0 = nowS();
    const pid_t pid = spawn(cmd, env);
    if (pid <= 0)
        return -1;
    double took = -1;
    Window w = None;
    while (took < 0 && nowS() - t0 < 30) {
        if (w == None)
            w = mappedWindow(d);
        if (w != None && (!drawn || showsMark(d, w)))
            took = nowS() - t0;
        else if (w == None)
            waitForEvents(d, 20);
        else
            ::usleep(1000);
    }
    if (kept) {
        kept->pid = pid;
        kept->window = w;
    } else {
        stop(pid);
    }
    return took;
}

// The peak resident memory of a process so far, in bytes (VmHWM).
double peakBytes(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() * 1024;
    return -1;
}

// How many shared libraries a process has mapped (plugins included).
int librariesMapped(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    QSet<QByteArray> seen;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const qsizetype at = line.indexOf('/');
        if (at >= 0 && (line.endsWith(".so") || line.contains(".so.")))
            seen.insert(line.mid(at));
    }
    return int(seen.size());
}

// A photograph (scikit-image's coffee when it is installed, else a gradient) with the band
// across its middle.
QImage markedPicture(int w, int h)
{
    QImage photo(QStringLiteral("/usr/lib/python3/dist-packages/skimage/data/coffee.png"));
    QImage img;
    if (!photo.isNull()) {
        img = photo.convertToFormat(QImage::Format_RGB32).scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else {
        img = QImage(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, 128));
    }
    QPainter(&img).fillRect(0, h * 2 / 5, w, h / 5, QColor(kMark));
    return img;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::string exe = RUPELO_EXE, run = RUPELO_RUN, picture = RUPELO_PICTURE, viewer = PLAIN_VIEWER;
    QTemporaryDir dir;
    const std::string small = QFile::encodeName(dir.filePath("small.bmp")).toStdString(),
                      big = QFile::encodeName(dir.filePath("big.jpg")).toStdString();
    constexpr int bigW = 6000, bigH = 4000;
    if (!dir.isValid() || !markedPicture(640, 480).save(QString::fromStdString(small), "BMP")
        || !QImageWriter(QString::fromStdString(big), "JPEG").write(markedPicture(bigW, bigH))) {
        std::printf("start-up: cannot write the pictures\n");
        return 1;
    }
    xdisplay::Server server = xdisplay::start();
    const std::string display = server.name;
    if (display.empty()) {
        std::printf("start-up: not run, %s\n", server.error.c_str());
        return 1;
    }
    Display* d = XOpenDisplay(display.c_str());
    if (!d) {
        xdisplay::stop(server);
        std::printf("start-up: not run, the display does not answer\n");
        return 1;
    }
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    const auto env = environment(display);
    int status = 0;

    // The program against the plain viewer, to the picture drawn; one start of each first
    // fills the system's caches alike.
    for (const std::string& pic : {small, big}) {
        const std::vector<std::string> ours{exe, pic}, plain{viewer, pic};
        if (timeToWindow(d, ours, env, true) < 0 || timeToWindow(d, plain, env, true) < 0) {
            std::printf("start-up to the picture drawn: a picture was never seen\n");
            status = 1;
            continue;
        }
        std::vector<double> a, b;
        for (int i = 0; i < kViewerRounds; ++i) {
            a.push_back(timeToWindow(d, ours, env, true));
            b.push_back(timeToWindow(d, plain, env, true));
        }
        if (*std::min_element(a.begin(), a.end()) < 0 || *std::min_element(b.begin(), b.end()) < 0) {
            std::printf("start-up to the picture drawn: a picture was never seen\n");
            status = 1;
            continue;
        }
        const double ma = median(a), mb = median(b), ratio = ma / mb;
        std::printf("start to the picture drawn, %s, median of %d (Xvfb 1024x768, no window manager): build/rupelo "
                    "%.1f ms, plain QLabel viewer %.1f ms: ratio %.2f (aim: at most %.1f)%s\n",
                    pic == small ? "640x480 BMP" : "6000x4000 JPEG", kViewerRounds, ma * 1e3, mb * 1e3, ratio,
                    kViewerTarget, ratio <= kViewerTarget ? "" : " MISSED");
        std::fflush(stdout);
    }

    // A 6000 x 4000 AVIF: the start to the picture drawn against avifdec decoding it to a
    // JPEG (aim: in proportion to the decode's, at most 1.2), where libavif's tools are there.
    if (std::system("command -v avifenc >/dev/null && command -v avifdec >/dev/null") == 0) {
        const QString png = dir.filePath("big.png"), avifName = dir.filePath("big.avif");
        const std::string avif = QFile::encodeName(avifName).toStdString(),
                          decoded = QFile::encodeName(dir.filePath("avifdec.jpg")).toStdString();
        const std::string encode = "avifenc -s 8 '" + QFile::encodeName(png).toStdString() + "' '" + avif + "' >/dev/null";
        if (!markedPicture(bigW, bigH).save(png, "PNG") || std::system(encode.c_str()) != 0) {
            std::printf("AVIF start: cannot make the picture\n");
            status = 1;
        } else {
            auto avifdec = [&] {
                const double t0 = nowS();
                const pid_t pid = spawn({"avifdec", avif, decoded}, env);
                int st = 0;
                if (pid <= 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
                    return -1.0;
                return nowS() - t0;
            };
            const std::vector<std::string> ours{exe, avif};
            std::vector<double> a, b;
            timeToWindow(d, ours, env, true);
            avifdec();
            for (int i = 0; i < 5; ++i) {
                a.push_back(timeToWindow(d, ours, env, true));
                b.push_back(avifdec());
            }
            if (*std::min_element(a.begin(), a.end()) < 0 || *std::min_element(b.begin(), b.end()) < 0) {
                std::printf("AVIF start: the picture was never seen, or avifdec failed\n");
                status = 1;
            } else {
                const double ratio = median(a) / median(b);
                std::printf("start to the picture drawn, 6000x4000 AVIF, median of 5: build/rupelo %.1f ms, avifdec to a "
                            "JPEG %.1f ms: ratio %.2f (aim: at most 1.2)%s\n",
                            median(a) * 1e3, median(b) * 1e3, ratio, ratio <= 1.2 ? "" : " MISSED");
            }
        }
    } else {
        std::printf("AVIF start: skipped, libavif's tools (libavif-bin) are not installed\n");
    }
    std::fflush(stdout);

    // The window's memory with the big picture, shown and then searched for faces (it has
    // none: the search ends with the error window), against w x h x 4; the plain viewer's
    // beside it.
    {
        const double picture4 = double(bigW) * bigH * 4;
        Kept plainKept, kept;
        double plainPeak = -1, shown = -1, searched = -1;
        int plainLibraries = -1, libraries = -1;
        if (timeToWindow(d, {viewer, big}, env, true, &plainKept) >= 0) {
            ::usleep(300000);
            plainPeak = peakBytes(plainKept.pid);
            plainLibraries = librariesMapped(plainKept.pid);
        }
        stop(plainKept.pid);
        if (timeToWindow(d, {exe, big}, env, true, &kept) >= 0) {
            ::usleep(300000);
            shown = peakBytes(kept.pid);
            libraries = librariesMapped(kept.pid);
            // No window manager gives the focus: the window is given it.
            XSetInputFocus(d, kept.window, RevertToParent, CurrentTime);
            XSync(d, False);
            ::usleep(200000);
            const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), f = XKeysymToKeycode(d, XK_f);
            XTestFakeKeyEvent(d, ctrl, True, 0);
            XTestFakeKeyEvent(d, f, True, 0);
            XTestFakeKeyEvent(d, f, False, 0);
            XTestFakeKeyEvent(d, ctrl, False, 0);
            XSync(d, False);
            const double t0 = nowS();
            Window report = None;
            while (report == None && nowS() - t0 < 60) {
                report = mappedWindow(d);
                if (report == None)
                    waitForEvents(d, 50);
            }
            if (report != None)
                searched = peakBytes(kept.pid);
        }
        stop(kept.pid);
        if (libraries > 0 && plainLibraries > 0)
            std::printf("shared libraries mapped with the picture shown: build/rupelo %d, the plain viewer %d: ratio %.2f "
                        "(aim: none beyond what showing a picture needs)\n",
                        libraries, plainLibraries, double(libraries) / plainLibraries);
        if (shown < 0 || searched < 0 || plainPeak < 0) {
            std::printf("window memory: not measured (the window or the search's end never came)\n");
            status = 1;
        } else {
            std::printf("window peak memory, 6000x4000 JPEG: shown %.0f MiB = %.2f x w*h*4, after Ctrl+F %.0f MiB = "
                        "%.2f x (aim: at most %.1f)%s; the plain viewer %.0f MiB = %.2f x\n",
                        shown / 1048576, shown / picture4, searched / 1048576, searched / picture4, kMemoryTarget,
                        std::max(shown, searched) / picture4 <= kMemoryTarget ? "" : " MISSED", plainPeak / 1048576,
                        plainPeak / picture4);
        }
        std::fflush(stdout);
    }

    // `rupelo --version` against a bare Qt program (plain_viewer --version: it links Qt's
    // Widgets and ends before making an application), median of 21 each.
    {
        auto once = [&](const std::string& prog) {
            const double t0 = nowS();
            const pid_t pid = spawn({prog, "--version"}, env);
            int st = 0;
            if (pid <= 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
                return -1.0;
            return nowS() - t0;
        };
        std::vector<double> a, b;
        once(exe);
        once(viewer);
        for (int i = 0; i < 21; ++i) {
            a.push_back(once(exe));
            b.push_back(once(viewer));
        }
        if (*std::min_element(a.begin(), a.end()) < 0 || *std::min_element(b.begin(), b.end()) < 0) {
            std::printf("--version: a run failed\n");
            status = 1;
        } else {
            std::printf("rupelo --version %.1f ms, a bare Qt program %.1f ms: ratio %.2f (median of 21)\n", median(a) * 1e3,
                        median(b) * 1e3, median(a) / median(b));
        }
        std::fflush(stdout);
    }

    // ./run against the built program, to the window mapped. The first start through ./run
    // may do the set-up (checks, build) and leaves it warm.
    const std::vector<std::string> direct{exe, picture}, viaRun{run, picture};
    if (timeToWindow(d, viaRun, env) < 0 || timeToWindow(d, direct, env) < 0) {
        XCloseDisplay(d);
        xdisplay::stop(server);
        std::printf("start-up through ./run: the window never came\n");
        return 1;
    }
    std::vector<double> a, b;
    for (int i = 0; i < kRounds; ++i) {
        a.push_back(timeToWindow(d, direct, env));
        b.push_back(timeToWindow(d, viaRun, env));
    }
    XCloseDisplay(d);
    xdisplay::stop(server);
    if (*std::min_element(a.begin(), a.end()) < 0 || *std::min_element(b.begin(), b.end()) < 0) {
        std::printf("start-up through ./run: a window never came\n");
        return 1;
    }
    const double ma = median(a), mb = median(b), ratio = mb / ma;
    std::printf("start-up to the window, median of %d (Xvfb, no window manager): build/rupelo %.1f ms, "
                "warm ./run %.1f ms, ratio %.2f (aim: at most %.1f)%s\n",
                kRounds, ma * 1e3, mb * 1e3, ratio, kTarget, ratio <= kTarget ? "" : " MISSED");
    return status;
}
