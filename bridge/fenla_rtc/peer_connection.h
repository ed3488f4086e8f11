// A peer connection of the media library for the room client. It is also the library's
// observer of that connection and hands every callback on to the room client's observer, on the
// signalling thread, with the library's objects wrapped.
//
// Threads: operations from any thread; callbacks and completions on the signalling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "fenla_rtc/data_channel.h"
#include "fenla_rtc/jsep.h"
#include "fenla_rtc/media_stream.h"
#include "fenla_rtc/rtc_error.h"
#include "fenla_rtc/rtp_sender.h"
#include "webrtc/peer_connection_interface.h"

namespace fenla_rtc {

// A forward declaration is enough here, because the header only names the runtime inside
// shared_ptr.
class RtcRuntime;

// One username and password serve all the urls of an entry, so servers with different credentials
// need separate entries.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  std::int32_t continual_gathering_policy = 0;  // 0 once, 1 continually
  // Counting the listed names from 0, relay is 1 and the default 3 is all, which leaves no
  // candidate type out.
  std::int32_t ice_transport_type = 3;          // none, relay, no host, all
  // Set for each connection, apart from the factory's warp switch, which only turns on the
  // DTLS-in-ICE field trial.
  bool enable_sctp_snap = false;
};

struct RtcOfferAnswerOptions {
  // In the library -1 means undefined: the option has no say and the transceivers decide. 0 is a
  // real value that declines to receive, so the two must not be mixed up.
  std::int32_t offer_to_receive_video = -1;
  std::int32_t offer_to_receive_audio = -1;
  bool voice_activity_detection = true;
  bool ice_restart = false;
  bool use_rtp_mux = true;
  bool raw_packetization_for_video = false;
  std::int32_t num_simulcast_layers = 1;
  bool use_obsolete_sctp_sdp = false;
};

struct CandidatePairChangeEvent {
  CandidatePtr local;
  CandidatePtr remote;
  std::int64_t last_data_received_ms = 0;
  std::string reason;
  std::int64_t estimated_disconnected_time_ms = 0;
};

// The library's numberings, passed through.
using SignalingState = std::int32_t;
using IceConnectionState = std::int32_t;
using PeerConnectionState = std::int32_t;
using IceGatheringState = std::int32_t;

// Every callback has an empty default body, so an observer overrides just the events it needs. A
// signature changed here without the override keyword in the derived class would silently fall
// back to the empty body.
class PeerConnectionObserverWrapper {
 public:
  // PeerConnection deletes its observer through a unique_ptr to this base, so the destructor has
  // to be virtual.
  virtual ~PeerConnectionObserverWrapper() = default;
  virtual void on_signaling_change(SignalingState) {}
  virtual void on_add_stream(std::shared_ptr<MediaStream>) {}
  virtual void on_data_channel(std::shared_ptr<DataChannel>) {}
  virtual void on_renegotiation_needed() {}
  // The number identifies the library's event. Later operations can make that event stale, and the
  // library's ShouldFireNegotiationNeededEvent takes the number to tell whether it still holds.
  virtual void on_negotiation_needed_event(std::uint32_t) {}
  virtual void on_ice_connection_change(IceConnectionState) {}
  // Uses the same numbering as on_ice_connection_change but follows the standard's state rules, so
  // the two can report different states for one connection.
  virtual void on_standardized_ice_connection_change(IceConnectionState) {}
  virtual void on_connection_change(PeerConnectionState) {}
  virtual void on_ice_gathering_change(IceGatheringState) {}
  virtual void on_ice_candidate(std::shared_ptr<IceCandidate>) {}
  virtual void on_ice_candidate_error(const std::string&, std::int32_t, const std::string&,
                                      std::int32_t, const std::string&) {}
  // Takes a list, while the library's OnIceCandidateRemoved delivers a single candidate per call.
  virtual void on_ice_candidates_removed(std::vector<CandidatePtr>) {}
  virtual void on_ice_connection_receiving_change(bool) {}
  virtual void on_ice_selected_candidate_pair_changed(const CandidatePairChangeEvent&) {}
  virtual void on_add_track(std::shared_ptr<RtpReceiver>, std::vector<MediaStreamPtr>) {}
  virtual void on_track(std::shared_ptr<RtpTransceiver>) {}
  virtual void on_remove_track(std::shared_ptr<RtpReceiver>) {}
  virtual void on_interesting_usage(std::int32_t) {}
};

using OnStats = std::function<void(std::unique_ptr<PeerContext>, const std::string& json)>;

// Construction has two steps: the constructor stores what the connection needs, then Initialize
// takes the native configuration and can fail. The library keeps a plain pointer to its observer,
// so this object must stay alive for as long as callbacks can arrive.
class PeerConnection : public webrtc::PeerConnectionObserver {
 public:
  // Takes sole ownership of the observer but shares the runtime and the native factory, so a
  // connection can outlive the PeerConnectionFactory that made it.
  PeerConnection(std::shared_ptr<RtcRuntime> runtime,
                 webrtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory,
                 std::unique_ptr<PeerConnectionObserverWrapper> observer);
  ~PeerConnection() override;

  // Static, because the factory converts the configuration before passing the result to
  // Initialize.
  static webrtc::PeerConnectionInterface::RTCConfiguration to_native_rtc_configuration(
      RtcConfiguration config);
  // On false, PeerConnectionFactory::create_peer_connection drops the object and returns an
  // internal error, so callers of that method receive only connections for which this returned
  // true.
  bool Initialize(const webrtc::PeerConnectionInterface::RTCConfiguration& config);

  // Failures carry the error text.
  base::Result<void> set_configuration(const RtcConfiguration& config) const;
  // The method returns nothing; the outcome arrives through on_success or on_error. The context is
  // moved in, so the caller must not use its pointer afterwards.
  void create_offer(const RtcOfferAnswerOptions& options, std::unique_ptr<PeerContext> context,
                    OnSdpSuccess on_success, OnSdpError on_error) const;
  void create_answer(const RtcOfferAnswerOptions& options, std::unique_ptr<PeerContext> context,
                     OnSdpSuccess on_success, OnSdpError on_error) const;
  // A description already consumed completes with INVALID_PARAMETER.
  void set_local_description(std::unique_ptr<SessionDescription> desc,
                             std::unique_ptr<PeerContext> context, OnSdpComplete on_complete) const;
  // The description is passed by unique_ptr, so the caller gives it up whether or not applying it
  // succeeds. A retry needs a new one.
  void set_remote_description(std::unique_ptr<SessionDescription> desc,
                              std::unique_ptr<PeerContext> context,
                              OnSdpComplete on_complete) const;
  // Consumes the candidate; one already consumed completes with INVALID_PARAMETER.
  void add_ice_candidate(const std::shared_ptr<IceCandidate>& candidate,
                         std::unique_ptr<PeerContext> context, OnSdpComplete on_complete) const;
  // Under unified plan the sender stays in get_senders after its track is removed, so the length
  // of that list does not count active tracks.
  base::Result<void> remove_track(const std::shared_ptr<RtpSender>& sender) const;
  // OnStats receives the context by unique_ptr, which makes the callback its owner. It has no
  // error argument, just the JSON text.
  void get_stats(std::unique_ptr<PeerContext> context, OnStats on_stats) const;
  base::Result<std::shared_ptr<RtpTransceiver>> add_transceiver(
      const std::shared_ptr<MediaStreamTrack>& track, const RtpTransceiverInit& init) const;
  // Needs just the kind of media, so a transceiver can be negotiated before there is a track to
  // send.
  base::Result<std::shared_ptr<RtpTransceiver>> add_transceiver_for_media(
      MediaType media_type, const RtpTransceiverInit& init) const;
  std::vector<RtpSenderPtr> get_senders() const;
  std::vector<RtpTransceiverPtr> get_transceivers() const;
  // The first data channel on a connection adds a section to the session description, so one
  // created after negotiation needs another offer and answer before it can open.
  base::Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                                 const DataChannelInit& init) const;
  // The caller owns the returned object. Current means the description last agreed on; one still
  // being negotiated is pending and is not returned here.
  std::unique_ptr<SessionDescription> current_local_description() const;
  std::unique_ptr<SessionDescription> current_remote_description() const;
  PeerConnectionState connection_state() const;
  SignalingState signaling_state() const;
  // Const like the other operations, because it acts on the native object behind pc_ and not on
  // this wrapper's members. Closing is final: a closed connection cannot be reopened.
  void close() const;

  // Returns a reference to the member, so copy the scoped_refptr to keep the native connection
  // beyond this object's life.
  const webrtc::scoped_refptr<webrtc::PeerConnectionInterface>& get() const { return pc_; }

  // The library's observer interface.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override;
  void OnAddStream(webrtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  // Left empty because the room client's interface has no callback for a removed stream; it has
  // on_remove_track instead.
  void OnRemoveStream(webrtc::scoped_refptr<webrtc::MediaStreamInterface>) override {}
  void OnDataChannel(webrtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
  void OnRenegotiationNeeded() override;
  void OnNegotiationNeededEvent(std::uint32_t event_id) override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override;
  void OnStandardizedIceConnectionChange(
      webrtc::PeerConnectionInterface::IceConnectionState state) override;
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override;
  // The candidate is only lent for the length of the call, whereas on_ice_candidate takes a
  // shared_ptr that its receiver may keep.
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceCandidateError(const std::string& address, int port, const std::string& url,
                           int error_code, const std::string& error_text) override;
  void OnIceCandidateRemoved(const webrtc::Candidate* candidate) override;
  void OnIceConnectionReceivingChange(bool receiving) override;
  void OnIceSelectedCandidatePairChanged(const webrtc::CandidatePairChangeEvent& event) override;
  void OnAddTrack(
      webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
      const std::vector<webrtc::scoped_refptr<webrtc::MediaStreamInterface>>& streams) override;
  void OnTrack(webrtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;
  void OnRemoveTrack(webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override;
  void OnInterestingUsage(int usage_pattern) override;

 private:
  // Members are destroyed in reverse order, so this order matters: pc_ goes first, while the
  // observer its callbacks lead to still exists, then the observer and the factory, and last the
  // runtime whose threads they use.
  std::shared_ptr<RtcRuntime> runtime_;
  webrtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  std::unique_ptr<PeerConnectionObserverWrapper> observer_;
  webrtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
};

}  // namespace fenla_rtc
