// One block of captured audio as the audio processing holds it: non-interleaved float channels
// on the 16-bit scale (full scale ±32768).
#pragma once

#include <cstddef>
#include <vector>

namespace fenla_rtc {

class AudioBuffer {
 public:
  // Room for up to `max_frames` × `max_channels`, shaped to all of it; allocates only here.
  AudioBuffer(std::size_t max_frames, std::size_t max_channels);

  // Reshapes within the room given at construction; false (and unchanged) when it does not fit.
  bool set_shape(std::size_t frames, std::size_t channels);

  std::size_t num_frames() const { return frames_; }
  std::size_t num_channels() const { return channels_; }
  float* const* channels() { return pointers_.data(); }
  const float* const* channels() const { return pointers_.data(); }
  float* channel(std::size_t i) { return pointers_[i]; }
  const float* channel(std::size_t i) const { return pointers_[i]; }

 private:
  std::size_t max_frames_;
  std::size_t frames_;
  std::size_t channels_;
  std::vector<float> samples_;
  std::vector<float*> pointers_;
};

}  // namespace fenla_rtc
