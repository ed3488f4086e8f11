/*
 * Lays the channels out back to back in one allocation made up front, so reshaping only changes
 * two counts.
 */
#include "fenla_rtc/audio_buffer.h"

namespace fenla_rtc {

AudioBuffer::AudioBuffer(std::size_t max_frames, std::size_t max_channels)
    : max_frames_(max_frames),
      frames_(max_frames),
      channels_(max_channels),
      samples_(max_frames * max_channels, 0.0f),
      pointers_(max_channels) {
  // Channels start `max_frames` apart whatever the current shape, so set_shape() leaves these
  // pointers valid.
  for (std::size_t c = 0; c < max_channels; ++c) pointers_[c] = samples_.data() + c * max_frames;
}

bool AudioBuffer::set_shape(std::size_t frames, std::size_t channels) {
  if (frames > max_frames_ || channels > pointers_.size()) return false;
  frames_ = frames;
  channels_ = channels;
  return true;
}

}  // namespace fenla_rtc
