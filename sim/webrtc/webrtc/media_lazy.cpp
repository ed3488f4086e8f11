// The call's media libraries loaded on first use (see base/lazy_link.h): libopus, libvpx, x264,
// libsrtp2 (with NSS under it, which we start once ourselves) and usrsctp. The program is not
// linked with them, so their loading and relocation are paid by the first call, not by every
// start before the first window. The codecs leave again when no encoder or decoder holds them
// (codecs/libraries.h); SRTP and SCTP keep process-wide state they start once, and stay.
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

#define FENLA_MEDIA_FUNCTIONS(X, tag)                         \
  X(tag, srtp2, srtp_create)                                  \
  X(tag, srtp2, srtp_crypto_policy_set_aes_gcm_128_16_auth)   \
  X(tag, srtp2, srtp_crypto_policy_set_rtp_default)           \
  X(tag, srtp2, srtp_dealloc)                                 \
  X(tag, srtp2, srtp_init)                                    \
  X(tag, srtp2, srtp_protect)                                 \
  X(tag, srtp2, srtp_protect_rtcp)                            \
  X(tag, srtp2, srtp_unprotect)                               \
  X(tag, srtp2, srtp_unprotect_rtcp)                          \
  X(tag, nss3, NSS_NoDB_Init)                                 \
  X(tag, usrsctp, usrsctp_bind)                               \
  X(tag, usrsctp, usrsctp_close)                              \
  X(tag, usrsctp, usrsctp_connect)                            \
  X(tag, usrsctp, usrsctp_conninput)                          \
  X(tag, usrsctp, usrsctp_deregister_address)                 \
  X(tag, usrsctp, usrsctp_init)                               \
  X(tag, usrsctp, usrsctp_register_address)                   \
  X(tag, usrsctp, usrsctp_sendv)                              \
  X(tag, usrsctp, usrsctp_set_non_blocking)                   \
  X(tag, usrsctp, usrsctp_setsockopt)                         \
  X(tag, usrsctp, usrsctp_socket)                             \
  X(tag, usrsctp, usrsctp_sysctl_set_sctp_ecn_enable)         \
  X(tag, usrsctp, usrsctp_sysctl_set_sctp_pr_enable)          \
  X(tag, usrsctp, usrsctp_sysctl_set_sctp_reconfig_enable)

// x264's entry is named after its build; the list above names build 164.
static_assert(X264_BUILD == 164, "x264_encoder_open_164 in the list above is of another build");

namespace {

constexpr const char* kSoname_opus = "libopus.so.0";
constexpr const char* kSoname_vpx = "libvpx.so.7";
constexpr const char* kSoname_x264 = "libx264.so." FENLA_STR(X264_BUILD);
constexpr const char* kSoname_srtp2 = "libsrtp2.so.1";
constexpr const char* kSoname_nss3 = "libnss3.so";
constexpr const char* kSoname_usrsctp = "libusrsctp.so.2";

}  // namespace

FENLA_LAZY_UNLOADABLE_LIBRARY(codecs, FENLA_CODEC_FUNCTIONS, webrtc::codecs::kCodecLibraries)
FENLA_LAZY_LIBRARY(media, FENLA_MEDIA_FUNCTIONS, "the call's media libraries")
