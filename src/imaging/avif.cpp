/*
 * Decodes a still AVIF picture into an RGB32 QImage through libavif, which is opened at run time
 * rather than linked. decode() fetches the table of library calls from api(), parses the whole
 * device from memory, and converts the one image. An empty result with `declined` true leaves the
 * picture open to another decoder; with `declined` false it is a failure to report, told in `why`.
 * Running out of memory throws std::bad_alloc instead. Built without RUPELO_AVIF_SONAME, it
 * declines everything.
 */
#include "imaging/avif.h"
#include "imaging/reason.h"

#include <QIODevice>
#include <algorithm>
#include <new>
#include <QThread>

#ifdef RUPELO_AVIF_SONAME
#include <avif/avif.h>
#include <dlfcn.h>
#endif

namespace avif {

#ifdef RUPELO_AVIF_SONAME
namespace {

struct Api {
#define RUPELO_AVIF_CALLS(X)                                                                                        \
    X(avifDecoderCreate) X(avifDecoderDestroy) X(avifDecoderSetIOMemory) X(avifDecoderParse)                       \
    X(avifDecoderNextImage) X(avifRGBImageSetDefaults) X(avifImageYUVToRGB) X(avifResultToString)
// The type comes from the header's declaration alone, so naming the function here needs no linking
// to the library.
#define RUPELO_AVIF_POINTER(name) decltype(&::name) name = nullptr;
    RUPELO_AVIF_CALLS(RUPELO_AVIF_POINTER)
#undef RUPELO_AVIF_POINTER
};

// The library the headers were compiled against, by its soname; null when it cannot be
// loaded.
const Api* api()
{
    // Worked out once, at the first call; a failure is kept too, so a library missing then is not
    // looked for again.
    static const Api* const loaded = []() -> const Api* {
        void* lib = dlopen(RUPELO_AVIF_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return nullptr;
        static Api a;
        bool all = true;
// One missing symbol makes the whole table null, so callers need to test only the table, not each
// pointer.
#define RUPELO_AVIF_LOOKUP(name)                                                                                    \
    a.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));                                                \
    all = all && a.name;
        RUPELO_AVIF_CALLS(RUPELO_AVIF_LOOKUP)
#undef RUPELO_AVIF_LOOKUP
        return all ? &a : nullptr;
    }();
    return loaded;
}

using reason::fail;

} // namespace

std::optional<QImage> decode(QIODevice* dev, QString* why, bool* declined)
{
    *declined = true;
    const Api* a = api();
    if (!a || !dev->seek(0))
        return std::nullopt;
    // The decoder reads from these bytes without copying them: they are declared before `dec` so
    // that they outlive it.
    const QByteArray bytes = dev->readAll();
    // Back to the start, for whoever reads the device after a decline.
    dev->seek(0);
    struct Decoder {
        const Api* a;
        avifDecoder* d;
        ~Decoder()
        {
            if (d)
                a->avifDecoderDestroy(d);
        }
    } dec{a, a->avifDecoderCreate()};
    if (!dec.d)
        throw std::bad_alloc();
    avifDecoder* d = dec.d;
    d->maxThreads = std::max(1, QThread::idealThreadCount());
    d->ignoreExif = AVIF_TRUE;
    d->ignoreXMP = AVIF_TRUE;
    // For failures once the picture is accepted: they clear `declined`.
    const auto refused = [&](avifResult r) {
        if (r == AVIF_RESULT_OUT_OF_MEMORY)
            throw std::bad_alloc();
        *declined = false;
        fail(why, QStringLiteral("the picture cannot be decoded (%1)").arg(QString::fromUtf8(a->avifResultToString(r))));
        return std::nullopt;
    };
    avifResult r = a->avifDecoderSetIOMemory(d, reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
    if (r == AVIF_RESULT_OK)
        r = a->avifDecoderParse(d);
    // What libavif cannot parse, libheif may still read (or say why not).
    if (r != AVIF_RESULT_OK)
        return r == AVIF_RESULT_OUT_OF_MEMORY ? refused(r) : std::nullopt;
    // Sequences, alpha, and cropped, rotated or mirrored pictures stay declined: nothing below
    // applies a transform, so a picture stored on its side would come out unturned.
    if (d->imageCount != 1 || d->alphaPresent
        || (d->image->transformFlags & (AVIF_TRANSFORM_CLAP | AVIF_TRANSFORM_IROT | AVIF_TRANSFORM_IMIR)))
        return std::nullopt;
    r = a->avifDecoderNextImage(d);
    if (r != AVIF_RESULT_OK)
        return refused(r);
    const avifImage* image = d->image;
    QImage img(int(image->width), int(image->height), QImage::Format_RGB32);
    if (img.isNull())
        throw std::bad_alloc();
    avifRGBImage rgb;
    a->avifRGBImageSetDefaults(&rgb, image);
    // Blue, green, red, alpha in memory: Format_RGB32's order on a little-endian machine.
    rgb.format = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_ARGB;
    // Deeper pictures, such as those of 10 bits, are brought down to RGB32's 8 bits a channel.
    rgb.depth = 8;
    rgb.ignoreAlpha = AVIF_TRUE;
    // The conversion writes straight into the QImage's rows, hence its stride below.
    rgb.pixels = img.bits();
    rgb.rowBytes = uint32_t(img.bytesPerLine());
    r = a->avifImageYUVToRGB(image, &rgb);
    if (r != AVIF_RESULT_OK)
        return refused(r);
    *declined = false;
    return img;
}

#else

std::optional<QImage> decode(QIODevice*, QString*, bool* declined)
{
    *declined = true;
    return std::nullopt;
}

#endif

} // namespace avif
