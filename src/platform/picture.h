#pragma once
// The one picture reader every path uses.
#include <QImage>
#include <QString>
#include <optional>

namespace picture {

// Load a picture file (a relative name is taken from the current directory) as
// Format_RGB32. std::nullopt when it is missing, unreadable, not a picture or too large;
// *why then says what went wrong.
std::optional<QImage> read(const QString& path, QString* why = nullptr);

// Write a 24-bit BMP through QSaveFile: the old file is replaced only once the new one
// is completely written.
bool writeBmp(const QImage& img, const QString& path, QString* why = nullptr);

} // namespace picture
