#include "webrtc/audio_processing.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace webrtc {

void ResampleBlock(const std::int16_t* in, std::size_t in_frames, int in_rate, std::int16_t* out,
              std::size_t out_frames, int out_rate, int channels) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t done = 0;
  soxr_oneshot(in_rate, out_rate, unsigned(channels), in, in_frames, nullptr, out, out_frames,
               &done, &io, &quality, nullptr);
  std::fill(out + done * std::size_t(channels), out + out_frames * std::size_t(channels), 0);
}

int AudioProcessing::processing_rate(int device_rate) const {
  return std::min(device_rate, config_.pipeline.maximum_internal_processing_rate);
}

void AudioProcessing::ProcessCapture(std::int16_t* samples, std::size_t frames, int channels,
                                     int rate) {
  if (!post_) return;
  int processing = processing_rate(rate);
  if (processing == rate) return post_(samples, frames, channels, rate);
  std::size_t processing_frames = std::size_t(processing / 100);
  scratch_.resize(processing_frames * std::size_t(channels));
  ResampleBlock(samples, frames, rate, scratch_.data(), processing_frames, processing, channels);
  post_(scratch_.data(), processing_frames, channels, processing);
  ResampleBlock(scratch_.data(), processing_frames, processing, samples, frames, rate, channels);
}

}  // namespace webrtc
