#include "platform/clipboard.h"

#include "imaging/picture.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QStringList>

#include <algorithm>
#include <vector>

#ifdef RUPELO_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#endif

namespace clipboard {

namespace {

void fail(QString* why, const QString& text)
{
    if (why)
        *why = text;
}

#ifdef RUPELO_HAVE_X11

// A connection of its own: Qt's is read by Qt's event loop, and no event of this exchange
// must reach Qt (nor any of Qt's be taken here).
class Connection {
public:
    Connection() : dpy(XOpenDisplay(nullptr))
    {
        if (!dpy)
            return;
        window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
        // Before any request: an incremental transfer announces its chunks this way.
        XSelectInput(dpy, window, PropertyChangeMask);
        clipboard = XInternAtom(dpy, "CLIPBOARD", False);
        targets = XInternAtom(dpy, "TARGETS", False);
        incr = XInternAtom(dpy, "INCR", False);
        property = XInternAtom(dpy, "RUPELO_PASTE", False);
    }
    ~Connection()
    {
        if (dpy) {
            XDestroyWindow(dpy, window);
            XCloseDisplay(dpy);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The next event for which `want` holds, or false once the deadline has passed.
    template <class Want>
    bool waitFor(XEvent& ev, const QDeadlineTimer& deadline, Want want)
    {
        for (;;) {
            while (XPending(dpy)) {
                XNextEvent(dpy, &ev);
                if (want(ev))
                    return true;
            }
            const qint64 left = deadline.remainingTime();
            if (left <= 0)
                return false;
            pollfd p{ConnectionNumber(dpy), POLLIN, 0};
            ::poll(&p, 1, int(std::min<qint64>(left, 100)));
        }
    }

    // Ask the owner to convert the clipboard to `target`; the answer's property, or None
    // when the owner refused or did not answer in time.
    bool convert(Atom target, const QDeadlineTimer& deadline)
    {
        XDeleteProperty(dpy, window, property);
        XConvertSelection(dpy, clipboard, target, property, window, CurrentTime);
        XFlush(dpy);
        XEvent ev;
        if (!waitFor(ev, deadline, [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == window
                       && e.xselection.selection == clipboard && e.xselection.target == target;
            }))
            return false;
        return ev.xselection.property != None;
    }

    // Read the property (deleting it, which asks an incremental owner for the next chunk):
    // at most `limit` bytes, and no longer than the deadline allows.
    bool take(QByteArray& out, Atom* type, int* format, qsizetype limit, const QDeadlineTimer& deadline)
    {
        out.clear();
        long offset = 0;
        for (;;) {
            if (deadline.hasExpired())
                return false;
            Atom t = None;
            int f = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(dpy, window, property, offset, 1 << 20, False, AnyPropertyType, &t, &f, &n,
                                   &after, &data)
                != Success)
                return false;
            // Xlib hands 32-bit items over as longs.
            const qsizetype bytes = qsizetype(n) * (f == 32 ? qsizetype(sizeof(long)) : f / 8);
            if (out.size() + bytes + qsizetype(after) > limit) {
                XFree(data);
                tooLarge = true;
                return false;
            }
            out.append(reinterpret_cast<const char*>(data), bytes);
            XFree(data);
            *type = t;
            *format = f;
            if (after == 0)
                break;
            // The offset counts the property's own 32-bit units.
            offset += long(qsizetype(n) * (f / 8) / 4);
        }
        XDeleteProperty(dpy, window, property);
        XFlush(dpy);
        return true;
    }

    // The first `count` atoms of the property (an owner may list any number of formats).
    std::vector<Atom> atoms(long count)
    {
        Atom t = None;
        int f = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<Atom> out;
        if (XGetWindowProperty(dpy, window, property, 0, count, True, AnyPropertyType, &t, &f, &n, &after, &data)
            == Success) {
            if (f == 32 && data)
                out.assign(reinterpret_cast<const Atom*>(data), reinterpret_cast<const Atom*>(data) + n);
            XFree(data);
        }
        return out;
    }

    Display* dpy = nullptr;
    Window window = 0;
    Atom clipboard = 0, targets = 0, incr = 0, property = 0;
    bool tooLarge = false;
};

// Formats beyond this many in an owner's list are not looked at: programs offer a few dozen,
// and a list of a million would take longer than the paste may wait just to be read.
constexpr long maxTargets = 4096;

// More than the biggest picture the reader takes, even uncompressed: no picture.
constexpr qsizetype maxBytes = qsizetype(picture::maxPixels) * 4 + (qsizetype(1) << 20);

// The clipboard's picture as another program on the X display offers it.
std::optional<QImage> fromOwner(int timeoutMs, QString* why)
{
    Connection c;
    if (!c.dpy) {
        fail(why, QStringLiteral("the display cannot be reached"));
        return std::nullopt;
    }
    if (XGetSelectionOwner(c.dpy, c.clipboard) == None) {
        fail(why, QStringLiteral("the clipboard is empty"));
        return std::nullopt;
    }
    const QDeadlineTimer deadline(timeoutMs);
    const QString late = QStringLiteral("the program holding the clipboard did not answer");
    const QString unread = QStringLiteral("the clipboard's picture could not be read");
    const QString huge = QStringLiteral("the clipboard's picture is too large");

    // One request for the formats offered, compared by atom with the formats the reader
    // takes: the owner's atoms need no names, so no request per atom.
    if (!c.convert(c.targets, deadline)) {
        fail(why, deadline.hasExpired() ? late : QStringLiteral("the clipboard offers no formats"));
        return std::nullopt;
    }
    const std::vector<Atom> offered = c.atoms(maxTargets);
    const QStringList& wanted = picture::pasteFormats();
    std::vector<QByteArray> names;
    std::vector<char*> pointers;
    for (const QString& f : wanted) {
        names.push_back(f.toLatin1());
        pointers.push_back(names.back().data());
    }
    // Only atoms that exist: a format no program has named is offered by none.
    std::vector<Atom> known(pointers.size(), None);
    XInternAtoms(c.dpy, pointers.data(), int(pointers.size()), True, known.data());
    qsizetype pick = -1;
    for (qsizetype i = 0; i < wanted.size() && pick < 0; ++i)
        if (known[size_t(i)] != None && std::find(offered.begin(), offered.end(), known[size_t(i)]) != offered.end())
            pick = i;
    if (pick < 0) {
        fail(why, offered.empty() ? QStringLiteral("the clipboard offers no formats")
                                  : QStringLiteral("the clipboard holds no picture"));
        return std::nullopt;
    }
    const QString chosen = wanted[pick];

    // One request for that format, the whole transfer within the same deadline.
    QByteArray raw;
    Atom type = None;
    int format = 0;
    if (!c.convert(known[size_t(pick)], deadline) || !c.take(raw, &type, &format, maxBytes, deadline)) {
        fail(why, c.tooLarge ? huge : deadline.hasExpired() ? late : unread);
        return std::nullopt;
    }
    if (type == c.incr) {
        // Incremental: each new value of the property is the next chunk, an empty one the end.
        QByteArray all;
        for (;;) {
            XEvent ev;
            if (!c.waitFor(ev, deadline, [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == c.window
                           && e.xproperty.atom == c.property && e.xproperty.state == PropertyNewValue;
                })) {
                fail(why, late);
                return std::nullopt;
            }
            QByteArray chunk;
            if (!c.take(chunk, &type, &format, maxBytes - all.size(), deadline)) {
                fail(why, c.tooLarge ? huge : deadline.hasExpired() ? late : unread);
                return std::nullopt;
            }
            if (chunk.isEmpty())
                break;
            all += chunk;
        }
        raw = all;
    }
    QMimeData md;
    md.setData(chosen, raw);
    return picture::fromMime(&md, why);
}

#endif

} // namespace

std::optional<QImage> picture(int timeoutMs, QString* why)
{
#ifdef RUPELO_HAVE_X11
    // What this program placed itself Qt holds already; anything else is another program's.
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !QGuiApplication::clipboard()->ownsClipboard())
        return fromOwner(timeoutMs, why);
#else
    (void)timeoutMs;
#endif
    return picture::fromClipboard(why);
}

} // namespace clipboard
