/*
 * Converts between SDP text and the library's description and candidate objects, and hands the
 * outcome of asynchronous SDP operations to callbacks. Text coming in is cut at its first NUL
 * before it is parsed, and text going out is made valid UTF-8. Each observer moves its context
 * into the callback, so the context can be delivered once.
 */
#include "fenla_rtc/jsep.h"

#include <cstring>

#include "base/encoding.h"

namespace fenla_rtc {

// Without a NUL, find gives npos and substr keeps the whole text; a text that starts with NUL
// becomes empty.
std::string up_to_nul(const std::string& text) { return text.substr(0, text.find('\0')); }

// An empty description also reads as Offer, so callers that must tell the two apart check empty()
// first.
SdpType SessionDescription::sdp_type() const {
  return desc_ ? SdpType(desc_->GetType()) : SdpType::Offer;
}

std::string SessionDescription::stringify() const {
  std::string out;
  if (desc_) desc_->ToString(&out);
  // Parsed from the wire, the text may carry any bytes; the engine side takes UTF-8 only.
  return base::utf8_lossy(out);
}

std::unique_ptr<SessionDescription> SessionDescription::clone() const {
  return std::make_unique<SessionDescription>(desc_ ? desc_->Clone() : nullptr);
}

bool IceCandidate::empty() const {
  std::lock_guard lock(lock_);
  return !candidate_;
}

std::string IceCandidate::sdp_mid() const {
  std::lock_guard lock(lock_);
  return candidate_ ? candidate_->sdp_mid() : "";
}

// −1 marks a candidate already released, since 0 is a valid index.
std::int32_t IceCandidate::sdp_mline_index() const {
  std::lock_guard lock(lock_);
  return candidate_ ? candidate_->sdp_mline_index() : -1;
}

std::string IceCandidate::candidate() const {
  std::lock_guard lock(lock_);
  std::string out;
  if (candidate_) candidate_->ToString(&out);
  return base::utf8_lossy(out);
}

// The move happens under the lock, so of two callers racing here one gets the candidate and the
// other null.
std::unique_ptr<webrtc::IceCandidateInterface> IceCandidate::release() {
  std::lock_guard lock(lock_);
  return std::move(candidate_);
}

base::Result<std::unique_ptr<SessionDescription>> create_session_description(
    SdpType type, const std::string& sdp) {
  webrtc::SdpParseError error;
  auto desc = webrtc::CreateSessionDescription(webrtc::SdpType(type), up_to_nul(sdp), &error);
  if (!desc) return base::Error(serialize_sdp_error(error));
  return std::make_unique<SessionDescription>(std::move(desc));
}

base::Result<std::shared_ptr<IceCandidate>> create_ice_candidate(const std::string& sdp_mid,
                                                                 std::int32_t sdp_mline_index,
                                                                 const std::string& sdp) {
  webrtc::SdpParseError error;
  auto candidate =
      webrtc::CreateIceCandidate(up_to_nul(sdp_mid), sdp_mline_index, up_to_nul(sdp), &error);
  if (!candidate) return base::Error(serialize_sdp_error(error));
  return std::make_shared<IceCandidate>(std::move(candidate));
}

void NativeCreateSdpObserver::OnSuccess(webrtc::SessionDescriptionInterface* desc) {
  // Ownership is taken before anything else, so the description is freed even when no success
  // callback is set.
  std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
  auto context = std::move(context_);
  if (on_success_)
    on_success_(std::move(context), std::make_unique<SessionDescription>(std::move(owned)));
}

void NativeCreateSdpObserver::OnFailure(webrtc::RTCError error) {
  auto context = std::move(context_);
  if (on_error_) on_error_(std::move(context), to_error(error));
}

void NativeSetLocalSdpObserver::OnSetLocalDescriptionComplete(webrtc::RTCError error) {
  auto context = std::move(context_);
  // Runs on success too, so the callback has to look at the error to learn the outcome.
  if (on_complete_) on_complete_(std::move(context), to_error(error));
}

void NativeSetRemoteSdpObserver::OnSetRemoteDescriptionComplete(webrtc::RTCError error) {
  auto context = std::move(context_);
  if (on_complete_) on_complete_(std::move(context), to_error(error));
}

}  // namespace fenla_rtc
