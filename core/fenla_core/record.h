// Local recording of a call: the recorder and its "fenla-record" thread, the voice mixer, the
// screen frames' queue and the per-voice files written on "fenla-voices".
//
// Audio is mono 32-bit float at 48000 Hz throughout; recording time counts 10 ms blocks of 480
// samples, produced by base::async's shared clock (virtual time in tests).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apple/pixel_buffer.h"
#include "base/async.h"
#include "base/channel.h"
#include "base/sync.h"
#include "base/error.h"
#include "fenla_core/audio_tap.h"
#include "fenla_core/record_mac.h"
#include "fenla_core/record_screen.h"

namespace fenla_core::record {

inline constexpr std::size_t kBlock = 480;         // 10 ms
inline constexpr std::size_t kLeadIn = 2880;       // 60 ms
inline constexpr std::size_t kBacklogLimit = 19200;
inline constexpr std::size_t kTrimTarget = 2880;
inline constexpr float kCeiling = 0.98f;
inline constexpr float kRecovery = 1.12f;
inline constexpr std::size_t kChunk = 4800;        // 100 ms per write
inline constexpr std::size_t kVoiceBatches = 1000;  // 10 s between the mix and the voices' files

// A finished recording.
struct Saved {
  std::string path;                   // the mix file
  std::optional<std::string> voices;  // the voices' folder, when one file per voice was asked
  std::chrono::nanoseconds duration{0};  // mixed blocks × 10 ms
  std::uint64_t bytes = 0;               // size of the finished mix file
  bool operator==(const Saved&) const = default;
};

// Each speaker's share of the block just mixed.
using Block = std::array<float, kBlock>;
using VoiceBlocks = std::unordered_map<audio_tap::Speaker, Block>;

// Sums the call's voices into 10 ms blocks by the clock, keeping each speaker's share apart, under
// a gain limiter that holds peaks at 0.98. Owned and driven by one thread; no locks.
class Mixer {
 public:
  void push(audio_tap::VoiceFrame frame);
  // Exactly 480 samples into `out`; each speaker's share into `voices` when given.
  void mix(float* out, VoiceBlocks* voices);
  // The longest queue, in samples; 0 when nothing is queued.
  std::size_t backlog() const;

  bool limiting() const { return limiting_; }
  float gain() const { return limiting_ ? gain_ : 1.0f; }

 private:
  std::unordered_map<audio_tap::Speaker, std::deque<float>> queues_;
  bool limiting_ = false;
  float gain_ = 1.0f;
};

// The receiver of the captured screen frames of a recording: a bounded queue of 8 that drops a
// frame rather than wait. Called on the capture's delivery thread.
class FrameQueue final : public screen_mac::PixelSink {
 public:
  explicit FrameQueue(base::async::mpsc::Sender<FrameMessage> tx) : tx_(std::move(tx)) {}
  // Takes over one reference of `buffer`; releases it when the queue is full or gone.
  void on_pixels(apple::CVPixelBufferRef buffer) override;

 private:
  base::async::mpsc::Sender<FrameMessage> tx_;
};
inline constexpr std::size_t kFrameQueue = 8;

// The screen part of a recording, handed to the recorder.
struct ScreenInput {
  FrameReceiver frames;
  std::shared_ptr<void> capture;  // dropping the last reference stops the capture
  record_mac::VideoSettings video;
};

// The screen track's bit rate for a capture's frame rate and motion preset.
std::uint32_t screen_bit_rate(std::uint32_t fps, bool motion);

// Names a voice's file; shared and callable from any thread.
using Naming = std::function<std::string(const audio_tap::Speaker&)>;

// What a recording's voices made on disk, so a discard deletes only that.
struct Made {
  std::mutex m;
  std::vector<std::string> files;  // voice files and the marker
  bool folder = false;             // the voices' folder did not exist before
};

struct VoicesInput {
  std::string folder;
  Naming naming;
  std::shared_ptr<Made> made = std::make_shared<Made>();
};

// What one recording is made of; all of it moves into the recording thread.
struct Inputs {
  std::string path;
  audio_tap::Listener listener;
  std::optional<ScreenInput> screen;
  std::optional<VoicesInput> voices;
  // Run once on the recording thread when the recording broke while no stop was asked.
  std::function<void()> on_failure;
  // Called on the recording thread after every pass with the blocks mixed so far (tests pace
  // the clock with it).
  std::function<void(std::uint64_t)> after_pass;
};

// One batch for the voices' thread: the voices heard in block `index`.
struct VoiceBatch {
  VoiceBlocks blocks;
  std::uint64_t index = 0;
};

// The recording thread's handle on "fenla-voices", which writes one M4A per voice into the
// voices' folder, every file covering the whole recording from its first block.
class VoiceThread {
 public:
  static base::Result<VoiceThread> start(std::string folder, Naming naming,
                                         std::shared_ptr<Made> made = std::make_shared<Made>());
  VoiceThread(VoiceThread&&) noexcept = default;
  VoiceThread& operator=(VoiceThread&&) noexcept = default;
  // Without finish the thread still finishes its files, unwatched.
  ~VoiceThread();
  // Hands one batch over without waiting; a full channel loses it (silence in its place).
  void send(VoiceBlocks blocks, std::uint64_t index);
  // Fills the gap left by lost batches, waits for the thread and marks the folder ".incomplete"
  // when a file has gaps or failed.
  void finish() &&;

 private:
  VoiceThread() = default;
  std::optional<std::uint64_t> gap_;
  base::async::mpsc::Sender<VoiceBatch> tx_;
  std::string folder_;
  std::thread thread_;
  std::shared_ptr<std::atomic<int>> result_;  // -1 running, 0 incomplete, 1 complete
  std::shared_ptr<Made> made_;
  std::uint64_t dropped_ = 0;
  bool fell_behind_ = false;
};

// A voice's display name as a file-name stem: '/', ':', '\\' and control characters become '-';
// a blank name falls back to `fallback`; cut at a character boundary so that
// "{stem} {m}.m4a" fits in 255 bytes for every m up to 99999.
std::string voice_file_stem(const std::string& name, const std::string& fallback);

// How the recording thread runs a loop beyond its inputs.
struct RunOptions {
  // Cuts a pass's 10 ms sleep short once the stop is asked, so a stop never waits for the clock.
  const base::async::Notify* woken = nullptr;
  // The recording's first instant; now when not given.
  std::optional<base::async::Instant> start;
  // Called after every pass with the blocks mixed so far (benchmarks pace the clock with it).
  std::function<void(std::uint64_t)> after_pass;
};

// The recording loop of the "fenla-record" thread: mixes by the clock until `stop` is set, then
// drains and finishes the files.
base::Result<Saved> run(audio_tap::Listener listener, std::optional<ScreenInput> screen,
                        record_mac::MediaWriter writer, std::optional<VoicesInput> voices,
                        const std::atomic<bool>& stop, const std::string& path,
                        const RunOptions& options = {});

// One running local recording. Every operation blocks: run them on the blocking pool.
class Recorder {
 public:
  // Returns once the recording thread has created the output file (or failed to).
  static base::Result<Recorder> start(Inputs inputs);
  Recorder(Recorder&& o) noexcept;
  Recorder& operator=(Recorder&&) noexcept;
  // A recorder whose thread still runs is stopped and joined; its file stays.
  ~Recorder();

  // Stops and joins the thread; "already stopped" the second time.
  base::Result<Saved> stop();
  // Stops, then deletes the file and the voices' folder it made. Never fails.
  static void discard(Recorder recorder);

  std::string path;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::optional<std::thread> thread;

 private:
  Recorder() = default;
  std::shared_ptr<std::optional<base::Result<Saved>>> result_;
  std::shared_ptr<base::async::Notify> woken_;
  std::optional<std::string> voices_folder_;
  std::shared_ptr<Made> made_;
};

}  // namespace fenla_core::record
