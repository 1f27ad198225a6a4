// A second X client that drops one file onto a window by the XDND protocol, as a file
// manager does: enter, position, wait for the target's status, drop, hand over the file's
// URI through the XdndSelection, and wait until the target says it has finished.
//   e2e_xdnd_drop WINDOW ROOT_X ROOT_Y FILE
// Exit codes: 0 dropped and finished, 3 the target refused the drop, 4 no answer in time.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/select.h>

namespace {

// Sends one fixed exchange over a single X connection and then reacts to what comes back. The
// atoms, `target` and `source` are shared state that `main` must fill before `send`, `serverTime`
// or `answer` runs. `main` owns the selection before it announces the drag, then loops: selection
// requests go to `answer`, the first status leads to the drop or to giving up, and the finished
// message ends the program.
Display* dpy;
Window source;
Window target;
Atom aAware, aEnter, aPosition, aStatus, aDrop, aFinished, aLeave, aSelection, aCopy, aUriList,
    aTargets;

// Puts `source` in the first data slot of each message so the target knows which window to reply
// to; the four arguments fill the rest. With an empty event mask the server delivers to the client
// that created the target window.
void send(Atom type, long l1, long l2, long l3, long l4)
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.display = dpy;
    ev.xclient.window = target;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(source);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(dpy, target, False, NoEventMask, &ev);
    XFlush(dpy);
}

// A real server timestamp: selection ownership and the drop must agree on time.
Time serverTime()
{
    // Appending nothing leaves the property's text alone but still raises a PropertyNotify
    // carrying the server's time. `source` must already exist with PropertyChangeMask selected, or
    // the wait below would never end.
    XChangeProperty(dpy, source, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    XWindowEvent(dpy, source, PropertyChangeMask, &ev);
    return ev.xproperty.time;
}

std::string uriFor(const char* path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
        if (std::isalnum(*p) || std::strchr("/-_.~", *p))
            uri += char(*p);
        else {
            uri += '%';
            uri += hex[*p >> 4];
            uri += hex[*p & 15];
        }
    }
    return uri + "\r\n";
}

void answer(const XSelectionRequestEvent& rq, const std::string& uri)
{
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = rq.display;
    reply.xselection.requestor = rq.requestor;
    reply.xselection.selection = rq.selection;
    reply.xselection.target = rq.target;
    reply.xselection.time = rq.time;
    // None tells the requestor it was refused; it stays so for any selection or target not handled
    // below.
    reply.xselection.property = None;
    // Older clients may leave the property as None; the convention is then to use the target atom
    // as the property name.
    const Atom property = rq.property != None ? rq.property : rq.target;
    if (rq.selection == aSelection && rq.target == aUriList) {
        XChangeProperty(dpy, rq.requestor, property, aUriList, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uri.data()), int(uri.size()));
        reply.xselection.property = property;
    } else if (rq.selection == aSelection && rq.target == aTargets) {
        const Atom offered[] = {aTargets, aUriList};
        XChangeProperty(dpy, rq.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
        reply.xselection.property = property;
    }
    // Sent only after the property is written, since the requestor reads it on this notice.
    XSendEvent(dpy, rq.requestor, False, NoEventMask, &reply);
    XFlush(dpy);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: e2e_xdnd_drop WINDOW ROOT_X ROOT_Y FILE\n");
        return 2;
    }
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "e2e_xdnd_drop: no display\n");
        return 2;
    }
    // Base 0 accepts the window id in decimal or as 0x hex.
    target = Window(std::strtoul(argv[1], nullptr, 0));
    const long x = std::atol(argv[2]), y = std::atol(argv[3]);
    const std::string uri = uriFor(argv[4]);

    aAware = XInternAtom(dpy, "XdndAware", False);
    aEnter = XInternAtom(dpy, "XdndEnter", False);
    aPosition = XInternAtom(dpy, "XdndPosition", False);
    aStatus = XInternAtom(dpy, "XdndStatus", False);
    aDrop = XInternAtom(dpy, "XdndDrop", False);
    aFinished = XInternAtom(dpy, "XdndFinished", False);
    aLeave = XInternAtom(dpy, "XdndLeave", False);
    aSelection = XInternAtom(dpy, "XdndSelection", False);
    aCopy = XInternAtom(dpy, "XdndActionCopy", False);
    aUriList = XInternAtom(dpy, "text/uri-list", False);
    aTargets = XInternAtom(dpy, "TARGETS", False);

    // The protocol version both sides speak.
    long version = 5;
    {
        Atom type;
        int format;
        unsigned long n, left;
        unsigned char* data = nullptr;
        // A missing property still returns Success, with no items, hence the test on `n`.
        if (XGetWindowProperty(dpy, target, aAware, 0, 1, False, AnyPropertyType, &type, &format,
                               &n, &left, &data) != Success || n == 0) {
            std::fprintf(stderr, "e2e_xdnd_drop: window 0x%lx is not XdndAware\n", target);
            return 3;
        }
        // Xlib hands back 32-bit items as longs, hence the Atom cast. A target announcing 3 gives
        // 3; one announcing 6 gives 5.
        version = std::min(version, long(reinterpret_cast<Atom*>(data)[0]));
        XFree(data);
    }

    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    source = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent,
                           InputOnly, CopyFromParent, CWEventMask, &attrs);
    const Time t = serverTime();
    // Owned before the enter message, as the target may ask for the data at once.
    XSetSelectionOwner(dpy, aSelection, source, t);

    // The version sits in the top byte: 5 becomes 0x05000000. The clear lowest bit says there are
    // no more than three types, all listed in this message.
    send(aEnter, version << 24, long(aUriList), 0, 0);
    // Root coordinates share one long: 300,200 packs to 0x012C00C8.
    send(aPosition, 0, (x << 16) | (y & 0xFFFF), long(t), long(aCopy));

    const std::time_t deadline = std::time(nullptr) + 10;
    bool dropped = false;
    while (std::time(nullptr) < deadline) {
        // Drains Xlib's own queue before sleeping: events already read from the socket would not
        // wake `select`.
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == SelectionRequest) {
                answer(ev.xselectionrequest, uri);
            } else if (ev.type == ClientMessage && ev.xclient.message_type == aStatus && !dropped) {
                // Bit 0 of the status is the target's acceptance. `dropped` keeps later statuses
                // from sending a second drop.
                if (!(ev.xclient.data.l[1] & 1)) {
                    send(aLeave, 0, 0, 0, 0);
                    std::fprintf(stderr, "e2e_xdnd_drop: the target refused the drop\n");
                    return 3;
                }
                send(aDrop, 0, long(t), 0, 0);
                dropped = true;
            } else if (ev.type == ClientMessage && ev.xclient.message_type == aFinished) {
                XCloseDisplay(dpy);
                return 0;
            }
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(ConnectionNumber(dpy), &fds);
        // Wakes at least every 0.1 s so the deadline is checked even when the target is silent.
        timeval tv{0, 100000};
        select(ConnectionNumber(dpy) + 1, &fds, nullptr, nullptr, &tv);
    }
    std::fprintf(stderr, "e2e_xdnd_drop: no %s from the target\n", dropped ? "XdndFinished" : "XdndStatus");
    return 4;
}
