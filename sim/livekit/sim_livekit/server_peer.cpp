/*
 * Ends one client connection for the media server, translating between SDP text and transport
 * settings and passing RTP, RTCP and data channel messages to the owner's callbacks. Answer and
 * SetAnswer both go through Impl::ApplyRemote, which gives the client's credentials and
 * fingerprint to the transport. Once the transport reports connected, StartSctp sets up an SCTP
 * association on top of it. Incoming data then runs from transport to association to channel to
 * callback, while outgoing SCTP packets reach the transport through a queued task.
 */
#include "sim_livekit/server_peer.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "webrtc/rtp/rtp_packet.h"
#include "webrtc/sctp/association.h"

namespace sim::livekit {
namespace {

namespace net = webrtc::net;
namespace sctp = webrtc::sctp;
using webrtc::SdpMedia;
using webrtc::SdpSession;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Codecs that only protect or repeat another one: never forwarded as a stream of their own.
bool forwardable(const webrtc::SdpCodec& c) {
  // Codec names compare without regard to case, so "CN" and "cn" are both filtered out.
  auto name = lower(c.name);
  return name != "rtx" && name != "ulpfec" && name != "flexfec-03" && name != "cn" &&
         name != "telephone-event";
}

// Seen from the side that wrote the description: a client section that sends is one the server
// receives.
bool sends(webrtc::RtpTransceiverDirection d) {
  return d == webrtc::RtpTransceiverDirection::kSendRecv ||
         d == webrtc::RtpTransceiverDirection::kSendOnly;
}

std::uint32_t random_id() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

}  // namespace

// Transport callbacks hold a raw pointer to this object, and it is also the observer of the
// association and the channel, so it must keep one address for its whole life.
struct ServerPeer::Impl : sctp::AssociationObserver, sctp::ChannelObserver {
  net::TaskQueue* queue = nullptr;
  Side side = Side::kPublisher;
  Callbacks callbacks;
  std::unique_ptr<net::DtlsSrtpTransport> transport;
  std::unique_ptr<sctp::Association> association;
  std::shared_ptr<sctp::Channel> channel;
  // Posted tasks hold a weak_ptr to this and do nothing once lock() fails, which is the case after
  // Impl is destroyed. The check is enough because tasks and destructor run on the same thread, so
  // Impl cannot go away between the check and the use.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  SdpSession remote;
  webrtc::rtp::ExtensionMap extensions;
  // Set by the first description that is accepted. From then on the DTLS role and ICE control stay
  // fixed, and Answer can tell an ICE restart from a first offer.
  bool remote_set = false;
  net::DtlsRole role = net::DtlsRole::kClient;
  std::string remote_ufrag;
  // Only grows. The mid at index i belongs to section i + 1 of each offer, because the data
  // channel takes section 0.
  std::vector<std::string> offered_mids;  // subscriber side, in order
  std::string session_id = std::to_string(random_id());
  bool restart_pending = false;

  // ---- SCTP

  void StartSctp() {
    // A repeated kConnected keeps the association that is already there, and with it the open
    // channel.
    if (association || !transport) return;
    sctp::AssociationOptions options;
    // The SCTP role follows the DTLS role because data channel ids are split by it: the DTLS
    // client uses even stream ids and the server odd ones, so the two ends cannot pick the same
    // id.
    options.role = role == net::DtlsRole::kClient ? sctp::Role::kClient : sctp::Role::kServer;
    auto q = queue;
    std::weak_ptr<bool> weak = alive;
    // The span is borrowed for the length of the call, so the bytes are copied into the task.
    options.send_packet = [q, weak, this](std::span<const std::uint8_t> packet) {
      // Any thread, maybe under the stack's locks: the packet leaves from a task.
      q->Post([weak, this, bytes = std::vector<std::uint8_t>(packet.begin(), packet.end())] {
        if (weak.lock() && transport) transport->SendData(bytes);
      });
    };
    options.post = [q, weak](sctp::Task task) {
      q->Post([weak, task = std::move(task)] {
        if (weak.lock()) task();
      });
    };
    auto made = sctp::Association::create(std::move(options), this);
    if (!made.ok()) return;
    association = std::move(*made);
    (void)association->connect();
    // Only the subscriber side opens the channel itself. The publisher side waits for the client
    // to open one, which arrives through on_channel.
    if (side == Side::kSubscriber) {
      auto opened = association->create_channel(kReliableChannel, {});
      if (opened.ok()) Adopt(*opened);
    }
  }

  void Adopt(std::shared_ptr<sctp::Channel> c) {
    channel = std::move(c);
    channel->set_observer(this);
    // A channel may already be open when it is adopted, and then this check is what reports it;
    // otherwise on_state_change does.
    if (channel->state() == sctp::ChannelState::kOpen && callbacks.on_channel_open)
      callbacks.on_channel_open();
  }

  void on_channel(std::shared_ptr<sctp::Channel> c) override {
    // A channel with another label is accepted only while there is none, and a later "_reliable"
    // channel takes its place.
    if (c->label() == kReliableChannel || !channel) Adopt(std::move(c));
  }
  void on_state_change(sctp::ChannelState state) override {
    if (state == sctp::ChannelState::kOpen && callbacks.on_channel_open)
      callbacks.on_channel_open();
  }
  void on_message(std::span<const std::uint8_t> data, bool binary) override {
    if (callbacks.on_message) callbacks.on_message(data, binary);
  }

  // ---- Descriptions

  void Secure(SdpMedia& m, bool offer) {
    // Every section gets the same credentials, fingerprint and port, since all of them share one
    // transport. The credentials are copied here, so an ICE restart has to happen before this call
    // to show up in the description.
    const auto& ice = transport->local_credentials();
    m.ice_ufrag = ice.ufrag;
    m.ice_pwd = ice.pwd;
    m.fingerprint_algorithm = "sha-256";
    m.fingerprint = transport->certificate().fingerprint();
    // "active" has to agree with the kClient role that ApplyRemote picks when the client offered.
    m.setup = offer ? "actpass" : "active";
    webrtc::Candidate c;
    c.address = "127.0.0.1";
    c.port = transport->local_address().port;
    // The loopback address is the only candidate, so the list is declared complete and nothing
    // needs to be trickled from this side.
    m.candidates = {c.ToString()};
    m.end_of_candidates = true;
  }

  // Checks the transport fields every description must have, and applies them.
  base::Result<void> ApplyRemote(const SdpSession& s, bool is_offer) {
    // The sections share one transport, so the first one not rejected speaks for all of them.
    const SdpMedia* first = nullptr;
    for (const auto& m : s.media)
      if (!m.rejected) {
        first = &m;
        break;
      }
    if (!first) return base::Error("the description has no section to use");
    if (first->ice_ufrag.empty() || first->ice_pwd.empty())
      return base::Error("the description has no ICE credentials");
    if (first->fingerprint.empty() || lower(first->fingerprint_algorithm) != "sha-256")
      return base::Error("the description has no sha-256 DTLS fingerprint");
    // Settled once, since later descriptions reuse the running DTLS session. For example, a client
    // answering "active" makes the server kServer, and one answering "passive" makes it kClient.
    if (!remote_set) {
      // The server answers as the DTLS client; where it offered, the client's a=setup decides.
      role =
          is_offer || first->setup == "passive" ? net::DtlsRole::kClient : net::DtlsRole::kServer;
      transport->SetIceControlling(!is_offer);
    }
    // Runs for every description, so that credentials changed by an ICE restart reach the
    // transport. The ufrag is remembered for Answer to compare with the next offer.
    transport->SetRemoteParameters({first->ice_ufrag, first->ice_pwd}, role, first->fingerprint);
    remote_ufrag = first->ice_ufrag;
    // Candidates written into the description are handled like trickled ones, but a bad line is
    // skipped and does not fail the whole description.
    for (const auto& m : s.media)
      for (const auto& line : m.candidates) (void)AddCandidate(line);
    remote_set = true;
    return base::ok();
  }

  // Only a line that does not parse is an error. A well-formed candidate the server cannot use,
  // such as a TCP one, is ignored and reported as success.
  base::Result<void> AddCandidate(const std::string& line) {
    webrtc::SdpParseError error;
    auto c = webrtc::ParseCandidate(line, &error);
    if (!c) return base::Error("bad candidate: " + error.description);
    if (lower(c->protocol) != "udp") return base::ok();  // only UDP is listened on
    auto address = net::SocketAddress::Parse(c->address, c->port);
    if (!address) return base::ok();  // names and IPv6 are not reachable here
    transport->AddRemoteCandidate(*address);
    return base::ok();
  }
};

base::Result<std::unique_ptr<ServerPeer>> ServerPeer::Create(
    net::TaskQueue* queue, std::shared_ptr<const net::Certificate> certificate, Side side,
    Callbacks callbacks) {
  auto impl = std::make_unique<Impl>();
  impl->queue = queue;
  impl->side = side;
  impl->callbacks = std::move(callbacks);
  // The pointer stays valid when the unique_ptr is moved into the ServerPeer below, because the
  // Impl itself does not move.
  Impl* d = impl.get();
  net::DtlsSrtpTransport::Callbacks cb;
  cb.on_rtp = [d](std::span<const std::uint8_t> p) {
    if (d->callbacks.on_rtp) d->callbacks.on_rtp(p);
  };
  cb.on_rtcp = [d](std::span<const std::uint8_t> p) {
    if (d->callbacks.on_rtcp) d->callbacks.on_rtcp(p);
  };
  cb.on_data = [d](std::span<const std::uint8_t> p) {
    // Packets that come before StartSctp has made the association are dropped; SCTP retransmits
    // its handshake, so the setup still completes.
    if (d->association) d->association->receive_packet(p);
  };
  cb.on_state = [d](net::TransportState s) {
    // SCTP starts before the owner hears of the connection, so the owner's callback already finds
    // the association in place.
    if (s == net::TransportState::kConnected) d->StartSctp();
    if (d->callbacks.on_state) d->callbacks.on_state(s);
  };
  net::TransportConfig config;
  // A starting value by side; the first ApplyRemote sets it again from who made the offer.
  config.ice_controlling = side == Side::kSubscriber;
  auto made = net::DtlsSrtpTransport::Create(queue, std::move(certificate), config, std::move(cb));
  if (!made.ok()) return made.error();
  impl->transport = std::move(*made);
  return std::unique_ptr<ServerPeer>(new ServerPeer(std::move(impl)));
}

ServerPeer::ServerPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServerPeer::~ServerPeer() {
  *impl_->alive = false;
  // The channel is shared and could outlive this object, so it must stop pointing at Impl first.
  // The association goes before the transport it sends through.
  if (impl_->channel) impl_->channel->set_observer(nullptr);
  impl_->association.reset();
  impl_->channel.reset();
  impl_->transport.reset();
}

// Produces one answer section for each offered section, in the same order, as SDP requires.
// Sections the server cannot take are kept but marked rejected, never left out.
base::Result<std::string> ServerPeer::Answer(const std::string& offer_text) {
  auto& d = *impl_;
  webrtc::SdpParseError error;
  auto offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer_text, &error);
  if (!offer) return base::Error("unreadable offer: " + error.description);
  const SdpSession& o = offer->session();
  // Also guards the front() calls below, which need at least one section.
  if (o.media.empty()) return base::Error("the offer has no media section");
  // New credentials from the client restart ICE: the answer brings new ones of ours too.
  if (d.remote_set && !o.media.front().ice_ufrag.empty() &&
      o.media.front().ice_ufrag != d.remote_ufrag)
    d.transport->RestartIce();

  SdpSession s;
  s.session_id = d.session_id;
  webrtc::rtp::ExtensionMap extensions;
  bool usable = false;
  for (const auto& remote : o.media) {
    SdpMedia m;
    m.kind = remote.kind;
    m.mid = remote.mid;
    m.rejected = remote.rejected;
    d.Secure(m, false);
    if (remote.kind == "application") {
      m.sctp_port = remote.sctp_port ? remote.sctp_port : 5000;
    } else if (remote.kind == "audio" || remote.kind == "video") {
      // Codec entries are copied whole and in the client's order, so the payload types in the
      // answer are those the client will send with.
      for (const auto& c : remote.codecs)
        if (forwardable(c)) m.codecs.push_back(c);
      // The client's extension ids are echoed and also registered in a local map, which becomes
      // extensions() once the offer is accepted.
      for (const auto& [id, uri] : remote.extensions) {
        if (uri == webrtc::rtp::kMidUri || uri == webrtc::rtp::kRidUri ||
            uri == webrtc::rtp::kAudioLevelUri) {
          m.extensions.emplace_back(id, uri);
          (void)extensions.register_uri(id, uri);
        }
      }
      // The server receives what the client sends, and sends nothing on this connection.
      m.direction = sends(remote.direction) ? webrtc::RtpTransceiverDirection::kRecvOnly
                                            : webrtc::RtpTransceiverDirection::kInactive;
      // It takes every simulcast layer offered: without them in the answer a sender keeps one.
      if (sends(remote.direction)) m.rids = remote.rids;
      // An audio section offering nothing but telephone-event ends up here, for example, while
      // other sections of the same offer go on.
      if (m.codecs.empty()) m.rejected = true;
    } else {
      m.rejected = true;
    }
    if (!m.rejected) usable = true;
    s.media.push_back(std::move(m));
  }
  if (!usable) return base::Error("the offer has no section the server can receive");
  // Comes after the sections are checked, so an offer with nothing to receive does not change the
  // transport's remote parameters.
  if (auto applied = d.ApplyRemote(o, true); !applied.ok()) return applied.error();
  for (const auto& m : s.media) s.bundle.push_back(m.mid);
  // Stored only after every check has passed: a failed offer leaves remote() and extensions() as
  // the last good one set them.
  d.remote = o;
  d.extensions = extensions;
  std::string text;
  webrtc::JsepSessionDescription(webrtc::SdpType::kAnswer, std::move(s)).ToString(&text);
  return text;
}

const webrtc::SdpSession& ServerPeer::remote() const { return impl_->remote; }

const webrtc::rtp::ExtensionMap& ServerPeer::extensions() const { return impl_->extensions; }

std::string ServerPeer::Offer(const std::vector<OfferedTrack>& tracks, bool ice_restart) {
  auto& d = *impl_;
  // Must come before the first Secure call, which copies the local credentials into the section.
  if (ice_restart) d.transport->RestartIce();
  SdpSession s;
  s.session_id = d.session_id;
  SdpMedia data;
  data.kind = "application";
  // The data channel owns mid "0", so a track needs a different one.
  data.mid = "0";
  data.sctp_port = 5000;
  d.Secure(data, true);
  s.media.push_back(std::move(data));
  // Sections offered before keep their place; a track gone leaves its section inactive.
  std::vector<const OfferedTrack*> ordered;
  for (const auto& mid : d.offered_mids) {
    auto it = std::find_if(tracks.begin(), tracks.end(),
                           [&](const OfferedTrack& t) { return t.mid == mid; });
    // The pointers refer into the caller's vector and are used only within this call; null marks a
    // track that is gone.
    ordered.push_back(it == tracks.end() ? nullptr : &*it);
  }
  // New tracks are appended to both lists, which keeps their indexes equal. With "a" and "b"
  // offered before and tracks "b" and "c" now, the sections are data, "a" rejected, "b", "c".
  // Should "a" come back later, it gets its old place again.
  for (const auto& t : tracks) {
    if (std::find(d.offered_mids.begin(), d.offered_mids.end(), t.mid) == d.offered_mids.end()) {
      d.offered_mids.push_back(t.mid);
      ordered.push_back(&t);
    }
  }
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    SdpMedia m;
    m.mid = d.offered_mids[i];
    d.Secure(m, true);
    const OfferedTrack* t = ordered[i];
    if (!t) {
      m.kind = "video";
      m.rejected = true;
      m.direction = webrtc::RtpTransceiverDirection::kInactive;
      // An SDP media line must list at least one format, even when the section is rejected.
      m.codecs.push_back({96, "VP8", 90000, 0, {}, {}});
      s.media.push_back(std::move(m));
      continue;
    }
    m.kind = t->kind;
    m.codecs = t->codecs;
    m.extensions = {{1, std::string(webrtc::rtp::kMidUri)}};
    // An inactive track keeps its codecs but names no SSRC or msid, and the section is not
    // rejected, so a later offer can switch it on again.
    if (t->active) {
      m.direction = webrtc::RtpTransceiverDirection::kSendOnly;
      m.ssrcs = {t->ssrc};
      m.stream_id = t->stream_id;
      m.track_id = t->track_id;
    } else {
      m.direction = webrtc::RtpTransceiverDirection::kInactive;
    }
    s.media.push_back(std::move(m));
  }
  for (const auto& m : s.media) s.bundle.push_back(m.mid);
  std::string text;
  webrtc::JsepSessionDescription(webrtc::SdpType::kOffer, std::move(s)).ToString(&text);
  return text;
}

base::Result<void> ServerPeer::SetAnswer(const std::string& answer_text) {
  webrtc::SdpParseError error;
  auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, answer_text, &error);
  if (!answer) return base::Error("unreadable answer: " + error.description);
  if (auto applied = impl_->ApplyRemote(answer->session(), false); !applied.ok())
    return applied.error();
  // On the subscriber side remote() therefore returns the client's last accepted answer.
  impl_->remote = answer->session();
  return base::ok();
}

base::Result<void> ServerPeer::AddCandidate(const std::string& candidate) {
  return impl_->AddCandidate(candidate);
}

bool ServerPeer::SendRtp(std::span<const std::uint8_t> packet) {
  return impl_->transport->SendRtp(packet);
}

bool ServerPeer::SendRtcp(std::span<const std::uint8_t> packet) {
  return impl_->transport->SendRtcp(packet);
}

// Nothing is queued here: before the channel exists or while it is not open the message is not
// sent, and the caller has to deal with the false result.
bool ServerPeer::SendMessage(std::span<const std::uint8_t> message, bool binary) {
  auto& c = impl_->channel;
  if (!c || c->state() != sctp::ChannelState::kOpen) return false;
  return c->send(message, binary);
}

bool ServerPeer::channel_open() const {
  return impl_->channel && impl_->channel->state() == sctp::ChannelState::kOpen;
}

net::TransportState ServerPeer::state() const { return impl_->transport->state(); }
net::TransportStats ServerPeer::stats() const { return impl_->transport->stats(); }
std::uint16_t ServerPeer::port() const { return impl_->transport->local_address().port; }

// Closes without freeing anything; the transport object stays until the destructor, so state() and
// stats() can still be called.
void ServerPeer::Close() {
  if (impl_->channel) impl_->channel->close();
  impl_->transport->Close();
}

}  // namespace sim::livekit
