// rupelo-render's command line: what a run is asked to do, and the words for a wrong one.
#pragma once

#include "imaging/picture.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace cli {

// The exit status of a usage error.
constexpr int kUsage = 2;

struct Options {
    int left = 0, top = 0, right = 0, bottom = 0;
    int degree = 75;
    QString out, outDir;
    std::optional<picture::Format> format; // --format
    int jobs = 0;
    qint64 memory = 0; // bytes; 0: the default share of the machine's memory
    bool force = false, quiet = false, stripMetadata = false;
    bool face = false, listFaces = false;
    QStringList pictures;
};

struct UsageError {
    QString text;
};

// The options of a command line (args[0] the program's name). Throws UsageError; returns
// std::nullopt after --help or --version, which have printed.
std::optional<Options> parseArgs(const QStringList& args);

// A line on standard error; file names in the text are written as their own bytes.
void printErr(const QString& s);

// Says the error and where help is; returns the exit status.
int usageError(const UsageError& e);

} // namespace cli
