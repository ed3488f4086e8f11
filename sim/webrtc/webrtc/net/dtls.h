// DTLS 1.2 over the transport's socket (OpenSSL on memory buffers): a self-signed ECDSA P-256
// certificate per peer connection, the peer's certificate checked against the SHA-256
// fingerprint its description gave, retransmission on the queue's timers, SRTP keys exported
// through the use_srtp extension, and application data (the data channels' SCTP) both ways.
//
// Threads: a DtlsSession is made, used and destroyed on the queue's thread; callbacks run there.
// A Certificate is immutable and may be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "webrtc/net/task_queue.h"

struct x509_st;
struct evp_pkey_st;

namespace webrtc::net {

class Certificate {
 public:
  static base::Result<std::shared_ptr<const Certificate>> Generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The SHA-256 digest of the DER certificate, upper-case hex bytes joined by ':', as
  // `a=fingerprint:sha-256` carries it.
  const std::string& fingerprint() const { return fingerprint_; }
  x509_st* x509() const { return x509_; }
  evp_pkey_st* key() const { return key_; }

  // The fingerprint of any certificate, in the same form.
  static std::string FingerprintOf(x509_st* x509);

 private:
  Certificate(x509_st* x509, evp_pkey_st* key);
  x509_st* x509_;
  evp_pkey_st* key_;
  std::string fingerprint_;
};

enum class DtlsRole { kClient, kServer };
enum class DtlsState { kNew, kConnecting, kConnected, kFailed, kClosed };
const char* ToString(DtlsState state);

enum class SrtpProfile { kNone, kAes128CmSha1_80, kAeadAes128Gcm };

// The keys the handshake exported: each side's master key followed by its master salt.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::kNone;
  std::vector<std::uint8_t> send;
  std::vector<std::uint8_t> receive;
};

struct DtlsStats {
  std::uint64_t records_rejected = 0;  // packets OpenSSL could not use (garbage, out of place)
  std::uint64_t data_sent = 0;
  std::uint64_t data_received = 0;
};

class DtlsSession {
 public:
  using Send = std::function<void(std::span<const std::uint8_t>)>;

  // `gcm` offers AEAD_AES_128_GCM before SRTP_AES128_CM_SHA1_80.
  static base::Result<std::unique_ptr<DtlsSession>> Create(
      TaskQueue* queue, std::shared_ptr<const Certificate> certificate, DtlsRole role, Send send,
      bool gcm);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // The fingerprint the peer's certificate must have; the handshake fails on another one. May
  // come after the handshake ended: it is checked then.
  void SetRemoteFingerprint(const std::string& fingerprint);
  // The client sends its hello; the server waits for one.
  void Start();
  void OnPacket(std::span<const std::uint8_t> packet);
  // Application data; false before the handshake ended or after it failed.
  bool SendData(std::span<const std::uint8_t> data);
  // Sends close_notify and closes.
  void Close();

  DtlsRole role() const;
  DtlsState state() const;
  // Why the session failed, for the logs.
  const std::string& failure() const;
  // Filled once connected.
  const SrtpKeys& keys() const;
  const DtlsStats& stats() const;

  std::function<void(DtlsState)> on_state;
  std::function<void(std::span<const std::uint8_t>)> on_data;

  struct Impl;

 private:
  explicit DtlsSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace webrtc::net
