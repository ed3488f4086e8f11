// FFmpeg loaded on first use (see base/lazy_link.h): the program is not linked with FFmpeg's
// libraries, whose tree of codec libraries costs start-up time and memory before any recording,
// playback or camera (a camera device: libavdevice and libswscale).
//
// Threads: any.
#include <dlfcn.h>
#include <libavcodec/version_major.h>
#include <libavdevice/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/version.h>
#include <libswresample/version_major.h>
#include <libswscale/version_major.h>

#include "base/lazy_link.h"

// The # operator takes its argument as spelled, without expanding it, so this macro alone would
// turn a version macro into its own name.
#define FENLA_STR2(x) #x
// The extra call expands the argument first. With a major version of 61,
// FENLA_STR(LIBAVCODEC_VERSION_MAJOR) becomes FENLA_STR2(61) and then "61"; without this step the
// library name would end in the text LIBAVCODEC_VERSION_MAJOR.
#define FENLA_STR(x) FENLA_STR2(x)

// library, function (with the tag)
#define FENLA_FFMPEG_FUNCTIONS(X, tag)         \
  X(tag, avcodec, avcodec_alloc_context3)      \
  X(tag, avcodec, avcodec_find_decoder)        \
  X(tag, avcodec, avcodec_find_encoder_by_name) \
  X(tag, avcodec, avcodec_flush_buffers)       \
  X(tag, avcodec, avcodec_free_context)        \
  X(tag, avcodec, avcodec_open2)               \
  X(tag, avcodec, avcodec_parameters_from_context) \
  X(tag, avcodec, avcodec_parameters_to_context) \
  X(tag, avcodec, avcodec_receive_frame)       \
  X(tag, avcodec, avcodec_receive_packet)      \
  X(tag, avcodec, avcodec_send_frame)          \
  X(tag, avcodec, avcodec_send_packet)         \
  X(tag, avcodec, av_packet_alloc)             \
  X(tag, avcodec, av_packet_clone)             \
  X(tag, avcodec, av_packet_free)              \
  X(tag, avcodec, av_packet_rescale_ts)        \
  X(tag, avcodec, av_packet_unref)             \
  X(tag, avdevice, avdevice_register_all)      \
  X(tag, avformat, av_find_best_stream)        \
  X(tag, avformat, av_find_input_format)       \
  X(tag, avformat, avformat_alloc_context)     \
  X(tag, avformat, avformat_alloc_output_context2) \
  X(tag, avformat, avformat_close_input)       \
  X(tag, avformat, avformat_find_stream_info)  \
  X(tag, avformat, avformat_free_context)      \
  X(tag, avformat, avformat_new_stream)        \
  X(tag, avformat, avformat_open_input)        \
  X(tag, avformat, avformat_write_header)      \
  X(tag, avformat, avio_closep)                \
  X(tag, avformat, avio_flush)                 \
  X(tag, avformat, avio_open)                  \
  X(tag, avformat, av_interleaved_write_frame) \
  X(tag, avformat, av_read_frame)              \
  X(tag, avformat, av_write_trailer)           \
  X(tag, avutil, av_buffer_create)             \
  X(tag, avutil, av_channel_layout_copy)       \
  X(tag, avutil, av_channel_layout_default)    \
  X(tag, avutil, av_channel_layout_uninit)     \
  X(tag, avutil, av_dict_free)                 \
  X(tag, avutil, av_dict_set)                  \
  X(tag, avutil, av_dict_set_int)              \
  X(tag, avutil, av_frame_alloc)               \
  X(tag, avutil, av_frame_free)                \
  X(tag, avutil, av_frame_get_buffer)          \
  X(tag, avutil, av_frame_ref)                 \
  X(tag, avutil, av_frame_unref)               \
  X(tag, avutil, av_log_get_level)             \
  X(tag, avutil, av_log_set_level)             \
  X(tag, avutil, av_opt_set_int)               \
  X(tag, avutil, av_rescale)                   \
  X(tag, avutil, av_rescale_q)                 \
  X(tag, avutil, av_strerror)                  \
  X(tag, swresample, swr_alloc_set_opts2)      \
  X(tag, swresample, swr_convert)              \
  X(tag, swresample, swr_free)                 \
  X(tag, swresample, swr_get_out_samples)      \
  X(tag, swresample, swr_init)                \
  X(tag, swscale, sws_alloc_context)           \
  X(tag, swscale, sws_freeContext)             \
  X(tag, swscale, sws_init_context)            \
  X(tag, swscale, sws_scale)

namespace {

// Adjacent literals join into one name, such as "libavcodec.so.61" for major version 61. The
// number comes from the headers this file is compiled with, because struct layouts and signatures
// may change between major versions: a library of another major must not be taken in its place.
// The part after kSoname_ is spelled like the library column of the function list, so the two have
// to be renamed together.
constexpr const char* kSoname_avcodec = "libavcodec.so." FENLA_STR(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kSoname_avdevice = "libavdevice.so." FENLA_STR(LIBAVDEVICE_VERSION_MAJOR);
constexpr const char* kSoname_avformat = "libavformat.so." FENLA_STR(LIBAVFORMAT_VERSION_MAJOR);
constexpr const char* kSoname_avutil = "libavutil.so." FENLA_STR(LIBAVUTIL_VERSION_MAJOR);
constexpr const char* kSoname_swresample =
    "libswresample.so." FENLA_STR(LIBSWRESAMPLE_VERSION_MAJOR);
constexpr const char* kSoname_swscale = "libswscale.so." FENLA_STR(LIBSWSCALE_VERSION_MAJOR);

}  // namespace

// The list is handed over by its bare name, which the preprocessor leaves unexpanded until it is
// given an X and a tag. Its library column says which library exports the function, and the prefix
// alone does not tell: av_packet_alloc is in avcodec, av_read_frame in avformat. A newly used
// FFmpeg function needs an entry there, as no linked library would supply it.
FENLA_LAZY_UNLOADABLE_LIBRARY(ffmpeg, FENLA_FFMPEG_FUNCTIONS, "FFmpeg")

namespace apple::control {

// Whether FFmpeg's libraries are in the process yet (checked without loading them): libavcodec,
// which every use of FFmpeg here loads (libavformat needs it too).
bool ffmpeg_loaded() {
  // RTLD_NOLOAD gives a handle only if the library is already resident, and null otherwise.
  // RTLD_NOW is there because dlopen requires either it or RTLD_LAZY in the flags. A libavcodec of
  // another major version has a different name and does not count.
  void* lib = dlopen(kSoname_avcodec, RTLD_NOW | RTLD_NOLOAD);
  // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this release each query
  // would leave one behind, and the library could no longer be unloaded.
  if (lib) dlclose(lib);
  // The handle is only compared with null after its release, not used. The answer holds for the
  // moment of the check, since another thread may load the library right after.
  return lib != nullptr;
}

}  // namespace apple::control
