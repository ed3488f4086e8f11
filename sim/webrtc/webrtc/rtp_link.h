// A peer connection's link to its peer: the transport (UDP, ICE, DTLS, SRTP) on the network
// thread, with encoded frames going out as RTP packets (split by their codec's payload format,
// the mid and rid in header extensions, kept a while to answer NACKs) and coming back as whole
// frames in decode order (Opus packets one by one), RTCP feedback (NACK, key frame requests,
// BYE), sender and receiver reports about once a second, and application data inside DTLS.
//
// Threads: the link's state lives on the network thread. Every method may be called from any
// thread: the work runs on the network thread, and the call waits for it (run there, it runs at
// once). Callbacks run on the network thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webrtc/net/transport.h"

namespace webrtc {

class Thread;

// A random 32-bit value, never 0: SSRCs, sequence starts, CNAMEs and session ids.
std::uint32_t random_u32();

// A whole frame of one stream (one simulcast layer, or the single encoding), to send or as it
// came; the spans are valid during the call.
struct MediaFrame {
  std::string_view mid;
  std::string_view rid;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::uint32_t timestamp = 0;
  bool key_frame = false;
  std::span<const std::uint8_t> data;
  std::optional<std::uint8_t> audio_level;  // -dBov of an audio frame, for the server's speakers
};

// What the link counted besides the transport's own statistics.
struct LinkCounters {
  std::uint64_t nack_sent = 0;
  std::uint64_t nack_received = 0;
  std::uint64_t pli_sent = 0;
  std::uint64_t pli_received = 0;
  std::uint64_t retransmitted = 0;
  std::uint64_t refused_frames = 0;        // frames the payload format could not split
  std::uint64_t malformed = 0;             // RTP or RTCP that did not parse
  std::uint64_t unknown_payload_type = 0;  // RTP of a payload type never negotiated
  std::uint64_t red_recovered = 0;         // lost audio frames taken from the next packet's RED
};

// What came of one remote stream.
struct ReceivedStreamStats {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;  // payload bytes
  std::int64_t lost = 0;
  double jitter_seconds = 0;
  std::uint64_t frames = 0;  // video frames put together
  std::uint64_t key_frames = 0;
  std::uint64_t nack_sent = 0;
  std::uint64_t pli_sent = 0;
  std::uint64_t red_recovered = 0;  // lost frames taken from a later packet's RED blocks
};

// What went out on one of our streams.
struct SentStreamStats {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;  // payload bytes
  std::uint64_t retransmitted = 0;
  std::uint64_t nack_received = 0;
  std::uint64_t pli_received = 0;
  std::uint64_t reports_sent = 0;  // sender reports
  // From the other side's receiver report blocks about this stream; absent before the first.
  struct Remote {
    std::int64_t lost = 0;
    double fraction_lost = 0;  // 0 to 1, since its previous report
    double jitter_seconds = 0;
    std::optional<double> rtt_seconds;  // from the block's LSR and DLSR
    std::uint64_t reports = 0;
  };
  std::optional<Remote> remote;
};

class RtpLink {
 public:
  struct Callbacks {
    std::function<void(const MediaFrame&)> on_frame;
    std::function<void(std::uint32_t media_ssrc)> on_key_frame_request;
    std::function<void(std::uint32_t ssrc)> on_bye;
    // The other side reported on one of our streams: the share lost since its last report, or
    // the share asked for again when more (repaired packets count as received).
    std::function<void(std::uint32_t media_ssrc, double fraction_lost)> on_report;
    std::function<void(std::span<const std::uint8_t>)> on_data;
    std::function<void(net::TransportState)> on_state;
    std::function<void(net::IceState)> on_ice_state;
    std::function<void(const net::SocketAddress& local, const net::SocketAddress& remote)>
        on_selected;
  };

  // Null when no socket could be bound or no certificate made.
  static std::unique_ptr<RtpLink> Create(Thread* network, Callbacks callbacks);
  ~RtpLink();
  RtpLink(const RtpLink&) = delete;
  RtpLink& operator=(const RtpLink&) = delete;

  int port() const { return port_; }
  // The SHA-256 fingerprint of this side's certificate ("AB:CD:...").
  const std::string& fingerprint() const { return fingerprint_; }
  // The current ICE ufrag and password.
  std::pair<std::string, std::string> Credentials();
  void RestartIce();
  void SetIceControlling(bool controlling);
  void SetRemote(const std::string& ufrag, const std::string& pwd, bool dtls_client,
                 const std::string& fingerprint);
  void AddCandidate(const std::string& address, int port);
  // Which extension id carries the mid and the rid, as negotiated.
  void SetExtensions(const std::vector<std::pair<int, std::string>>& extensions);
  // The negotiated payload types and their codec names: they pick the RTP payload format.
  void SetCodecs(const std::vector<std::pair<int, std::string>>& payload_types);
  void Close();

  bool connected() const;
  // False when nothing went out (not connected, a refused frame).
  bool SendFrame(const MediaFrame& frame);
  bool SendKeyFrameRequest(std::uint32_t media_ssrc);
  bool SendBye(std::uint32_t ssrc);
  bool SendData(std::span<const std::uint8_t> data);
  net::TransportStats Stats();
  LinkCounters Counters();
  std::optional<ReceivedStreamStats> ReceivedStats(std::uint32_t ssrc);
  std::optional<SentStreamStats> SentStats(std::uint32_t ssrc);

  struct Impl;

 private:
  RtpLink(Thread* network, std::unique_ptr<Impl> impl);
  Thread* network_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string fingerprint_;
};

}  // namespace webrtc
