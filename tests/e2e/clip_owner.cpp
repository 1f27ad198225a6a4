// A second X client that takes the CLIPBOARD selection and answers as a given program would.
//   e2e_clip_owner silent    never answers any request, as a hung program
//   e2e_clip_owner silent-primary   the same, owning the PRIMARY selection (the middle button's)
//   e2e_clip_owner formats   answers TARGETS (image/png offered) but never sends the picture
//   e2e_clip_owner serve [--primary] [--flood N] TYPE FILE [TYPE FILE ...]
//                            offers each TYPE in that order and sends FILE's bytes for it, in
//                            one property however big; --flood lists N more (meaningless)
//                            distinct formats after them, as a hostile owner floods TARGETS;
//                            --primary: the PRIMARY selection's owner instead
// It prints "ready" once it owns the clipboard and runs until it is stopped.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Offer {
    Atom type;
    std::string bytes;
};

void notify(Display* dpy, const XSelectionRequestEvent& r, Atom property)
{
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.property = property;
    reply.xselection.time = r.time;
    XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
    XFlush(dpy);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "silent";
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return 2;
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, w, PropertyChangeMask);
    const bool primary = mode == "silent-primary" || (mode == "serve" && argc > 2 && std::strcmp(argv[2], "--primary") == 0);
    const Atom clipboard = XInternAtom(dpy, primary ? "PRIMARY" : "CLIPBOARD", False);
    const Atom targets = XInternAtom(dpy, "TARGETS", False);

    std::vector<Offer> offers;
    long flood = 0;
    if (mode == "formats") {
        offers.push_back({XInternAtom(dpy, "image/png", False), {}});
    } else if (mode == "serve") {
        int i = primary ? 3 : 2;
        if (i + 1 < argc && std::strcmp(argv[i], "--flood") == 0) {
            flood = std::atol(argv[i + 1]);
            i += 2;
        }
        for (; i + 1 < argc; i += 2) {
            std::ifstream f(argv[i + 1], std::ios::binary);
            if (!f) {
                std::fprintf(stderr, "e2e_clip_owner: cannot read %s\n", argv[i + 1]);
                return 2;
            }
            offers.push_back({XInternAtom(dpy, argv[i], False),
                              std::string(std::istreambuf_iterator<char>(f), {})});
        }
    }
    std::vector<Atom> offered{targets};
    for (const Offer& o : offers)
        offered.push_back(o.type);
    // Each a distinct atom that exists (a repeated one would be answered from Xlib's cache of
    // names): interned in one go, as a program naming its formats would.
    {
        std::vector<std::string> names;
        std::vector<char*> pointers;
        names.reserve(size_t(flood));
        for (long i = 0; i < flood; ++i)
            names.push_back("x-flood-" + std::to_string(i));
        for (std::string& n : names)
            pointers.push_back(n.data());
        std::vector<Atom> atoms(static_cast<size_t>(flood));
        // In batches: Xlib's bookkeeping of one call grows with the square of its length.
        for (long at = 0; at < flood; at += 1000) {
            const int n = int(std::min(1000L, flood - at));
            if (!XInternAtoms(dpy, pointers.data() + at, n, False, atoms.data() + at))
                return 2;
        }
        offered.insert(offered.end(), atoms.begin(), atoms.end());
    }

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
        if (ev.type != SelectionRequest || mode == "silent" || mode == "silent-primary")
            continue;
        const XSelectionRequestEvent& r = ev.xselectionrequest;
        const Atom property = r.property != None ? r.property : r.target;
        if (r.target == targets) {
            XChangeProperty(dpy, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered.data()), int(offered.size()));
            notify(dpy, r, property);
            continue;
        }
        if (mode == "formats")
            continue; // the picture itself never comes
        const Offer* o = nullptr;
        for (const Offer& c : offers)
            if (c.type == r.target)
                o = &c;
        if (!o) {
            notify(dpy, r, None);
            continue;
        }
        XChangeProperty(dpy, r.requestor, property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(o->bytes.data()), int(o->bytes.size()));
        notify(dpy, r, property);
    }
}
