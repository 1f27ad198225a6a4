// Asks a window, again and again, whether its program answers (the window manager's
// _NET_WM_PING, which a Qt program answers from its event loop), until a file exists.
//   e2e_pinger WINDOW FILE SECONDS
// Prints "pings N slowest MS waited S" (S: seconds until FILE appeared) and exits 0 once
// FILE exists; exits 1 when it did not appear within SECONDS. A ping unanswered for 5 s
// counts as 5000 ms.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool exists(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return 2;
    const Window target = Window(std::strtoul(argv[1], nullptr, 0));
    const char* file = argv[2];
    const double seconds = std::atof(argv[3]);
    const Window root = DefaultRootWindow(dpy);
    // The answer is the same message sent back to the root window, to the clients that
    // watch its structure.
    XSelectInput(dpy, root, StructureNotifyMask);
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    const Clock::time_point start = Clock::now();
    long pings = 0;
    double slowest = 0;
    for (long serial = 1; !exists(file); ++serial) {
        if (msSince(start) > seconds * 1000)
        {
            std::printf("pings %ld slowest %.1f (unfinished)\n", pings, slowest);
            return 1;
        }
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = target;
        e.xclient.message_type = protocols;
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(ping);
        e.xclient.data.l[1] = serial; // the time stamp, echoed back
        e.xclient.data.l[2] = long(target);
        const Clock::time_point sent = Clock::now();
        XSendEvent(dpy, target, False, NoEventMask, &e);
        XFlush(dpy);
        bool answered = false;
        while (!answered && msSince(sent) < 5000) {
            while (!answered && XPending(dpy)) {
                XEvent got;
                XNextEvent(dpy, &got);
                answered = got.type == ClientMessage && got.xclient.message_type == protocols
                    && Atom(got.xclient.data.l[0]) == ping && got.xclient.data.l[1] == serial;
            }
            if (answered)
                break;
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(dpy), &fds);
            timeval tv{0, 10000};
            ::select(ConnectionNumber(dpy) + 1, &fds, nullptr, nullptr, &tv);
        }
        slowest = std::max(slowest, answered ? msSince(sent) : 5000.0);
        ++pings;
        ::usleep(20000);
    }
    std::printf("pings %ld slowest %.1f waited %.2f\n", pings, slowest, msSince(start) / 1000);
    return 0;
}
