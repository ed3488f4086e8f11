// One of a participant's two connections as the media server ends it: a UDP socket with ICE,
// DTLS 1.2 and SRTP, and an SCTP association for the data channel. On the publisher connection
// the client offers and the server answers; on the subscriber connection the server offers the
// tracks the participant receives and the client answers. The descriptions are the SDP the
// engine's peer connections print and parse.
//
// The server is the DTLS client where it answers (a=setup:active) and lets the client choose
// where it offers (a=setup:actpass); the offerer controls ICE.
//
// Threads: made, used and destroyed on the queue's thread (the media server's I/O thread);
// callbacks run there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "webrtc/jsep.h"
#include "webrtc/net/transport.h"

namespace webrtc::rtp {
class ExtensionMap;
}

namespace sim::livekit {

// A media section of the subscriber connection.
struct OfferedTrack {
  std::string mid;
  std::string kind;       // "audio" or "video"
  std::string stream_id;  // a=msid: the publisher's participant sid and the track sid
  std::string track_id;
  std::uint32_t ssrc = 0;
  std::vector<webrtc::SdpCodec> codecs;
  bool active = true;  // false: the section stays for its mid, inactive
};

// The data channel both connections carry, ordered and reliable.
inline constexpr const char* kReliableChannel = "_reliable";

class ServerPeer {
 public:
  enum class Side { kPublisher, kSubscriber };

  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> on_rtp;
    std::function<void(std::span<const std::uint8_t>)> on_rtcp;
    // A message on the reliable data channel.
    std::function<void(std::span<const std::uint8_t>, bool binary)> on_message;
    std::function<void(webrtc::net::TransportState)> on_state;
    // The reliable data channel opened.
    std::function<void()> on_channel_open;
  };

  static base::Result<std::unique_ptr<ServerPeer>> Create(
      webrtc::net::TaskQueue* queue, std::shared_ptr<const webrtc::net::Certificate> certificate,
      Side side, Callbacks callbacks);
  ~ServerPeer();
  ServerPeer(const ServerPeer&) = delete;
  ServerPeer& operator=(const ServerPeer&) = delete;

  // Publisher side: the answer to the client's offer, or why there is none (no SDP, no DTLS
  // fingerprint or ICE credentials, no section the server can receive). A section with no codec
  // the server forwards is rejected in the answer. New ICE credentials restart ICE.
  base::Result<std::string> Answer(const std::string& offer);
  // What the client's last offer said (its mids, rids, SSRCs and codecs).
  const webrtc::SdpSession& remote() const;
  // The mid and rid extension ids the publisher's offer gave, as the answer kept them.
  const webrtc::rtp::ExtensionMap& extensions() const;

  // Subscriber side: an offer of `tracks` (sections keep their order once offered), with new ICE
  // credentials when `ice_restart`.
  std::string Offer(const std::vector<OfferedTrack>& tracks, bool ice_restart = false);
  base::Result<void> SetAnswer(const std::string& answer);

  // A trickled candidate ("candidate:..." with or without "a=").
  base::Result<void> AddCandidate(const std::string& candidate);

  bool SendRtp(std::span<const std::uint8_t> packet);
  bool SendRtcp(std::span<const std::uint8_t> packet);
  // On the reliable data channel; false while it is not open or its buffer is full.
  bool SendMessage(std::span<const std::uint8_t> message, bool binary);
  bool channel_open() const;

  webrtc::net::TransportState state() const;
  webrtc::net::TransportStats stats() const;
  std::uint16_t port() const;
  void Close();

  struct Impl;

 private:
  explicit ServerPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::livekit
