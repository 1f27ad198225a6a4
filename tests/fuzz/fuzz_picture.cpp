// Feeds arbitrary bytes to the picture reader: it must load them or refuse them, within the
// program's limits, and never crash, hang or allocate without bound.
#include "platform/picture.h"

#include <QByteArray>
#include <QCoreApplication>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Qt's image plugins (JPEG, GIF, ICO) are found through the application.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    if (auto img = picture::readData(bytes)) {
        if (img->format() != QImage::Format_RGB32 || img->width() <= 0 || img->height() <= 0
            || img->width() > picture::maxSide || img->height() > picture::maxSide
            || qint64(img->width()) * img->height() > picture::maxPixels)
            std::abort();
        // Touch every row, so a short buffer behind the image shows up.
        volatile uint32_t sum = 0;
        for (int y = 0; y < img->height(); ++y)
            sum = sum + reinterpret_cast<const uint32_t*>(img->constScanLine(y))[img->width() - 1];
    }
    return 0;
}
