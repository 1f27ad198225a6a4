/*
 * Reads grey sample pictures from a numpy file and tints grey pictures towards skin colours. The
 * reader accepts a single layout and returns an empty list for anything else.
 */
#include "skimagedata.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace testsupport {

std::vector<QImage> lfwSubset(bool faces)
{
    QFile f(QStringLiteral("/usr/lib/python3/dist-packages/skimage/data/lfw_subset.npy"));
    if (!f.open(QIODevice::ReadOnly)) {
        qWarning("lfw_subset.npy cannot be read: install python3-skimage (./run test does)");
        return {};
    }
    const QByteArray all = f.readAll();
    if (!all.startsWith("\x93NUMPY\x01") || all.size() < 10)
        return {};
    // The length is little-endian: bytes 0x76 0x00 give 118, so the values start at 10 + 118 =
    // 128.
    const int headerLength = uchar(all[8]) | uchar(all[9]) << 8;
    const QByteArray header = all.mid(10, headerLength);
    // The loops below rely on this exact type, order and shape, and on 200 * 625 * 8 = 1,000,000
    // bytes of values.
    if (!header.contains("'descr': '<f8'") || !header.contains("'fortran_order': False")
        || !header.contains("'shape': (200, 25, 25)") || all.size() < 10 + headerLength + 200 * 625 * 8)
        return {};
    std::vector<QImage> out;
    const char* data = all.constData() + 10 + headerLength;
    for (int i = faces ? 0 : 100; i < (faces ? 100 : 200); ++i) {
        QImage img(25, 25, QImage::Format_Grayscale8);
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 25; ++x) {
                double v;
                // Copied because the bytes need not be aligned for a double. Picture 1, row 2,
                // column 3 is value 625 + 50 + 3 = 678.
                std::memcpy(&v, data + (size_t(i) * 625 + size_t(y) * 25 + size_t(x)) * 8, 8);
                img.scanLine(y)[x] = uchar(std::clamp(std::lround(v * 255), 0L, 255L));
            }
        out.push_back(img);
    }
    return out;
}

QImage skinTinted(const QImage& picture, QSize size, int tone)
{
    static const double tones[][3] = {{1.10, 0.88, 0.75}, {1.05, 0.79, 0.62}, {0.88, 0.63, 0.46}, {0.66, 0.46, 0.33}};
    // Tones repeat after four, so 5 gives the second; tone must not be negative.
    const double* t = tones[tone % 4];
    const QImage g = picture.convertToFormat(QImage::Format_Grayscale8).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage out(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            const int v = g.constScanLine(y)[x];
            // Red can pass 255: grey 240 in the first tone gives 264, cut to 255, with green 211
            // and blue 180.
            out.setPixel(x, y, qRgb(std::min(255, int(v * t[0])), std::min(255, int(v * t[1])), std::min(255, int(v * t[2]))));
        }
    return out;
}

} // namespace testsupport
