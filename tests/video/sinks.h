// Frame sinks that keep what they are shown, for the video scenarios.
#pragma once

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <vector>

#include "apple/pixel_buffer.h"
#include "fenla_core/pixel_buffer.h"
#include "fenla_core/video.h"
#include "fenla_rtc/video_frame.h"

namespace fenla_core::testing_support {

// Full-range luma of an sRGB colour, as libyuv's J420 computes it (within rounding).
inline int luma_of(std::uint32_t rgb) {
  const int r = int(rgb >> 16 & 0xFF), g = int(rgb >> 8 & 0xFF), b = int(rgb & 0xFF);
  return (77 * r + 150 * g + 29 * b + 128) >> 8;
}

struct SeenFrame {
  std::uint32_t width = 0, height = 0;
  std::int64_t timestamp_us = 0;
  apple::CVPixelBufferRef pixels = nullptr;  // the captured buffer itself, when it came uncopied
  std::shared_ptr<const livekit::I420Buffer> planar;
};

// Keeps every frame (retaining a native frame's pixel buffer); `delay` makes it a slow view.
class KeepingSink final : public video::FrameSink {
 public:
  explicit KeepingSink(std::chrono::milliseconds delay = {}) : delay_(delay) {}
  ~KeepingSink() override {
    for (auto& f : frames_) apple::CVPixelBufferRelease(f.pixels);
  }
  void on_frame(const livekit::VideoFrame& frame) override {
    SeenFrame seen;
    seen.timestamp_us = frame.timestamp_us;
    // A decoded remote frame has both forms; a captured one only its pixel buffer.
    if (frame.native) {
      seen.width = std::uint32_t(frame.native->width());
      seen.height = std::uint32_t(frame.native->height());
      seen.pixels = apple::CVPixelBufferRetain(
          fenla_rtc::native_buffer_to_platform_image_buffer(*frame.native));
    }
    if (frame.buffer) {
      seen.width = frame.buffer->width;
      seen.height = frame.buffer->height;
      seen.planar = frame.buffer;
    }
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    std::lock_guard lock(m_);
    if (frames_.size() >= 400) {
      apple::CVPixelBufferRelease(frames_.front().pixels);
      frames_.erase(frames_.begin());
    }
    frames_.push_back(seen);
    ++count_;
  }
  std::size_t count() const {
    std::lock_guard lock(m_);
    return count_;
  }
  SeenFrame last() const {
    std::lock_guard lock(m_);
    return frames_.empty() ? SeenFrame{} : frames_.back();
  }
  std::vector<SeenFrame> frames() const {
    std::lock_guard lock(m_);
    return frames_;
  }

 private:
  std::chrono::milliseconds delay_;
  mutable std::mutex m_;
  std::vector<SeenFrame> frames_;
  std::size_t count_ = 0;
};

// How closely the planar frame holds a test picture (with `chroma`) of the synthetic sources:
// the PSNR in dB of its luma against the closest of the first `up_to` pictures, 0 when its
// chroma is not the picture's. A picture through the codec scores 30 dB or more; another one
// well under 20.
inline double pattern_psnr(const livekit::I420Buffer& b, std::uint16_t chroma,
                           std::int64_t up_to = 3000) {
  // Chroma first: the left column of each band, within what the codec moves it.
  for (std::uint32_t r = 4; r + 4 < b.height / 2; r += 45) {
    std::int64_t near = 0;
    for (std::int64_t n = 0; n < up_to && !near; n += 30) {
      const unsigned f = unsigned(((n / 30) + (r / 45)) % 4) * 24;
      const int cb = int(std::min((chroma & 0xFFu) + f, 255u));
      const int cr = int((chroma >> 8) >= f ? (chroma >> 8) - f : 0);
      const std::size_t at = std::size_t(r) * b.chroma_width() + 8;
      near = std::abs(b.u[at] - cb) <= 6 && std::abs(b.v[at] - cr) <= 6;
    }
    if (!near) return 0;
  }
  double best = 0;
  for (std::int64_t n = 0; n < up_to; ++n) {
    double sum = 0;
    std::size_t count = 0;
    for (std::uint32_t y = 0; y < b.height; y += 3) {
      const int want = int(((4 * n + y) / 3) % 256);
      for (std::uint32_t x = 0; x < b.width; x += 7) {
        const double d = double(b.y[std::size_t(y) * b.width + x]) - want;
        sum += d * d;
        ++count;
      }
    }
    const double mse = sum / double(std::max<std::size_t>(count, 1));
    best = std::max(best, mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
  }
  return best;
}

}  // namespace fenla_core::testing_support
