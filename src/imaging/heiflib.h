#pragma once
// libheif's calls, through a table: the library is loaded at the first HEIC or AVIF, not at
// start (src/imaging/heif.cmake). Private to imaging.
#include <libheif/heif.h>

namespace heiflib {

#define RUPELO_HEIF_CALLS(X)                                                                                        \
    X(heif_init) X(heif_context_alloc) X(heif_context_free) X(heif_context_set_maximum_image_size_limit)            \
    X(heif_context_set_max_decoding_threads) X(heif_context_read_from_reader)                                      \
    X(heif_context_get_primary_image_handle) X(heif_context_get_encoder_for_format) X(heif_context_encode_image)    \
    X(heif_context_add_exif_metadata) X(heif_context_add_XMP_metadata) X(heif_context_write)                       \
    X(heif_have_decoder_for_format) X(heif_have_encoder_for_format) X(heif_image_handle_release)                   \
    X(heif_image_handle_get_width) X(heif_image_handle_get_height) X(heif_image_handle_get_ispe_width)             \
    X(heif_image_handle_get_ispe_height) X(heif_image_handle_has_alpha_channel) X(heif_decoding_options_alloc)     \
    X(heif_decoding_options_free) X(heif_decode_image) X(heif_image_create) X(heif_image_release)                  \
    X(heif_image_add_plane) X(heif_image_get_plane) X(heif_image_get_plane_readonly) X(heif_image_get_width)       \
    X(heif_image_get_height) X(heif_image_set_raw_color_profile) X(heif_encoder_release)                           \
    X(heif_encoder_set_lossy_quality) X(heif_encoder_set_parameter_integer) X(heif_encoding_options_alloc)         \
    X(heif_encoding_options_free)

struct Api {
#define RUPELO_HEIF_POINTER(name) decltype(&::name) name = nullptr;
    RUPELO_HEIF_CALLS(RUPELO_HEIF_POINTER)
#undef RUPELO_HEIF_POINTER
};

// The library, loaded and initialised once (thread-safe); null when it cannot be loaded.
const Api* api();

} // namespace heiflib
