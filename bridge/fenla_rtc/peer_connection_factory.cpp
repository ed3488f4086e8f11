/*
 * Builds the media library's factory on a runtime's threads and makes peer connections, tracks and
 * capability lists from it. Two switches become field trials in the environment, which is built
 * first because the audio device proxy and the native factory both take it. The proxy is made and
 * released on the worker thread, and teardown runs opposite to construction. If the native factory
 * cannot be made, the object still exists and its track and capability methods return empty
 * results.
 */
#include "fenla_rtc/peer_connection_factory.h"

#include <cerrno>
#include <vector>

#include "fenla_rtc/capture.h"
#include "fenla_rtc/capture_processor.h"
#include "fenla_rtc/video_encoder_factory.h"
#include "fenla_rtc/webrtc.h"
#include "webrtc/logging.h"

namespace fenla_rtc {

namespace {

// Answers one key and returns an empty string for the rest, which CompositeFieldTrials takes as no
// answer. Minimum and maximum are both 0, so no playout delay is left to choose.
class ZeroPlayoutDelayFieldTrials : public webrtc::FieldTrialsView {
 public:
  std::string Lookup(std::string_view key) const override {
    return key == "WebRTC-ForcePlayoutDelay" ? "min_ms:0,max_ms:0" : "";
  }
};

class EnableWarpFieldTrials : public webrtc::FieldTrialsView {
 public:
  std::string Lookup(std::string_view key) const override {
    return key == "WebRTC-IceHandshakeDtls" ? "Enabled" : "";
  }
};

// Asks its members in order, and the first non-empty value wins. With both switches on, a lookup
// of WebRTC-IceHandshakeDtls gets an empty string from the first member and Enabled from the
// second.
class CompositeFieldTrials : public webrtc::FieldTrialsView {
 public:
  explicit CompositeFieldTrials(std::vector<std::shared_ptr<webrtc::FieldTrialsView>> members)
      : members_(std::move(members)) {}
  std::string Lookup(std::string_view key) const override {
    for (const auto& member : members_) {
      std::string value = member->Lookup(key);
      if (!value.empty()) return value;
    }
    return {};
  }

 private:
  std::vector<std::shared_ptr<webrtc::FieldTrialsView>> members_;
};

webrtc::Environment make_environment(bool zero_playout_delay, bool warp) {
  std::vector<std::shared_ptr<webrtc::FieldTrialsView>> trials;
  if (zero_playout_delay) trials.push_back(std::make_shared<ZeroPlayoutDelayFieldTrials>());
  if (warp) trials.push_back(std::make_shared<EnableWarpFieldTrials>());
  // With neither switch set, the environment is created without a field trials object, so the
  // library's own default applies instead of an empty composite.
  if (trials.empty()) return webrtc::EnvironmentFactory().Create();
  return webrtc::EnvironmentFactory(std::make_unique<CompositeFieldTrials>(std::move(trials)))
      .Create();
}

}  // namespace

webrtc::AudioProcessingConfig audio_processing_config() {
  webrtc::AudioProcessingConfig config;
  // Caps the rate used inside the pipeline, so 48 kHz audio is processed at 32 kHz.
  config.pipeline.maximum_internal_processing_rate = 32000;
  config.pipeline.multi_channel_render = true;
  config.pipeline.multi_channel_capture = true;
  config.pipeline.capture_downmix_method = 0;
  // A factor of 1.0 leaves the level as it is, as does the fixed digital gain of 0 dB below.
  config.pre_amplifier_fixed_gain_factor = 1.0f;
  config.analog_mic_gain_emulation_initial_level = 255;
  config.noise_suppression_level = 1;
  // Filled by position, so the values depend on the order of the library struct's fields, as do
  // those of adaptive_digital.
  config.gain_controller1_settings = {0, 3, 9, true};
  config.adaptive_digital = {5, 50, 15, 6, -50};
  config.fixed_digital_gain_db = 0;
  return config;
}

PeerConnectionFactory::PeerConnectionFactory(std::shared_ptr<RtcRuntime> runtime,
                                             bool zero_playout_delay, bool warp)
    : runtime_(std::move(runtime)), env_(make_environment(zero_playout_delay, warp)) {
  if (zero_playout_delay) {
    RTC_LOG(LS_INFO) << "WebRTC zero playout delay enabled with field trial: "
                     << "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/";
  }
  if (warp) {
    RTC_LOG(LS_INFO)
        << "WebRTC WARP: SPED enabled via field trial WebRTC-IceHandshakeDtls/Enabled/ "
           "(SNAP via RtcConfiguration.enable_sctp_snap)";
  }
  // The call blocks, which makes capturing by reference sound and guarantees that adm_ is set
  // before the controller and the dependencies copy it.
  runtime_->worker_thread()->BlockingCall(
      [&] { adm_ = webrtc::make_ref_counted<AdmProxy>(env_, runtime_->worker_thread()); });
  controller_ = std::make_shared<AudioDeviceController>(runtime_, adm_);
  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = runtime_->network_thread();
  deps.worker_thread = runtime_->worker_thread();
  deps.signaling_thread = runtime_->signaling_thread();
  deps.env = env_;
  deps.audio_device = adm_;
  deps.audio_processing = std::make_shared<webrtc::AudioProcessing>(
      audio_processing_config(),
      [stage = std::make_shared<CaptureStage>()](std::int16_t* samples, std::size_t frames,
                                                 int channels, int rate, bool far_end_echo) {
        stage->process(samples, frames, channels, rate, far_end_echo);
      });
  deps.video_encoder_factory = std::make_shared<VideoEncoderFactory>();
  deps.video_decoder_factory = std::make_shared<VideoDecoderFactory>();
  factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  // The constructor does not throw here; factory_ stays null, which is why the track and
  // capability methods test it first.
  if (!factory_) {
    RTC_LOG(LS_ERROR) << "Failed to create PeerConnectionFactory, errno = " << errno;
  }
}

PeerConnectionFactory::~PeerConnectionFactory() {
  RTC_LOG(LS_VERBOSE) << "PeerConnectionFactory::~PeerConnectionFactory()";
  // The native factory holds the proxy and the controller was given it too, so both let go before
  // this object's own reference is dropped on the worker thread. runtime_ must still be set for
  // that last step.
  factory_ = nullptr;
  controller_.reset();
  runtime_->worker_thread()->BlockingCall([&] { adm_ = nullptr; });
}

base::Result<std::shared_ptr<PeerConnection>> PeerConnectionFactory::create_peer_connection(
    const RtcConfiguration& config, std::unique_ptr<PeerConnectionObserverWrapper> observer) const {
  // The observer moves into the connection, so when Initialize fails it is destroyed along with it
  // and the caller does not get it back.
  auto pc = std::make_shared<PeerConnection>(runtime_, factory_, std::move(observer));
  if (!pc->Initialize(PeerConnection::to_native_rtc_configuration(config))) {
    RtcError error;
    error.error_type = std::uint32_t(webrtc::RTCErrorType::INTERNAL_ERROR);
    error.message = "failed to initialize pc";
    return base::Error(serialize_error(error));
  }
  return pc;
}

std::shared_ptr<VideoTrack> PeerConnectionFactory::create_video_track(
    const std::string& label, const std::shared_ptr<VideoTrackSource>& source) const {
  if (!factory_ || !source) return nullptr;
  return runtime_->get_or_create_video_track(factory_->CreateVideoTrack(source->get(), label));
}

std::shared_ptr<AudioTrack> PeerConnectionFactory::create_audio_track(
    const std::string& label, const std::shared_ptr<AudioTrackSource>& source) const {
  if (!factory_ || !source) return nullptr;
  // The library takes the label first and a raw source pointer here, unlike the video call, which
  // takes the source first.
  return runtime_->get_or_create_audio_track(
      factory_->CreateAudioTrack(label, source->get().get()));
}

std::shared_ptr<AudioTrack> PeerConnectionFactory::create_device_audio_track(
    const std::string& label) const {
  if (!factory_) return nullptr;
  // The switches are copied into the source's options, so changing them later affects the next
  // device track and not this one.
  CaptureHooks hooks = capture_hooks();
  webrtc::AudioOptions options;
  options.echo_cancellation = true;
  options.auto_gain_control = hooks.device_gain_control;
  options.noise_suppression = hooks.device_noise_suppression;
  auto source = factory_->CreateAudioSource(options);
  if (!source) {
    RTC_LOG(LS_ERROR) << "Failed to create device audio source";
    return nullptr;
  }
  // Stored only once a source exists, so a failed attempt leaves the previous options in place.
  // The member is mutable because this method is const.
  device_options_ = options;
  return runtime_->get_or_create_audio_track(factory_->CreateAudioTrack(label, source.get()));
}

RtpCapabilities PeerConnectionFactory::rtp_sender_capabilities(MediaType kind) const {
  if (!factory_) return {};
  // The cast keeps the number, so MediaType must be numbered like the library's enum.
  return from_native_rtp_capabilities(factory_->GetRtpSenderCapabilities(webrtc::MediaType(kind)));
}

std::shared_ptr<PeerConnectionFactory> create_peer_connection_factory_with_options(
    bool zero_playout_delay, bool warp) {
  // The factory shares this runtime with each connection it makes, so the runtime lives until the
  // last of them is gone.
  return std::make_shared<PeerConnectionFactory>(RtcRuntime::create(), zero_playout_delay, warp);
}

}  // namespace fenla_rtc
