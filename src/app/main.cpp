#include "main/Form1.h"
#include "platform/filename.h"
#include "platform/fonts.h"
#include "platform/picture.h"
#include "platform/sound.h"

#include <QApplication>
#include <QStringList>

#include <clocale>
#include <cstring>

#include <langinfo.h>

namespace {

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

} // namespace

int main(int argc, char** argv)
{
    useUtf8Characters();
    picture::installSignalHandlers();

    // The program places its own windows, which Wayland forbids: prefer X when it is there.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    // The command line is one file name, spaces and all. Qt would take some words of it for
    // its own options (-reverse, -style, ...) and remove them: it is shown none of it.
    // Its bytes are kept exactly, valid UTF-8 or not: the name opens the file it names.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << filename::fromNative(QByteArray(argv[i]));
    const QString commandLine = args.join(QLatin1Char(' '));

    int rc = 0;
    {
        int qtArgc = 1;
        QApplication app(qtArgc, argv);
        QApplication::setApplicationName("rupelo");
        QApplication::setApplicationVersion(RUPELO_VERSION);
        fonts::installSubstitutions();

        Form1 form;
        if (!form.startUp(commandLine)) {
            rc = 1;
        } else {
            form.show();
            rc = QApplication::exec();
        }
        sound::shutdown();
    }
    return rc;
}
