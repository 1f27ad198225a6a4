#include "platform/picture.h"

#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>

namespace picture {

std::optional<QImage> read(const QString& path, QString* why)
{
    QImageReader r(path);
    QImage img;
    if (!r.read(&img)) {
        if (why) *why = r.errorString();
        return std::nullopt;
    }
    return img.convertToFormat(QImage::Format_RGB32);
}

bool writeBmp(const QImage& img, const QString& path, QString* why)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        if (why) *why = f.errorString();
        return false;
    }
    QImageWriter w(&f, "BMP");
    if (!w.write(img.convertToFormat(QImage::Format_RGB888))) {
        if (why) *why = w.errorString();
        f.cancelWriting();
        return false;
    }
    if (!f.commit()) {
        if (why) *why = f.errorString();
        return false;
    }
    return true;
}

} // namespace picture
