#include "webrtc/rtp_link.h"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "webrtc/net/address.h"
#include "webrtc/net/dtls.h"
#include "webrtc/network.h"
#include "webrtc/rtp/generic_format.h"
#include "webrtc/rtp/payload_format.h"
#include "webrtc/rtp/rtcp.h"
#include "webrtc/rtp/rtp_packet.h"
#include "webrtc/thread.h"

namespace webrtc {

namespace {

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v));
  return v | 1;
}

// The network thread as the transport's task queue.
class ThreadQueue : public net::TaskQueue {
 public:
  explicit ThreadQueue(Thread* thread) : thread_(thread) {}
  void Post(std::function<void()> task) override { thread_->PostTask(std::move(task)); }
  void PostDelayed(std::function<void()> task, std::chrono::microseconds delay) override {
    thread_->PostDelayedTask(std::move(task), delay);
  }
  bool IsCurrent() const override { return thread_->IsCurrent(); }

 private:
  Thread* thread_;
};

// The frames of one stream put back together from their packets: a packet is kept in the slot
// of its sequence number until the run from a frame's first packet to its marker is complete.
// Frames older than one already delivered are dropped.
class FrameAssembler {
 public:
  static constexpr std::size_t kSlots = 512;

  template <class Emit>
  void Insert(const rtp::RtpPacketView& p, const rtp::Depacketizer& format, Emit&& emit) {
    if (delivered_ && std::int32_t(p.timestamp - last_timestamp_) <= 0) return;  // too late
    Slot& slot = slots_[p.sequence_number % kSlots];
    slot.used = true;
    slot.seq = p.sequence_number;
    slot.timestamp = p.timestamp;
    slot.marker = p.marker;
    slot.payload.assign(p.payload.begin(), p.payload.end());

    // The frame's last packet: forward to the marker.
    std::uint16_t end = p.sequence_number;
    for (std::size_t n = 0; !At(end)->marker; ++n) {
      if (n == kSlots) return;
      Slot* next = At(std::uint16_t(end + 1));
      if (!next || next->timestamp != p.timestamp) return;
      end = std::uint16_t(end + 1);
    }
    // Its first: back to a packet that begins a frame.
    std::uint16_t start = p.sequence_number;
    for (std::size_t n = 0;; ++n) {
      auto info = format.inspect(At(start)->payload);
      if (!info.ok()) return Forget(start);
      if (info->frame_start) break;
      Slot* before = At(std::uint16_t(start - 1));
      if (n == kSlots || !before || before->timestamp != p.timestamp) return;
      start = std::uint16_t(start - 1);
    }
    frame_.clear();
    bool key = format.inspect(At(start)->payload)->key_frame;
    for (std::uint16_t s = start;; s = std::uint16_t(s + 1)) {
      if (!format.append(At(s)->payload, frame_).ok()) return Forget(start);
      At(s)->used = false;
      if (s == end) break;
    }
    delivered_ = true;
    last_timestamp_ = p.timestamp;
    emit(p.timestamp, key, std::span<const std::uint8_t>(frame_));
  }

 private:
  struct Slot {
    bool used = false;
    bool marker = false;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> payload;
  };
  Slot* At(std::uint16_t seq) {
    Slot& s = slots_[seq % kSlots];
    return s.used && s.seq == seq ? &s : nullptr;
  }
  void Forget(std::uint16_t seq) {
    if (Slot* s = At(seq)) s->used = false;
  }

  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
  std::vector<std::uint8_t> frame_;
  bool delivered_ = false;
  std::uint32_t last_timestamp_ = 0;
};

// Streams followed at once; a peer naming more is cut off at the oldest.
constexpr std::size_t kMaxStreams = 64;

}  // namespace

struct RtpLink::Impl {
  explicit Impl(Thread* network) : queue(network) {}

  ThreadQueue queue;
  Callbacks callbacks;
  std::unique_ptr<net::DtlsSrtpTransport> transport;
  std::atomic<bool> connected{false};
  std::uint32_t rtcp_ssrc = random_u32();

  rtp::ExtensionMap extensions;
  int mid_id = 1;
  int rid_id = 10;

  // Sending.
  std::map<std::uint32_t, std::uint16_t> next_seq;
  rtp::PayloadList payloads;
  std::vector<std::uint8_t> packet;
  std::vector<std::uint8_t> rtcp;

  // Receiving.
  struct Stream {
    FrameAssembler assembler;
    std::string mid, rid;
  };
  std::map<std::uint32_t, std::unique_ptr<Stream>> streams;
  rtp::GenericDepacketizer generic;

  int remote_port() const {
    auto remote = transport->remote_address();
    return remote ? remote->port : 0;
  }

  void OnRtp(std::span<const std::uint8_t> bytes) {
    auto parsed = rtp::parse_rtp(bytes);
    if (!parsed.ok()) return;
    const auto& p = *parsed;
    auto it = streams.find(p.ssrc);
    if (it == streams.end()) {
      if (streams.size() >= kMaxStreams) streams.erase(streams.begin());
      it = streams.emplace(p.ssrc, std::make_unique<Stream>()).first;
    }
    Stream& stream = *it->second;
    if (auto mid = p.mid(extensions)) stream.mid.assign(mid->begin(), mid->end());
    if (auto rid = p.rid(extensions)) stream.rid.assign(rid->begin(), rid->end());
    stream.assembler.Insert(p, generic,
                            [&](std::uint32_t ts, bool key, std::span<const std::uint8_t> data) {
                              if (!callbacks.on_frame) return;
                              MediaFrame f;
                              f.mid = stream.mid;
                              f.rid = stream.rid;
                              f.ssrc = p.ssrc;
                              f.payload_type = p.payload_type;
                              f.timestamp = ts;
                              f.key_frame = key;
                              f.data = data;
                              callbacks.on_frame(f);
                            });
  }

  void OnRtcp(std::span<const std::uint8_t> bytes) {
    auto parsed = rtp::parse_rtcp(bytes);
    if (!parsed.ok()) return;
    for (const auto& packet : parsed->packets) {
      if (auto* pli = std::get_if<rtp::Pli>(&packet)) {
        if (callbacks.on_key_frame_request) callbacks.on_key_frame_request(pli->media_ssrc);
      } else if (auto* bye = std::get_if<rtp::Bye>(&packet)) {
        for (auto ssrc : bye->ssrcs) {
          if (callbacks.on_bye) callbacks.on_bye(ssrc);
        }
      }
    }
  }

  bool SendRtcp(const rtp::RtcpPacket& message) {
    rtcp.clear();
    if (!rtp::write_rtcp(message, rtcp).ok()) return false;
    control::Network::instance().TapMedia(transport->local_address().port, remote_port(), rtcp);
    return transport->SendRtcp(rtcp);
  }
};

std::unique_ptr<RtpLink> RtpLink::Create(Thread* network, Callbacks callbacks) {
  auto certificate = net::Certificate::Generate();
  if (!certificate.ok()) return nullptr;
  auto impl = std::make_unique<Impl>(network);
  impl->callbacks = std::move(callbacks);
  impl->extensions.register_type(1, rtp::ExtensionType::kMid);
  impl->extensions.register_type(10, rtp::ExtensionType::kRid);
  Impl* d = impl.get();
  bool made = network->BlockingCall([&] {
    net::DtlsSrtpTransport::Callbacks cb;
    cb.on_rtp = [d](std::span<const std::uint8_t> p) { d->OnRtp(p); };
    cb.on_rtcp = [d](std::span<const std::uint8_t> p) { d->OnRtcp(p); };
    cb.on_data = [d](std::span<const std::uint8_t> p) {
      if (d->callbacks.on_data) d->callbacks.on_data(p);
    };
    cb.on_state = [d](net::TransportState s) {
      d->connected = s == net::TransportState::kConnected;
      if (d->callbacks.on_state) d->callbacks.on_state(s);
    };
    cb.on_ice_state = [d](net::IceState s) {
      if (d->callbacks.on_ice_state) d->callbacks.on_ice_state(s);
    };
    cb.on_selected = [d](const net::SocketAddress& local, const net::SocketAddress& remote) {
      if (d->callbacks.on_selected) d->callbacks.on_selected(local, remote);
    };
    auto t = net::DtlsSrtpTransport::Create(&d->queue, *certificate, {}, std::move(cb));
    if (!t.ok()) return false;
    d->transport = std::move(*t);
    return true;
  });
  if (!made) return nullptr;
  return std::unique_ptr<RtpLink>(new RtpLink(network, std::move(impl)));
}

RtpLink::RtpLink(Thread* network, std::unique_ptr<Impl> impl)
    : network_(network), impl_(std::move(impl)) {
  port_ = impl_->transport->local_address().port;
  fingerprint_ = impl_->transport->certificate().fingerprint();
}

RtpLink::~RtpLink() {
  // Nothing of the transport runs after this: it goes on its own thread.
  network_->BlockingCall([&] { impl_.reset(); });
}

std::pair<std::string, std::string> RtpLink::Credentials() {
  return network_->BlockingCall([&] {
    const auto& c = impl_->transport->local_credentials();
    return std::pair(c.ufrag, c.pwd);
  });
}

void RtpLink::RestartIce() {
  network_->BlockingCall([&] { impl_->transport->RestartIce(); });
}

void RtpLink::SetIceControlling(bool controlling) {
  network_->BlockingCall([&] { impl_->transport->SetIceControlling(controlling); });
}

void RtpLink::SetRemote(const std::string& ufrag, const std::string& pwd, bool dtls_client,
                        const std::string& fingerprint) {
  network_->BlockingCall([&] {
    impl_->transport->SetRemoteParameters(
        {ufrag, pwd}, dtls_client ? net::DtlsRole::kClient : net::DtlsRole::kServer, fingerprint);
  });
}

void RtpLink::AddCandidate(const std::string& address, int port) {
  auto a = net::SocketAddress::Parse(address, port);
  if (!a) return;  // only IPv4 host candidates are reachable here
  network_->BlockingCall([&] { impl_->transport->AddRemoteCandidate(*a); });
}

void RtpLink::SetExtensions(const std::vector<std::pair<int, std::string>>& extensions) {
  network_->BlockingCall([&] {
    for (const auto& [id, uri] : extensions) {
      if (uri == rtp::kMidUri) impl_->mid_id = id;
      if (uri == rtp::kRidUri) impl_->rid_id = id;
      (void)impl_->extensions.register_uri(id, uri);
    }
  });
}

void RtpLink::Close() {
  network_->BlockingCall([&] {
    impl_->transport->Close();
    impl_->connected = false;
  });
}

bool RtpLink::connected() const { return impl_->connected; }

bool RtpLink::SendFrame(const MediaFrame& frame) {
  if (!impl_->connected) return false;
  return network_->BlockingCall([&] {
    auto& d = *impl_;
    if (!rtp::packetize_generic(frame.data, frame.key_frame, rtp::kDefaultMaxPayload, d.payloads)
             .ok()) {
      return false;
    }
    auto [it, fresh] = d.next_seq.try_emplace(frame.ssrc, std::uint16_t(random_u32()));
    std::array<rtp::ExtensionElement, 2> ext;
    std::size_t n_ext = 0;
    auto text = [](std::string_view s) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                           s.size());
    };
    if (!frame.mid.empty() && d.mid_id) ext[n_ext++] = {std::uint8_t(d.mid_id), text(frame.mid)};
    if (!frame.rid.empty() && d.rid_id) ext[n_ext++] = {std::uint8_t(d.rid_id), text(frame.rid)};
    int to = d.remote_port();
    bool all = true;
    for (std::size_t i = 0; i < d.payloads.size(); ++i) {
      rtp::RtpPacketFields f;
      f.marker = i + 1 == d.payloads.size();
      f.payload_type = frame.payload_type;
      f.sequence_number = it->second++;
      f.timestamp = frame.timestamp;
      f.ssrc = frame.ssrc;
      f.extensions = std::span(ext.data(), n_ext);
      d.packet.clear();
      if (!rtp::write_rtp(f, d.payloads[i], d.packet).ok()) return false;
      control::Network::instance().TapMedia(port_, to, d.packet);
      all &= d.transport->SendRtp(d.packet);
    }
    return all;
  });
}

bool RtpLink::SendKeyFrameRequest(std::uint32_t media_ssrc) {
  return network_->BlockingCall(
      [&] { return impl_->SendRtcp(rtp::Pli{impl_->rtcp_ssrc, media_ssrc}); });
}

bool RtpLink::SendBye(std::uint32_t ssrc) {
  return network_->BlockingCall([&] { return impl_->SendRtcp(rtp::Bye{{ssrc}, {}}); });
}

bool RtpLink::SendData(std::span<const std::uint8_t> data) {
  return network_->BlockingCall([&] {
    control::Network::instance().TapMedia(port_, impl_->remote_port(), data);
    return impl_->transport->SendData(data);
  });
}

net::TransportStats RtpLink::Stats() {
  return network_->BlockingCall([&] { return impl_->transport->stats(); });
}

}  // namespace webrtc
