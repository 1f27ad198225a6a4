#include "main/Form1.h"
#include "imaging/filename.h"
#include "platform/fonts.h"
#include "imaging/picture.h"
#include "imaging/reading.h"
#include "platform/sound.h"
#include "terminal/terminal.h"

#include <QAccessible>
#include <QApplication>
#include <QStringList>

#include <clocale>
#include <cstdio>
#include <future>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <langinfo.h>
#include <malloc.h>
#include <unistd.h>

namespace {

const char* const kHelp =
    "Usage: rupelo [PICTURE]\n"
    "       rupelo --help | --version\n"
    "\n"
    "Changes the facial expression of a person in a photograph: open a picture, set the\n"
    "degree on the scroll bar, drag a rectangle from the face's top-left to its\n"
    "bottom-right corner. rupelo-render does the same from the command line.\n"
    "\n"
    "The whole command line is the name of one PICTURE to open at start-up, spaces\n"
    "included. A picture named --help or --version opens as ./--help or ./--version.\n"
    "\n"
    "  --help     this text.\n"
    "  --version  the program's version.\n"
    "\n"
    "Exit status: 0 after quit or when the main window is closed; 1 when PICTURE could\n"
    "not be opened (the reason is also on standard error) or there is no display.\n";

// Qt takes the character set from the locale. Without a UTF-8 one (no LANG, as under a
// service, a bare login or CI) the titles X keeps for older tools (WM_NAME) come out
// garbled, and the interface is Japanese: C.UTF-8 in its place then, as later Qt versions
// do by themselves. Only the character set changes.
void useUtf8Characters()
{
    std::setlocale(LC_ALL, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
        return;
    qputenv(qEnvironmentVariableIsSet("LC_ALL") ? "LC_ALL" : "LC_CTYPE", "C.UTF-8");
    std::setlocale(LC_ALL, "");
}

// --help and --version: printed, with no window and no display. The status to exit with.
int printInfo(const QString& option)
{
    const QByteArray text = option == QLatin1String("--help")
        ? QByteArray(kHelp) : QByteArrayLiteral("rupelo " RUPELO_VERSION "\n");
    QString why;
    if (terminal::writeOut(text, &why) && terminal::closeOut(&why))
        return 0;
    terminal::complain(QStringLiteral("standard output"), why);
    return 1;
}

// The one line for a display that cannot be had.
std::string noDisplayLine()
{
    const QByteArray x = qgetenv("DISPLAY"), wayland = qgetenv("WAYLAND_DISPLAY");
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform != "xcb" && !platform.isEmpty())
        return "rupelo: the display cannot be opened (Qt platform " + platform.toStdString() + ")\n";
    if (!x.isEmpty())
        return "rupelo: cannot open the display " + x.toStdString() + "\n";
    if (!wayland.isEmpty())
        return "rupelo: cannot open the display " + wayland.toStdString() + "\n";
    return "rupelo: no display: DISPLAY is not set\n";
}

// While the application starts, Qt's messages are held back: when no platform can start,
// Qt reports it in several lines and aborts (a core dump); the program says it in one line
// and exits 1 instead. When the start succeeds, the messages held are passed on.
struct HeldMessage {
    QtMsgType type;
    std::string category;
    QString text;
};
std::mutex heldLock;
std::vector<HeldMessage> held;

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        const std::string line = noDisplayLine();
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        std::_Exit(1);
    }
    std::lock_guard<std::mutex> lock(heldLock);
    held.push_back({type, context.category ? context.category : "", text});
}

void passHeldMessages(QtMessageHandler to)
{
    std::lock_guard<std::mutex> lock(heldLock);
    for (const HeldMessage& m : held)
        to(m.type, QMessageLogContext(nullptr, 0, nullptr, m.category.c_str()), m.text);
    held.clear();
}

} // namespace

int main(int argc, char** argv)
{
    // A block of a quarter megabyte or more is mapped on its own and given back when freed.
    // glibc would raise that threshold to the largest block freed so far, and then the face
    // search's levels and tables (megabytes each, on every thread of Qt's pool) stay held
    // by each thread's arena once freed: a fifth of a 24-megapixel picture more at the
    // search's peak.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    terminal::keepStandardDescriptors();
    useUtf8Characters();
    // The name its reports on standard error begin with, before and after Qt starts.
    QCoreApplication::setApplicationName(QStringLiteral("rupelo"));
    picture::installSignalHandlers();

    // The command line is one file name, spaces and all. Qt would take some words of it for
    // its own options (-reverse, -style, ...) and remove them: it is shown none of it.
    // Its bytes are kept exactly, valid UTF-8 or not: the name opens the file it names.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << filename::fromNative(QByteArray(argv[i]));
    const QString commandLine = args.join(QLatin1Char(' '));
    if (commandLine == QLatin1String("--help") || commandLine == QLatin1String("--version"))
        return printInfo(commandLine);

    // The program places its own windows, which Wayland forbids: prefer X when it is there.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    int rc = 0;
    {
        // What does not need the display is done beside its opening and the window's
        // building: the font configuration read, the picture decoded.
        std::thread fontConfiguration = fonts::prepareConfiguration();
        int qtArgc = 1;
        const QtMessageHandler passOn = qInstallMessageHandler(holdMessage);
        QApplication app(qtArgc, argv);
        qInstallMessageHandler(passOn);
        passHeldMessages(passOn);
        QApplication::setApplicationName("rupelo");
        QApplication::setApplicationVersion(RUPELO_VERSION);
        struct Read {
            std::optional<QImage> picture;
            QString why;
        };
        std::future<Read> reading;
        if (!commandLine.isEmpty()) {
            // The limit is set here, before any reader exists; the reader's thread loads Qt's
            // format plugins meanwhile (the window's icon, read later, finds them loaded).
            picture::installAllocationLimit();
            try {
                reading = std::async(std::launch::async, [commandLine] {
                    Read r;
                    r.picture = picture::read(commandLine, &r.why);
                    return r;
                });
            } catch (const std::system_error&) {
                // No thread to be had: the window reads it itself.
            }
        }
        if (fontConfiguration.joinable())
            fontConfiguration.join();
        std::thread fontDatabase = fonts::prepareDatabase();
        // Meanwhile the accessibility bridge is made here, not at the window's first control
        // that reports a change: its connection to the session bus takes milliseconds.
        (void)QAccessible::isActive();
        if (fontDatabase.joinable())
            fontDatabase.join();
        fonts::installSubstitutions();

        Form1 form;
        const Form1::PictureRead early = [&reading](QString* why) {
            Read r = reading.get();
            *why = r.why;
            return std::move(r.picture);
        };
        if (!form.startUp(commandLine, reading.valid() ? early : Form1::PictureRead())) {
            rc = 1;
        } else {
            form.show();
            rc = QApplication::exec();
        }
        // The window is gone: the process ends now, not once the sound server has
        // answered for what was played.
        sound::silenceForExit();
        // A picture given up on still decodes (a decoder cannot be stopped midway): it ends
        // before the application and what the decoder uses are destroyed. One that does not
        // end soon (a file system that hangs) is left behind, and the process ends at once.
        if (!picture::Reading::settle(5000)) {
            std::fflush(nullptr);
            ::_exit(rc);
        }
    }
    return rc;
}
