// An X server for a C++ suite or benchmark, from the suites' one allocator of displays
// (xdisplay.py beside this file): Xvfb on a free display of RUPELO_TEST_DISPLAYS's range,
// waited for while all of them are taken.
#pragma once

#include <string>
#include <sys/types.h>

namespace xdisplay {

struct Server {
    pid_t pid = -1;     // the allocator, which holds the server and ends it when it ends
    std::string name;   // ":N"; empty when none could be had
    std::string error;  // then why
    int stdinFd_ = -1;  // the allocator's standard input: closed, it ends the server
};

// A server of the given screen size, once it is ready.
Server start(int width = 1024, int height = 768);

// Ends the server (and waits for it); does nothing for one that did not start.
void stop(Server& s);

} // namespace xdisplay
