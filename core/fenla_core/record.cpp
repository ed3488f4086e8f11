/*
 * Records a call into one file with the mixed audio and an optional screen track, plus separate
 * voice files when asked. Recorder starts a thread and waits for its first report. That thread's
 * loop feeds arrived voice frames to the mixer, appends the newest screen frame and mixes as many
 * 10 ms blocks as the clock says are due. The block count is the recording's timeline: it sets the
 * next wake-up, numbers the voice batches and gives the duration. Stopping sets a shared flag,
 * wakes the loop and joins the thread before the shared result is read.
 */
#include "fenla_core/record.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "fenla_core/internal/log.h"

namespace fenla_core::record {

using namespace std::chrono_literals;
namespace async = base::async;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Mixer

void Mixer::push(audio_tap::VoiceFrame frame) {
  // mix() removes a queue once it is drained, so a speaker who returns after a pause starts with
  // the lead-in again.
  auto& q = queues_[frame.speaker];
  // Every voice enters the mix 60 ms after it arrives, as the screen frames do.
  if (q.empty()) q.insert(q.end(), kLeadIn, 0.0f);
  // The limit below is 19200 samples, or 400 ms; a longer queue keeps just its newest 2880.
  q.insert(q.end(), frame.samples.begin(), frame.samples.end());
  // A voice that piled up jumps back to the normal delay instead of lagging further.
  if (q.size() > kBacklogLimit) q.erase(q.begin(), q.end() - std::ptrdiff_t(kTrimTarget));
}

void Mixer::mix(float* out, VoiceBlocks* voices) {
  std::fill(out, out + kBlock, 0.0f);
  for (auto it = queues_.begin(); it != queues_.end();) {
    auto& q = it->second;
    // A queue shorter than a block gives what it has, and the rest of its share stays silent, so a
    // late voice never holds up the mix.
    const std::size_t n = std::min(q.size(), kBlock);
    Block share{};
    for (std::size_t i = 0; i < n; ++i) {
      share[i] = q[i];
      out[i] += q[i];
    }
    q.erase(q.begin(), q.begin() + std::ptrdiff_t(n));
    if (voices) (*voices)[it->first] = share;
    it = q.empty() ? queues_.erase(it) : std::next(it);
  }

  float peak = 0.0f;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const float a = std::fabs(out[i]);
    if (!std::isnan(a)) peak = std::max(peak, a);
  }
  const float prev = limiting_ ? gain_ : 1.0f;
  float next;
  // A block peaking at 1.96 with gain 1 gets gain 0.98 / 1.96 = 0.5. If the next one peaks at
  // 0.98, the gain recovers to 0.5 × 1.12 = 0.56.
  if (peak * prev > kCeiling) {
    next = kCeiling / peak;
  } else {
    // Recovering never lifts the block past the ceiling, so a steady loud level holds one gain.
    next = std::min(prev * kRecovery, 1.0f);
    if (peak > 0.0f) next = std::min(next, kCeiling / peak);
  }
  limiting_ = next < 1.0f;
  gain_ = next;
  if (prev == 1.0f && next == 1.0f) return;
  // A cut applies from the first sample, because a gradual one would let early peaks through above
  // the ceiling. A rise is spread over the block to avoid an audible step.
  if (next < prev) {
    for (std::size_t i = 0; i < kBlock; ++i) out[i] = std::clamp(out[i] * next, -1.0f, 1.0f);
  } else {
    // The ramp starts at the old gain and would reach the new one at sample 480, which is the
    // first sample of the next block.
    const float step = (next - prev) / float(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
      out[i] = std::clamp(out[i] * (prev + float(i) * step), -1.0f, 1.0f);
    }
  }
}

std::size_t Mixer::backlog() const {
  std::size_t most = 0;
  for (const auto& [speaker, q] : queues_) most = std::max(most, q.size());
  return most;
}

// ---------------------------------------------------------------------------------------------
// Screen frames

void FrameQueue::on_pixels(apple::CVPixelBufferRef buffer) {
  // The time is taken on arrival, so waiting in the queue does not shift the frame.
  FrameMessage message{Pixels(buffer), async::clock::now()};
  // Full or gone: the message, and with it the buffer, is released here.
  (void)tx_.try_send(message, true);
}

std::uint32_t screen_bit_rate(std::uint32_t fps, bool motion) {
  if (motion) return fps <= 30 ? 4000000 : 6000000;
  return fps <= 5 ? 1000000 : 2000000;
}

// ---------------------------------------------------------------------------------------------
// File names of the voices

std::string voice_file_stem(const std::string& name, const std::string& fallback) {
  auto clean = [](const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      const auto c = static_cast<unsigned char>(in[i]);
      // U+0080..U+009F are the two bytes C2 80..C2 9F in UTF-8.
      if (c == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) <= 0x9F &&
          static_cast<unsigned char>(in[i + 1]) >= 0x80) {
        out += '-';
        // Skips the second byte, so the pair becomes a single dash.
        ++i;
      } else if (c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7F) {
        out += '-';
      } else {
        // Other multi-byte characters pass through whole: their UTF-8 bytes are all 0x80 or above
        // and match none of the tests above.
        out += char(c);
      }
    }
    return out;
  };
  auto blank = [](const std::string& s) {
    // The cast matters because isspace is undefined for negative values. An empty string counts as
    // blank too.
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace((unsigned char)c); });
  };
  std::string stem = clean(name);
  // The test runs on the cleaned name, so "//" has become "--" and does not fall back.
  if (blank(stem)) stem = clean(fallback);
  if (blank(stem)) stem = "Someone";
  // Room for " 99999.m4a" after the stem, cut between characters.
  constexpr std::size_t kMax = 255 - 10;
  if (stem.size() > kMax) {
    // Bytes of the form 10xxxxxx continue a character. If a three-byte character starts at 244,
    // the cut moves from 245 back to 244 and drops that character whole.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem;
}

// ---------------------------------------------------------------------------------------------
// The recording loop

namespace {

std::int64_t blocks_due(async::Instant start) {
  const auto now = async::clock::now();
  // A start still ahead of the clock owes nothing. Otherwise only whole blocks count: 25 ms after
  // the start, 25000 / 10000 gives 2.
  if (now <= start) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() / 10000;
}

}  // namespace

base::Result<Saved> run(audio_tap::Listener listener, std::optional<ScreenInput> screen,
                        record_mac::MediaWriter writer, std::optional<VoicesInput> voices,
                        const std::atomic<bool>& stop, const std::string& path,
                        const RunOptions& options) {
  Mixer mixer;
  std::vector<float> chunk;
  chunk.reserve(kChunk);
  std::optional<VoiceBlocks> blocks;
  std::optional<VoiceThread> voice_thread;
  if (voices) {
    blocks.emplace();
    voice_thread.emplace(TRY(VoiceThread::start(voices->folder, voices->naming, voices->made)));
  }
  const async::Instant start = options.start.value_or(async::clock::now());
  std::uint64_t written = 0;
  Block out{};
  // Points into `screen`, so it must not be used once the stop sequence has reset that.
  FrameReceiver* frames = screen ? &screen->frames : nullptr;

  auto mix_one = [&]() -> base::Result<void> {
    mixer.mix(out.data(), blocks ? &*blocks : nullptr);
    chunk.insert(chunk.end(), out.begin(), out.end());
    // The exchange leaves an empty map, so the next block lists only its own speakers. The batch
    // takes its index before `written` moves on.
    if (voice_thread) voice_thread->send(std::exchange(*blocks, {}), written);
    if (chunk.size() >= kChunk) {
      TRY(writer.append_audio(chunk));
      chunk.clear();
    }
    ++written;
    return base::ok();
  };

  for (;;) {
    // Read before the pass does its work, so a stop that arrives midway still gets one more full
    // pass, which takes in what was queued by then.
    const bool stopping = stop.load();
    while (auto frame = listener.frames().try_recv()) mixer.push(std::move(*frame));
    TRY(append_newest_frame(frames, writer, start));
    // A late wake-up is made up within one pass: with 7 blocks written and 120 ms gone, 12 are due
    // and five are mixed now.
    const std::int64_t due = blocks_due(start);
    while (std::int64_t(written) < due) TRY(mix_one());
    if (options.after_pass) options.after_pass(written);
    if (stopping) break;
    // Until the next block is due, on the blocks' own grid: a wait counted from now would start
    // late whenever the clock moved on during the pass, and a paused clock's step could pass it by.
    const async::Instant next = start + std::int64_t(written + 1) * 10ms;
    if (options.woken) {
      (void)async::block_on(async::select(async::sleep_until(next), options.woken->notified()));
    } else {
      async::block_on(async::sleep_until(next));
    }
  }

  // Stop sequence: the capture ends before its last frame goes in.
  if (screen) {
    screen->capture.reset();
    TRY(append_newest_frame(frames, writer, start));
    screen.reset();
  }
  while (mixer.backlog() > 0) TRY(mix_one());
  // The remainder can be shorter than a full chunk. The drain above mixes whole blocks, so the
  // tail is filled with silence to 480 samples and counts towards the duration.
  if (!chunk.empty()) TRY(writer.append_audio(chunk));
  { audio_tap::Listener gone = std::move(listener); }
  auto bytes = std::move(writer).finish();
  // Runs before the mix file's error is returned, so the voice files are completed even when
  // finishing the mix failed.
  if (voice_thread) std::move(*voice_thread).finish();
  if (!bytes.ok()) return std::move(bytes).error();
  Saved saved;
  saved.path = path;
  if (voices) saved.voices = voices->folder;
  saved.duration = std::chrono::milliseconds(10) * written;
  saved.bytes = *bytes;
  return saved;
}

// ---------------------------------------------------------------------------------------------
// Recorder

namespace {

// Carries the outcome of the start from the recording thread to the caller waiting in
// Recorder::start; `m` guards `done` and `error`.
struct StartReport {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<base::Error> error;  // none: started
};

}  // namespace

base::Result<Recorder> Recorder::start(Inputs inputs) {
  const fs::path out(inputs.path);
  if (out.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    if (ec) return base::Error(fmt::format("{}: {}", out.parent_path().string(), ec.message()));
  }
  Recorder r;
  r.path = inputs.path;
  r.stop_flag = std::make_shared<std::atomic<bool>>(false);
  r.result_ = std::make_shared<std::optional<base::Result<Saved>>>();
  r.woken_ = std::make_shared<async::Notify>();
  // Copied before the inputs move into the thread. `made` is shared, so discard() later reads the
  // same list that the voices' thread was given.
  if (inputs.voices) {
    r.voices_folder_ = inputs.voices->folder;
    r.made_ = inputs.voices->made;
  }
  auto report = std::make_shared<StartReport>();
  auto send_report = [report](std::optional<base::Error> error) {
    std::lock_guard lock(report->m);
    if (report->done) return;
    report->done = true;
    report->error = std::move(error);
    report->cv.notify_all();
  };

  // The thread shares ownership of the flag, the result and the wake-up and holds no pointer to
  // the Recorder, which can therefore be moved while the thread runs.
  auto body = [inputs = std::move(inputs), stop = r.stop_flag, result = r.result_,
               woken = r.woken_, send_report]() mutable {
    pthread_setname_np(pthread_self(), "fenla-record");
    try {
      std::optional<record_mac::VideoSettings> video;
      if (inputs.screen) video = inputs.screen->video;
      auto writer = record_mac::MediaWriter::create(inputs.path, video);
      if (!writer.ok()) {
        // The listener and a capture go before the caller hears of the failure.
        { Inputs gone = std::move(inputs); }
        *result = base::Error(writer.error().to_string());
        send_report(writer.error());
        return;
      }
      // The recording's time starts before the caller may move the clock on.
      const async::Instant start = async::clock::now();
      send_report(std::nullopt);
      auto on_failure = std::move(inputs.on_failure);
      auto saved = run(std::move(inputs.listener), std::move(inputs.screen),
                       std::move(*writer), std::move(inputs.voices), *stop, inputs.path,
                       RunOptions{woken.get(), start, std::move(inputs.after_pass)});
      // Once a stop was asked, an error is simply left in the result for stop() to return.
      if (!saved.ok() && !stop->load()) {
        log().warn("recording failed: {}", saved.error().to_string());
        if (on_failure) on_failure();
      }
      *result = std::move(saved);
    } catch (...) {
      // An empty result is how stop() learns that the thread ended by an exception.
      result->reset();
    }
    // Ignored when a report was already sent. After an exception before the first report, it keeps
    // the caller from waiting forever.
    send_report(base::Error("the recording thread stopped"));
  };
  try {
    r.thread.emplace(std::move(body));
  } catch (const std::system_error& e) {
    return base::Error(e.what());
  }
  std::unique_lock lock(report->m);
  report->cv.wait(lock, [&] { return report->done; });
  if (report->error) {
    // The thread has nothing left to do after reporting a failure. Destroying a joinable
    // std::thread would end the program, so it is detached first.
    r.thread->detach();
    r.thread.reset();
    return *report->error;
  }
  log().info("recording path={}", r.path);
  return r;
}

Recorder::Recorder(Recorder&& o) noexcept
    : path(std::move(o.path)),
      stop_flag(std::move(o.stop_flag)),
      thread(std::move(o.thread)),
      result_(std::move(o.result_)),
      woken_(std::move(o.woken_)),
      voices_folder_(std::move(o.voices_folder_)),
      made_(std::move(o.made_)) {
  // A moved-from optional still holds a value, an empty thread here. Without the reset the
  // source's destructor would call stop() with its result pointer gone.
  o.thread.reset();
}

Recorder& Recorder::operator=(Recorder&& o) noexcept {
  if (this != &o) {
    // The recording being replaced must be joined first, since assigning over a joinable
    // std::thread ends the program.
    if (thread) (void)stop();
    path = std::move(o.path);
    stop_flag = std::move(o.stop_flag);
    thread = std::move(o.thread);
    o.thread.reset();
    result_ = std::move(o.result_);
    woken_ = std::move(o.woken_);
    voices_folder_ = std::move(o.voices_folder_);
    made_ = std::move(o.made_);
  }
  return *this;
}

Recorder::~Recorder() {
  if (!thread) return;
  auto r = stop();
  if (!r.ok()) log().warn("recording: {}", r.error().to_string());
}

base::Result<Saved> Recorder::stop() {
  if (stop_flag) stop_flag->store(true);
  if (!thread) return base::Error("already stopped");
  // Comes after the flag is set, so the pass that this wake-up starts already sees the stop.
  if (woken_) woken_->notify_one();
  // The member is emptied before the join, so a later call, including the destructor's, finds no
  // thread to stop.
  std::thread t = std::move(*thread);
  thread.reset();
  if (t.joinable()) t.join();
  // The result has no lock of its own; the join above is what makes the thread's write visible
  // here.
  if (!*result_) return base::Error("the recording thread panicked");
  auto out = std::move(**result_);
  result_->reset();
  if (!out.ok()) return out;
  const Saved& s = *out;
  log().info("recording saved path={} secs={} bytes={}", path,
             std::chrono::duration_cast<std::chrono::seconds>(s.duration).count(), s.bytes);
  return out;
}

void Recorder::discard(Recorder recorder) {
  const std::string path = recorder.path;
  auto made = recorder.made_;
  auto folder = recorder.voices_folder_;
  (void)recorder.stop();
  std::error_code ec;
  // Deletion waits until stop() has joined the recording thread, which could otherwise still be
  // writing. With the error code form a file that is missing does not keep the others from being
  // removed.
  fs::remove(path, ec);
  if (!made || !folder) return;
  std::lock_guard lock(made->m);
  for (const auto& f : made->files) fs::remove(f, ec);
  // Only a folder this recording made, and only when nothing else is left in it.
  if (made->folder) fs::remove(*folder, ec);
}

}  // namespace fenla_core::record
