/*
 * Simulates the sound device of a call in 10 ms blocks. On the capture side a block is filled from
 * the chosen source or copied from a recording, passes the process-wide hook and then goes to the
 * registered sinks. On the playout side each voice has its own queue in the device, and playing
 * takes blocks from these queues and sums them into one clamped mono signal. Callers or a pump
 * thread drive both sides. The device's mutex guards the queues, source and sinks, while hooks,
 * sinks and wakers run after it is released. A process-wide registry of weak references finds the
 * newest live device.
 */
#include "livekit/platform_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>

#include "livekit/internal/log.h"
#include "livekit/internal/media.h"
#include "webrtc/audio_device.h"

namespace livekit {
namespace {

// Function and user pointer are replaced together as one immutable object, so a block never calls
// one hook with another hook's pointer.
struct Hook {
  CaptureHook fn;
  void* user;
};
// Behind a mutex rather than in a std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's
// inner lock after a read without ordering it before the next write, a race ThreadSanitizer
// reports. The lock is held for a pointer copy, once per 10 ms block.
std::mutex g_hook_lock;
std::shared_ptr<const Hook> g_hook;
std::shared_ptr<const Hook> current_hook() {
  std::lock_guard lock(g_hook_lock);
  return g_hook;
}

// Entries are weak, so the registry never keeps a device alive. Each failure message is used up by
// the first call that meets it, and setting another before then replaces it.
struct Registry {
  std::mutex m;
  std::vector<std::weak_ptr<internal::DeviceCore>> devices;  // in acquisition order
  std::optional<std::string> fail_acquire;
  std::optional<std::string> fail_configure;
};
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: pumps may outlive static teardown
  return *r;
}

// Copied with memcpy because a chunk can start at an offset that is not aligned for a direct load.
uint32_t read_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t read_u16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

// A delivery that already fetched the previous hook keeps that object alive and may still call it
// after this returns, so its `user` must stay valid until such a block is done.
void set_capture_hook(CaptureHook hook, void* user) {
  auto made = hook ? std::make_shared<const Hook>(Hook{hook, user}) : nullptr;
  std::lock_guard lock(g_hook_lock);
  g_hook = std::move(made);
}

// ---------------------------------------------------------------------------------------------
// Capture sources

CaptureSource CaptureSource::silence() { return CaptureSource(); }

CaptureSource CaptureSource::sine(double frequency_hz, double amplitude) {
  CaptureSource s;
  s.kind_ = Kind::Sine;
  s.frequency_ = frequency_hz;
  s.amplitude_ = std::clamp(amplitude, 0.0, 1.0);
  return s;
}

CaptureSource CaptureSource::pushed() {
  CaptureSource s;
  s.kind_ = Kind::Pushed;
  return s;
}

// Walks the RIFF chunks for the format and the samples, averages the channels to mono, then
// resamples to the device rate. The whole file is read into memory, and `pcm` is only a view into
// it.
base::Result<CaptureSource> CaptureSource::wav_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error("cannot open " + path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) {
    return base::Error(path + " is not a WAV file");
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  std::string_view pcm;
  size_t pos = 12;
  while (pos + 8 <= data.size()) {
    uint32_t size = read_u32(data.data() + pos + 4);
    size_t body = pos + 8;
    // A chunk that claims more bytes than the file holds is cut to what is there, so a truncated
    // recording still loads.
    if (body + size > data.size()) size = static_cast<uint32_t>(data.size() - body);
    if (data.compare(pos, 4, "fmt ") == 0 && size >= 16) {
      format = read_u16(data.data() + body);
      channels = read_u16(data.data() + body + 2);
      rate = read_u32(data.data() + body + 4);
      bits = read_u16(data.data() + body + 14);
    } else if (data.compare(pos, 4, "data") == 0) {
      pcm = std::string_view(data).substr(body, size);
    }
    // RIFF chunks are padded to an even length: a body at 20 with size 5 puts the next chunk at
    // 26, not 25.
    pos = body + size + (size & 1);
  }
  if (format != 1 || bits != 16 || channels == 0 || rate == 0) {
    return base::Error(path + ": only 16-bit PCM WAV files are supported");
  }
  // Whole frames only: 10 bytes of stereo give 10 / 4 = 2 frames, and the last 2 bytes are
  // ignored.
  size_t frames = pcm.size() / (2u * channels);
  if (frames == 0) return base::Error(path + ": no samples");
  std::vector<int16_t> mono(frames);
  for (size_t i = 0; i < frames; ++i) {
    int sum = 0;
    for (uint16_t c = 0; c < channels; ++c) {
      sum += static_cast<int16_t>(read_u16(pcm.data() + (i * channels + c) * 2));
    }
    mono[i] = static_cast<int16_t>(sum / channels);
  }
  if (rate != kSampleRate) {
    // Linear interpolation is enough for a test tone or a spoken sample.
    size_t out_n = size_t(uint64_t(frames) * kSampleRate / rate);
    std::vector<int16_t> out(out_n);
    for (size_t h = 0; h < out_n; ++h) {
      // `p` is the output sample's position in the input. From 24 kHz, h = 3 gives p = 1.5, so the
      // result lies halfway between input samples 1 and 2. Past the end, the last sample is
      // repeated.
      double p = double(h) * rate / kSampleRate;
      size_t i = static_cast<size_t>(p);
      double f = p - i;
      int16_t a = mono[std::min(i, frames - 1)], b = mono[std::min(i + 1, frames - 1)];
      out[h] = static_cast<int16_t>(std::lround(a + (b - a) * f));
    }
    mono = std::move(out);
  }
  CaptureSource s;
  s.kind_ = Kind::Samples;
  s.samples_ = std::make_shared<const std::vector<int16_t>>(std::move(mono));
  return s;
}

// ---------------------------------------------------------------------------------------------
// The device

namespace internal {

DeviceCore::~DeviceCore() { stop_pump(); }

// Writes one block and advances `phase`, the count of samples produced since the source was set.
// Computing from that count keeps a tone continuous across blocks and lets a recording wrap
// around. The caller holds `m`.
void DeviceCore::fill_block(int16_t* out) {
  switch (source.kind_) {
    case CaptureSource::Kind::Silence:
      std::fill(out, out + kBlockSamples, 0);
      break;
    case CaptureSource::Kind::Sine:
      for (uint32_t i = 0; i < kBlockSamples; ++i) {
        double t = double(phase + i) / kSampleRate;
        out[i] = static_cast<int16_t>(std::lround(
            32767.0 * source.amplitude_ * std::sin(2 * std::numbers::pi * source.frequency_ * t)));
      }
      break;
    case CaptureSource::Kind::Samples: {
      const auto& s = *source.samples_;
      for (uint32_t i = 0; i < kBlockSamples; ++i) out[i] = s[(phase + i) % s.size()];
      break;
    }
    case CaptureSource::Kind::Pushed:
      for (uint32_t i = 0; i < kBlockSamples; ++i) {
        // When the queue runs out mid-block the rest is silence: 300 queued samples give 300
        // samples and 180 zeros.
        if (pushed.empty()) {
          out[i] = 0;
        } else {
          out[i] = pushed.front();
          pushed.pop_front();
        }
      }
      break;
  }
  phase += kBlockSamples;
}

namespace {
AudioFrame new_block() {
  AudioFrame block;
  block.data.resize(kBlockSamples);
  block.samples_per_channel = kBlockSamples;
  block.timestamp_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
  return block;
}
}  // namespace

// Drops the sinks that are gone and returns strong references to the others, so they stay alive
// while they are called without the lock. The caller holds `m`.
std::vector<std::shared_ptr<CaptureSink>> DeviceCore::live_sinks() {
  std::vector<std::shared_ptr<CaptureSink>> live;
  std::erase_if(sinks, [&](const std::weak_ptr<CaptureSink>& w) {
    auto s = w.lock();
    if (!s) return true;
    live.push_back(std::move(s));
    return false;
  });
  return live;
}

// The hook comes first because it may change the samples in place, and the sinks must get the
// changed block. Call it without `m`, so that a sink or hook may use the device itself.
void DeviceCore::deliver(AudioFrame& block, const std::vector<std::shared_ptr<CaptureSink>>& live) {
  if (auto hook = current_hook()) hook->fn(hook->user, block.data.data(), kBlockSamples, kSampleRate);
  for (auto& s : live) s->on_capture(block);
}

void DeviceCore::capture(size_t n) {
  for (size_t k = 0; k < n; ++k) {
    AudioFrame block = new_block();
    std::vector<std::shared_ptr<CaptureSink>> live;
    {
      std::lock_guard lock(m);
      fill_block(block.data.data());
      ++captured;
      live = live_sinks();
    }
    deliver(block, live);
  }
}

// Delivers a block recorded elsewhere. `samples` must hold a full block; the capture source and
// its `phase` are left alone.
void DeviceCore::capture_recorded(const int16_t* samples) {
  AudioFrame block = new_block();
  std::copy(samples, samples + kBlockSamples, block.data.begin());
  std::vector<std::shared_ptr<CaptureSink>> live;
  {
    std::lock_guard lock(m);
    ++captured;
    live = live_sinks();
  }
  deliver(block, live);
}

void DeviceCore::add_capture_sink(std::weak_ptr<CaptureSink> sink) {
  std::lock_guard lock(m);
  sinks.push_back(std::move(sink));
}

// Drops the oldest samples once more than one second is held. The caller holds `m`, under which
// recent_playout() copies the buffer.
void DeviceCore::keep_recent(const std::vector<int16_t>& played) {
  recent.insert(recent.end(), played.begin(), played.end());
  while (recent.size() > kSampleRate) recent.pop_front();
}

// Registers an empty queue under a fresh id. The returned input refers to the device weakly and
// removes the queue when destroyed, so the device must itself be owned by a shared_ptr.
std::shared_ptr<PlayoutInput> DeviceCore::open_playout() {
  uint64_t id;
  {
    std::lock_guard lock(m);
    id = next_playout++;
    playing[id];
  }
  return std::make_shared<PlayoutInput>(weak_from_this(), id);
}

void DeviceCore::playout_push(uint64_t id, const AudioFrame& frame) {
  std::vector<base::async::Waker> wake;
  {
    std::lock_guard lock(m);
    auto it = playing.find(id);
    // The voice was already removed, so its late frame is dropped.
    if (it == playing.end()) return;
    auto& q = it->second;
    // The speaker plays mono; a frame of another shape is mixed down first.
    std::vector<int16_t> mono(frame.samples_per_channel);
    for (uint32_t i = 0; i < frame.samples_per_channel; ++i) {
      int sum = 0;
      for (uint32_t c = 0; c < frame.num_channels; ++c) sum += frame.data[i * frame.num_channels + c];
      // Channels are averaged: 100 and 301 give 200. The lower bound of 1 avoids dividing by zero
      // for a frame that states no channels.
      mono[i] = static_cast<int16_t>(sum / int(std::max<uint32_t>(1, frame.num_channels)));
    }
    q.push(std::move(mono));
    // Every waiter is taken and woken after the lock is released, since Queued::poll() locks `m`
    // too. One whose condition is still not met registers again when polled.
    wake.swap(queued_waiters);
  }
  for (auto& w : wake) w.wake();
}

void DeviceCore::playout_remove(uint64_t id) {
  std::lock_guard lock(m);
  playing.erase(id);
}

std::vector<int16_t> DeviceCore::play(size_t n) {
  // Summed in 32 bits and clamped only at the end, so loud voices saturate instead of wrapping:
  // 30000 + 10000 plays as 32767. A voice with fewer than `n` blocks adds nothing to the later
  // ones.
  std::vector<int32_t> mix(n * kBlockSamples, 0);
  {
    std::lock_guard lock(m);
    for (auto& [id, q] : playing) {
      for (size_t b = 0; b < n && q.size() > 0; ++b) {
        const auto block = q.take();
        for (size_t i = 0; i < kBlockSamples; ++i) mix[b * kBlockSamples + i] += block[i];
      }
    }
  }
  std::vector<int16_t> out(mix.size());
  for (size_t i = 0; i < mix.size(); ++i) out[i] = static_cast<int16_t>(std::clamp(mix[i], -32768, 32767));
  return out;
}

std::vector<int16_t> DeviceCore::play_queued() {
  std::vector<int32_t> mix(kBlockSamples, 0);
  std::vector<std::pair<size_t, SpeakerQueue::Stats>> report;
  {
    std::lock_guard lock(m);
    // Unlike play(), this leaves it to each queue to decide what it adds to the block. The
    // statistics are copied under the lock and logged after it.
    for (auto& [id, q] : playing) q.pull_into(mix.data());
    // Every ten seconds, what each voice's queue did: the delay it keeps is the call's.
    if (++queued_pulls % 1000 == 0) {
      for (auto& [id, q] : playing) report.emplace_back(q.size(), q.stats());
    }
  }
  for (const auto& [waiting, st] : report) {
    log().info("speakers: {} ms waiting; {} blocks played, {} pairs played as one, {} quiet left out, "
               "{} dropped, {} dry", waiting * 10, st.played, st.merged, st.quiet_shed, st.dropped,
               st.dry);
  }
  std::vector<int16_t> out(mix.size());
  for (size_t i = 0; i < mix.size(); ++i) out[i] = static_cast<int16_t>(std::clamp(mix[i], -32768, 32767));
  return out;
}

// The thread is moved out under `pump_m` and joined without it. A later call finds no thread and
// returns at once, and the pump can be started again.
void DeviceCore::stop_pump() {
  std::thread t;
  {
    std::lock_guard lock(pump_m);
    if (pump_stop) pump_stop->store(true);
    pump_stop.reset();
    t = std::move(pump);
  }
  if (t.joinable()) {
    // The pump briefly holds a strong reference, so it may be the one that destroys the device and
    // lands here. A thread cannot join itself, so it is detached and ends at its next look at the
    // stop flag.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

PlayoutInput::~PlayoutInput() {
  if (auto d = device_.lock()) d->playout_remove(id_);
}

void PlayoutInput::push(const AudioFrame& frame) {
  if (auto d = device_.lock()) d->playout_push(id_, frame);
}

std::shared_ptr<DeviceCore> default_playout_device() {
  auto& r = registry();
  std::lock_guard lock(r.m);
  // Newest first, skipping devices that are already gone; null when none is left.
  for (auto it = r.devices.rbegin(); it != r.devices.rend(); ++it) {
    if (auto d = it->lock()) return d;
  }
  return nullptr;
}

}  // namespace internal

// Counts the voices with enough blocks: with 3 blocks wanted from 2 tracks, queues of 5, 2 and 4
// are enough. Checking and registering the waker under the lock playout_push() takes means no push
// can slip in between unnoticed.
std::optional<base::async::Unit> PlatformAudio::Queued::poll(base::async::Context& cx) {
  std::lock_guard lock(core_->m);
  size_t ready = 0;
  for (auto& [id, q] : core_->playing) ready += q.size() >= blocks_ ? 1 : 0;
  if (ready >= tracks_) return base::async::Unit{};
  core_->queued_waiters.push_back(cx.waker);
  return std::nullopt;
}

PlatformAudio::PlatformAudio(std::shared_ptr<internal::DeviceCore> core) : core_(std::move(core)) {}

// The pump stops first, so it captures nothing more while the holds are released. The holds are
// swapped out and released without `m`. The device leaves the registry even if something else
// still keeps it alive.
PlatformAudio::~PlatformAudio() {
  core_->stop_pump();
  std::vector<std::weak_ptr<internal::PlatformHold>> holds;
  {
    std::lock_guard lock(core_->m);
    holds.swap(core_->holds);
  }
  for (auto& w : holds) {
    if (auto h = w.lock()) h->release();
  }
  auto& r = registry();
  std::lock_guard lock(r.m);
  std::erase_if(r.devices, [&](const auto& w) {
    auto d = w.lock();
    return !d || d == core_;
  });
}

base::Result<std::shared_ptr<PlatformAudio>> PlatformAudio::acquire() {
  auto core = std::make_shared<internal::DeviceCore>();
  {
    auto& r = registry();
    std::lock_guard lock(r.m);
    if (r.fail_acquire) {
      std::string msg = std::move(*r.fail_acquire);
      r.fail_acquire.reset();
      return RoomError{RoomError::Kind::Device, msg};
    }
    r.devices.push_back(core);
  }
  // The device is already in the registry and can be found by other threads, so the flag is set
  // under its lock.
  if (webrtc::control::desktop_audio_chosen()) {
    std::lock_guard lock(core->m);
    core->on_platform = true;
  }
  log().debug("platform audio acquired{}", core->on_platform ? " (the machine's sound)" : "");
  return std::shared_ptr<PlatformAudio>(new PlatformAudio(core));
}

void PlatformAudio::fail_next_acquire(std::string message) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  r.fail_acquire = std::move(message);
}

void PlatformAudio::fail_next_configure(std::string message) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  r.fail_configure = std::move(message);
}

int PlatformAudio::live_devices() {
  auto& r = registry();
  std::lock_guard lock(r.m);
  int n = 0;
  for (auto& w : r.devices) n += w.expired() ? 0 : 1;
  return n;
}

// A prepared failure returns before anything is stored, so the previous options stay in force.
base::Result<void> PlatformAudio::set_audio_processing(AudioProcessingOptions options) {
  {
    auto& r = registry();
    std::lock_guard lock(r.m);
    if (r.fail_configure) {
      std::string msg = std::move(*r.fail_configure);
      r.fail_configure.reset();
      return RoomError{RoomError::Kind::Device, msg};
    }
  }
  std::lock_guard lock(core_->m);
  core_->processing = options;
  return base::ok();
}

AudioProcessingOptions PlatformAudio::audio_processing() const {
  std::lock_guard lock(core_->m);
  return core_->processing;
}

void PlatformAudio::set_capture_source(CaptureSource source) {
  std::lock_guard lock(core_->m);
  core_->source = std::move(source);
  // The new tone or recording starts from its beginning. Samples already pushed stay queued.
  core_->phase = 0;
}

void PlatformAudio::push_capture(std::vector<int16_t> samples) {
  std::lock_guard lock(core_->m);
  core_->pushed.insert(core_->pushed.end(), samples.begin(), samples.end());
}

void PlatformAudio::capture_blocks(size_t n) { core_->capture(n); }

// Does nothing while a pump exists. The thread holds the device weakly between blocks, so it does
// not keep it alive, and it shares ownership of the stop flag, which it can still read after the
// device is gone.
void PlatformAudio::start_realtime_pump() {
  std::lock_guard lock(core_->pump_m);
  if (core_->pump.joinable()) return;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  core_->pump_stop = stop;
  std::weak_ptr<internal::DeviceCore> weak = core_;
  core_->pump = std::thread([weak, stop] {
    auto next = std::chrono::steady_clock::now();
    while (!stop->load()) {
      // Deadlines advance by a fixed step from the start, so the time spent on a block does not
      // add up to drift. After a delay, the missed blocks follow without a pause.
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      auto core = weak.lock();
      if (!core) return;
      core->capture(1);
      auto played = core->play(1);
      std::lock_guard lock(core->m);
      core->keep_recent(played);
    }
  });
}

void PlatformAudio::stop_realtime_pump() { core_->stop_pump(); }

uint64_t PlatformAudio::captured_blocks() const {
  std::lock_guard lock(core_->m);
  return core_->captured;
}

std::vector<int16_t> PlatformAudio::play_blocks(size_t n) { return core_->play(n); }

std::vector<int16_t> PlatformAudio::recent_playout() const {
  std::lock_guard lock(core_->m);
  return std::vector<int16_t>(core_->recent.begin(), core_->recent.end());
}

}  // namespace livekit
