// SRTP and SRTCP (libsrtp2) with the keys a DTLS handshake exported: one session protects what
// we send, one unprotects what we receive (any SSRC both ways).
//
// Threads: a session is used on one thread at a time (the network thread); libsrtp2 itself is
// set up for the process while sessions live (kSrtpLibraries, ended by end_srtp when the last
// is gone and the libraries leave).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "webrtc/net/dtls.h"

namespace webrtc::net {

// The list of libsrtp2 and NSS under it (base/lazy_link.h): loaded with the first session, gone
// when none is left and the process hands back what calls used.
inline constexpr char kSrtpLibraries[] = "the call's SRTP";

// Stops libsrtp2 and NSS before their libraries are closed; false while they are still in use.
// Called through the list, with no session alive.
bool end_srtp();

class SrtpSession {
 public:
  // Bytes a protected packet grows by at the most.
  static constexpr std::size_t kMaxOverhead = 144;

  static base::Result<std::unique_ptr<SrtpSession>> Create(const SrtpKeys& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Whether this libsrtp2 can do AEAD_AES_128_GCM (it needs to be built with OpenSSL).
  static bool GcmSupported();

  // Encrypts `packet` into `out` (reused, resized to the protected length). False for a packet
  // libsrtp2 refuses (too short to be RTP).
  bool ProtectRtp(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>* out);
  bool ProtectRtcp(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>* out);

  enum class Verdict { kOk, kAuthFailed, kReplay, kMalformed };
  // Decrypts in place; on kOk `*size` is the plain length.
  Verdict UnprotectRtp(std::span<std::uint8_t> packet, std::size_t* size);
  Verdict UnprotectRtcp(std::span<std::uint8_t> packet, std::size_t* size);

 private:
  struct Impl;
  explicit SrtpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace webrtc::net
