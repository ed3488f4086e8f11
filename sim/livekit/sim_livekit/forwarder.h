// The forwarding core of the media server: RTP from publishers in, RTP out to each subscriber,
// never decoded. Per subscription it picks the simulcast layer the subscriber asked for, rewrites
// SSRC, sequence numbers and timestamps so that a layer switch looks like one stream, asks the
// publisher for a key frame where a switch, a resync or a new viewer needs one, answers NACKs from
// a per-layer packet cache (relaying those it cannot answer), passes sender reports and key frame
// requests on, and drops what a subscriber cannot take rather than queueing it.
//
// Nothing here touches a socket or a clock: packets and the time come in as arguments, and what
// goes out leaves through a ForwarderSink during the call. The buffers are reused, so steady
// forwarding allocates nothing.
//
// Threads: one, the server's media thread (checked in debug builds); the sink is called there.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread_checker.h"

namespace webrtc::rtp {
class ExtensionMap;
}

namespace sim::livekit {

using ParticipantId = std::uint32_t;
using TrackId = std::uint32_t;

enum class ForwardKind { kAudio, kVideo };

// How a video track's payloads say where frames start and which are key frames.
enum class PayloadFormat { kVp8, kH264, kGeneric };
// The format the engine sends a codec in ("VP8", "H264"; the generic one for the others).
PayloadFormat PayloadFormatOf(std::string_view codec);

// Where the forwarder's packets go.
class ForwarderSink {
 public:
  virtual ~ForwarderSink() = default;
  // False when the subscriber cannot take the packet now (not connected, its link is full).
  virtual bool SendRtp(ParticipantId subscriber, std::span<const std::uint8_t> packet) = 0;
  virtual void SendRtcpToSubscriber(ParticipantId subscriber,
                                    std::span<const std::uint8_t> packet) = 0;
  virtual void SendRtcpToPublisher(ParticipantId publisher,
                                   std::span<const std::uint8_t> packet) = 0;
  // False while the subscriber's connection cannot take packets at all (not connected yet): a
  // key frame asked for it now would be lost.
  virtual bool CanReceive(ParticipantId) { return true; }
};

struct ForwarderConfig {
  // Packets kept per layer for NACKs, and for how long.
  std::size_t cache_packets = 512;
  std::int64_t cache_age_ms = 1000;
  // A key frame request for one layer goes to the publisher at most this often.
  std::int64_t key_frame_request_interval_ms = 200;
  // One subscriber's NACK for one packet is answered at most this often.
  std::int64_t resend_interval_ms = 50;
  // A layer with no packet for this long counts as paused; a subscriber asking for it gets the
  // nearest layer that is flowing.
  std::int64_t layer_idle_ms = 1500;
  // The SSRC the server's own RTCP names as its sender.
  std::uint32_t server_ssrc = 1;
};

// One encoding of a published track: the lowest quality first.
struct ForwardLayer {
  std::string rid;         // empty for a track without simulcast
  std::uint32_t ssrc = 0;  // 0 when learnt from the first packet that carries mid and rid
};

struct PublishedTrack {
  ParticipantId publisher = 0;
  ForwardKind kind = ForwardKind::kVideo;
  std::string mid;                                 // the publisher's mid of the track
  PayloadFormat format = PayloadFormat::kGeneric;  // video only
  int clock_rate = 90000;
  std::vector<ForwardLayer> layers;
};

// How one subscriber's connection receives a track.
struct DownTrackConfig {
  std::uint32_t ssrc = 0;  // the one SSRC the subscriber sees
  // The subscriber's mid of the track and the extension id that carries it (0: none).
  std::string mid;
  int mid_extension_id = 0;
  // Payload types as the subscriber negotiated them: index is the publisher's, 0xFF keeps it.
  std::array<std::uint8_t, 128> payload_types = Identity();

  static std::array<std::uint8_t, 128> Identity() {
    std::array<std::uint8_t, 128> map{};
    map.fill(0xFF);
    return map;
  }
};

// What a subscriber asked for: 0 low, 1 medium, 2 high; nothing at all while disabled.
struct DownTrackWish {
  bool enabled = true;
  int quality = 2;
};

struct DownTrackStats {
  std::uint64_t packets = 0;  // forwarded, resends included
  std::uint64_t bytes = 0;
  std::uint64_t dropped_congested = 0;  // the subscriber could not take them
  std::uint64_t dropped_waiting = 0;    // waiting for a key frame, or of another layer
  std::uint64_t resent = 0;             // NACKs answered from the cache
  std::uint64_t nacks_relayed = 0;      // sequence numbers asked of the publisher
  std::uint64_t key_frames_asked = 0;   // PLIs sent to the publisher for this subscription
  std::uint64_t switches = 0;           // layer switches and resyncs
  int layer = -1;                       // the layer being forwarded, -1 for none
};

struct ForwarderStats {
  std::uint64_t received = 0;
  std::uint64_t unknown_source = 0;  // an SSRC no track of that publisher sends
  std::uint64_t malformed = 0;       // RTP or RTCP that did not parse
  std::uint64_t key_frames_asked = 0;
};

class Forwarder {
 public:
  explicit Forwarder(ForwarderSink* sink, ForwarderConfig config = {});
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // The header extension ids a publisher's connection negotiated for mid and rid.
  void SetPublisherExtensions(ParticipantId publisher, const webrtc::rtp::ExtensionMap& map);
  void AddTrack(TrackId track, PublishedTrack published);
  // Ends the track and every subscription to it.
  void RemoveTrack(TrackId track);
  // Ends every track of the participant and every subscription it holds.
  void RemoveParticipant(ParticipantId participant);

  // A new video subscription asks its publisher for a key frame at once (a still picture may
  // not change for a long while), or once SubscriberReady says the subscriber can take it.
  void Subscribe(ParticipantId subscriber, TrackId track, DownTrackConfig config,
                 DownTrackWish wish, std::int64_t now_ms);
  // The subscriber's connection can take packets now: its video subscriptions that have shown
  // nothing yet ask for a key frame.
  void SubscriberReady(ParticipantId subscriber, std::int64_t now_ms);
  void Unsubscribe(ParticipantId subscriber, TrackId track);
  void SetWish(ParticipantId subscriber, TrackId track, DownTrackWish wish, std::int64_t now_ms);

  // An RTP packet from a publisher's connection; only the tracks it published are looked at.
  void OnPublisherRtp(ParticipantId publisher, std::span<const std::uint8_t> packet,
                      std::int64_t now_ms);
  void OnPublisherRtcp(ParticipantId publisher, std::span<const std::uint8_t> compound,
                       std::int64_t now_ms);
  void OnSubscriberRtcp(ParticipantId subscriber, std::span<const std::uint8_t> compound,
                        std::int64_t now_ms);

  DownTrackStats Stats(ParticipantId subscriber, TrackId track) const;
  ForwarderStats stats() const;
  bool HasTrack(TrackId track) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::livekit
