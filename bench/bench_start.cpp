// How long `./run PICTURE` takes to put the window on the screen once set up, against
// starting the built program directly, seen from outside: an X server of its own with no
// window manager, and the time from the start until the server maps the program's first
// top-level window. The two are started in turn, several times; the ratio of the medians
// is the figure (target: at most 1.3).
#include "xdisplay.h"

#include <X11/Xlib.h>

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

constexpr int kRounds = 15;
constexpr double kTarget = 1.3;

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

// Seconds from the start of the command until a top-level window is mapped; < 0 when none
// came within 30 s. The program is ended afterwards.
double timeToWindow(Display* d, const std::vector<std::string>& cmd, const std::vector<std::string>& env)
{
    XSync(d, True); // what came before is not this start's
    const double t0 = nowS();
    const pid_t pid = spawn(cmd, env);
    if (pid <= 0)
        return -1;
    double took = -1;
    while (took < 0 && nowS() - t0 < 30) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify && ev.xmap.event == DefaultRootWindow(d) && !ev.xmap.override_redirect) {
                took = nowS() - t0;
                break;
            }
        }
        if (took < 0) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
    }
    stop(pid);
    return took;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    const std::string exe = RUPELO_EXE, run = RUPELO_RUN, picture = RUPELO_PICTURE;
    xdisplay::Server server = xdisplay::start();
    const std::string display = server.name;
    if (display.empty()) {
        std::printf("start-up through ./run: not run, %s\n", server.error.c_str());
        return 1;
    }
    Display* d = XOpenDisplay(display.c_str());
    if (!d) {
        xdisplay::stop(server);
        std::printf("start-up through ./run: not run, the display does not answer\n");
        return 1;
    }
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    const auto env = environment(display);
    const std::vector<std::string> direct{exe, picture}, viaRun{run, picture};

    // The first start through ./run may do the set-up (checks, build) and leaves it warm;
    // one direct start fills the system's caches alike.
    if (timeToWindow(d, viaRun, env) < 0 || timeToWindow(d, direct, env) < 0) {
        XCloseDisplay(d);
        xdisplay::stop(server);
        std::printf("start-up through ./run: not run, the window never came\n");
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
                "warm ./run %.1f ms, ratio %.2f (target at most %.1f)%s\n",
                kRounds, ma * 1e3, mb * 1e3, ratio, kTarget, ratio <= kTarget ? "" : " MISSED");
    return 0;
}
