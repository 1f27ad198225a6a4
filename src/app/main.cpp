#include "main/Form1.h"
#include "platform/filename.h"
#include "platform/fonts.h"
#include "platform/sound.h"

#include <QApplication>
#include <QStringList>

int main(int argc, char** argv)
{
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
