/*
 * Wraps one WebRTC peer connection for the room client, translating both ways. Calls from the
 * client are turned into library types and passed to pc_, with results coming back directly or
 * through a completion that receives the caller's context. The library's callbacks arrive in the
 * On... methods, which wrap what they are given and pass it to observer_. Initialize must have
 * succeeded before the other calls are made, since they use pc_ unchecked, and the callbacks need
 * a non-null observer. Wrappers for senders, receivers and transceivers also hold the runtime and
 * pc_, so they can outlive this object.
 */
#include "fenla_rtc/peer_connection.h"

#include "fenla_rtc/webrtc.h"
#include "webrtc/logging.h"

namespace fenla_rtc {

namespace {

webrtc::PeerConnectionInterface::RTCOfferAnswerOptions native_options(
    const RtcOfferAnswerOptions& o) {
  // Starts from the library's defaults, so an option not copied below keeps its default value.
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions out;
  out.offer_to_receive_video = o.offer_to_receive_video;
  out.offer_to_receive_audio = o.offer_to_receive_audio;
  out.voice_activity_detection = o.voice_activity_detection;
  out.ice_restart = o.ice_restart;
  out.use_rtp_mux = o.use_rtp_mux;
  out.raw_packetization_for_video = o.raw_packetization_for_video;
  out.num_simulcast_layers = o.num_simulcast_layers;
  out.use_obsolete_sctp_sdp = o.use_obsolete_sctp_sdp;
  return out;
}

base::Error error_text(const webrtc::RTCError& error) {
  // Goes through the same to_error conversion as the asynchronous completions, then into text,
  // because base::Error is built here from the serialized form.
  return base::Error(serialize_error(to_error(error)));
}

// Gives the caller of a one-use object the same kind of error the library would report, for
// example "The ICE candidate was already used".
RtcError consumed_error(const char* what) {
  return to_error(webrtc::RTCError(webrtc::RTCErrorType::INVALID_PARAMETER,
                                   std::string(what) + " was already used"));
}

// Hands the room client's completion its context once, however often the library copies it.
struct CandidateCompletion {
  std::unique_ptr<PeerContext> context;
  OnSdpComplete on_complete;
};

// Carries the caller's context and callback until the report is ready. It is reference counted,
// and the library's reference keeps it alive after get_stats has returned.
class NativeStatsCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  NativeStatsCallback(std::unique_ptr<PeerContext> context, OnStats on_stats)
      : context_(std::move(context)), on_stats_(std::move(on_stats)) {}
  void OnStatsDelivered(
      const webrtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    // The context can be given away once; it is moved out first and goes to the callback together
    // with the report as JSON text.
    auto context = std::move(context_);
    if (on_stats_) on_stats_(std::move(context), report->ToJson());
  }

 private:
  std::unique_ptr<PeerContext> context_;
  OnStats on_stats_;
};

}  // namespace

// Creates no connection yet: pc_ stays null until Initialize succeeds, because creation can fail
// and a constructor has no result to say so.
PeerConnection::PeerConnection(
    std::shared_ptr<RtcRuntime> runtime,
    webrtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory,
    std::unique_ptr<PeerConnectionObserverWrapper> observer)
    : runtime_(std::move(runtime)), factory_(std::move(factory)), observer_(std::move(observer)) {
  RTC_LOG(LS_VERBOSE) << "PeerConnection::PeerConnection()";
}

PeerConnection::~PeerConnection() {
  RTC_LOG(LS_VERBOSE) << "PeerConnection::~PeerConnection()";
  // This object is the connection's observer, and senders or receivers held elsewhere can keep
  // the connection alive past it: closed first, it calls nothing here from then on.
  if (pc_) pc_->Close();
  // The observer goes last. Close can still report state changes, and those callbacks use
  // observer_ without a check.
  pc_ = nullptr;
  observer_.reset();
}

webrtc::PeerConnectionInterface::RTCConfiguration PeerConnection::to_native_rtc_configuration(
    RtcConfiguration config) {
  webrtc::PeerConnectionInterface::RTCConfiguration out;
  for (const auto& server : config.ice_servers) {
    webrtc::PeerConnectionInterface::IceServer s;
    for (const auto& url : server.urls) s.urls.push_back(up_to_nul(url));
    s.username = up_to_nul(server.username);
    s.password = up_to_nul(server.password);
    out.servers.push_back(std::move(s));
  }
  // The enums here and below are converted by number, so the bridge's values must stay equal to
  // the library's; a reordered enumerator would compile and select another policy.
  out.continual_gathering_policy =
      webrtc::PeerConnectionInterface::ContinualGatheringPolicy(config.continual_gathering_policy);
  out.type = webrtc::PeerConnectionInterface::IceTransportsType(config.ice_transport_type);
  out.enable_sctp_snap = config.enable_sctp_snap;
  return out;
}

// Passes this object to the library as a raw observer pointer, which is why the destructor has to
// close the connection. Returns false without a factory or when the library refuses the
// configuration, and pc_ is then still null.
bool PeerConnection::Initialize(const webrtc::PeerConnectionInterface::RTCConfiguration& config) {
  if (!factory_) return false;
  auto result =
      factory_->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(this));
  if (!result.ok()) {
    RTC_LOG(LS_ERROR) << "Failed to create peer connection: " << result.error().message();
    return false;
  }
  pc_ = result.value();
  return true;
}

base::Result<void> PeerConnection::set_configuration(const RtcConfiguration& config) const {
  // The native configuration is built anew, so settings that RtcConfiguration does not carry are
  // sent with the library's defaults, not with the connection's current values.
  auto error = pc_->SetConfiguration(to_native_rtc_configuration(config));
  if (!error.ok()) return error_text(error);
  return base::ok();
}

void PeerConnection::create_offer(const RtcOfferAnswerOptions& options,
                                  std::unique_ptr<PeerContext> context, OnSdpSuccess on_success,
                                  OnSdpError on_error) const {
  // The observer owns the context and both callbacks, and the outcome arrives through it later.
  // The local reference ends with this method; the library holds its own until the offer is ready
  // or has failed.
  auto observer = webrtc::make_ref_counted<NativeCreateSdpObserver>(
      std::move(context), std::move(on_success), std::move(on_error));
  pc_->CreateOffer(observer.get(), native_options(options));
}

void PeerConnection::create_answer(const RtcOfferAnswerOptions& options,
                                   std::unique_ptr<PeerContext> context, OnSdpSuccess on_success,
                                   OnSdpError on_error) const {
  // As in create_offer. The library needs a remote offer in place to answer; without one the
  // failure arrives through on_error, not as a return value.
  auto observer = webrtc::make_ref_counted<NativeCreateSdpObserver>(
      std::move(context), std::move(on_success), std::move(on_error));
  pc_->CreateAnswer(observer.get(), native_options(options));
}

namespace {

// The library description inside a bridge description, copied; an empty one (already consumed)
// completes at once with INVALID_PARAMETER and gives nothing.
std::unique_ptr<webrtc::SessionDescriptionInterface> description_or_complete(
    const std::unique_ptr<SessionDescription>& desc, std::unique_ptr<PeerContext>& context,
    OnSdpComplete& on_complete) {
  // The context is taken by reference and moved only on the failure path below. On success it
  // stays with the caller, which still has to move it into its observer.
  if (desc && !desc->empty()) return desc->clone()->release();
  if (on_complete) on_complete(std::move(context), consumed_error("The session description"));
  return nullptr;
}

}  // namespace

void PeerConnection::set_local_description(std::unique_ptr<SessionDescription> desc,
                                           std::unique_ptr<PeerContext> context,
                                           OnSdpComplete on_complete) const {
  auto copy = description_or_complete(desc, context, on_complete);
  // Null means that the helper has already run the completion, so calling it again here would
  // report twice, the second time without the context.
  if (!copy) return;
  pc_->SetLocalDescription(std::move(copy), webrtc::make_ref_counted<NativeSetLocalSdpObserver>(
                                                std::move(context), std::move(on_complete)));
}

void PeerConnection::set_remote_description(std::unique_ptr<SessionDescription> desc,
                                            std::unique_ptr<PeerContext> context,
                                            OnSdpComplete on_complete) const {
  // The same rule as for the local description: an empty one completes inside this call, before it
  // returns, while any other completes through the observer.
  auto copy = description_or_complete(desc, context, on_complete);
  if (!copy) return;
  pc_->SetRemoteDescription(std::move(copy), webrtc::make_ref_counted<NativeSetRemoteSdpObserver>(
                                                 std::move(context), std::move(on_complete)));
}

void PeerConnection::add_ice_candidate(const std::shared_ptr<IceCandidate>& candidate,
                                       std::unique_ptr<PeerContext> context,
                                       OnSdpComplete on_complete) const {
  // Takes the native candidate out of the shared object instead of copying it as the descriptions
  // are. Adding the same object a second time therefore finds nothing and completes with
  // INVALID_PARAMETER, just as a null pointer does.
  auto native = candidate ? candidate->release() : nullptr;
  if (!native) {
    if (on_complete) on_complete(std::move(context), consumed_error("The ICE candidate"));
    return;
  }
  // The library takes the completion as a std::function, which must be copyable, while the context
  // is a unique_ptr and is not. Sharing one holder lets every copy of the lambda reach the same
  // context.
  auto holder = std::make_shared<CandidateCompletion>(
      CandidateCompletion{std::move(context), std::move(on_complete)});
  pc_->AddIceCandidate(std::move(native), [holder](webrtc::RTCError error) {
    // Both are moved out of the holder before the callback runs, and exchange leaves null behind,
    // so a second invocation would do nothing.
    auto context = std::move(holder->context);
    auto done = std::exchange(holder->on_complete, nullptr);
    if (done) done(std::move(context), to_error(error));
  });
}

base::Result<void> PeerConnection::remove_track(const std::shared_ptr<RtpSender>& sender) const {
  // A null sender is passed on as a null pointer, and the library's verdict on it is returned like
  // any other error.
  auto error = pc_->RemoveTrackOrError(sender ? sender->get() : nullptr);
  if (!error.ok()) return error_text(error);
  return base::ok();
}

void PeerConnection::get_stats(std::unique_ptr<PeerContext> context, OnStats on_stats) const {
  auto callback =
      webrtc::make_ref_counted<NativeStatsCallback>(std::move(context), std::move(on_stats));
  pc_->GetStats(callback.get());
}

base::Result<std::shared_ptr<RtpTransceiver>> PeerConnection::add_transceiver(
    const std::shared_ptr<MediaStreamTrack>& track, const RtpTransceiverInit& init) const {
  auto result =
      pc_->AddTransceiver(track ? track->get() : nullptr, to_native_rtp_transceiver_init(init));
  if (!result.ok()) return error_text(result.error());
  // The wrapper gets the runtime and the connection too, so a transceiver kept by the client keeps
  // both alive.
  return std::make_shared<RtpTransceiver>(runtime_, result.value(), pc_);
}

// For a transceiver without a track to start with. The media type is converted by number, so both
// enums must keep the same values.
base::Result<std::shared_ptr<RtpTransceiver>> PeerConnection::add_transceiver_for_media(
    MediaType media_type, const RtpTransceiverInit& init) const {
  auto result =
      pc_->AddTransceiver(webrtc::MediaType(media_type), to_native_rtp_transceiver_init(init));
  if (!result.ok()) return error_text(result.error());
  return std::make_shared<RtpTransceiver>(runtime_, result.value(), pc_);
}

// Makes new wrappers on each call. Two calls give different pointers for the same native sender,
// so pointer comparison does not tell whether two senders are the same; the same holds for
// get_transceivers.
std::vector<RtpSenderPtr> PeerConnection::get_senders() const {
  std::vector<RtpSenderPtr> out;
  for (auto& s : pc_->GetSenders()) out.push_back({std::make_shared<RtpSender>(runtime_, s, pc_)});
  return out;
}

std::vector<RtpTransceiverPtr> PeerConnection::get_transceivers() const {
  std::vector<RtpTransceiverPtr> out;
  for (auto& t : pc_->GetTransceivers()) {
    out.push_back({std::make_shared<RtpTransceiver>(runtime_, t, pc_)});
  }
  return out;
}

base::Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(
    const std::string& label, const DataChannelInit& init) const {
  // A named local because the library takes the settings by pointer; it only has to last for the
  // call.
  auto native = to_native_data_channel_init(init);
  auto result = pc_->CreateDataChannelOrError(up_to_nul(label), &native);
  if (!result.ok()) return error_text(result.error());
  return std::make_shared<DataChannel>(runtime_, result.value());
}

// The current description is the one settled by the last completed negotiation. It is null before
// that, and an offer that has just been set is still pending and does not appear here.
std::unique_ptr<SessionDescription> PeerConnection::current_local_description() const {
  auto desc = pc_->current_local_description();
  if (!desc) return nullptr;
  return std::make_unique<SessionDescription>(std::move(desc));
}

std::unique_ptr<SessionDescription> PeerConnection::current_remote_description() const {
  auto desc = pc_->current_remote_description();
  if (!desc) return nullptr;
  return std::make_unique<SessionDescription>(std::move(desc));
}

PeerConnectionState PeerConnection::connection_state() const {
  return PeerConnectionState(pc_->peer_connection_state());
}

SignalingState PeerConnection::signaling_state() const {
  return SignalingState(pc_->signaling_state());
}

// The destructor closes again, which is fine because closing a closed connection does nothing.
void PeerConnection::close() const { pc_->Close(); }

// --- the library's callbacks
// ----------------------------------------------------------------------

void PeerConnection::OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) {
  // State values are converted by number in this and the following state callbacks, so the
  // bridge's enums have to follow the library's order.
  observer_->on_signaling_change(SignalingState(state));
}

void PeerConnection::OnAddStream(webrtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  observer_->on_add_stream(std::make_shared<MediaStream>(runtime_, std::move(stream)));
}

void PeerConnection::OnDataChannel(webrtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  // These are channels opened by the remote side; the ones opened here are returned by
  // create_data_channel.
  observer_->on_data_channel(std::make_shared<DataChannel>(runtime_, std::move(channel)));
}

void PeerConnection::OnRenegotiationNeeded() { observer_->on_renegotiation_needed(); }

void PeerConnection::OnNegotiationNeededEvent(std::uint32_t event_id) {
  observer_->on_negotiation_needed_event(event_id);
}

void PeerConnection::OnIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState state) {
  // The library reports its older combined ICE state here and the standard one through the next
  // callback. Both are forwarded separately, so the observer can see two reports for one change.
  observer_->on_ice_connection_change(IceConnectionState(state));
}

void PeerConnection::OnStandardizedIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState state) {
  observer_->on_standardized_ice_connection_change(IceConnectionState(state));
}

void PeerConnection::OnConnectionChange(
    webrtc::PeerConnectionInterface::PeerConnectionState state) {
  observer_->on_connection_change(PeerConnectionState(state));
}

void PeerConnection::OnIceGatheringChange(
    webrtc::PeerConnectionInterface::IceGatheringState state) {
  observer_->on_ice_gathering_change(IceGatheringState(state));
}

void PeerConnection::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  // The candidate belongs to the library and is valid only during this call, while the observer
  // may keep what it gets. A new candidate is therefore built from the mid, the line index and the
  // candidate data.
  if (!candidate) return;
  observer_->on_ice_candidate(
      std::make_shared<IceCandidate>(std::make_unique<webrtc::JsepIceCandidate>(
          candidate->sdp_mid(), candidate->sdp_mline_index(), candidate->candidate())));
}

void PeerConnection::OnIceCandidateError(const std::string& address, int port,
                                         const std::string& url, int error_code,
                                         const std::string& error_text) {
  observer_->on_ice_candidate_error(address, port, url, error_code, error_text);
}

void PeerConnection::OnIceCandidateRemoved(const webrtc::Candidate* candidate) {
  // The observer expects a list, so one removal becomes a list of one. A null candidate gives an
  // empty list, and the observer is still called.
  std::vector<CandidatePtr> removed;
  if (candidate) removed.push_back({std::make_shared<Candidate>(*candidate)});
  observer_->on_ice_candidates_removed(std::move(removed));
}

void PeerConnection::OnIceConnectionReceivingChange(bool receiving) {
  observer_->on_ice_connection_receiving_change(receiving);
}

void PeerConnection::OnIceSelectedCandidatePairChanged(
    const webrtc::CandidatePairChangeEvent& event) {
  CandidatePairChangeEvent out;
  // Both candidates are copied into objects of their own, because the event is only lent for the
  // duration of the call.
  out.local = {std::make_shared<Candidate>(event.local)};
  out.remote = {std::make_shared<Candidate>(event.remote)};
  out.last_data_received_ms = event.last_data_received_ms;
  out.reason = event.reason;
  out.estimated_disconnected_time_ms = event.estimated_disconnected_time_ms;
  observer_->on_ice_selected_candidate_pair_changed(out);
}

void PeerConnection::OnAddTrack(
    webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
    const std::vector<webrtc::scoped_refptr<webrtc::MediaStreamInterface>>& streams) {
  // Stream order is kept, and a track that belongs to no stream gives an empty list.
  std::vector<MediaStreamPtr> wrapped;
  for (const auto& s : streams) wrapped.push_back({std::make_shared<MediaStream>(runtime_, s)});
  observer_->on_add_track(std::make_shared<RtpReceiver>(runtime_, std::move(receiver), pc_),
                          std::move(wrapped));
}

void PeerConnection::OnTrack(webrtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  // A new wrapper, even when the transceiver was created through add_transceiver, so it cannot be
  // matched by pointer with the one returned there.
  observer_->on_track(std::make_shared<RtpTransceiver>(runtime_, std::move(transceiver), pc_));
}

void PeerConnection::OnRemoveTrack(webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
  // Also a new wrapper around the receiver, not the object handed out in OnAddTrack.
  observer_->on_remove_track(std::make_shared<RtpReceiver>(runtime_, std::move(receiver), pc_));
}

void PeerConnection::OnInterestingUsage(int usage_pattern) {
  observer_->on_interesting_usage(usage_pattern);
}

}  // namespace fenla_rtc
