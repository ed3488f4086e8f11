// libwebp (with its demuxer) and libexif loaded on first use (see base/lazy_link.h): they read a
// picture chosen for a room icon, long after the first window.
//
// Threads: any.
#include "base/lazy_link.h"

// library, function (with the tag)
#define FENLA_ROOM_IMAGE_FUNCTIONS(X, tag)         \
  X(tag, exif, exif_content_get_entry)             \
  X(tag, exif, exif_data_get_byte_order)           \
  X(tag, exif, exif_data_new_from_data)            \
  X(tag, exif, exif_data_unref)                    \
  X(tag, exif, exif_get_short)                     \
  X(tag, webp, WebPDecodeRGBAInto)                 \
  X(tag, webp, WebPGetInfo)                        \
  X(tag, webpdemux, WebPDemuxDelete)               \
  X(tag, webpdemux, WebPDemuxGetChunk)             \
  X(tag, webpdemux, WebPDemuxInternal)             \
  X(tag, webpdemux, WebPDemuxReleaseChunkIterator)

namespace {

constexpr const char* kSoname_exif = "libexif.so.12";
constexpr const char* kSoname_webp = "libwebp.so.7";
constexpr const char* kSoname_webpdemux = "libwebpdemux.so.2";

}  // namespace

FENLA_LAZY_LIBRARY(room_images, FENLA_ROOM_IMAGE_FUNCTIONS, "the picture libraries")
