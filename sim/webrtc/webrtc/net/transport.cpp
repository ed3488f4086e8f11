/*
 * Carries media and data over one UDP socket by joining ICE, DTLS and SRTP. Incoming packets reach
 * OnPacket, which gives STUN to the ICE agent and lets other kinds through only from addresses ICE
 * has validated: DTLS to its session, RTP and RTCP through SRTP to the callbacks. Setup runs as a
 * chain: ICE selects a pair, that starts DTLS, and a connected DTLS session yields the keys for
 * SRTP. UpdateState folds the states of these layers into the one the owner sees.
 */
#include "webrtc/net/transport.h"

#include "base/thread_checker.h"
#include "webrtc/net/demux.h"
#include "webrtc/net/srtp.h"

namespace webrtc::net {

const char* ToString(TransportState state) {
  switch (state) {
    case TransportState::kNew: return "new";
    case TransportState::kConnecting: return "connecting";
    case TransportState::kConnected: return "connected";
    case TransportState::kDisconnected: return "disconnected";
    case TransportState::kFailed: return "failed";
    case TransportState::kClosed: return "closed";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

// The order of the members matters: they are destroyed from the last to the first, so the socket
// outlives the ICE and DTLS objects whose callbacks send through it. Those callbacks hold a plain
// pointer to this object, so it must stay at one address.
struct DtlsSrtpTransport::Impl {
  [[no_unique_address]] base::ThreadChecker thread;  // the queue's
  TaskQueue* queue = nullptr;
  std::shared_ptr<const Certificate> certificate;
  TransportConfig config;
  Callbacks callbacks;
  std::unique_ptr<UdpSocket> socket;
  std::unique_ptr<IceAgent> ice;
  std::unique_ptr<DtlsSession> dtls;
  std::unique_ptr<SrtpSession> srtp;
  std::string remote_fingerprint;
  std::optional<SocketAddress> dtls_peer;  // where DTLS answers go before a pair is selected
  TransportState state = TransportState::kNew;
  bool closed = false;
  // Only what this class counts itself; stats() adds the figures of the other layers to a copy.
  TransportStats counts;
  // Holds the protected packet for SendRtp and SendRtcp, and is reused from one call to the next.
  std::vector<std::uint8_t> out;

  // Empty when no pair is selected and no DTLS packet has come in; a DTLS packet to be sent is
  // then dropped.
  std::optional<SocketAddress> Destination() const {
    if (ice->selected()) return ice->selected();
    return dtls_peer;
  }

  // The order of the tests decides which layer wins: closed hides everything, a failure hides a
  // disconnection, and a disconnected ICE hides how far DTLS got. ICE connected with the handshake
  // still running gives connecting.
  void UpdateState() {
    TransportState next;
    IceState i = ice->state();
    DtlsState d = dtls ? dtls->state() : DtlsState::kNew;
    if (closed) {
      next = TransportState::kClosed;
    } else if (i == IceState::kFailed || d == DtlsState::kFailed || d == DtlsState::kClosed) {
      next = TransportState::kFailed;
    } else if (i == IceState::kDisconnected) {
      next = TransportState::kDisconnected;
    } else if (i == IceState::kConnected && d == DtlsState::kConnected && srtp) {
      // An SRTP session is required too: if it could not be made from the keys, the transport
      // stays connecting although ICE and DTLS are both connected.
      next = TransportState::kConnected;
    } else if (i == IceState::kNew && d == DtlsState::kNew) {
      next = TransportState::kNew;
    } else {
      next = TransportState::kConnecting;
    }
    // An unchanged state is not reported again, so UpdateState can be called after any event. The
    // new state is stored before the callback, which may read it through state().
    if (next == state) return;
    state = next;
    if (callbacks.on_state) callbacks.on_state(next);
  }

  void MakeDtls(DtlsRole role) {
    auto made = DtlsSession::Create(
        queue, certificate, role,
        [this](std::span<const std::uint8_t> packet) {
          if (auto to = Destination()) socket->SendTo(*to, packet);
        },
        config.prefer_gcm && SrtpSession::GcmSupported());
    if (!made.ok()) return;  // OpenSSL without DTLS: the transport never connects
    dtls = std::move(*made);
    dtls->on_state = [this](DtlsState s) {
      if (s == DtlsState::kConnected) {
        // Made before UpdateState below, which would otherwise not yet find the transport
        // connected.
        auto session = SrtpSession::Create(dtls->keys());
        if (session.ok()) srtp = std::move(*session);
      }
      UpdateState();
    };
    dtls->on_data = [this](std::span<const std::uint8_t> data) {
      ++counts.data_received;
      if (callbacks.on_data) callbacks.on_data(data);
    };
    dtls->SetRemoteFingerprint(remote_fingerprint);
    // on_selected starts DTLS only if the session exists by then; for a pair selected earlier it
    // is started here.
    if (ice->selected()) dtls->Start();
  }

  void OnPacket(const SocketAddress& from, std::span<std::uint8_t> packet) {
    BASE_DCHECK_RUN_ON(thread);
    if (closed) return;
    PacketKind kind = Classify(packet);
    // Ahead of the source check, because answering STUN checks is how an address becomes validated
    // in the first place.
    if (kind == PacketKind::kStun) return ice->OnStun(from, packet);
    if (kind == PacketKind::kUnknown) {
      ++counts.dropped.unknown_kind;
      return;
    }
    if (!ice->Validated(from)) {
      ++counts.dropped.unknown_source;
      return;
    }
    if (kind == PacketKind::kDtls) {
      if (!dtls) {
        ++counts.dropped.before_keys;
        return;
      }
      // Set before the session sees the packet, so that an answer sent while handling it has
      // somewhere to go even with no pair selected.
      dtls_peer = from;
      dtls->OnPacket(packet);
      return;
    }
    if (!srtp) {
      ++counts.dropped.before_keys;
      return;
    }
    // Written only on kOk; the other verdicts return before it is used.
    std::size_t size = 0;
    auto verdict = kind == PacketKind::kRtp ? srtp->UnprotectRtp(packet, &size)
                                            : srtp->UnprotectRtcp(packet, &size);
    switch (verdict) {
      case SrtpSession::Verdict::kOk: break;
      case SrtpSession::Verdict::kAuthFailed: ++counts.dropped.srtp_auth_failed; return;
      case SrtpSession::Verdict::kReplay: ++counts.dropped.srtp_replayed; return;
      case SrtpSession::Verdict::kMalformed: ++counts.dropped.srtp_malformed; return;
    }
    // Decrypted in place, so this is the front part of the receive buffer. With the AES-CM profile
    // RTP loses its 10-byte tag: 182 bytes received give 172 here.
    auto plain = packet.first(size);
    if (kind == PacketKind::kRtp) {
      ++counts.rtp_packets_received;
      // Counts decrypted bytes with the RTP header, to match rtp_bytes_sent, which counts them
      // before protection.
      counts.rtp_bytes_received += size;
      if (callbacks.on_rtp) callbacks.on_rtp(plain);
    } else {
      ++counts.rtcp_packets_received;
      if (callbacks.on_rtcp) callbacks.on_rtcp(plain);
    }
  }
};

DtlsSrtpTransport::DtlsSrtpTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DtlsSrtpTransport::~DtlsSrtpTransport() = default;

// The callbacks set up here capture the raw Impl pointer. It stays valid when the unique_ptr moves
// into the transport, as the object itself does not move.
base::Result<std::unique_ptr<DtlsSrtpTransport>> DtlsSrtpTransport::Create(
    TaskQueue* queue, std::shared_ptr<const Certificate> certificate, TransportConfig config,
    Callbacks callbacks) {
  auto impl = std::make_unique<Impl>();
  Impl* d = impl.get();
  d->queue = queue;
  d->certificate = std::move(certificate);
  d->config = config;
  d->callbacks = std::move(callbacks);
  // Room for a 1500-byte packet and the most that protection adds, 1644 bytes, so packets up to
  // that size cause no new allocation.
  d->out.reserve(1500 + SrtpSession::kMaxOverhead);
  // OnPacket needs the ICE agent, which is made after the socket, so no packet may be handed in
  // before Create is done.
  auto socket = UdpSocket::Bind(queue, [d](const SocketAddress& from, std::span<std::uint8_t> p) {
    d->OnPacket(from, p);
  });
  if (!socket.ok()) return std::move(socket).error().context("transport socket");
  d->socket = std::move(*socket);
  d->ice = std::make_unique<IceAgent>(
      queue,
      [d](const SocketAddress& to, std::span<const std::uint8_t> p) { d->socket->SendTo(to, p); },
      config.ice_controlling, IceCredentials::Random(), config.ice_timing);
  d->ice->on_state = [d](IceState s) {
    // The owner hears of the ICE state first, then of any change it brings to the transport's
    // state.
    if (d->callbacks.on_ice_state) d->callbacks.on_ice_state(s);
    d->UpdateState();
  };
  d->ice->on_selected = [d](const SocketAddress& remote) {
    // No session exists before SetRemoteParameters; MakeDtls then does the start.
    if (d->dtls) d->dtls->Start();
    if (d->callbacks.on_selected)
      d->callbacks.on_selected(SocketAddress::Loopback(d->socket->port()), remote);
  };
  return std::unique_ptr<DtlsSrtpTransport>(new DtlsSrtpTransport(std::move(impl)));
}

SocketAddress DtlsSrtpTransport::local_address() const {
  return SocketAddress::Loopback(impl_->socket->port());
}

std::optional<SocketAddress> DtlsSrtpTransport::remote_address() const {
  BASE_DCHECK_RUN_ON(impl_->thread);
  return impl_->ice->selected();
}

// Stays 0 until a check has been answered.
double DtlsSrtpTransport::rtt_seconds() const {
  BASE_DCHECK_RUN_ON(impl_->thread);
  return impl_->ice->stats().current_rtt;
}

const IceCredentials& DtlsSrtpTransport::local_credentials() const {
  return impl_->ice->local_credentials();
}

const Certificate& DtlsSrtpTransport::certificate() const { return *impl_->certificate; }

void DtlsSrtpTransport::SetIceControlling(bool controlling) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  impl_->ice->SetControlling(controlling);
}

// The first call makes the DTLS session with the given role. Later calls, as after an ICE restart,
// keep that session and ignore `role`, renewing only the fingerprint and the ICE credentials. If
// the session could not be made, the next call tries again.
void DtlsSrtpTransport::SetRemoteParameters(const IceCredentials& ice, DtlsRole role,
                                            const std::string& fingerprint) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  auto& d = *impl_;
  if (d.closed) return;
  // Stored first, since MakeDtls passes it on to the new session.
  d.remote_fingerprint = fingerprint;
  if (!d.dtls) {
    d.MakeDtls(role);
  } else {
    d.dtls->SetRemoteFingerprint(fingerprint);
  }
  // After DTLS is set up, so that a pair selected from here on finds a session to start.
  d.ice->SetRemoteCredentials(ice);
  d.UpdateState();
}

void DtlsSrtpTransport::AddRemoteCandidate(const SocketAddress& candidate) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  if (impl_->closed) return;
  impl_->ice->AddRemoteCandidate(candidate);
}

// Touches ICE alone: the DTLS session and the SRTP keys stay in use. The remote side needs the new
// credentials, which local_credentials() returns afterwards.
void DtlsSrtpTransport::RestartIce() {
  BASE_DCHECK_RUN_ON(impl_->thread);
  if (impl_->closed) return;
  impl_->ice->Restart(IceCredentials::Random());
}

void DtlsSrtpTransport::Close() {
  BASE_DCHECK_RUN_ON(impl_->thread);
  auto& d = *impl_;
  if (d.closed) return;
  // Before ICE is closed, so anything DTLS still sends can go to the selected pair.
  if (d.dtls) d.dtls->Close();
  // Set before ICE closes, so that a state change it reports already counts as closed.
  d.closed = true;
  d.ice->Close();
  d.UpdateState();
}

// Sends to the selected pair only, not to the address DTLS falls back on. Protection is the last
// condition, so a packet with nowhere to go does not pass through the SRTP session. The counters
// cover packets that were protected, even if the socket then refuses them.
bool DtlsSrtpTransport::SendRtp(std::span<const std::uint8_t> packet) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  auto& d = *impl_;
  auto to = d.ice->selected();
  if (d.closed || !d.srtp || !to || !d.srtp->ProtectRtp(packet, &d.out)) return false;
  ++d.counts.rtp_packets_sent;
  d.counts.rtp_bytes_sent += packet.size();
  return d.socket->SendTo(*to, d.out);
}

bool DtlsSrtpTransport::SendRtcp(std::span<const std::uint8_t> packet) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  auto& d = *impl_;
  auto to = d.ice->selected();
  if (d.closed || !d.srtp || !to || !d.srtp->ProtectRtcp(packet, &d.out)) return false;
  ++d.counts.rtcp_packets_sent;
  return d.socket->SendTo(*to, d.out);
}

// Goes out as DTLS application data, without SRTP. data_sent counts what the DTLS session
// accepted.
bool DtlsSrtpTransport::SendData(std::span<const std::uint8_t> data) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  auto& d = *impl_;
  if (d.closed || !d.dtls || !d.dtls->SendData(data)) return false;
  ++d.counts.data_sent;
  return true;
}

TransportState DtlsSrtpTransport::state() const { return impl_->state; }

TransportStats DtlsSrtpTransport::stats() const {
  BASE_DCHECK_RUN_ON(impl_->thread);
  auto& d = *impl_;
  TransportStats s = d.counts;
  s.socket = d.socket->stats();
  s.ice = d.ice->stats();
  // One figure for STUN, the sum of the agent's five reasons for a drop.
  s.dropped.stun = s.ice.dropped_malformed + s.ice.dropped_no_integrity +
                   s.ice.dropped_bad_integrity + s.ice.dropped_unknown_user +
                   s.ice.dropped_unmatched;
  if (d.dtls) s.dropped.dtls_rejected = d.dtls->stats().records_rejected;
  s.local = SocketAddress::Loopback(d.socket->port());
  s.remote = d.ice->selected();
  s.ice_state = d.ice->state();
  s.dtls_state = d.dtls ? d.dtls->state() : DtlsState::kNew;
  // An SRTP session is made only from a DTLS session's keys, and that session is kept, so dtls is
  // set whenever srtp is.
  s.srtp_profile = d.srtp ? d.dtls->keys().profile : SrtpProfile::kNone;
  s.local_fingerprint = d.certificate->fingerprint();
  s.remote_fingerprint = d.remote_fingerprint;
  return s;
}

}  // namespace webrtc::net
