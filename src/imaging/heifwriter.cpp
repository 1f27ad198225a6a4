/*
 * Copies a 32-bit QImage into a libheif RGB or RGBA image, encodes it with the codec the format
 * calls for and writes the finished file into a byte array. encode() keeps to an order: the image
 * with its profile, the encoder and its settings, the picture, then the metadata tied to the
 * picture's handle, and last the file. What these steps allocate sits in one Held, and their
 * errors pass through failed().
 */
#include "imaging/heifwriter.h"
#include "imaging/reason.h"

#include "imaging/heiflib.h"

#include <new>

namespace heifwriter {

namespace {

using reason::fail;

// True means the caller must stop, with the reason in *why. A lack of memory is thrown instead,
// like the null results that encode() checks for itself.
bool failed(const heif_error& e, QString* why)
{
    if (e.code == heif_error_Ok)
        return false;
    if (e.code == heif_error_Memory_allocation_error)
        throw std::bad_alloc();
    fail(why, QStringLiteral("the picture cannot be encoded (%1)").arg(QString::fromUtf8(e.message)));
    return true;
}

// Everything libheif hands out, given back however the encoding ends.
struct Held {
    const heiflib::Api* H = heiflib::api();
    heif_context* ctx = nullptr;
    heif_image* image = nullptr;
    heif_encoder* encoder = nullptr;
    heif_encoding_options* options = nullptr;
    heif_image_handle* handle = nullptr;
    // Anything non-null here was made through H, so H needs no check; the context goes last, after
    // the handle that belongs to it.
    ~Held()
    {
        if (handle)
            H->heif_image_handle_release(handle);
        if (options)
            H->heif_encoding_options_free(options);
        if (encoder)
            H->heif_encoder_release(encoder);
        if (image)
            H->heif_image_release(image);
        if (ctx)
            H->heif_context_free(ctx);
    }
};

// libheif may hand the file over in several pieces, so the data is appended; out is encode()'s
// QByteArray.
heif_error appendTo(heif_context*, const void* data, size_t size, void* out)
{
    static_cast<QByteArray*>(out)->append(static_cast<const char*>(data), qsizetype(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

} // namespace

bool encode(const QImage& picture, formats::Format f, int quality, const Extras& extras, QByteArray* out,
            QString* why)
{
    const heif_compression_format codec = f == formats::Format::Avif ? heif_compression_AV1 : heif_compression_HEVC;
    const char* label = formats::entry(f).label;
    Held held;
    if (!held.H || !held.H->heif_have_encoder_for_format(codec))
        return fail(why, QStringLiteral("this system has no %1 encoder").arg(QLatin1String(label)));
    // The rows are read as QRgb below, so the picture must have 32 bits a pixel; in a format other
    // than Format_ARGB32 it is written as opaque.
    const bool alpha = picture.format() == QImage::Format_ARGB32 && picture.hasAlphaChannel();
    const int w = picture.width(), h = picture.height();
    held.ctx = held.H->heif_context_alloc();
    if (!held.ctx)
        throw std::bad_alloc();
    if (failed(held.H->heif_image_create(w, h, heif_colorspace_RGB, alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                                 &held.image),
               why))
        return false;
    if (failed(held.H->heif_image_add_plane(held.image, heif_channel_interleaved, w, h, 8), why))
        return false;
    int stride = 0;
    uint8_t* plane = held.H->heif_image_get_plane(held.image, heif_channel_interleaved, &stride);
    if (!plane)
        throw std::bad_alloc();
    const int bytes = alpha ? 4 : 3;
    for (int y = 0; y < h; ++y) {
        const auto* s = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        // libheif's rows may be padded, so a row starts at y * stride and not at y * w * bytes;
        // qint64 keeps the product from overflowing on a large picture.
        uint8_t* d = plane + qint64(y) * stride;
        for (int x = 0; x < w; ++x, d += bytes) {
            d[0] = uint8_t(qRed(s[x]));
            d[1] = uint8_t(qGreen(s[x]));
            d[2] = uint8_t(qBlue(s[x]));
            if (alpha)
                d[3] = uint8_t(qAlpha(s[x]));
        }
    }
    // The profile is part of the image, so it has to be set before the picture is encoded.
    if (!extras.icc.isEmpty()
        && failed(held.H->heif_image_set_raw_color_profile(held.image, "prof", extras.icc.constData(), size_t(extras.icc.size())),
                  why))
        return false;
    if (failed(held.H->heif_context_get_encoder_for_format(held.ctx, codec, &held.encoder), why))
        return false;
    if (failed(held.H->heif_encoder_set_lossy_quality(held.encoder, quality), why))
        return false;
    // aom's default effort takes minutes for a phone photo; 6 costs little in size.
    if (codec == heif_compression_AV1)
        held.H->heif_encoder_set_parameter_integer(held.encoder, "speed", 6);
    held.options = held.H->heif_encoding_options_alloc();
    if (!held.options)
        throw std::bad_alloc();
    held.options->save_alpha_channel = alpha ? 1 : 0;
    if (failed(held.H->heif_context_encode_image(held.ctx, held.image, held.encoder, held.options, &held.handle), why))
        return false;
    if (!extras.exif.isEmpty()
        && failed(held.H->heif_context_add_exif_metadata(held.ctx, held.handle, extras.exif.constData(), int(extras.exif.size())),
                  why))
        return false;
    if (!extras.xmp.isEmpty()
        && failed(held.H->heif_context_add_XMP_metadata(held.ctx, held.handle, extras.xmp.constData(), int(extras.xmp.size())),
                  why))
        return false;
    heif_writer writer{1, appendTo};
    // Emptied only now, so an earlier failure leaves *out as it was.
    out->clear();
    return !failed(held.H->heif_context_write(held.ctx, &writer, out), why);
}

} // namespace heifwriter
