#include "webrtc/net/srtp.h"

#include <dlfcn.h>
#include <nss.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

#include "base/lazy_link.h"

namespace webrtc::net {

namespace {

// Whether libsrtp2 is started, and NSS under it: once per load of the libraries, ended by
// end_srtp before they leave the process. Under started_lock, but for end_srtp.
std::mutex started_lock;
bool started = false;
NSSInitContext* nss = nullptr;

bool init() {
  std::lock_guard lock(started_lock);
  if (started) return true;
  // NSS started first, and kept while libsrtp2 runs: libsrtp2 tests each of its ciphers as it
  // starts, and each test started and stopped NSS anew (loading and checking its modules fourteen
  // times), seconds on a loaded machine in a call's first setup. A context of our own, so that
  // ending it leaves NSS running for anyone else in the process who started it.
  if (!nss) {
    nss = NSS_InitContext("", "", "", "", nullptr,
                          NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB |
                              NSS_INIT_FORCEOPEN | NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
    if (!nss) return false;
  }
  started = srtp_init() == srtp_err_status_ok;
  return started;
}

void set_policy(srtp_policy_t* p, SrtpProfile profile) {
  if (profile == SrtpProfile::kAeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p->rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p->rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p->rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p->rtcp);
  }
}

srtp_t make(SrtpProfile profile, std::vector<std::uint8_t> key, srtp_ssrc_type_t direction) {
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  set_policy(&policy, profile);
  policy.ssrc.type = direction;
  policy.key = key.data();
  policy.window_size = 1024;
  // Packets sent again on a NACK go out with the same sequence number.
  policy.allow_repeat_tx = 1;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) return nullptr;
  return session;
}

SrtpSession::Verdict verdict(srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_ok: return SrtpSession::Verdict::kOk;
    case srtp_err_status_auth_fail: return SrtpSession::Verdict::kAuthFailed;
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old: return SrtpSession::Verdict::kReplay;
    default: return SrtpSession::Verdict::kMalformed;
  }
}

}  // namespace

bool end_srtp() {
  // Not under started_lock: this runs under the lists' lock with no session alive, so nobody
  // can be starting (a session holds the list before it starts), and init takes the two locks
  // the other way round when it loads the library.
  if (started) {
    if (srtp_shutdown() != srtp_err_status_ok) return false;
    started = false;
  }
  if (nss) {
    // Fails while something of NSS is still in use: it stays, with the libraries.
    if (NSS_ShutdownContext(nss) != SECSuccess) return false;
    nss = nullptr;
  }
  // NSPR, under NSS, stays: what it sets up for the process on first use (its locks, the
  // calling thread's record) is never freed, and would be made anew, and lost, on each load.
  for (const char* nspr : {"libnspr4.so", "libplc4.so", "libplds4.so"}) {
    (void)dlopen(nspr, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  return true;
}

struct SrtpSession::Impl {
  base::lazy_link::Hold srtp{kSrtpLibraries};  // first: the libraries stay until the rest is freed
  srtp_t send = nullptr;
  srtp_t receive = nullptr;
  ~Impl() {
    if (send) srtp_dealloc(send);
    if (receive) srtp_dealloc(receive);
  }
};

SrtpSession::SrtpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SrtpSession::~SrtpSession() = default;

bool SrtpSession::GcmSupported() {
  static bool supported = [] {
    base::lazy_link::Hold srtp{kSrtpLibraries};
    if (!init()) return false;
    srtp_t s = make(SrtpProfile::kAeadAes128Gcm, std::vector<std::uint8_t>(28, 7),
                    ssrc_any_outbound);
    if (!s) return false;
    srtp_dealloc(s);
    return true;
  }();
  return supported;
}

base::Result<std::unique_ptr<SrtpSession>> SrtpSession::Create(const SrtpKeys& keys) {
  std::size_t expected = keys.profile == SrtpProfile::kAeadAes128Gcm ? 28
                         : keys.profile == SrtpProfile::kAes128CmSha1_80 ? 30 : 0;
  if (!expected || keys.send.size() != expected || keys.receive.size() != expected)
    return base::Error("SRTP keys of a wrong size");
  auto impl = std::make_unique<Impl>();  // holds the libraries from here on
  if (!init()) return base::Error("libsrtp2 did not start");
  // Copies: libsrtp2 wants mutable keys, and reads them only while the session is made.
  impl->send = make(keys.profile, keys.send, ssrc_any_outbound);
  impl->receive = make(keys.profile, keys.receive, ssrc_any_inbound);
  if (!impl->send || !impl->receive) return base::Error("SRTP session");
  return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(impl)));
}

namespace {

using ProtectFn = srtp_err_status_t (*)(srtp_t, void*, int*);

bool protect(ProtectFn fn, srtp_t session, std::size_t min_size,
             std::span<const std::uint8_t> packet, std::vector<std::uint8_t>* out) {
  if (packet.size() < min_size) return false;
  out->resize(packet.size() + SrtpSession::kMaxOverhead);
  std::memcpy(out->data(), packet.data(), packet.size());
  int len = int(packet.size());
  if (fn(session, out->data(), &len) != srtp_err_status_ok) return false;
  out->resize(std::size_t(len));
  return true;
}

}  // namespace

bool SrtpSession::ProtectRtp(std::span<const std::uint8_t> packet,
                             std::vector<std::uint8_t>* out) {
  return protect(srtp_protect, impl_->send, 12, packet, out);
}

bool SrtpSession::ProtectRtcp(std::span<const std::uint8_t> packet,
                              std::vector<std::uint8_t>* out) {
  return protect(srtp_protect_rtcp, impl_->send, 8, packet, out);
}

SrtpSession::Verdict SrtpSession::UnprotectRtp(std::span<std::uint8_t> packet, std::size_t* size) {
  if (packet.size() < 12 + 10) return Verdict::kMalformed;
  int len = int(packet.size());
  auto v = verdict(srtp_unprotect(impl_->receive, packet.data(), &len));
  if (v == Verdict::kOk) *size = std::size_t(len);
  return v;
}

SrtpSession::Verdict SrtpSession::UnprotectRtcp(std::span<std::uint8_t> packet,
                                                std::size_t* size) {
  if (packet.size() < 8 + 4 + 10) return Verdict::kMalformed;
  int len = int(packet.size());
  auto v = verdict(srtp_unprotect_rtcp(impl_->receive, packet.data(), &len));
  if (v == Verdict::kOk) *size = std::size_t(len);
  return v;
}

}  // namespace webrtc::net
