/*
 * Converts a track's 16-bit blocks to the format an observer asked for, and manages which sinks a
 * track feeds. A block already in that format passes straight through; others are split into float
 * channels, resampled one by one and interleaved again. The conversion relies on limits that
 * new_native_audio_sink() checks beforehand. The library gets raw sink pointers, so AudioTrack
 * shares ownership of each sink while it is attached.
 */
#include "fenla_rtc/audio_track.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "fenla_rtc/webrtc.h"
#include "webrtc/logging.h"

namespace fenla_rtc {

NativeAudioSink::NativeAudioSink(std::unique_ptr<AudioSinkWrapper> observer,
                                 std::int32_t sample_rate, std::int32_t channels)
    : observer_(std::move(observer)),
      sample_rate_(sample_rate),
      channels_(channels),
      frames_(std::size_t(sample_rate / 100)),
      frame_(kMaxSamples) {}

NativeAudioSink::~NativeAudioSink() = default;

void NativeAudioSink::OnData(const void* audio_data, int bits_per_sample, int sample_rate,
                             std::size_t channels, std::size_t frames) {
  // The data is read as 16-bit integers below, so another width would be misread.
  if (bits_per_sample != 16) {
    RTC_LOG(LS_ERROR) << "Check failed: 16 == bits_per_sample";
    std::fprintf(stderr, "Check failed: 16 == bits_per_sample\n");
    std::abort();
  }
  const auto* samples = static_cast<const std::int16_t*>(audio_data);
  // This path keeps the incoming frame count, even when it is not 10 ms.
  if (sample_rate == sample_rate_ && channels == std::size_t(channels_)) {
    observer_->on_data({samples, channels * frames}, sample_rate, channels, frames);
    return;
  }
  // With no channels, `reached - 1` below would wrap around.
  if (channels == 0 || frames == 0 || channels > kMaxChannels) return;

  // Down-mix to the wanted count: mono is the mean of every channel, more keep the first ones.
  std::size_t reached = std::min(channels, std::size_t(channels_));
  in_.resize(reached * frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::int16_t* in = samples + f * channels;
    if (reached == 1 && channels > 1) {
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += in[c];
      // Stereo samples 1000 and 3000 give 2000 / 32768, about 0.061.
      in_[f] = sum / float(channels) / 32768.0f;
    } else {
      for (std::size_t c = 0; c < reached; ++c) in_[c * frames + f] = in[c] / 32768.0f;
    }
  }

  // Resample each channel to one 10 ms block at the wanted rate.
  out_.resize(reached * frames_);
  if (sample_rate == sample_rate_ && frames == frames_) {
    out_ = in_;
  } else {
    // The output format is const, so only input changes force a rebuild.
    if (resampler_in_rate_ != sample_rate || resampler_in_frames_ != frames ||
        resamplers_.size() != reached) {
      resamplers_.clear();
      for (std::size_t c = 0; c < reached; ++c) {
        auto resampler = PushResampler::create(sample_rate, frames, sample_rate_, frames_);
        if (!resampler.ok()) {
          RTC_LOG(LS_ERROR) << "NativeAudioSink: " << resampler.error().to_string();
          // An empty list never equals `reached`, so the next block tries again; this one is
          // dropped.
          resamplers_.clear();
          return;
        }
        resamplers_.push_back(std::move(*resampler));
      }
      resampler_in_rate_ = sample_rate;
      resampler_in_frames_ = frames;
    }
    for (std::size_t c = 0; c < reached; ++c) {
      resamplers_[c]->Resample(in_.data() + c * frames, frames, out_.data() + c * frames_, frames_);
    }
  }

  // Only mono is widened, and only to stereo: 2 channels in with 4 wanted still delivers 2.
  std::size_t out_channels = reached == 1 && channels_ == 2 ? 2 : reached;
  for (std::size_t f = 0; f < frames_; ++f) {
    for (std::size_t c = 0; c < out_channels; ++c) {
      float v = out_[std::min(c, reached - 1) * frames_ + f] * 32768.0f;
      // A value of 1.0 scales to 32768, one above the 16-bit maximum, and is clamped to 32767.
      frame_[f * out_channels + c] = std::int16_t(std::clamp(std::lround(v), -32768L, 32767L));
    }
  }
  observer_->on_data({frame_.data(), out_channels * frames_}, sample_rate_, out_channels, frames_);
}

std::shared_ptr<NativeAudioSink> new_native_audio_sink(std::unique_ptr<AudioSinkWrapper> observer,
                                                       std::int32_t sample_rate,
                                                       std::int32_t channels) {
  // A rate under 100 would make a block of 0 frames. 48000 Hz with 16 channels is 480 × 16 = 7680
  // samples and just fits.
  if (!observer || sample_rate < 100 || channels <= 0 ||
      std::size_t(channels) > NativeAudioSink::kMaxChannels ||
      std::size_t(sample_rate / 100) * std::size_t(channels) > NativeAudioSink::kMaxSamples) {
    return nullptr;
  }
  return std::make_shared<NativeAudioSink>(std::move(observer), sample_rate, channels);
}

AudioTrack::AudioTrack(std::shared_ptr<RtcRuntime> runtime,
                       webrtc::scoped_refptr<webrtc::AudioTrackInterface> track)
    : MediaStreamTrack(std::move(runtime), std::move(track)) {}

AudioTrack::~AudioTrack() {
  std::lock_guard lock(sink_lock_);
  // The library's track is reference-counted and may outlive this object, so it must drop its raw
  // pointers before the sinks can go.
  for (const auto& sink : sinks_) audio()->RemoveSink(sink.get());
  sinks_.clear();
}

void AudioTrack::add_sink(const std::shared_ptr<NativeAudioSink>& sink) {
  if (!sink) return;
  std::lock_guard lock(sink_lock_);
  audio()->AddSink(sink.get());
  sinks_.push_back(sink);
}

void AudioTrack::remove_sink(const std::shared_ptr<NativeAudioSink>& sink) {
  if (!sink) return;
  std::lock_guard lock(sink_lock_);
  audio()->RemoveSink(sink.get());
  std::erase(sinks_, sink);
}

std::shared_ptr<MediaStreamTrack> audio_to_media(const std::shared_ptr<AudioTrack>& track) {
  return track;
}

std::shared_ptr<AudioTrack> media_to_audio(const std::shared_ptr<MediaStreamTrack>& track) {
  // Gives an empty pointer for a null track or one that is not audio.
  return std::dynamic_pointer_cast<AudioTrack>(track);
}

}  // namespace fenla_rtc
