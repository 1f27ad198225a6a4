/*
 * Turns a QImage into encoded bytes through Qt's writers or libheif, and turns HEIF bytes back
 * into a picture with its metadata blocks. All of it happens in memory: Qt writes into a QBuffer,
 * while libheif hands its output to a callback that appends to a QByteArray. Failure shows as an
 * empty result, not as an error. Both libheif functions own one context, freed after the objects
 * obtained along the way. The signature check reads leading bytes only and decodes nothing.
 */
#include "encoded.h"

#include <QBuffer>
#include <QImageWriter>

#include <libheif/heif.h>

namespace testsupport {

QByteArray encodedWithQt(const QImage& img, const char* format, int quality)
{
    QByteArray b;
    QBuffer buf(&b);
    buf.open(QIODevice::WriteOnly);
    QImageWriter w(&buf, format);
    // Zero or less leaves the writer's own default, which is what the declared default of -1 asks
    // for.
    if (quality > 0)
        w.setQuality(quality);
    // A failed write can leave part of a file in b, so b is given up for an empty array.
    return w.write(img) ? b : QByteArray();
}

namespace {

heif_error appendTo(heif_context*, const void* data, size_t size, void* out)
{
    // Appending keeps earlier pieces if libheif delivers the file in several; out is the last
    // argument of heif_context_write.
    static_cast<QByteArray*>(out)->append(static_cast<const char*>(data), qsizetype(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

} // namespace

QByteArray encodedHeif(const QImage& img, Heif codec)
{
    heif_context* ctx = heif_context_alloc();
    heif_encoder* enc = nullptr;
    QByteArray out;
    const heif_compression_format format = codec == Heif::Av1 ? heif_compression_AV1 : heif_compression_HEVC;
    // Without an encoder, enc stays null and out empty, and only the context is left to free.
    if (heif_context_get_encoder_for_format(ctx, format, &enc).code == heif_error_Ok) {
        heif_encoder_set_lossy_quality(enc, 95);
        heif_image* him = nullptr;
        heif_image_create(img.width(), img.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &him);
        heif_image_add_plane(him, heif_channel_interleaved, img.width(), img.height(), 8);
        int stride = 0;
        uint8_t* p = heif_image_get_plane(him, heif_channel_interleaved, &stride);
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QRgb c = img.pixel(x, y);
                // Rows may be padded, so the offset uses stride, not 3 * width: with a stride of
                // 64, pixel (2, 1) starts at byte 64 + 6 = 70.
                uint8_t* d = p + y * stride + 3 * x;
                d[0] = uchar(qRed(c)), d[1] = uchar(qGreen(c)), d[2] = uchar(qBlue(c));
            }
        heif_writer writer{1, appendTo};
        // Encoding only adds the picture to ctx; the file's bytes come from the write that
        // follows, and only after success.
        if (heif_context_encode_image(ctx, him, enc, nullptr, nullptr).code == heif_error_Ok)
            heif_context_write(ctx, &writer, &out);
        heif_image_release(him);
        heif_encoder_release(enc);
    }
    heif_context_free(ctx);
    return out;
}

HeifFile decodedHeif(const QByteArray& file)
{
    HeifFile got;
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    // libheif reads straight from file's bytes here, so they must outlive ctx, which is freed
    // before returning.
    if (heif_context_read_from_memory_without_copy(ctx, file.constData(), size_t(file.size()), nullptr).code == heif_error_Ok
        && heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
        const bool alpha = heif_image_handle_has_alpha_channel(handle);
        // RGBA is asked for with or without alpha, so a pixel is four bytes in both cases; without
        // alpha the fourth is ignored and 255 used.
        if (heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code
            == heif_error_Ok) {
            int stride = 0;
            const uint8_t* p = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
            const int w = heif_image_get_width(image, heif_channel_interleaved);
            const int h = heif_image_get_height(image, heif_channel_interleaved);
            got.picture = QImage(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const uint8_t* s = p + y * stride + 4 * x;
                    got.picture.setPixel(x, y, qRgba(s[0], s[1], s[2], alpha ? s[3] : 255));
                }
        }
        // The profile and metadata come from the handle, so they are filled even when decoding the
        // pixels failed.
        const size_t profile = heif_image_handle_get_raw_color_profile_size(handle);
        if (profile > 0) {
            got.icc.resize(qsizetype(profile));
            heif_image_handle_get_raw_color_profile(handle, got.icc.data());
        }
        heif_item_id ids[8];
        for (const char* kind : {"Exif", "mime"}) {
            const int n = heif_image_handle_get_list_of_metadata_block_IDs(handle, kind, ids, 8);
            for (int i = 0; i < n; ++i) {
                QByteArray data(qsizetype(heif_image_handle_get_metadata_size(handle, ids[i])), '\0');
                heif_image_handle_get_metadata(handle, ids[i], data.data());
                // Only "Exif" starts with E. Of the mime blocks just those typed as XMP count, and
                // a later block replaces an earlier one.
                if (kind[0] == 'E')
                    got.exif = data;
                else if (QByteArray(heif_image_handle_get_metadata_content_type(handle, ids[i])) == "application/rdf+xml")
                    got.xmp = data;
            }
        }
    }
    if (image)
        heif_image_release(image);
    if (handle)
        heif_image_handle_release(handle);
    heif_context_free(ctx);
    return got;
}

QString signatureOf(const QByteArray& b)
{
    if (b.isEmpty())
        return QStringLiteral("missing");
    if (b.startsWith("BM"))
        return QStringLiteral("bmp");
    if (b.startsWith("\x89PNG\r\n\x1a\n"))
        return QStringLiteral("png");
    if (b.startsWith("\xFF\xD8\xFF"))
        return QStringLiteral("jpeg");
    // RIFF holds other formats too; bytes 4 to 7 are a size, so the kind is read at byte 8.
    if (b.startsWith("RIFF") && b.mid(8, 4) == "WEBP")
        return QStringLiteral("webp");
    // The lengths are given because the patterns contain a zero byte, which would end a plain C
    // string early.
    if (b.startsWith(QByteArray("II*\0", 4)) || b.startsWith(QByteArray("MM\0*", 4)))
        return QStringLiteral("tiff");
    if (b.startsWith("GIF8"))
        return QStringLiteral("gif");
    // The first four bytes are the box's size; the brand after "ftyp" is returned as found, not
    // checked against a list.
    if (b.mid(4, 4) == "ftyp")
        return QString::fromLatin1(b.mid(8, 4));
    return QStringLiteral("?");
}

} // namespace testsupport
