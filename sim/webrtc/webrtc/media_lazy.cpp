// The call's codec libraries loaded on first use (see base/lazy_link.h): libopus, libvpx, x264.
// The program is not linked with them, so their loading and relocation are paid by the first
// call, not by every start before the first window; they leave again when no encoder or decoder
// holds them (codecs/libraries.h). libsrtp2 and usrsctp are loaded likewise by their layers
// (net/srtp_lazy.cpp, sctp/usrsctp_lazy.cpp).
//
// Threads: any.
#include <cstdint>

#include <x264.h>

#include "base/lazy_link.h"
#include "webrtc/codecs/libraries.h"

#define FENLA_STR2(x) #x
#define FENLA_STR(x) FENLA_STR2(x)

// library, function (with the tag)
#define FENLA_CODEC_FUNCTIONS(X, tag)                         \
  X(tag, opus, opus_decode)                                   \
  X(tag, opus, opus_decoder_create)                           \
  X(tag, opus, opus_decoder_destroy)                          \
  X(tag, opus, opus_encode)                                   \
  X(tag, opus, opus_encoder_create)                           \
  X(tag, opus, opus_encoder_ctl)                              \
  X(tag, opus, opus_encoder_destroy)                          \
  X(tag, opus, opus_packet_get_nb_samples)                    \
  X(tag, opus, opus_packet_parse)                             \
  X(tag, opus, opus_strerror)                                 \
  X(tag, vpx, vpx_codec_control_)                             \
  X(tag, vpx, vpx_codec_dec_init_ver)                         \
  X(tag, vpx, vpx_codec_decode)                               \
  X(tag, vpx, vpx_codec_destroy)                              \
  X(tag, vpx, vpx_codec_enc_config_default)                   \
  X(tag, vpx, vpx_codec_enc_config_set)                       \
  X(tag, vpx, vpx_codec_enc_init_ver)                         \
  X(tag, vpx, vpx_codec_encode)                               \
  X(tag, vpx, vpx_codec_get_cx_data)                          \
  X(tag, vpx, vpx_codec_get_frame)                            \
  X(tag, vpx, vpx_codec_peek_stream_info)                     \
  X(tag, vpx, vpx_codec_vp8_cx)                               \
  X(tag, vpx, vpx_codec_vp8_dx)                               \
  X(tag, vpx, vpx_codec_vp9_cx)                               \
  X(tag, vpx, vpx_codec_vp9_dx)                               \
  X(tag, vpx, vpx_img_wrap)                                   \
  X(tag, x264, x264_encoder_close)                            \
  X(tag, x264, x264_encoder_encode)                           \
  X(tag, x264, x264_encoder_open_164)                         \
  X(tag, x264, x264_encoder_reconfig)                         \
  X(tag, x264, x264_param_apply_profile)                      \
  X(tag, x264, x264_param_default_preset)                     \
  X(tag, x264, x264_picture_init)

// x264's entry is named after its build; the list above names build 164.
static_assert(X264_BUILD == 164, "x264_encoder_open_164 in the list above is of another build");

namespace {

constexpr const char* kSoname_opus = "libopus.so.0";
constexpr const char* kSoname_vpx = "libvpx.so.7";
constexpr const char* kSoname_x264 = "libx264.so." FENLA_STR(X264_BUILD);

}  // namespace

FENLA_LAZY_UNLOADABLE_LIBRARY(codecs, FENLA_CODEC_FUNCTIONS, webrtc::codecs::kCodecLibraries)

