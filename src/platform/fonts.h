#pragma once
#include <QFont>
#include <QString>

#include <thread>

namespace fonts {

// Reads the system's font configuration (fontconfig's files and caches) on a thread of its
// own, so that it is ready by the time the first window asks for a face; join the thread
// (when joinable: without a thread to be had, Qt does it itself later) before the first
// font is made. Safe beside Qt's own start: fontconfig's start-up is.
std::thread prepareConfiguration();
// Has Qt list the system's fonts (its font database, made once for every thread) on a thread
// of its own; once the application exists. Join it before the substitutions are installed.
std::thread prepareDatabase();

// Map the faces the layouts name onto the faces this system has.
void installSubstitutions();

// The default Japanese user-interface face.
QString japaneseUiFamily();

struct Style {
    bool bold = false;
    bool italic = false;
    bool underline = false;
};

// A face of the layouts (or the Japanese UI face when face is empty) at a point size.
QFont make(const QString& face, double points, Style style = {});
inline QFont ui(double points, Style style = {}) { return make(QString(), points, style); }

} // namespace fonts
