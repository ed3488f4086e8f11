// One transport of a peer connection: a UDP socket on 127.0.0.1, ICE over host candidates,
// DTLS 1.2 and SRTP on the selected pair. RTP and RTCP go out encrypted, application data (for
// the data channels) inside DTLS; what comes in is told apart by its first byte, decrypted and
// handed on. Hostile packets (bad checks, forged or replayed SRTP, stray DTLS records, packets
// from addresses that never passed a check) are dropped and counted.
//
// Threads: made, used and destroyed on the network thread's queue; callbacks run there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "webrtc/net/address.h"
#include "webrtc/net/dtls.h"
#include "webrtc/net/ice.h"
#include "webrtc/net/task_queue.h"
#include "webrtc/net/udp_socket.h"

namespace webrtc::net {

enum class TransportState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
const char* ToString(TransportState state);

struct TransportDrops {
  std::uint64_t stun = 0;             // malformed, without or with a wrong integrity, unmatched
  std::uint64_t unknown_source = 0;   // DTLS or SRTP from an address that passed no check
  std::uint64_t unknown_kind = 0;     // a first byte of no known protocol
  std::uint64_t dtls_rejected = 0;    // records OpenSSL could not use
  std::uint64_t srtp_auth_failed = 0;
  std::uint64_t srtp_replayed = 0;
  std::uint64_t srtp_malformed = 0;
  std::uint64_t before_keys = 0;      // RTP or RTCP before the handshake gave keys
};

struct TransportStats {
  SocketStats socket;
  IceStats ice;
  TransportDrops dropped;
  std::uint64_t rtp_packets_sent = 0;
  std::uint64_t rtp_bytes_sent = 0;  // plain RTP bytes, headers included
  std::uint64_t rtp_packets_received = 0;
  std::uint64_t rtp_bytes_received = 0;
  std::uint64_t rtcp_packets_sent = 0;
  std::uint64_t rtcp_packets_received = 0;
  std::uint64_t data_sent = 0;
  std::uint64_t data_received = 0;
  SocketAddress local;
  std::optional<SocketAddress> remote;  // of the selected pair
  IceState ice_state = IceState::kNew;
  DtlsState dtls_state = DtlsState::kNew;
  SrtpProfile srtp_profile = SrtpProfile::kNone;
  std::string local_fingerprint;
  std::string remote_fingerprint;
};

struct TransportConfig {
  bool ice_controlling = true;
  IceTiming ice_timing;
  // Offer AEAD_AES_128_GCM first where libsrtp2 can do it.
  bool prefer_gcm = true;
};

class DtlsSrtpTransport {
 public:
  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> on_rtp;
    std::function<void(std::span<const std::uint8_t>)> on_rtcp;
    std::function<void(std::span<const std::uint8_t>)> on_data;
    std::function<void(TransportState)> on_state;
    std::function<void(IceState)> on_ice_state;
    std::function<void(const SocketAddress& local, const SocketAddress& remote)> on_selected;
  };

  static base::Result<std::unique_ptr<DtlsSrtpTransport>> Create(
      TaskQueue* queue, std::shared_ptr<const Certificate> certificate, TransportConfig config,
      Callbacks callbacks);
  ~DtlsSrtpTransport();
  DtlsSrtpTransport(const DtlsSrtpTransport&) = delete;
  DtlsSrtpTransport& operator=(const DtlsSrtpTransport&) = delete;

  SocketAddress local_address() const;
  // The remote end of the selected pair, if one is selected.
  std::optional<SocketAddress> remote_address() const;
  // The round trip of the last answered STUN check, 0 before one.
  double rtt_seconds() const;
  const IceCredentials& local_credentials() const;
  const Certificate& certificate() const;

  void SetIceControlling(bool controlling);
  // What the remote description says: its ICE credentials, our DTLS role (from a=setup) and the
  // fingerprint of its certificate. New credentials after a connection checks again.
  void SetRemoteParameters(const IceCredentials& ice, DtlsRole role,
                           const std::string& fingerprint);
  void AddRemoteCandidate(const SocketAddress& candidate);
  // New local credentials; checks start again once the remote side's new ones are set.
  void RestartIce();
  void Close();

  // False when nothing can be sent yet (no keys, no pair) or the packet was refused.
  bool SendRtp(std::span<const std::uint8_t> packet);
  bool SendRtcp(std::span<const std::uint8_t> packet);
  bool SendData(std::span<const std::uint8_t> data);

  TransportState state() const;
  TransportStats stats() const;

 private:
  struct Impl;
  explicit DtlsSrtpTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace webrtc::net
