// Recording: (1) an hour of four voices through the recording loop, clock moved 10 ms per pass at
// full speed, writing the mix and the four voices' files, against the same work done by the
// ffmpeg program with the same AAC settings; (2) one 10 ms block of the mixer for four speakers.
//
// FENLA_RECORD_BENCH_MINUTES shortens (1) for a quick look; 60 by default.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/async.h"
#include "fenla_core/record.h"

namespace {

namespace fs = std::filesystem;
namespace async = base::async;
using fenla_core::audio_tap::Speaker;
using fenla_core::audio_tap::VoiceFrame;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr std::size_t kBlock = 480;

int minutes() {
  const char* m = std::getenv("FENLA_RECORD_BENCH_MINUTES");
  return m ? std::max(1, std::atoi(m)) : 60;
}

// Voice `v` at sample `i`: bursts of a buzz with harmonics, a pause between, a quiet noise floor.
float voice_sample(int v, std::size_t i) {
  const double t = double(i) / kRate;
  const double f0 = 110.0 + 35.0 * v;
  const std::size_t block = i / kBlock;
  const bool voiced = ((block + std::size_t(v) * 17) / 40) % 4 == std::size_t(v) % 4;
  double s = 0.002 * std::sin(double(i) * 12.9898 + v);
  if (voiced) {
    for (int h = 1; h <= 6; ++h) s += 0.08 * std::sin(2 * M_PI * f0 * h * t) / h;
  }
  return float(s);
}

void write_wav(const std::string& path, int v, std::size_t samples) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t x) { f.write(reinterpret_cast<const char*>(&x), 4); };
  auto u16 = [&](uint16_t x) { f.write(reinterpret_cast<const char*>(&x), 2); };
  const uint32_t bytes = uint32_t(samples * 2);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  std::vector<int16_t> buf(kRate);
  for (std::size_t at = 0; at < samples; at += buf.size()) {
    const std::size_t n = std::min(buf.size(), samples - at);
    for (std::size_t i = 0; i < n; ++i) {
      buf[i] = int16_t(std::lround(std::clamp(voice_sample(v, at + i), -1.0f, 1.0f) * 32767));
    }
    f.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(n * 2));
  }
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_RecordAnHourOfFourVoices(benchmark::State& state) {
  const std::size_t samples = std::size_t(minutes()) * 60 * kRate;
  const fs::path dir = fs::temp_directory_path() / ("fenla-record-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (int v = 0; v < 4; ++v) write_wav((dir / ("v" + std::to_string(v + 1) + ".wav")).string(), v, samples);

  for (auto _ : state) {
    fs::remove_all(dir / "ours");
    fs::create_directories(dir / "ours");
    // Ours: the recording loop on a thread of its own, the clock moved on after every pass.
    const auto began = std::chrono::steady_clock::now();
    double ours = 0;
    {
      async::clock::PauseGuard paused;
      auto hub = std::make_shared<fenla_core::audio_tap::Hub>();
      auto listener = fenla_core::audio_tap::listen(hub);
      auto writer = fenla_core::record_mac::MediaWriter::create((dir / "ours/mix.m4a").string(),
                                                                std::nullopt);
      if (!writer.ok()) {
        state.SkipWithError(writer.error().to_string().c_str());
        break;
      }
      std::mutex m;
      std::condition_variable cv;
      std::uint64_t passes = 0;
      std::atomic<bool> stop{false};
      fenla_core::record::RunOptions options;
      options.after_pass = [&](std::uint64_t) {
        std::lock_guard lock(m);
        ++passes;
        cv.notify_all();
      };
      fenla_core::record::VoicesInput voices{(dir / "ours/voices").string(),
                                             [](const Speaker& s) {
                                               return s.identity() ? *s.identity() : "me";
                                             }};
      std::optional<base::Result<fenla_core::record::Saved>> saved;
      std::thread recorder([&] {
        saved = fenla_core::record::run(std::move(listener), std::nullopt, std::move(*writer),
                                        voices, stop, (dir / "ours/mix.m4a").string(), options);
      });
      // A writer waiting for its encoder sleeps 2 ms on the clock: move it on by 1 ms whenever
      // the pass takes a while.
      auto wait_pass = [&](std::uint64_t n) {
        std::unique_lock lock(m);
        while (!cv.wait_for(lock, 1ms, [&] { return passes >= n; })) {
          lock.unlock();
          async::clock::advance(1ms);
          lock.lock();
        }
      };
      wait_pass(1);
      const Speaker who[4] = {Speaker::local(), Speaker::remote("v2"), Speaker::remote("v3"),
                              Speaker::remote("v4")};
      const std::size_t blocks = samples / kBlock;
      for (std::size_t b = 0; b < blocks; ++b) {
        for (int v = 0; v < 4; ++v) {
          VoiceFrame f{std::vector<float>(kBlock), who[v]};
          for (std::size_t i = 0; i < kBlock; ++i) f.samples[i] = voice_sample(v, b * kBlock + i);
          hub->send(std::move(f), true);
        }
        async::clock::advance(10ms);
        wait_pass(b + 2);
      }
      stop = true;
      async::clock::advance(10ms);
      recorder.join();
      ours = seconds_since(began);
      if (!saved || !saved->ok()) {
        state.SkipWithError("the recording failed");
        break;
      }
    }
    // The ffmpeg program doing the same files from the WAVs.
    fs::remove_all(dir / "theirs");
    fs::create_directories(dir / "theirs");
    const std::string cmd =
        "cd '" + dir.string() + "' && ffmpeg -hide_banner -nostdin -y -i v1.wav -i v2.wav -i v3.wav -i v4.wav "
        "-filter_complex \"[0:a][1:a][2:a][3:a]amix=inputs=4:duration=longest:normalize=0[mix]\" "
        "-map \"[mix]\" -c:a aac -b:a 64k -f ipod theirs/mix.m4a "
        "-map 0:a -c:a aac -b:a 64k -f ipod theirs/v1.m4a -map 1:a -c:a aac -b:a 64k -f ipod theirs/v2.m4a "
        "-map 2:a -c:a aac -b:a 64k -f ipod theirs/v3.m4a -map 3:a -c:a aac -b:a 64k -f ipod theirs/v4.m4a "
        "-loglevel error";
    const auto ff_began = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double theirs = seconds_since(ff_began);
    if (rc != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    state.SetIterationTime(ours);
    state.counters["ours_s"] = ours;
    state.counters["ffmpeg_s"] = theirs;
    state.counters["ratio"] = ours / theirs;
    state.counters["minutes"] = minutes();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_RecordAnHourOfFourVoices)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_MixFourSpeakers(benchmark::State& state) {
  fenla_core::record::Mixer mixer;
  fenla_core::record::VoiceBlocks voices;
  const Speaker who[4] = {Speaker::local(), Speaker::remote("v2"), Speaker::remote("v3"),
                          Speaker::remote("v4")};
  std::array<float, kBlock> out;
  std::vector<VoiceFrame> frames;
  for (int v = 0; v < 4; ++v) {
    VoiceFrame f{std::vector<float>(kBlock), who[v]};
    for (std::size_t i = 0; i < kBlock; ++i) f.samples[i] = voice_sample(v, i);
    frames.push_back(std::move(f));
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& f : frames) mixer.push(f);
    state.ResumeTiming();
    mixer.mix(out.data(), &voices);
    benchmark::DoNotOptimize(out);
    voices.clear();
  }
}
BENCHMARK(BM_MixFourSpeakers)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
