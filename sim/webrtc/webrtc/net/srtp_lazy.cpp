// libsrtp2, with NSS under it, loaded with the first SRTP session (see base/lazy_link.h) and
// closed when none is left and the process hands back what a call used; end_srtp stops both
// first (net/srtp.h).
//
// Threads: any.
#include "base/lazy_link.h"
#include "webrtc/net/srtp.h"

// library, function (with the tag)
#define FENLA_SRTP_FUNCTIONS(X, tag)                          \
  X(tag, srtp2, srtp_create)                                  \
  X(tag, srtp2, srtp_crypto_policy_set_aes_gcm_128_16_auth)   \
  X(tag, srtp2, srtp_crypto_policy_set_rtp_default)           \
  X(tag, srtp2, srtp_dealloc)                                 \
  X(tag, srtp2, srtp_init)                                    \
  X(tag, srtp2, srtp_protect)                                 \
  X(tag, srtp2, srtp_protect_rtcp)                            \
  X(tag, srtp2, srtp_shutdown)                                \
  X(tag, srtp2, srtp_unprotect)                               \
  X(tag, srtp2, srtp_unprotect_rtcp)                          \
  X(tag, nss3, NSS_InitContext)                               \
  X(tag, nss3, NSS_ShutdownContext)

namespace {

constexpr const char* kSoname_srtp2 = "libsrtp2.so.1";
constexpr const char* kSoname_nss3 = "libnss3.so";

}  // namespace

FENLA_LAZY_UNLOADABLE_LIBRARY_ENDED_BY(srtp, FENLA_SRTP_FUNCTIONS, webrtc::net::kSrtpLibraries,
                                       &webrtc::net::end_srtp)
