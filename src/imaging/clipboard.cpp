// The clipboard's picture: the encoded formats another program offers, decoded with the
// reader's checks, or the image this process placed.

#include "imaging/picture.h"
#include "imaging/picturedetail.h"

#include "imaging/metadata.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>

namespace picture {

using namespace detail;

std::optional<QImage> fromMime(const QMimeData* md, QString* why)
{
    installLimits();
    if (!md) {
        fail(why, QStringLiteral("the clipboard holds no picture"));
        return std::nullopt;
    }
    // Another program's picture arrives encoded: decode it with the same checks as a file.
    QStringList formats;
    for (const QString& f : pasteFormats())
        if (md->hasFormat(f))
            formats << f;
    for (const QString& f : formats) {
        const QByteArray bytes = md->data(f);
        if (bytes.isEmpty())
            continue;
        if (auto img = readData(bytes, why, false))
            return metadata::without(std::move(*img));
    }
    // A picture this process placed is held as an image already. When encoded data was
    // offered and refused, Qt is not asked to decode it again without our checks.
    if (!formats.isEmpty() || !md->hasImage()) {
        if (formats.isEmpty())
            fail(why, QStringLiteral("the clipboard holds no picture"));
        return std::nullopt;
    }
    const QImage img = qvariant_cast<QImage>(md->imageData());
    if (img.isNull()) {
        fail(why, QStringLiteral("the clipboard's picture is empty"));
        return std::nullopt;
    }
    if (!withinLimits(img.size(), why))
        return std::nullopt;
    std::optional<QImage> rgb = settled(toRgb32(img, why), why);
    if (rgb)
        rgb = metadata::without(std::move(*rgb));
    return rgb;
}

std::optional<QImage> fromClipboard(QString* why)
{
    return fromMime(QGuiApplication::clipboard()->mimeData(), why);
}

const QStringList& pasteFormats()
{
    static const QStringList formats = [] {
        // The plugins are found the one way, as for any reader.
        installLimits();
        QStringList f{QStringLiteral("image/png"), QStringLiteral("image/bmp"), QStringLiteral("image/x-bmp"),
                      QStringLiteral("image/x-MS-bmp")};
        QStringList others;
        for (const QByteArray& t : QImageReader::supportedMimeTypes())
            if (t.startsWith("image/") && !f.contains(QLatin1String(t)))
                others << QString::fromLatin1(t);
        others.sort();
        others.removeDuplicates();
        return f + others;
    }();
    return formats;
}

} // namespace picture
