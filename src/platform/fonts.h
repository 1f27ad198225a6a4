#pragma once
#include <QFont>
#include <QString>

namespace fonts {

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
