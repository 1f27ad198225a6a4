// rupelo-render: the main window's expression change, from the command line, for many
// pictures at once. The options are options.cpp's table; the run is batch.cpp's.
#include "batch.h"
#include "options.h"

#include "imaging/filename.h"
#include "imaging/picture.h"
#include "terminal/terminal.h"

#include <QCoreApplication>

#include <algorithm>

int main(int argc, char** argv)
{
    terminal::keepStandardDescriptors();
    picture::installSignalHandlers();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("rupelo-render"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RUPELO_VERSION));
    std::optional<cli::Options> o;
    try {
        // The arguments as the system gave them: a name is its bytes, valid UTF-8 or not.
        QStringList args;
        for (int i = 0; i < argc; ++i)
            args << filename::fromNative(QByteArray(argv[i]));
        o = cli::parseArgs(args);
    } catch (const cli::UsageError& e) {
        return cli::usageError(e);
    }
    // --help and --version have printed; a run has listed its faces, if asked to.
    const int status = o ? cli::run(*o) : 0;
    if (!cli::closeOutput())
        return std::max(status, 1);
    return status;
}
