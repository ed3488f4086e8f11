// usrsctp, loaded with the first SCTP association (see base/lazy_link.h) and closed when none is
// left and the process hands back what a call used; end_usrsctp stops its timers first
// (sctp/association.h).
//
// Threads: any.
#include "base/lazy_link.h"
#include "webrtc/sctp/association.h"

// library, function (with the tag)
#define FENLA_SCTP_FUNCTIONS(X, tag)                          \
  X(tag, usrsctp, usrsctp_bind)                               \
  X(tag, usrsctp, usrsctp_close)                              \
  X(tag, usrsctp, usrsctp_connect)                            \
  X(tag, usrsctp, usrsctp_conninput)                          \
  X(tag, usrsctp, usrsctp_deregister_address)                 \
  X(tag, usrsctp, usrsctp_finish)                             \
  X(tag, usrsctp, usrsctp_handle_timers)                      \
  X(tag, usrsctp, usrsctp_init_nothreads)                     \
  X(tag, usrsctp, usrsctp_register_address)                   \
  X(tag, usrsctp, usrsctp_sendv)                              \
  X(tag, usrsctp, usrsctp_set_non_blocking)                   \
  X(tag, usrsctp, usrsctp_setsockopt)                         \
  X(tag, usrsctp, usrsctp_socket)                             \
  X(tag, usrsctp, usrsctp_sysctl_set_sctp_ecn_enable)         \
  X(tag, usrsctp, usrsctp_sysctl_set_sctp_pr_enable)          \
  X(tag, usrsctp, usrsctp_sysctl_set_sctp_reconfig_enable)

namespace {

constexpr const char* kSoname_usrsctp = "libusrsctp.so.2";

}  // namespace

FENLA_LAZY_UNLOADABLE_LIBRARY_ENDED_BY(sctp, FENLA_SCTP_FUNCTIONS, webrtc::sctp::kSctpLibraries,
                                       &webrtc::sctp::end_usrsctp)
