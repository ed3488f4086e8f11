// The peer-connection factory: the media library's factory built on a media runtime with the
// bridge's field trials, and the operations that make peer connections and local tracks.
//
// Threads: any; the factory holds the runtime, whose threads outlive it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "fenla_rtc/adm_proxy.h"
#include "fenla_rtc/audio_track.h"
#include "fenla_rtc/media_stream.h"
#include "fenla_rtc/peer_connection.h"
#include "fenla_rtc/rtp_sender.h"
#include "webrtc/environment.h"
#include "webrtc/peer_connection_interface.h"

namespace fenla_rtc {

class RtcRuntime;

class PeerConnectionFactory {
 public:
  PeerConnectionFactory(std::shared_ptr<RtcRuntime> runtime, bool zero_playout_delay, bool warp);
  ~PeerConnectionFactory();
  PeerConnectionFactory(const PeerConnectionFactory&) = delete;
  PeerConnectionFactory& operator=(const PeerConnectionFactory&) = delete;

  // Fails with the error text of (internal error, "failed to initialize pc").
  base::Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      const RtcConfiguration& config,
      std::unique_ptr<PeerConnectionObserverWrapper> observer) const;
  std::shared_ptr<VideoTrack> create_video_track(
      const std::string& label, const std::shared_ptr<VideoTrackSource>& source) const;
  std::shared_ptr<AudioTrack> create_audio_track(
      const std::string& label, const std::shared_ptr<AudioTrackSource>& source) const;
  // The microphone's track, with echo cancellation on and the device switches read now; empty
  // when no source could be made.
  std::shared_ptr<AudioTrack> create_device_audio_track(const std::string& label) const;
  RtpCapabilities rtp_sender_capabilities(MediaType kind) const;
  // The handle on the audio device proxy the library drives.
  std::shared_ptr<AudioDeviceController> audio_device() const { return controller_; }

  const std::shared_ptr<RtcRuntime>& runtime() const { return runtime_; }
  const webrtc::Environment& environment() const { return env_; }
  // The options the last device audio source was made with.
  webrtc::AudioOptions last_device_audio_options() const { return device_options_; }

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  webrtc::scoped_refptr<AdmProxy> adm_;
  std::shared_ptr<AudioDeviceController> controller_;
  webrtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  webrtc::Environment env_;
  mutable webrtc::AudioOptions device_options_;
};

// The audio processing's base configuration: the pipeline only, every processing off.
webrtc::AudioProcessingConfig audio_processing_config();

std::shared_ptr<PeerConnectionFactory> create_peer_connection_factory_with_options(
    bool zero_playout_delay, bool warp);

}  // namespace fenla_rtc
