// A mono push resampler: one block of a fixed length in, one block of a fixed length out, with a
// windowed-sinc filter (libsoxr) whose state carries over from block to block.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/error.h"

struct soxr;

namespace fenla_rtc {

class PushResampler {
 public:
  // Converts blocks of `in_frames` at `in_rate` into blocks of `out_frames` at `out_rate`; the
  // two lengths must span the same time (10 ms blocks: rate / 100).
  static base::Result<std::unique_ptr<PushResampler>> create(int in_rate, std::size_t in_frames,
                                                             int out_rate, std::size_t out_frames);
  ~PushResampler();
  PushResampler(const PushResampler&) = delete;
  PushResampler& operator=(const PushResampler&) = delete;

  // Reads `in_count` samples and writes exactly `out_count`. Allocates nothing. A block of another
  // length than the one given at creation still yields `out_count` samples (padded with silence
  // or trimmed), so a wrong caller degrades the sound, never memory.
  void Resample(const float* in, std::size_t in_count, float* out, std::size_t out_count);

  // Output frames held back so that every block gets its samples although the filter hands its
  // output over in chunks; part of the output's lag behind the input.
  std::size_t reserve_frames() const { return reserve_; }

 private:
  PushResampler() = default;
  void push(const float* data, std::size_t n);

  soxr* soxr_ = nullptr;
  std::size_t out_frames_ = 0;
  // A ring of resampled samples waiting to be handed out.
  std::vector<float> ring_;
  std::size_t head_ = 0;  // next sample to hand out
  std::size_t fill_ = 0;
  std::vector<float> chunk_;  // soxr's output of one call
  std::size_t reserve_ = 0;
};

}  // namespace fenla_rtc
