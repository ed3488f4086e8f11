// Session descriptions and ICE candidates for the room client: SDP text parsed into the media
// library's objects and printed back, parse errors as the SDP error text, and the completion
// observers of the peer connection's asynchronous SDP operations.
//
// Threads: wrappers are used by one holder at a time; observers complete on the signalling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "fenla_rtc/rtc_error.h"
#include "webrtc/jsep.h"
#include "webrtc/peer_connection_interface.h"

namespace fenla_rtc {

// The library's numbering.
enum class SdpType : std::int32_t { Offer = 0, PrAnswer = 1, Answer = 2, Rollback = 3 };

class SessionDescription {
 public:
  explicit SessionDescription(std::unique_ptr<webrtc::SessionDescriptionInterface> desc)
      : desc_(std::move(desc)) {}

  // Empty after release.
  bool empty() const { return desc_ == nullptr; }
  SdpType sdp_type() const;
  // "" once released.
  std::string stringify() const;
  // An independent copy; empty for an empty description.
  std::unique_ptr<SessionDescription> clone() const;
  // The library description, now the caller's; this one holds nothing afterwards.
  std::unique_ptr<webrtc::SessionDescriptionInterface> release() { return std::move(desc_); }

 private:
  std::unique_ptr<webrtc::SessionDescriptionInterface> desc_;
};

class IceCandidate {
 public:
  explicit IceCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate)
      : candidate_(std::move(candidate)) {}

  // Reads as empty once consumed.
  bool empty() const;
  std::string sdp_mid() const;
  std::int32_t sdp_mline_index() const;
  std::string candidate() const;
  std::string stringify() const { return candidate(); }
  std::unique_ptr<webrtc::IceCandidateInterface> release();

 private:
  mutable std::mutex lock_;
  std::unique_ptr<webrtc::IceCandidateInterface> candidate_;
};

// An opaque copy of a library candidate, carried in candidate events.
class Candidate {
 public:
  explicit Candidate(webrtc::Candidate candidate) : candidate_(std::move(candidate)) {}
  const webrtc::Candidate& get() const { return candidate_; }

 private:
  webrtc::Candidate candidate_;
};

struct CandidatePtr {
  std::shared_ptr<Candidate> ptr;
};

// Fails with the SDP error text. The texts are taken up to their first NUL.
base::Result<std::unique_ptr<SessionDescription>> create_session_description(
    SdpType type, const std::string& sdp);
base::Result<std::shared_ptr<IceCandidate>> create_ice_candidate(const std::string& sdp_mid,
                                                                 std::int32_t sdp_mline_index,
                                                                 const std::string& sdp);

// The room client's value that travels with an asynchronous request, handed back untouched.
class PeerContext {
 public:
  virtual ~PeerContext() = default;
};

using OnSdpSuccess =
    std::function<void(std::unique_ptr<PeerContext>, std::unique_ptr<SessionDescription>)>;
using OnSdpError = std::function<void(std::unique_ptr<PeerContext>, const RtcError&)>;
using OnSdpComplete = std::function<void(std::unique_ptr<PeerContext>, const RtcError&)>;

class NativeCreateSdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  NativeCreateSdpObserver(std::unique_ptr<PeerContext> context, OnSdpSuccess on_success,
                          OnSdpError on_error)
      : context_(std::move(context)),
        on_success_(std::move(on_success)),
        on_error_(std::move(on_error)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override;
  void OnFailure(webrtc::RTCError error) override;

 private:
  std::unique_ptr<PeerContext> context_;
  OnSdpSuccess on_success_;
  OnSdpError on_error_;
};

class NativeSetLocalSdpObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  NativeSetLocalSdpObserver(std::unique_ptr<PeerContext> context, OnSdpComplete on_complete)
      : context_(std::move(context)), on_complete_(std::move(on_complete)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override;

 private:
  std::unique_ptr<PeerContext> context_;
  OnSdpComplete on_complete_;
};

class NativeSetRemoteSdpObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  NativeSetRemoteSdpObserver(std::unique_ptr<PeerContext> context, OnSdpComplete on_complete)
      : context_(std::move(context)), on_complete_(std::move(on_complete)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override;

 private:
  std::unique_ptr<PeerContext> context_;
  OnSdpComplete on_complete_;
};

// `text` up to its first NUL: a string from the call interface's callers ends there, as a C
// string does, whatever its size says.
std::string up_to_nul(const std::string& text);

}  // namespace fenla_rtc
