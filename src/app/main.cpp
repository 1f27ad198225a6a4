#include "main/Form1.h"
#include "platform/fonts.h"
#include "platform/sound.h"

#include <QApplication>
#include <QStringList>

int main(int argc, char** argv)
{
    // The program places its own windows, which Wayland forbids: prefer X when it is there.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    int rc = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName("rupelo");
        QApplication::setApplicationVersion(RUPELO_VERSION);
        fonts::installSubstitutions();

        // The command line is one file name, spaces and all.
        QStringList args = QApplication::arguments();
        args.removeFirst();
        const QString commandLine = args.join(QLatin1Char(' '));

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
