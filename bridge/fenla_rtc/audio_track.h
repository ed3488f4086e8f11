// Audio tracks for the room client, and the audio sink that hands a track's 10 ms blocks to the
// engine side in the format it asked for (down-mixing, resampling and duplicating mono to
// stereo as needed).
//
// Threads: a sink's OnData runs on the library's audio threads and converts in its own buffers,
// so one sink serves one delivering track at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "fenla_rtc/media_stream.h"
#include "fenla_rtc/resampler.h"
#include "webrtc/media_stream_interface.h"

namespace fenla_rtc {

// The room client's audio sink.
class AudioSinkWrapper {
 public:
  virtual ~AudioSinkWrapper() = default;
  // `samples` (interleaved, frames × channels) is valid only during the call.
  virtual void on_data(std::span<const std::int16_t> samples, std::int32_t sample_rate,
                       std::size_t channels, std::size_t frames) = 0;
};

class NativeAudioSink : public webrtc::AudioTrackSinkInterface {
 public:
  // The most samples one converted 10 ms block holds, and the most channels.
  static constexpr std::size_t kMaxSamples = 7680;
  static constexpr std::size_t kMaxChannels = 16;

  NativeAudioSink(std::unique_ptr<AudioSinkWrapper> observer, std::int32_t sample_rate,
                  std::int32_t channels);
  ~NativeAudioSink() override;

  using webrtc::AudioTrackSinkInterface::OnData;
  void OnData(const void* audio_data, int bits_per_sample, int sample_rate,
              std::size_t number_of_channels, std::size_t number_of_frames) override;

 private:
  std::unique_ptr<AudioSinkWrapper> observer_;
  const std::int32_t sample_rate_;
  const std::int32_t channels_;
  const std::size_t frames_;  // sample_rate_ / 100
  std::vector<std::int16_t> frame_;
  std::vector<float> in_, out_;
  std::vector<std::unique_ptr<PushResampler>> resamplers_;
  int resampler_in_rate_ = 0;
  std::size_t resampler_in_frames_ = 0;
};

// Empty when the asked format is not one it can convert into: a rate or channel count of 0 or
// less, more than 16 channels, or a 10 ms block over 7680 samples.
std::shared_ptr<NativeAudioSink> new_native_audio_sink(std::unique_ptr<AudioSinkWrapper> observer,
                                                       std::int32_t sample_rate,
                                                       std::int32_t channels);

class AudioTrack : public MediaStreamTrack {
 public:
  AudioTrack(std::shared_ptr<RtcRuntime> runtime,
             webrtc::scoped_refptr<webrtc::AudioTrackInterface> track);
  // Detaches every sink it attached.
  ~AudioTrack() override;

  void add_sink(const std::shared_ptr<NativeAudioSink>& sink);
  void remove_sink(const std::shared_ptr<NativeAudioSink>& sink);

 private:
  webrtc::AudioTrackInterface* audio() const {
    return static_cast<webrtc::AudioTrackInterface*>(track_.get());
  }
  std::mutex sink_lock_;
  std::vector<std::shared_ptr<NativeAudioSink>> sinks_;
};

class AudioTrackSource {
 public:
  explicit AudioTrackSource(webrtc::scoped_refptr<webrtc::AudioSourceInterface> source)
      : source_(std::move(source)) {}
  webrtc::scoped_refptr<webrtc::AudioSourceInterface> get() const { return source_; }

 private:
  webrtc::scoped_refptr<webrtc::AudioSourceInterface> source_;
};

std::shared_ptr<MediaStreamTrack> audio_to_media(const std::shared_ptr<AudioTrack>& track);
std::shared_ptr<AudioTrack> media_to_audio(const std::shared_ptr<MediaStreamTrack>& track);

}  // namespace fenla_rtc
