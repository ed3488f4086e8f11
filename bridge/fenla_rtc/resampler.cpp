#include "fenla_rtc/resampler.h"

#include <fmt/format.h>
#include <soxr.h>

#include <algorithm>

namespace fenla_rtc {
namespace {

soxr_t make_soxr(int in_rate, int out_rate, soxr_error_t* error) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // 16-bit quality (a windowed sinc with 96 dB of alias rejection) is ample for a microphone, and
  // with small transforms it hands its output over in small chunks, so the reserve (the latency
  // added) stays a few milliseconds.
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = 6;
  runtime.log2_large_dft_size = 8;
  return soxr_create(in_rate, out_rate, 1, error, &io, &quality, &runtime);
}

}  // namespace

base::Result<std::unique_ptr<PushResampler>> PushResampler::create(int in_rate,
                                                                   std::size_t in_frames,
                                                                   int out_rate,
                                                                   std::size_t out_frames) {
  if (in_rate <= 0 || out_rate <= 0 || in_frames == 0 || out_frames == 0) {
    return base::Error(fmt::format("cannot resample {} frames at {} Hz to {} frames at {} Hz",
                                   in_frames, in_rate, out_frames, out_rate));
  }
  // soxr hands its output over in chunks of its own. Run a twin on silence to learn how far the
  // output can fall behind the blocks' schedule and how large a chunk gets; the pattern repeats,
  // so a few hundred blocks show all of it.
  soxr_error_t error = nullptr;
  soxr_t probe = make_soxr(in_rate, out_rate, &error);
  if (!probe) return base::Error(fmt::format("soxr: {}", error ? error : "cannot create"));
  std::vector<float> silence(in_frames, 0.0f);
  std::vector<float> out(out_frames * 8 + 4096);
  long long fill = 0;
  long long lowest = 0;
  std::size_t largest = 0;
  for (int block = 0; block < 300; ++block) {
    std::size_t used = 0;
    std::size_t made = 0;
    soxr_process(probe, silence.data(), in_frames, &used, out.data(), out.size(), &made);
    largest = std::max(largest, made);
    fill += static_cast<long long>(made) - static_cast<long long>(out_frames);
    lowest = std::min(lowest, fill);
  }
  soxr_delete(probe);

  std::unique_ptr<PushResampler> r(new PushResampler);
  r->soxr_ = make_soxr(in_rate, out_rate, &error);
  if (!r->soxr_) return base::Error(fmt::format("soxr: {}", error ? error : "cannot create"));
  r->out_frames_ = out_frames;
  r->reserve_ = static_cast<std::size_t>(-lowest);
  r->chunk_.assign(out.size(), 0.0f);
  r->ring_.assign(r->reserve_ + largest + out.size() + 2 * out_frames, 0.0f);
  r->fill_ = r->reserve_;  // the reserve starts as silence
  return r;
}

PushResampler::~PushResampler() {
  if (soxr_) soxr_delete(soxr_);
}

void PushResampler::push(const float* data, std::size_t n) {
  const std::size_t cap = ring_.size();
  if (n > cap) {
    data += n - cap;
    n = cap;
  }
  if (fill_ + n > cap) {  // only a caller pushing longer blocks than promised gets here
    std::size_t drop = fill_ + n - cap;
    head_ = (head_ + drop) % cap;
    fill_ -= drop;
  }
  std::size_t tail = (head_ + fill_) % cap;
  for (std::size_t i = 0; i < n; ++i) {
    ring_[tail] = data[i];
    if (++tail == cap) tail = 0;
  }
  fill_ += n;
}

void PushResampler::Resample(const float* in, std::size_t in_count, float* out,
                             std::size_t out_count) {
  std::size_t offered = 0;
  while (offered < in_count) {
    std::size_t used = 0;
    std::size_t made = 0;
    soxr_process(soxr_, in + offered, in_count - offered, &used, chunk_.data(), chunk_.size(),
                 &made);
    push(chunk_.data(), made);
    offered += used;
    if (used == 0 && made == 0) break;
  }

  const std::size_t cap = ring_.size();
  std::size_t take = std::min(fill_, out_count);
  for (std::size_t i = 0; i < take; ++i) {
    out[i] = ring_[head_];
    if (++head_ == cap) head_ = 0;
  }
  fill_ -= take;
  std::fill(out + take, out + out_count, 0.0f);
}

}  // namespace fenla_rtc
