#include "xdisplay.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace xdisplay {

Server start(int width, int height)
{
    Server s;
    // Its standard input is a pipe only this process holds, so the server ends with it even
    // when it dies; its standard output says the display; its errors go to ours.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return {-1, {}, "no pipe", -1};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {-1, {}, "no pipe", -1};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const char* argv[] = {"python3", "-B", RUPELO_XDISPLAY_PY, "--screen", screen.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "python3", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return {-1, {}, "python3 could not start", -1};
    }
    // The allocator keeps its own deadline: its line, or its end, comes before long.
    std::string line;
    char c;
    for (;;) {
        const ssize_t k = ::read(out[0], &c, 1);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0 || c == '\n')
            break;
        line += c;
    }
    ::close(out[0]);
    s.pid = pid;
    s.name = line;
    s.stdinFd_ = in[1];
    if (line.empty() || line[0] != ':') {
        stop(s);
        s.error = "no display could be had (the allocator's words are above)";
    }
    return s;
}

void stop(Server& s)
{
    if (s.pid > 0) {
        ::kill(s.pid, SIGTERM);
        while (::waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (s.stdinFd_ >= 0)
        ::close(s.stdinFd_);
    s.pid = -1;
    s.stdinFd_ = -1;
    s.name.clear();
}

} // namespace xdisplay
