// The per-frame pixel work of video: a 1080p I420 frame scaled to 720p and converted to the
// biplanar format the engine carries, beside a plain copy of the same bytes (the memory
// bandwidth it cannot beat). The report gives both and their ratio; the aim is within 3x.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from.h>
#include <libyuv/scale.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "apple/pixel_buffer.h"
#include "fenla_core/pixel_buffer.h"

namespace {

constexpr int kSrcW = 1920, kSrcH = 1080, kDstW = 1280, kDstH = 720;

struct Frames {
  std::vector<std::uint8_t> y, u, v;                // 1080p I420
  std::vector<std::uint8_t> sy, su, sv;             // 720p I420
  apple::CVPixelBufferRef nv12 = nullptr;           // 720p '420f'
  Frames()
      : y(kSrcW * kSrcH, 90), u(kSrcW * kSrcH / 4, 120), v(kSrcW * kSrcH / 4, 140),
        sy(kDstW * kDstH), su(kDstW * kDstH / 4), sv(kDstW * kDstH / 4) {
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::uint8_t(i * 7);
    apple::CVPixelBufferCreate(nullptr, kDstW, kDstH,
                               apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &nv12);
  }
  ~Frames() { apple::CVPixelBufferRelease(nv12); }
};

void scale_and_convert(Frames& f, libyuv::FilterMode filter = libyuv::kFilterBilinear) {
  libyuv::I420Scale(f.y.data(), kSrcW, f.u.data(), kSrcW / 2, f.v.data(), kSrcW / 2, kSrcW, kSrcH,
                    f.sy.data(), kDstW, f.su.data(), kDstW / 2, f.sv.data(), kDstW / 2, kDstW,
                    kDstH, filter);
  apple::CVPixelBufferLockBaseAddress(f.nv12, 0);
  libyuv::I420ToNV12(
      f.sy.data(), kDstW, f.su.data(), kDstW / 2, f.sv.data(), kDstW / 2,
      static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(f.nv12, 0)),
      int(apple::CVPixelBufferGetBytesPerRowOfPlane(f.nv12, 0)),
      static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(f.nv12, 1)),
      int(apple::CVPixelBufferGetBytesPerRowOfPlane(f.nv12, 1)), kDstW, kDstH);
  apple::CVPixelBufferUnlockBaseAddress(f.nv12, 0);
}

// Copies the same source bytes the scaler reads.
void copy_bytes(Frames& f, std::vector<std::uint8_t>& out) {
  std::memcpy(out.data(), f.y.data(), f.y.size());
  std::memcpy(out.data() + f.y.size(), f.u.data(), f.u.size());
  std::memcpy(out.data() + f.y.size() + f.u.size(), f.v.data(), f.v.size());
}

void BM_Scale1080pTo720pNv12(benchmark::State& state) {
  Frames f;
  for (auto _ : state) {
    scale_and_convert(f);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(kSrcW * kSrcH * 3 / 2));
}
BENCHMARK(BM_Scale1080pTo720pNv12)->Unit(benchmark::kMicrosecond);

void BM_MemcpyOf1080pI420(benchmark::State& state) {
  Frames f;
  std::vector<std::uint8_t> out(f.y.size() + f.u.size() + f.v.size());
  for (auto _ : state) {
    copy_bytes(f, out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(out.size()));
}
BENCHMARK(BM_MemcpyOf1080pI420)->Unit(benchmark::kMicrosecond);

// Both in one run, reported as the ratio of their mean times per frame; the argument is the
// scaling filter (0 point sampling, 2 bilinear).
void BM_ScaleToCopyRatio(benchmark::State& state) {
  const auto filter = libyuv::FilterMode(state.range(0));
  Frames f;
  std::vector<std::uint8_t> out(f.y.size() + f.u.size() + f.v.size());
  using Clock = std::chrono::steady_clock;
  Clock::duration scaling{}, copying{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    scale_and_convert(f, filter);
    auto t1 = Clock::now();
    copy_bytes(f, out);
    auto t2 = Clock::now();
    benchmark::ClobberMemory();
    scaling += t1 - t0;
    copying += t2 - t1;
  }
  const double n = double(state.iterations());
  state.counters["scale_us"] = std::chrono::duration<double, std::micro>(scaling).count() / n;
  state.counters["memcpy_us"] = std::chrono::duration<double, std::micro>(copying).count() / n;
  state.counters["ratio"] = copying.count() > 0 ? double(scaling.count()) / double(copying.count()) : 0;
}
BENCHMARK(BM_ScaleToCopyRatio)->Arg(libyuv::kFilterNone)->Arg(libyuv::kFilterBilinear)->Unit(benchmark::kMicrosecond);

}  // namespace
