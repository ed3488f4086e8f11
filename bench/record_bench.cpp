// Recording: (1) an hour of four voices through the recording loop, clock moved 10 ms per pass at
// full speed, writing the mix and the four voices' files, against the same work done by the
// ffmpeg program with the same AAC settings; (2) one 10 ms block of the mixer for four speakers;
// (3) ten minutes of a shared 1920x1200 screen (15 frames a second, as a share starts) with its
// sound written by the recording's writer at full speed, against the ffmpeg program encoding the
// same frames with the same settings: CPU seconds, memory, threads, and the file checked whole
// with ffprobe and a full decode.
//
// FENLA_RECORD_BENCH_MINUTES shortens (1) for a quick look, 60 by default;
// FENLA_RECORD_BENCH_SCREEN_MINUTES shortens (3), 10 by default.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "apple/av_asset_writer.h"
#include "base/async.h"
#include "base/frame_memory.h"
#include "fenla_core/record.h"
#include "fenla_core/record_mac.h"
#include "proc_usage.h"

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

// --- (3) a shared screen recorded

constexpr int kScreenW = 1920, kScreenH = 1200, kScreenFps = 15;

int screen_minutes() {
  const char* m = std::getenv("FENLA_RECORD_BENCH_SCREEN_MINUTES");
  return m ? std::max(1, std::atoi(m)) : 10;
}

double thread_cpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A desktop as people share it: a still background and windows of text, where each second a
// line of text is added to one window and a clock changes, and the pointer moves a little every
// frame. NV12, full range.
class Screen {
 public:
  Screen() : base_(std::size_t(kScreenW) * kScreenH * 3 / 2) {
    std::uint8_t* y = base_.data();
    std::uint8_t* uv = y + std::size_t(kScreenW) * kScreenH;
    for (int r = 0; r < kScreenH; ++r) {
      for (int c = 0; c < kScreenW; ++c) y[r * kScreenW + c] = std::uint8_t(60 + r * 60 / kScreenH);
    }
    for (int r = 0; r < kScreenH / 2; ++r) {
      for (int c = 0; c < kScreenW; c += 2) {
        uv[r * kScreenW + c] = 150;
        uv[r * kScreenW + c + 1] = 110;
      }
    }
    // Three windows, white, with lines of "words" in them.
    const int windows[3][4] = {{80, 60, 900, 700}, {1000, 120, 820, 520}, {300, 700, 1200, 440}};
    for (int w = 0; w < 3; ++w) {
      const auto [x0, y0, ww, wh] = windows[w];
      fill(y, x0, y0, ww, wh, 245);
      fill(y, x0, y0, ww, 28, 200);  // title bar
      for (int line = 0; line * 22 + 44 < wh - 10; ++line)
        text_line(y, x0 + 16, y0 + 44 + line * 22, ww - 32, w * 97 + line);
    }
  }

  // Frame `n` into a pixel buffer of the screen's size.
  void draw(int n, apple::CVPixelBufferRef b) const {
    apple::CVPixelBufferLockBaseAddress(b, 0);
    for (int plane = 0; plane < 2; ++plane) {
      auto* dst = static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(b, plane));
      const std::size_t stride = apple::CVPixelBufferGetBytesPerRowOfPlane(b, plane);
      const std::uint8_t* src = base_.data() + (plane ? std::size_t(kScreenW) * kScreenH : 0);
      for (int r = 0; r < (plane ? kScreenH / 2 : kScreenH); ++r) {
        std::memcpy(dst + r * stride, src + std::size_t(r) * kScreenW, kScreenW);
      }
    }
    auto* y = static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(b, 0));
    const int stride = int(apple::CVPixelBufferGetBytesPerRowOfPlane(b, 0));
    const int second = n / kScreenFps;
    // The third window's text grows by a line a second, scrolling once it is full.
    const int lines = std::min(second % 60, 18);
    for (int line = 0; line < lines; ++line) {
      text_line(y, 316, 744 + line * 22, 1168, 5000 + second - lines + line, stride);
    }
    // A clock in the corner.
    fill(y, 1780, 1160, 120, 24, 40, stride);
    text_line(y, 1786, 1166, 100, second, stride, 230);
    // The pointer.
    const int px = 400 + (n * 3) % 1000, py = 300 + (n * 2) % 500;
    fill(y, px, py, 12, 18, 10, stride);
    apple::CVPixelBufferUnlockBaseAddress(b, 0);
  }

 private:
  static void fill(std::uint8_t* y, int x, int top, int w, int h, std::uint8_t v,
                   int stride = kScreenW) {
    for (int r = top; r < std::min(top + h, kScreenH); ++r) {
      std::memset(y + std::size_t(r) * stride + x, v, std::size_t(std::min(w, kScreenW - x)));
    }
  }
  // A line of dark "words" of glyph-like strokes, different for every `seed`.
  static void text_line(std::uint8_t* y, int x, int top, int width, int seed, int stride = kScreenW,
                        std::uint8_t ink = 30) {
    std::uint32_t h = std::uint32_t(seed) * 2654435761u + 1;
    int at = x;
    while (at < x + width - 8) {
      h = h * 1103515245u + 12345u;
      const int word = 3 + int(h >> 28);
      for (int g = 0; g < word && at < x + width - 8; ++g, at += 8) {
        h = h * 1103515245u + 12345u;
        for (int r = 0; r < 12; ++r) {
          const std::uint32_t bits = h >> ((r * 5) % 24);
          for (int c = 0; c < 6; ++c) {
            if ((bits >> c) & 1) y[std::size_t(top + r) * stride + at + c] = ink;
          }
        }
      }
      at += 8;
    }
  }

  std::vector<std::uint8_t> base_;
};

// Runs a shell command, feeding it what `feed` writes; the command's CPU seconds and peak RSS
// (MiB), or nothing when it fails.
std::optional<std::pair<double, double>> run_fed(const std::string& cmd,
                                                 const std::function<bool(std::FILE*)>& feed) {
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  std::FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return std::nullopt;
  const bool fed = feed(p);
  const int rc = ::pclose(p);
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &after);
  if (!fed || rc != 0) return std::nullopt;
  auto secs = [](const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return std::pair{secs(after) - secs(before), double(after.ru_maxrss) / 1024.0};
}

std::string command_output(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void BM_RecordTenMinutesOfAScreen(benchmark::State& state) {
  namespace record_mac = fenla_core::record_mac;
  base::set_up_heap();  // the program's heap and pages
  const int frames = screen_minutes() * 60 * kScreenFps;
  constexpr std::size_t kPerFrame = kRate / kScreenFps;
  const fs::path dir =
      fs::temp_directory_path() / ("fenla-screen-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Screen screen;
  std::vector<apple::CVPixelBufferRef> buffers(3);
  for (auto& b : buffers) {
    apple::CVPixelBufferCreate(nullptr, kScreenW, kScreenH,
                               apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &b);
  }
  std::vector<float> sound(kPerFrame);
  auto sound_at = [&](int n) {
    for (std::size_t i = 0; i < kPerFrame; ++i)
      sound[i] = voice_sample(0, std::size_t(n) * kPerFrame + i);
  };

  for (auto _ : state) {
    fs::remove_all(dir / "ours");
    fs::create_directories(dir / "ours");
    const double rss_start = bench_usage::rss_mib(::getpid());
    const int threads_start = bench_usage::threads_of(::getpid());
    // A short sound file first: FFmpeg's libraries are in the process before the screen's writer.
    {
      auto warm = record_mac::MediaWriter::create((dir / "ours/warm.m4a").string(), std::nullopt);
      if (!warm.ok() || !warm->append_audio(std::vector<float>(kRate, 0.0f)).ok() ||
          !std::move(*warm).finish().ok()) {
        state.SkipWithError("the sound file failed");
        break;
      }
    }
    const double rss_loaded = bench_usage::rss_mib(::getpid());
    const std::string file = (dir / "ours/screen.mp4").string();
    const double cpu_began = bench_usage::own_cpu(), main_began = thread_cpu();
    const auto began = std::chrono::steady_clock::now();
    double rss_peak = rss_loaded;
    int threads_peak = 0;
    {
      auto w = record_mac::MediaWriter::create(
          file, record_mac::VideoSettings{kScreenW, kScreenH, kScreenFps,
                                          fenla_core::record::screen_bit_rate(kScreenFps, false)});
      if (!w.ok()) {
        state.SkipWithError(w.error().to_string().c_str());
        break;
      }
      bool ok = true;
      for (int n = 0; n < frames && ok; ++n) {
        // Every frame is encoded: the next waits for the writer (a real share waits 1/15 s).
        w->platform()->control_wait_idle();
        apple::CVPixelBufferRef b = buffers[std::size_t(n) % buffers.size()];
        screen.draw(n, b);
        sound_at(n);
        ok = w->append_audio(sound).ok() &&
             record_mac::append_frame(*w, b, std::int64_t(n) * 1000000 / kScreenFps).ok();
        if (n % kScreenFps == 0) {
          rss_peak = std::max(rss_peak, bench_usage::rss_mib(::getpid()));
          threads_peak = std::max(threads_peak, bench_usage::threads_of(::getpid()));
        }
      }
      const auto skipped = w->skipped_frames();
      if (!ok || skipped != 0 || !std::move(*w).finish().ok()) {
        state.SkipWithError("the screen recording failed");
        break;
      }
    }
    const double ours_wall = seconds_since(began);
    const double ours = (bench_usage::own_cpu() - cpu_began) - (thread_cpu() - main_began);
    const double rss_end = bench_usage::rss_mib(::getpid());
    const int threads_end = bench_usage::threads_of(::getpid());

    // Whole: the length asked, every frame there, and no decoding error from start to end.
    const std::string probe_cmd =
        "ffprobe -v error -count_packets -show_entries format=duration:stream=nb_read_packets "
        "-of csv=p=0 '" +
        file + "'";
    const std::string probed = command_output(probe_cmd);
    const std::string decode_errors =
        command_output("ffmpeg -v error -nostdin -i '" + file + "' -f null - 2>&1 | head -c 2000");
    double duration = 0;
    long audio_packets = 0, video_packets = 0;
    std::sscanf(probed.c_str(), "%ld\n%ld\n%lf", &audio_packets, &video_packets, &duration);
    const bool whole = decode_errors.empty() && video_packets == frames &&
                       std::abs(duration - double(frames) / kScreenFps) < 0.2;
    if (!whole) {
      std::fprintf(stderr, "the screen recording is not whole: %s / %s\n", probed.c_str(),
                   decode_errors.c_str());
    }

    // The ffmpeg program with the same frames, sound and settings, fed through a pipe: x264 on
    // the writer's threads (two slices from 720p up, one lookahead thread), not FFmpeg's default
    // of a slice and a lookahead per core.
    const std::string theirs_file = (dir / "theirs.mp4").string();
    fs::remove(theirs_file);
    const int slices = std::min(int(std::max(1u, std::thread::hardware_concurrency())), 2);
    const std::string cmd =
        "ffmpeg -hide_banner -nostdin -loglevel error -y "
        "-f rawvideo -pix_fmt nv12 -s " +
        std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + " -r " +
        std::to_string(kScreenFps) +
        " -color_range pc -i - "
        "-f lavfi -i sine=frequency=220:sample_rate=48000 -shortest "
        "-c:v libx264 -preset veryfast -tune zerolatency -profile:v high -b:v " +
        std::to_string(fenla_core::record::screen_bit_rate(kScreenFps, false)) + " -g " +
        std::to_string(2 * kScreenFps) +
        " -bf 0 -threads " + std::to_string(slices) +
        " -x264-params sliced-threads=1:lookahead-threads=1:subme=0 "
        "-c:a aac -b:a 64k -ac 1 -f mp4 -movflags delay_moov+default_base_moof "
        "-frag_duration 5000000 '" +
        theirs_file + "'";
    std::vector<std::uint8_t> raw(std::size_t(kScreenW) * kScreenH * 3 / 2);
    auto theirs = run_fed(cmd, [&](std::FILE* p) {
      for (int n = 0; n < frames; ++n) {
        apple::CVPixelBufferRef b = buffers[0];
        screen.draw(n, b);
        apple::CVPixelBufferLockBaseAddress(b, apple::kCVPixelBufferLock_ReadOnly);
        for (int plane = 0; plane < 2; ++plane) {
          const auto* src =
              static_cast<const std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(b, plane));
          const std::size_t stride = apple::CVPixelBufferGetBytesPerRowOfPlane(b, plane);
          std::uint8_t* dst = raw.data() + (plane ? std::size_t(kScreenW) * kScreenH : 0);
          for (int r = 0; r < (plane ? kScreenH / 2 : kScreenH); ++r) {
            std::memcpy(dst + std::size_t(r) * kScreenW, src + r * stride, kScreenW);
          }
        }
        apple::CVPixelBufferUnlockBaseAddress(b, apple::kCVPixelBufferLock_ReadOnly);
        if (std::fwrite(raw.data(), 1, raw.size(), p) != raw.size()) return false;
      }
      return true;
    });
    if (!theirs) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    state.SetIterationTime(ours_wall);
    state.counters["minutes"] = screen_minutes();
    state.counters["ours_cpu_s"] = ours;
    state.counters["ffmpeg_cpu_s"] = theirs->first;
    state.counters["cpu_ratio"] = ours / theirs->first;
    state.counters["ffmpeg_load_MiB"] = rss_loaded - rss_start;
    state.counters["writer_MiB"] = rss_peak - rss_loaded;
    state.counters["added_MiB"] = rss_peak - rss_start;
    state.counters["after_MiB"] = rss_end - rss_start;
    state.counters["ffmpeg_rss_MiB"] = theirs->second;
    state.counters["threads_during"] = threads_peak - threads_start;
    state.counters["threads_after"] = threads_end - threads_start;
    state.counters["whole"] = whole;
    state.counters["file_MB"] = double(fs::file_size(file)) / 1e6;
    state.counters["ffmpeg_file_MB"] = double(fs::file_size(theirs_file)) / 1e6;
  }
  for (auto b : buffers) apple::CVPixelBufferRelease(b);
  fs::remove_all(dir);
}
BENCHMARK(BM_RecordTenMinutesOfAScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
