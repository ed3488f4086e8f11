// Session descriptions and ICE candidates as SDP text: the stand-in parses and prints the lines
// its peer connections use (session and media lines, mids and bundle, directions, codecs with
// their format parameters, SSRCs, simulcast rids, ICE credentials, DTLS fingerprint and setup
// role, SCTP port, candidates).
//
// Threads: any; descriptions and candidates are values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/rtc_error.h"
#include "webrtc/rtp_parameters.h"

namespace webrtc {

enum class SdpType { kOffer, kPrAnswer, kAnswer, kRollback };

const char* SdpTypeToString(SdpType type);

struct SdpCodec {
  int payload_type = 0;
  std::string name;  // "VP8", "opus", ...
  int clock_rate = 90000;
  int channels = 0;                               // audio only; 0 when not written
  std::map<std::string, std::string> parameters;  // a=fmtp, in key order
  std::vector<std::string> feedback;              // a=rtcp-fb: "nack", "nack pli", "ccm fir" ...

  bool operator==(const SdpCodec&) const = default;
};

struct SdpMedia {
  std::string kind;  // "audio", "video", "application"
  std::string mid;
  bool rejected = false;  // port 0
  RtpTransceiverDirection direction = RtpTransceiverDirection::kSendRecv;
  std::vector<SdpCodec> codecs;
  std::vector<std::pair<int, std::string>> extensions;  // a=extmap: id and URI
  std::vector<std::uint32_t> ssrcs;  // one per simulcast layer, in the rids' order
  std::string stream_id;  // a=msid
  std::string track_id;
  std::vector<std::string> rids;  // simulcast layers sent
  int sctp_port = 0;
  std::string ice_ufrag, ice_pwd;
  // a=fingerprint: the hash function and the certificate's digest ("sha-256", "AB:CD:...").
  std::string fingerprint_algorithm, fingerprint;
  // a=setup: "actpass", "active" or "passive".
  std::string setup;
  std::vector<std::string> candidates;  // "candidate:..." lines
  bool end_of_candidates = false;
};

struct SdpSession {
  std::string session_id = "1";
  std::vector<std::string> bundle;
  std::vector<SdpMedia> media;
};

// A host candidate: an address and port of 127.0.0.1.
struct Candidate {
  std::string foundation = "1";
  int component = 1;
  std::string protocol = "udp";
  std::uint32_t priority = 2130706431;
  std::string address;
  int port = 0;
  std::string type = "host";

  std::string ToString() const;
  bool operator==(const Candidate&) const = default;
};

class SessionDescriptionInterface {
 public:
  virtual ~SessionDescriptionInterface() = default;
  virtual SdpType GetType() const = 0;
  virtual bool ToString(std::string* out) const = 0;
  virtual std::unique_ptr<SessionDescriptionInterface> Clone() const = 0;
  virtual const SdpSession& session() const = 0;
};

class IceCandidateInterface {
 public:
  virtual ~IceCandidateInterface() = default;
  virtual std::string sdp_mid() const = 0;
  virtual int sdp_mline_index() const = 0;
  virtual const Candidate& candidate() const = 0;
  virtual bool ToString(std::string* out) const = 0;
};

class JsepSessionDescription : public SessionDescriptionInterface {
 public:
  JsepSessionDescription(SdpType type, SdpSession session)
      : type_(type), session_(std::move(session)) {}
  SdpType GetType() const override { return type_; }
  bool ToString(std::string* out) const override;
  std::unique_ptr<SessionDescriptionInterface> Clone() const override {
    return std::make_unique<JsepSessionDescription>(type_, session_);
  }
  const SdpSession& session() const override { return session_; }

 private:
  SdpType type_;
  SdpSession session_;
};

class JsepIceCandidate : public IceCandidateInterface {
 public:
  JsepIceCandidate(std::string mid, int index, Candidate candidate)
      : mid_(std::move(mid)), index_(index), candidate_(std::move(candidate)) {}
  std::string sdp_mid() const override { return mid_; }
  int sdp_mline_index() const override { return index_; }
  const Candidate& candidate() const override { return candidate_; }
  bool ToString(std::string* out) const override {
    *out = candidate_.ToString();
    return true;
  }

 private:
  std::string mid_;
  int index_;
  Candidate candidate_;
};

// Null with `error` filled when the text is not SDP the stand-in understands.
std::unique_ptr<SessionDescriptionInterface> CreateSessionDescription(SdpType type,
                                                                      const std::string& sdp,
                                                                      SdpParseError* error);
std::unique_ptr<IceCandidateInterface> CreateIceCandidate(const std::string& sdp_mid,
                                                          int sdp_mline_index,
                                                          const std::string& sdp,
                                                          SdpParseError* error);
std::optional<Candidate> ParseCandidate(const std::string& line, SdpParseError* error);

}  // namespace webrtc
