// A second X client that takes the CLIPBOARD selection and then does not deliver, as a hung
// program does.
//   e2e_clip_owner silent    never answers any request
//   e2e_clip_owner formats   answers TARGETS (image/png offered) but never sends the picture
// It prints "ready" once it owns the clipboard and runs until it is stopped.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const bool formats = argc > 1 && std::strcmp(argv[1], "formats") == 0;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return 2;
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, w, PropertyChangeMask);
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const Atom targets = XInternAtom(dpy, "TARGETS", False);
    const Atom png = XInternAtom(dpy, "image/png", False);
    // Ownership needs a real timestamp: a zero-length append yields one.
    XChangeProperty(dpy, w, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    XWindowEvent(dpy, w, PropertyChangeMask, &ev);
    XSetSelectionOwner(dpy, clipboard, w, ev.xproperty.time);
    if (XGetSelectionOwner(dpy, clipboard) != w)
        return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        XNextEvent(dpy, &ev);
        if (ev.type != SelectionRequest || !formats)
            continue;
        const XSelectionRequestEvent& r = ev.xselectionrequest;
        if (r.target != targets)
            continue; // the picture itself never comes
        const Atom offered[] = {targets, png};
        XChangeProperty(dpy, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.property = r.property;
        reply.xselection.time = r.time;
        XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
        XFlush(dpy);
    }
}
