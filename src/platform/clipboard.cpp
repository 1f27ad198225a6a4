#include "platform/clipboard.h"
#include "platform/clipboardlater.h"

#include "imaging/picture.h"
#include "imaging/reading.h"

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
    explicit Connection(const char* selection = "CLIPBOARD") : dpy(XOpenDisplay(nullptr))
    {
        if (!dpy)
            return;
        window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
        // Before any request: an incremental transfer announces its chunks this way.
        XSelectInput(dpy, window, PropertyChangeMask);
        clipboard = XInternAtom(dpy, selection, False);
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

// More text than a paste into a text box would want.
constexpr qsizetype maxTextBytes = qsizetype(16) << 20;

// More than the biggest picture the reader takes, even uncompressed: no picture.
constexpr qsizetype maxBytes = qsizetype(picture::maxPixels) * 4 + (qsizetype(1) << 20);

// What a fetch says when it fails, for the kind of thing fetched.
struct Words {
    QString empty, none, unread, huge;
};

struct Offer {
    QString format;
    QByteArray data;
};

// The first of `wanted` that another program on the X display offers on `selection`, whole,
// within the deadline and `limit` bytes.
std::optional<Offer> fromOwner(const char* selection, const QStringList& wanted, qsizetype limit, int timeoutMs,
                               const Words& words, QString* why)
{
    Connection c(selection);
    if (!c.dpy) {
        fail(why, QStringLiteral("the display cannot be reached"));
        return std::nullopt;
    }
    if (XGetSelectionOwner(c.dpy, c.clipboard) == None) {
        fail(why, words.empty);
        return std::nullopt;
    }
    const QDeadlineTimer deadline(timeoutMs);
    const QString late = QStringLiteral("the program holding the clipboard did not answer");

    // One request for the formats offered, compared by atom with the formats wanted: the
    // owner's atoms need no names, so no request per atom.
    if (!c.convert(c.targets, deadline)) {
        fail(why, deadline.hasExpired() ? late : QStringLiteral("the clipboard offers no formats"));
        return std::nullopt;
    }
    const std::vector<Atom> offered = c.atoms(maxTargets);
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
        fail(why, offered.empty() ? QStringLiteral("the clipboard offers no formats") : words.none);
        return std::nullopt;
    }

    // One request for that format, the whole transfer within the same deadline.
    QByteArray raw;
    Atom type = None;
    int format = 0;
    if (!c.convert(known[size_t(pick)], deadline) || !c.take(raw, &type, &format, limit, deadline)) {
        fail(why, c.tooLarge ? words.huge : deadline.hasExpired() ? late : words.unread);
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
            if (!c.take(chunk, &type, &format, limit - all.size(), deadline)) {
                fail(why, c.tooLarge ? words.huge : deadline.hasExpired() ? late : words.unread);
                return std::nullopt;
            }
            if (chunk.isEmpty())
                break;
            all += chunk;
        }
        raw = all;
    }
    return Offer{wanted[pick], raw};
}

#endif

} // namespace

std::optional<QImage> picture(int timeoutMs, QString* why)
{
#ifdef RUPELO_HAVE_X11
    // What this program placed itself Qt holds already; anything else is another program's.
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !QGuiApplication::clipboard()->ownsClipboard()) {
        static const Words words{QStringLiteral("the clipboard is empty"), QStringLiteral("the clipboard holds no picture"),
                                 QStringLiteral("the clipboard's picture could not be read"),
                                 QStringLiteral("the clipboard's picture is too large")};
        const std::optional<Offer> o = fromOwner("CLIPBOARD", picture::pasteFormats(), maxBytes, timeoutMs, words, why);
        if (!o)
            return std::nullopt;
        QMimeData md;
        md.setData(o->format, o->data);
        return picture::fromMime(&md, why);
    }
#else
    (void)timeoutMs;
#endif
    return picture::fromClipboard(why);
}

std::shared_ptr<::picture::Reading> pictureLater(QObject* context, ::picture::Reading::Done done, int timeoutMs)
{
    // What the clipboard offers is taken here, on the window's thread (Qt's clipboard lives
    // there; another program's bytes come within the deadline); only the decoding moves.
    QString why;
    QList<std::pair<QString, QByteArray>> offered;
    std::optional<QImage> own;
    bool fetched = false;
#ifdef RUPELO_HAVE_X11
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !QGuiApplication::clipboard()->ownsClipboard()) {
        static const Words words{QStringLiteral("the clipboard is empty"), QStringLiteral("the clipboard holds no picture"),
                                 QStringLiteral("the clipboard's picture could not be read"),
                                 QStringLiteral("the clipboard's picture is too large")};
        if (const std::optional<Offer> o = fromOwner("CLIPBOARD", ::picture::pasteFormats(), maxBytes, timeoutMs, words, &why))
            offered << std::pair{o->format, o->data};
        fetched = true;
    }
#else
    (void)timeoutMs;
#endif
    if (!fetched) {
        const QMimeData* md = QGuiApplication::clipboard()->mimeData();
        bool encoded = false;
        for (const QString& f : ::picture::pasteFormats())
            if (md && md->hasFormat(f)) {
                encoded = true;
                offered << std::pair{f, md->data(f)};
            }
        // A picture this process placed is an image already: checked here, as fromMime does.
        if (!encoded)
            own = ::picture::fromMime(md, &why);
    }
    return ::picture::Reading::start(
        [offered, own, why](QString* out) -> std::optional<QImage> {
            if (offered.isEmpty()) {
                *out = why;
                return own;
            }
            QMimeData md;
            for (const auto& [format, bytes] : offered)
                md.setData(format, bytes);
            return ::picture::fromMime(&md, out);
        },
        context, std::move(done));
}

std::optional<QString> text(QClipboard::Mode mode, int timeoutMs, QString* why)
{
    QClipboard* own = QGuiApplication::clipboard();
#ifdef RUPELO_HAVE_X11
    const bool ours = mode == QClipboard::Selection ? own->ownsSelection() : own->ownsClipboard();
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !ours) {
        static const Words words{QStringLiteral("the clipboard is empty"), QStringLiteral("the clipboard holds no text"),
                                 QStringLiteral("the clipboard's text could not be read"),
                                 QStringLiteral("the clipboard's text is too large")};
        // UTF-8 first, as every program of today offers it; STRING is Latin-1.
        static const QStringList formats{QStringLiteral("UTF8_STRING"), QStringLiteral("text/plain;charset=utf-8"),
                                         QStringLiteral("STRING"), QStringLiteral("text/plain")};
        const std::optional<Offer> o = fromOwner(mode == QClipboard::Selection ? "PRIMARY" : "CLIPBOARD", formats,
                                                 maxTextBytes, timeoutMs, words, why);
        if (!o)
            return std::nullopt;
        return o->format == QLatin1String("STRING") ? QString::fromLatin1(o->data) : QString::fromUtf8(o->data);
    }
#else
    (void)timeoutMs;
#endif
    const QString t = own->text(mode);
    if (t.isEmpty()) {
        fail(why, QStringLiteral("the clipboard holds no text"));
        return std::nullopt;
    }
    return t;
}

} // namespace clipboard
