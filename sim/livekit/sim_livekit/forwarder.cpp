#include "sim_livekit/forwarder.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <variant>

#include "webrtc/rtp/generic_format.h"
#include "webrtc/rtp/h264_format.h"
#include "webrtc/rtp/rtcp.h"
#include "webrtc/rtp/rtp_packet.h"
#include "webrtc/rtp/send_history.h"
#include "webrtc/rtp/vp8_format.h"

namespace sim::livekit {
namespace {

namespace rtp = webrtc::rtp;

// Sequence numbers sent to one subscriber that a NACK can still name.
constexpr std::size_t kSentMapSize = 1024;

bool newer(std::uint16_t a, std::uint16_t b) { return static_cast<std::int16_t>(a - b) > 0; }

const rtp::Depacketizer* depacketizer_for(ForwardKind kind, PayloadFormat format) {
  static const rtp::Vp8Depacketizer vp8;
  static const rtp::H264Depacketizer h264;
  static const rtp::GenericDepacketizer generic;
  if (kind == ForwardKind::kAudio) return nullptr;
  switch (format) {
    case PayloadFormat::kVp8:
      return &vp8;
    case PayloadFormat::kH264:
      return &h264;
    case PayloadFormat::kGeneric:
      break;
  }
  return &generic;
}

struct Layer {
  ForwardLayer info;
  rtp::SendHistory cache;
  std::int64_t last_packet_ms = -1;
  std::int64_t last_key_request_ms = -1;
  bool key_frame_since_request = false;  // the last request was answered
  Layer(ForwardLayer l, const ForwarderConfig& c)
      : info(std::move(l)), cache(c.cache_packets, c.cache_age_ms, 1500) {}
};

// What one subscriber's sequence number was, for NACKs.
struct SentEntry {
  bool used = false;
  std::uint16_t out_seq = 0;
  std::uint16_t in_seq = 0;
  std::int8_t layer = -1;
  std::int64_t resent_ms = -1;
};

struct DownTrack {
  ParticipantId subscriber = 0;
  DownTrackConfig config;
  DownTrackWish wish;
  DownTrackStats stats;
  int current = -1;      // the layer being forwarded
  bool need_key = true;  // video: forward nothing until a key frame starts on `current`/target
  bool started = false;
  std::uint16_t seq_offset = 0;
  std::uint32_t ts_offset = 0;
  std::uint16_t switch_in_seq = 0;  // the first packet forwarded from `current`
  std::uint16_t last_out_seq = 0;
  std::uint32_t last_out_ts = 0;
  std::int64_t last_out_ms = 0;
  std::uint32_t octets = 0;
  std::uint32_t packet_count = 0;
  std::vector<SentEntry> sent = std::vector<SentEntry>(kSentMapSize);
};

struct Track {
  TrackId id = 0;
  PublishedTrack info;
  const rtp::Depacketizer* depacketizer = nullptr;
  std::vector<std::unique_ptr<Layer>> layers;
  std::vector<DownTrack> downs;
  std::int64_t first_packet_ms = -1;
};

}  // namespace

PayloadFormat PayloadFormatOf(std::string_view codec) {
  auto is = [&](std::string_view name) {
    return codec.size() == name.size() &&
           std::equal(codec.begin(), codec.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  if (is("vp8")) return PayloadFormat::kVp8;
  if (is("h264")) return PayloadFormat::kH264;
  return PayloadFormat::kGeneric;
}

struct Forwarder::Impl {
  Impl(ForwarderSink* s, ForwarderConfig c) : sink(s), config(c) {}

  ForwarderSink* sink;
  ForwarderConfig config;
  ForwarderStats stats;
  std::unordered_map<TrackId, std::unique_ptr<Track>> tracks;
  // Per publisher: its extension ids and the SSRCs it sends, to a track and layer.
  struct Source {
    Track* track;
    int layer;
  };
  struct Publisher {
    rtp::ExtensionMap extensions;
    std::unordered_map<std::uint32_t, Source> ssrcs;
  };
  std::unordered_map<ParticipantId, Publisher> publishers;
  std::vector<std::uint8_t> out;   // the packet being written, reused
  std::vector<std::uint8_t> rtcp;  // the same for RTCP
  [[no_unique_address]] base::ThreadChecker thread;

  void index_track(Track& t) {
    auto& pub = publishers[t.info.publisher];
    for (std::size_t i = 0; i < t.layers.size(); ++i) {
      if (t.layers[i]->info.ssrc != 0)
        pub.ssrcs[t.layers[i]->info.ssrc] = Source{&t, static_cast<int>(i)};
    }
  }

  void unindex_track(const Track& t) {
    auto it = publishers.find(t.info.publisher);
    if (it == publishers.end()) return;
    std::erase_if(it->second.ssrcs, [&](const auto& kv) { return kv.second.track == &t; });
  }

  // A video subscription that waits for its first picture asks for a key frame, when the
  // subscriber can take one.
  void ask_for_new_viewer(Track& t, DownTrack& d, std::int64_t now_ms) {
    if (t.info.kind != ForwardKind::kVideo || d.started || !sink->CanReceive(d.subscriber)) return;
    const int target = target_layer(t, d, now_ms);
    if (target >= 0) ask_key_frame(t, target, now_ms, &d, true);
  }

  DownTrack* find_down(ParticipantId subscriber, TrackId track) {
    auto it = tracks.find(track);
    if (it == tracks.end()) return nullptr;
    for (auto& d : it->second->downs)
      if (d.subscriber == subscriber) return &d;
    return nullptr;
  }

  // A packet with an SSRC not yet known: a simulcast layer named by mid and rid.
  std::optional<Source> learn(ParticipantId publisher, Publisher& pub,
                              const rtp::RtpPacketView& view) {
    auto mid = view.mid(pub.extensions);
    if (!mid) return std::nullopt;
    auto rid = view.rid(pub.extensions);
    for (auto& [id, t] : tracks) {
      if (t->info.publisher != publisher || t->info.mid != *mid) continue;
      for (std::size_t i = 0; i < t->layers.size(); ++i) {
        auto& layer = *t->layers[i];
        if (layer.info.ssrc != 0) continue;
        if (layer.info.rid == (rid ? std::string(*rid) : std::string())) {
          layer.info.ssrc = view.ssrc;
          Source s{t.get(), static_cast<int>(i)};
          pub.ssrcs[view.ssrc] = s;
          return s;
        }
      }
    }
    return std::nullopt;
  }

  // The layer a subscription should get now: the one asked for, else the nearest one flowing
  // (lower first), else the one asked for.
  int target_layer(const Track& t, const DownTrack& d, std::int64_t now_ms) const {
    if (!d.wish.enabled || t.layers.empty()) return -1;
    const int top = static_cast<int>(t.layers.size()) - 1;
    const int wanted = std::clamp(d.wish.quality, 0, top);
    // A layer not seen yet gets the benefit of the doubt while the track is young: the layers
    // of a new publisher start one after the other.
    auto flowing = [&](int i) {
      const auto& l = *t.layers[static_cast<std::size_t>(i)];
      if (l.last_packet_ms < 0)
        return t.first_packet_ms < 0 || now_ms - t.first_packet_ms <= config.layer_idle_ms;
      return now_ms - l.last_packet_ms <= config.layer_idle_ms;
    };
    if (flowing(wanted)) return wanted;
    for (int i = wanted - 1; i >= 0; --i)
      if (flowing(i)) return i;
    for (int i = wanted + 1; i <= top; ++i)
      if (flowing(i)) return i;
    return wanted;
  }

  // `viewer_step`: asked for a viewer's own step (a new subscription, a new wish, its connection
  // coming up) rather than for a packet. A request still unanswered serves it too, so many viewers
  // arriving at once cost one key frame; one already answered does not, as that key frame went by
  // before the step. Requests for packets (a loss, a switch under way) keep to the interval.
  void ask_key_frame(Track& t, int layer, std::int64_t now_ms, DownTrack* d,
                     bool viewer_step = false) {
    auto& l = *t.layers[static_cast<std::size_t>(layer)];
    if (l.info.ssrc == 0) return;
    if (l.last_key_request_ms >= 0 &&
        now_ms - l.last_key_request_ms < config.key_frame_request_interval_ms &&
        !(viewer_step && l.key_frame_since_request))
      return;
    l.last_key_request_ms = now_ms;
    l.key_frame_since_request = false;
    rtcp.clear();
    if (!rtp::write_rtcp(rtp::Pli{config.server_ssrc, l.info.ssrc}, rtcp).ok()) return;
    ++stats.key_frames_asked;
    if (d) ++d->stats.key_frames_asked;
    sink->SendRtcpToPublisher(t.info.publisher, rtcp);
  }

  // Writes the packet as the subscriber sees it into `out` and sends it. False when the
  // subscriber could not take it.
  bool send_rewritten(const Track& t, DownTrack& d, const rtp::RtpPacketView& view,
                      std::uint16_t out_seq, std::uint32_t out_ts) {
    std::array<rtp::ExtensionElement, 1> ext{};
    std::size_t ext_count = 0;
    if (d.config.mid_extension_id > 0 && !d.config.mid.empty()) {
      ext[0].id = static_cast<std::uint8_t>(d.config.mid_extension_id);
      ext[0].data = {reinterpret_cast<const std::uint8_t*>(d.config.mid.data()),
                     d.config.mid.size()};
      ext_count = 1;
    }
    const std::uint8_t mapped = d.config.payload_types[view.payload_type & 0x7F];
    rtp::RtpPacketFields f;
    f.marker = view.marker;
    f.payload_type = mapped == 0xFF ? view.payload_type : mapped;
    f.sequence_number = out_seq;
    f.timestamp = out_ts;
    f.ssrc = d.config.ssrc;
    f.csrcs = view.csrc_list();
    f.extensions = {ext.data(), ext_count};
    out.clear();
    if (!rtp::write_rtp(f, view.payload, out).ok()) return false;
    (void)t;
    if (!sink->SendRtp(d.subscriber, out)) return false;
    ++d.stats.packets;
    d.stats.bytes += out.size();
    ++d.packet_count;
    d.octets += static_cast<std::uint32_t>(view.payload.size());
    return true;
  }

  void forward(Track& t, int layer, const rtp::RtpPacketView& view, DownTrack& d,
               std::int64_t now_ms, bool frame_start, bool key_frame) {
    const bool video = t.info.kind == ForwardKind::kVideo;
    const int target = target_layer(t, d, now_ms);
    if (target < 0) {
      // Not shown: nothing goes out, and a key frame starts it again.
      if (d.current >= 0) d.current = -1;
      d.need_key = true;
      return;
    }
    if (layer != d.current || d.need_key) {
      // A switch (or a resync after drops) happens on the target layer only, at a key frame
      // for video; the current layer keeps flowing until then.
      if (layer == target && (!video || (frame_start && key_frame))) {
        if (d.started) {
          const std::uint16_t next_seq = static_cast<std::uint16_t>(d.last_out_seq + 1);
          const std::int64_t elapsed = std::max<std::int64_t>(now_ms - d.last_out_ms, 0);
          const std::uint32_t advance = static_cast<std::uint32_t>(
              std::max<std::int64_t>(1, elapsed * t.info.clock_rate / 1000));
          d.seq_offset = static_cast<std::uint16_t>(next_seq - view.sequence_number);
          d.ts_offset = d.last_out_ts + advance - view.timestamp;
        } else {
          d.seq_offset = 0;
          d.ts_offset = 0;
        }
        if (d.current >= 0 && d.current != layer) ++d.stats.switches;
        d.current = layer;
        d.stats.layer = layer;
        d.need_key = false;
        d.switch_in_seq = view.sequence_number;
      } else {
        // The current layer keeps flowing (the branch below) until the target's key frame.
        if (layer == target && video) ask_key_frame(t, target, now_ms, &d);
        ++d.stats.dropped_waiting;
        return;
      }
    } else if (layer == d.current && layer != target && video) {
      ask_key_frame(t, target, now_ms, &d);
    }
    if (newer(d.switch_in_seq, view.sequence_number)) {
      ++d.stats.dropped_waiting;  // from before the switch point: its number is taken
      return;
    }
    const std::uint16_t out_seq = static_cast<std::uint16_t>(view.sequence_number + d.seq_offset);
    const std::uint32_t out_ts = view.timestamp + d.ts_offset;
    if (!send_rewritten(t, d, view, out_seq, out_ts)) {
      ++d.stats.dropped_congested;
      if (video) {
        // The frame is broken for this subscriber: skip to the next key frame, asked for now.
        d.need_key = true;
        ask_key_frame(t, d.current, now_ms, &d);
      }
      return;
    }
    auto& e = d.sent[out_seq % kSentMapSize];
    e = SentEntry{true, out_seq, view.sequence_number, static_cast<std::int8_t>(layer), -1};
    if (!d.started || newer(out_seq, d.last_out_seq)) {
      d.last_out_seq = out_seq;
      d.last_out_ts = out_ts;
      d.last_out_ms = now_ms;
    }
    d.started = true;
  }

  void on_rtp(ParticipantId publisher, std::span<const std::uint8_t> packet, std::int64_t now) {
    ++stats.received;
    auto parsed = rtp::parse_rtp(packet);
    if (!parsed.ok()) {
      ++stats.malformed;
      return;
    }
    const auto& view = *parsed;
    auto pit = publishers.find(publisher);
    if (pit == publishers.end()) {
      ++stats.unknown_source;
      return;
    }
    std::optional<Source> source;
    if (auto it = pit->second.ssrcs.find(view.ssrc); it != pit->second.ssrcs.end())
      source = it->second;
    else
      source = learn(publisher, pit->second, view);
    if (!source) {
      ++stats.unknown_source;
      return;
    }
    Track& t = *source->track;
    Layer& layer = *t.layers[static_cast<std::size_t>(source->layer)];
    if (view.payload.empty()) return;  // padding only: nothing for subscribers
    bool frame_start = false, key_frame = false;
    if (t.depacketizer) {
      auto info = t.depacketizer->inspect(view.payload);
      if (!info.ok()) {
        ++stats.malformed;
        return;
      }
      frame_start = info->frame_start;
      key_frame = info->key_frame;
    }
    layer.last_packet_ms = now;
    if (frame_start && key_frame) layer.key_frame_since_request = true;
    if (t.first_packet_ms < 0) t.first_packet_ms = now;
    layer.cache.put(view.sequence_number, packet, now);
    for (auto& d : t.downs) forward(t, source->layer, view, d, now, frame_start, key_frame);
  }

  void answer_nack(Track& t, DownTrack& d, const rtp::Nack& nack, std::int64_t now) {
    // Sequence numbers the cache cannot answer, asked of the publisher per layer.
    std::vector<std::vector<std::uint16_t>> relay(t.layers.size());
    for (std::uint16_t seq : nack.sequence_numbers) {
      auto& e = d.sent[seq % kSentMapSize];
      if (!e.used || e.out_seq != seq || e.layer < 0 ||
          static_cast<std::size_t>(e.layer) >= t.layers.size())
        continue;
      if (e.resent_ms >= 0 && now - e.resent_ms < config.resend_interval_ms) continue;
      auto& layer = *t.layers[static_cast<std::size_t>(e.layer)];
      auto cached = layer.cache.resend(e.in_seq, now, 0);
      if (!cached) {
        relay[static_cast<std::size_t>(e.layer)].push_back(e.in_seq);
        continue;
      }
      auto view = rtp::parse_rtp(*cached);
      if (!view.ok() || view->sequence_number != e.in_seq) continue;
      // The same number and time it had the first time; the offsets may have moved since.
      const std::uint32_t out_ts = view->timestamp + d.ts_offset;
      if (send_rewritten(t, d, *view, seq, out_ts)) {
        ++d.stats.resent;
        e.resent_ms = now;
      }
    }
    for (std::size_t i = 0; i < relay.size(); ++i) {
      if (relay[i].empty() || t.layers[i]->info.ssrc == 0) continue;
      rtcp.clear();
      rtp::Nack ask{config.server_ssrc, t.layers[i]->info.ssrc, relay[i]};
      if (!rtp::write_rtcp(ask, rtcp).ok()) continue;
      d.stats.nacks_relayed += relay[i].size();
      sink->SendRtcpToPublisher(t.info.publisher, rtcp);
    }
  }

  std::pair<Track*, DownTrack*> down_by_ssrc(ParticipantId subscriber, std::uint32_t ssrc) {
    for (auto& [id, t] : tracks)
      for (auto& d : t->downs)
        if (d.subscriber == subscriber && d.config.ssrc == ssrc) return {t.get(), &d};
    return {nullptr, nullptr};
  }

  void on_subscriber_rtcp(ParticipantId subscriber, std::span<const std::uint8_t> compound,
                          std::int64_t now) {
    auto parsed = rtp::parse_rtcp(compound);
    if (!parsed.ok()) {
      ++stats.malformed;
      return;
    }
    for (const auto& p : parsed->packets) {
      if (const auto* nack = std::get_if<rtp::Nack>(&p)) {
        auto [t, d] = down_by_ssrc(subscriber, nack->media_ssrc);
        if (t) answer_nack(*t, *d, *nack, now);
      } else if (const auto* pli = std::get_if<rtp::Pli>(&p)) {
        auto [t, d] = down_by_ssrc(subscriber, pli->media_ssrc);
        if (!t || t->info.kind != ForwardKind::kVideo) continue;
        const int layer = d->current >= 0 ? d->current : target_layer(*t, *d, now);
        if (layer >= 0) ask_key_frame(*t, layer, now, d);
      }
      // Receiver reports end here: the server answers the publisher with its own.
    }
  }

  void on_publisher_rtcp(ParticipantId publisher, std::span<const std::uint8_t> compound) {
    auto parsed = rtp::parse_rtcp(compound);
    if (!parsed.ok()) {
      ++stats.malformed;
      return;
    }
    auto pit = publishers.find(publisher);
    if (pit == publishers.end()) return;
    for (const auto& p : parsed->packets) {
      const auto* sr = std::get_if<rtp::SenderReport>(&p);
      if (!sr) continue;
      auto it = pit->second.ssrcs.find(sr->sender_ssrc);
      if (it == pit->second.ssrcs.end()) continue;
      Track& t = *it->second.track;
      // Each subscriber gets the report in its own stream's terms, for lip sync.
      for (auto& d : t.downs) {
        if (d.current != it->second.layer || d.need_key || !d.started) continue;
        rtp::SenderReport out_sr;
        out_sr.sender_ssrc = d.config.ssrc;
        out_sr.ntp_time = sr->ntp_time;
        out_sr.rtp_timestamp = sr->rtp_timestamp + d.ts_offset;
        out_sr.packet_count = d.packet_count;
        out_sr.octet_count = d.octets;
        rtcp.clear();
        if (rtp::write_rtcp(out_sr, rtcp).ok()) sink->SendRtcpToSubscriber(d.subscriber, rtcp);
      }
    }
  }
};

Forwarder::Forwarder(ForwarderSink* sink, ForwarderConfig config)
    : impl_(std::make_unique<Impl>(sink, config)) {
  impl_->out.reserve(1600);
  impl_->rtcp.reserve(256);
}

Forwarder::~Forwarder() = default;

void Forwarder::SetPublisherExtensions(ParticipantId publisher,
                                       const webrtc::rtp::ExtensionMap& map) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  impl_->publishers[publisher].extensions = map;
}

void Forwarder::AddTrack(TrackId id, PublishedTrack published) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  RemoveTrack(id);
  auto t = std::make_unique<Track>();
  t->id = id;
  t->depacketizer = depacketizer_for(published.kind, published.format);
  for (auto& l : published.layers) t->layers.push_back(std::make_unique<Layer>(l, impl_->config));
  t->info = std::move(published);
  impl_->index_track(*t);
  impl_->tracks[id] = std::move(t);
}

void Forwarder::RemoveTrack(TrackId id) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  auto it = impl_->tracks.find(id);
  if (it == impl_->tracks.end()) return;
  impl_->unindex_track(*it->second);
  impl_->tracks.erase(it);
}

void Forwarder::RemoveParticipant(ParticipantId participant) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  std::vector<TrackId> owned;
  for (auto& [id, t] : impl_->tracks) {
    if (t->info.publisher == participant) owned.push_back(id);
    std::erase_if(t->downs, [&](const DownTrack& d) { return d.subscriber == participant; });
  }
  for (TrackId id : owned) RemoveTrack(id);
  impl_->publishers.erase(participant);
}

void Forwarder::Subscribe(ParticipantId subscriber, TrackId track, DownTrackConfig config,
                          DownTrackWish wish, std::int64_t now_ms) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  auto it = impl_->tracks.find(track);
  if (it == impl_->tracks.end()) return;
  if (auto* d = impl_->find_down(subscriber, track)) {
    d->config = std::move(config);
    d->wish = wish;
    return;
  }
  DownTrack d;
  d.subscriber = subscriber;
  d.config = std::move(config);
  d.wish = wish;
  it->second->downs.push_back(std::move(d));
  // Without it a still picture reaches a late viewer only with the publisher's next key frame.
  impl_->ask_for_new_viewer(*it->second, it->second->downs.back(), now_ms);
}

void Forwarder::SubscriberReady(ParticipantId subscriber, std::int64_t now_ms) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  for (auto& [id, t] : impl_->tracks) {
    for (auto& d : t->downs) {
      if (d.subscriber == subscriber) impl_->ask_for_new_viewer(*t, d, now_ms);
    }
  }
}

void Forwarder::Unsubscribe(ParticipantId subscriber, TrackId track) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  auto it = impl_->tracks.find(track);
  if (it == impl_->tracks.end()) return;
  std::erase_if(it->second->downs, [&](const DownTrack& d) { return d.subscriber == subscriber; });
}

void Forwarder::SetWish(ParticipantId subscriber, TrackId track, DownTrackWish wish,
                        std::int64_t now_ms) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  auto* d = impl_->find_down(subscriber, track);
  if (!d) return;
  d->wish = wish;
  Track& t = *impl_->tracks[track];
  const int target = impl_->target_layer(t, *d, now_ms);
  // Ask at once rather than on the next packet: the switch waits on that key frame.
  if (t.info.kind == ForwardKind::kVideo && target >= 0 && (target != d->current || d->need_key))
    impl_->ask_key_frame(t, target, now_ms, d, true);
}

void Forwarder::OnPublisherRtp(ParticipantId publisher, std::span<const std::uint8_t> packet,
                               std::int64_t now_ms) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  impl_->on_rtp(publisher, packet, now_ms);
}

void Forwarder::OnPublisherRtcp(ParticipantId publisher, std::span<const std::uint8_t> compound,
                                std::int64_t) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  impl_->on_publisher_rtcp(publisher, compound);
}

void Forwarder::OnSubscriberRtcp(ParticipantId subscriber, std::span<const std::uint8_t> compound,
                                 std::int64_t now_ms) {
  BASE_DCHECK_RUN_ON(impl_->thread);
  impl_->on_subscriber_rtcp(subscriber, compound, now_ms);
}

DownTrackStats Forwarder::Stats(ParticipantId subscriber, TrackId track) const {
  BASE_DCHECK_RUN_ON(impl_->thread);
  auto* d = impl_->find_down(subscriber, track);
  return d ? d->stats : DownTrackStats{};
}

ForwarderStats Forwarder::stats() const { return impl_->stats; }

bool Forwarder::HasTrack(TrackId track) const { return impl_->tracks.contains(track); }

}  // namespace sim::livekit
