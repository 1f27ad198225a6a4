#pragma once
// What the programs say on their standard streams: standard output with every write and
// its close checked (a full disk or a closed output is a failure to report, not a silent
// loss), and the one-line reports on standard error.
#include <QByteArray>
#include <QString>

namespace terminal {

// Gives each of descriptors 0, 1 and 2 that is closed /dev/null, opened so that writing to
// it still fails as the closed descriptor would: no file the program opens later takes its
// number (and receives its output). Call first thing in main().
void keepStandardDescriptors();

// All of bytes on standard output; false with *why (the system's words) when any of it is
// lost. After a failure nothing more is written and every later call fails the same way.
bool writeOut(const QByteArray& bytes, QString* why = nullptr);

// Flushes and closes standard output: false with *why when anything written to it since
// the start was lost (a write or the close failed).
bool closeOut(QString* why = nullptr);

// "PROGRAM: SUBJECT: REASON" on standard error, SUBJECT (a file name) as its own bytes;
// PROGRAM is the application's name.
void complain(const QString& subject, const QString& reason);

} // namespace terminal
