// Peer connections of the media library as the stand-in builds them: offers and answers as real
// SDP text (the answer intersects the offer's codecs, feedback and header extensions), host
// candidates gathered on the in-process network and trickled, connectivity checks with the ICE
// credentials (sent again until answered, consent checked every second: disconnected after 5 s
// of silence, failed after 30 s, restarted with new credentials), video through the encoders and
// decoders of the factory's codec factories (every simulcast layer sent, the top one decoded),
// remote audio mixed into the device's playout, data channels, and stats that count the bytes
// really sent.
//
// Threads: the public operations may be called from any thread; the observer and completions
// run on the signalling thread, sinks and frame transformers on the network thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/audio_device.h"
#include "webrtc/audio_processing.h"
#include "webrtc/environment.h"
#include "webrtc/frame_crypto.h"
#include "webrtc/jsep.h"
#include "webrtc/media_stream_interface.h"
#include "webrtc/rtc_error.h"
#include "webrtc/rtp_parameters.h"
#include "webrtc/rtp_transceiver.h"
#include "webrtc/thread.h"
#include "webrtc/video_codec.h"

namespace webrtc {

// Declares the abstract API through which a program negotiates media and data sessions; apart from
// small value holders and empty observer defaults, there are no bodies here. Control starts at
// CreateModularPeerConnectionFactory, whose factory makes tracks and peer connections from a
// configuration and an observer. Transceivers and data channels are added to a connection, then
// descriptions travel from CreateOffer or CreateAnswer through a completion observer into
// SetLocalDescription, and the peer's text comes in through SetRemoteDescription. Results that
// take time return through the observer types, while immediate failures return as RTCError or
// RTCErrorOr. Shared objects are reference counted, but the two event observers are plain classes
// whose owner must manage their lifetime.
struct RtpTransceiverInit {
  RtpTransceiverDirection direction = RtpTransceiverDirection::kSendRecv;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncodingParameters> send_encodings;
};

class RtpTransceiverInterface : public RefCountInterface {
 public:
  virtual MediaType media_type() const = 0;
  // Optional because, in the WebRTC standard, a transceiver has no mid until negotiation ties it
  // to a media section; test it before reading.
  virtual std::optional<std::string> mid() const = 0;
  virtual scoped_refptr<RtpSenderInterface> sender() const = 0;
  virtual scoped_refptr<RtpReceiverInterface> receiver() const = 0;
  virtual RtpTransceiverDirection direction() const = 0;
  // List order carries meaning: in the standard, earlier entries are preferred, and the choice
  // shows in descriptions created afterwards, not in ones already made.
  virtual RTCError SetCodecPreferences(const std::vector<RtpCodecCapability>& codecs) = 0;
};

// Defaults describe an ordered channel with no retransmission limit, announced to the peer in-band
// and with its id left open (-1). When negotiated is true, the standard has both ends create the
// channel themselves with the same id, so a real id must then be set.
struct DataChannelInit {
  bool reliable = false;
  bool ordered = true;
  // Lifetime in milliseconds, an alternative to the retransmit count below; the standard rejects a
  // channel that sets both. Empty differs from 0: empty sets no limit, while a count of 0 means a
  // lost message is not sent again.
  std::optional<int> maxRetransmitTime;
  std::optional<int> maxRetransmits;
  std::string protocol;
  bool negotiated = false;
  int id = -1;
  // The standard's values: 128 very low, 256 low, 512 medium, 1024 high.
  std::optional<int> priority;
};

struct DataBuffer {
  // The buffer is taken by value and moved, so a caller that passes a temporary or uses std::move
  // pays for no copy. Inside the initialiser, data names the parameter, not the member.
  DataBuffer(std::vector<std::uint8_t> data, bool binary) : data(std::move(data)), binary(binary) {}
  std::vector<std::uint8_t> data;
  bool binary;
  // Counts bytes, not characters: a text message holding one two-byte UTF-8 letter has size 2.
  std::size_t size() const { return data.size(); }
};

class DataChannelObserver {
 public:
  virtual ~DataChannelObserver() = default;
  virtual void OnStateChange() = 0;
  virtual void OnMessage(const DataBuffer& buffer) = 0;
  // Has an empty body, unlike the two callbacks above, so an implementation that doesn't track its
  // send queue can leave it out.
  virtual void OnBufferedAmountChange(std::uint64_t sent_data_size) {}
};

class DataChannelInterface : public RefCountInterface {
 public:
  enum DataState { kConnecting, kOpen, kClosing, kClosed };
  // Takes a raw pointer to a type without a reference count, so the observer's owner must keep it
  // alive while registered and call UnregisterObserver before destroying it.
  virtual void RegisterObserver(DataChannelObserver* observer) = 0;
  virtual void UnregisterObserver() = 0;
  virtual std::string label() const = 0;
  virtual int id() const = 0;
  virtual DataState state() const = 0;
  virtual bool Send(const DataBuffer& buffer) = 0;
  virtual void Close() = 0;
  virtual DataChannelInit config() const = 0;
};

class CreateSessionDescriptionObserver : public RefCountInterface {
 public:
  // Takes ownership of the description.
  virtual void OnSuccess(SessionDescriptionInterface* desc) = 0;
  // No description comes with this outcome, so there is nothing to free here.
  virtual void OnFailure(RTCError error) = 0;
};

class SetLocalDescriptionObserverInterface : public RefCountInterface {
 public:
  // One callback reports both outcomes; test the error before treating the description as applied.
  virtual void OnSetLocalDescriptionComplete(RTCError error) = 0;
};

class SetRemoteDescriptionObserverInterface : public RefCountInterface {
 public:
  virtual void OnSetRemoteDescriptionComplete(RTCError error) = 0;
};

class RTCStatsReport : public RefCountInterface {
 public:
  // The text is fixed at construction and there is no setter, so a report is a snapshot that later
  // traffic doesn't alter.
  explicit RTCStatsReport(std::string json) : json_(std::move(json)) {}
  std::string ToJson() const { return json_; }

 private:
  std::string json_;
};

class RTCStatsCollectorCallback : public RefCountInterface {
 public:
  // The reference is only borrowed for the call; copy the scoped_refptr to keep the report longer.
  virtual void OnStatsDelivered(const scoped_refptr<const RTCStatsReport>& report) = 0;
};

struct CandidatePairChangeEvent {
  Candidate local;
  Candidate remote;
  std::int64_t last_data_received_ms = 0;
  std::string reason;
  std::int64_t estimated_disconnected_time_ms = 0;
};

class PeerConnectionInterface : public RefCountInterface {
 public:
  // Follows the offer/answer exchange. An offerer goes kStable, kHaveLocalOffer, then back to
  // kStable once the final answer is applied; the answerer passes through kHaveRemoteOffer
  // instead. The PrAnswer states cover provisional answers.
  enum SignalingState {
    kStable,
    kHaveLocalOffer,
    kHaveLocalPrAnswer,
    kHaveRemoteOffer,
    kHaveRemotePrAnswer,
    kClosed,
  };
  enum IceGatheringState { kIceGatheringNew, kIceGatheringGathering, kIceGatheringComplete };
  // Scoped, unlike the neighbouring enums: kClosed is also an enumerator of SignalingState, and
  // two unscoped enums in one class can't both declare it.
  enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
  enum IceConnectionState {
    kIceConnectionNew,
    kIceConnectionChecking,
    kIceConnectionConnected,
    kIceConnectionCompleted,
    kIceConnectionFailed,
    kIceConnectionDisconnected,
    kIceConnectionClosed,
    // A bound rather than a state: with values counted from 0 it equals 7, the number of real
    // states before it.
    kIceConnectionMax,
  };
  enum ContinualGatheringPolicy { GATHER_ONCE, GATHER_CONTINUALLY };
  enum IceTransportsType { kNone, kRelay, kNoHost, kAll };

  struct IceServer {
    // Several URLs may share the one username and password below; servers with different
    // credentials need separate entries.
    std::vector<std::string> urls;
    std::string username;
    std::string password;
  };

  struct RTCConfiguration {
    std::vector<IceServer> servers;
    ContinualGatheringPolicy continual_gathering_policy = GATHER_ONCE;
    IceTransportsType type = kAll;
    bool enable_sctp_snap = false;
  };

  struct RTCOfferAnswerOptions {
    // -1 means unspecified, which is different from 0, an explicit request to receive none. Code
    // that tests these as booleans would take -1 for yes.
    int offer_to_receive_video = -1;
    int offer_to_receive_audio = -1;
    bool voice_activity_detection = true;
    bool ice_restart = false;
    bool use_rtp_mux = true;
    bool raw_packetization_for_video = false;
    int num_simulcast_layers = 1;
    bool use_obsolete_sctp_sdp = false;
  };

  virtual RTCError SetConfiguration(const RTCConfiguration& config) = 0;
  // Returns by value, so editing the result changes nothing until it is handed to
  // SetConfiguration. Read, modify and set, so that the other fields keep their values.
  virtual RTCConfiguration GetConfiguration() = 0;
  // Creating an offer doesn't apply it: the description given to OnSuccess still has to go to
  // SetLocalDescription. The observer is a raw pointer here, whereas the Set calls take a
  // scoped_refptr.
  virtual void CreateOffer(CreateSessionDescriptionObserver* observer,
                           const RTCOfferAnswerOptions& options) = 0;
  virtual void CreateAnswer(CreateSessionDescriptionObserver* observer,
                            const RTCOfferAnswerOptions& options) = 0;
  // Ownership of the description moves in, so take any text to be sent to the peer before the
  // call; afterwards the caller's pointer is null.
  virtual void SetLocalDescription(
      std::unique_ptr<SessionDescriptionInterface> desc,
      scoped_refptr<SetLocalDescriptionObserverInterface> observer) = 0;
  virtual void SetRemoteDescription(
      std::unique_ptr<SessionDescriptionInterface> desc,
      scoped_refptr<SetRemoteDescriptionObserverInterface> observer) = 0;
  // In the standard a candidate needs a remote description to belong to, so candidates that arrive
  // earlier must be held back by the caller. The outcome comes through the callback.
  virtual void AddIceCandidate(std::unique_ptr<IceCandidateInterface> candidate,
                               std::function<void(RTCError)> callback) = 0;
  virtual RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> AddTransceiver(
      scoped_refptr<MediaStreamTrackInterface> track, const RtpTransceiverInit& init) = 0;
  // Overload for a transceiver without a track, where the media type must be named because there
  // is no track to take it from.
  virtual RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> AddTransceiver(
      MediaType media_type, const RtpTransceiverInit& init) = 0;
  virtual RTCError RemoveTrackOrError(scoped_refptr<RtpSenderInterface> sender) = 0;
  virtual std::vector<scoped_refptr<RtpSenderInterface>> GetSenders() const = 0;
  virtual std::vector<scoped_refptr<RtpTransceiverInterface>> GetTransceivers() const = 0;
  virtual RTCErrorOr<scoped_refptr<DataChannelInterface>> CreateDataChannelOrError(
      const std::string& label, const DataChannelInit* config) = 0;
  virtual void GetStats(RTCStatsCollectorCallback* callback) = 0;
  // Copies; null when there is none.
  virtual std::unique_ptr<SessionDescriptionInterface> current_local_description() const = 0;
  virtual std::unique_ptr<SessionDescriptionInterface> current_remote_description() const = 0;
  virtual SignalingState signaling_state() = 0;
  virtual IceConnectionState ice_connection_state() = 0;
  virtual PeerConnectionState peer_connection_state() = 0;
  virtual IceGatheringState ice_gathering_state() = 0;
  virtual void Close() = 0;
};

// Each callback has an empty body, so an implementation overrides only what it needs. The cost is
// that a mistyped signature still compiles and is silently not called; mark overrides with
// override.
class PeerConnectionObserver {
 public:
  virtual ~PeerConnectionObserver() = default;
  virtual void OnSignalingChange(PeerConnectionInterface::SignalingState) {}
  virtual void OnAddStream(scoped_refptr<MediaStreamInterface>) {}
  virtual void OnRemoveStream(scoped_refptr<MediaStreamInterface>) {}
  virtual void OnDataChannel(scoped_refptr<DataChannelInterface>) {}
  virtual void OnRenegotiationNeeded() {}
  virtual void OnNegotiationNeededEvent(std::uint32_t) {}
  virtual void OnIceConnectionChange(PeerConnectionInterface::IceConnectionState) {}
  virtual void OnStandardizedIceConnectionChange(PeerConnectionInterface::IceConnectionState) {}
  virtual void OnConnectionChange(PeerConnectionInterface::PeerConnectionState) {}
  virtual void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) {}
  // The candidate is a borrowed pointer; copy or serialise what is needed before returning.
  virtual void OnIceCandidate(const IceCandidateInterface*) {}
  virtual void OnIceCandidateError(const std::string&, int, const std::string&, int,
                                   const std::string&) {}
  virtual void OnIceCandidateRemoved(const Candidate*) {}
  virtual void OnIceConnectionReceivingChange(bool) {}
  virtual void OnIceSelectedCandidatePairChanged(const CandidatePairChangeEvent&) {}
  virtual void OnAddTrack(scoped_refptr<RtpReceiverInterface>,
                          const std::vector<scoped_refptr<MediaStreamInterface>>&) {}
  virtual void OnTrack(scoped_refptr<RtpTransceiverInterface>) {}
  virtual void OnRemoveTrack(scoped_refptr<RtpReceiverInterface>) {}
  virtual void OnInterestingUsage(int) {}
};

struct PeerConnectionDependencies {
  // The only declared constructor, so a connection can't be requested without stating an observer.
  // The pointer is not owned, and the observer must outlive the connection's use of it.
  explicit PeerConnectionDependencies(PeerConnectionObserver* observer) : observer(observer) {}
  PeerConnectionObserver* observer;
};

struct PeerConnectionFactoryDependencies {
  Thread* network_thread = nullptr;
  Thread* worker_thread = nullptr;
  Thread* signaling_thread = nullptr;
  std::optional<Environment> env;
  // Kept by the factory; the stand-in's senders and receivers run their raw codecs directly.
  std::shared_ptr<VideoEncoderFactory> video_encoder_factory;
  std::shared_ptr<VideoDecoderFactory> video_decoder_factory;
  // The device the factory captures from, and the processing its blocks pass.
  scoped_refptr<AudioDeviceModule> audio_device;
  std::shared_ptr<AudioProcessing> audio_processing;
};

class PeerConnectionFactoryInterface : public RefCountInterface {
 public:
  virtual RTCErrorOr<scoped_refptr<PeerConnectionInterface>> CreatePeerConnectionOrError(
      const PeerConnectionInterface::RTCConfiguration& config,
      PeerConnectionDependencies dependencies) = 0;
  virtual scoped_refptr<AudioSourceInterface> CreateAudioSource(const AudioOptions& options) = 0;
  // Label comes first and the source is a raw pointer, whereas CreateVideoTrack takes a
  // scoped_refptr source first and the label last.
  virtual scoped_refptr<AudioTrackInterface> CreateAudioTrack(const std::string& label,
                                                              AudioSourceInterface* source) = 0;
  virtual scoped_refptr<VideoTrackInterface> CreateVideoTrack(
      scoped_refptr<VideoTrackSourceInterface> source, const std::string& label) = 0;
  // The codecs listed here are the natural input for SetCodecPreferences, after filtering or
  // reordering.
  virtual RtpCapabilities GetRtpSenderCapabilities(MediaType kind) const = 0;
};

// Null when a thread is missing.
scoped_refptr<PeerConnectionFactoryInterface> CreateModularPeerConnectionFactory(
    PeerConnectionFactoryDependencies dependencies);

namespace control {
// The port a peer connection's candidates point at, for cutting its link.
int port_of(PeerConnectionInterface* pc);
// The next CreatePeerConnectionOrError fails.
void fail_next_peer_connection();
}  // namespace control

}  // namespace webrtc
