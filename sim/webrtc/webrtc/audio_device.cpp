#include "webrtc/audio_device.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>

#include "apple/av_player.h"
#include "apple/trial_mic.h"
#include "base/log.h"
#include "webrtc/audio_priority.h"
#include "webrtc/audio_processing.h"
#include "webrtc/block_pacer.h"
#include "webrtc/sdl_audio.h"
#include "webrtc/thread.h"

namespace webrtc {

namespace {

std::mutex control_lock;
control::PlatformAudio platform;
control::PlatformAudioState state;
// The state's counts of blocks, kept apart: the sound threads count every block, and must not
// wait for control_lock, which any thread takes.
std::atomic<std::int64_t> played_blocks{0}, audible_blocks{0}, recorded_blocks{0};
void reset_block_counts() {
  played_blocks = 0;
  audible_blocks = 0;
  recorded_blocks = 0;
}
bool desktop_chosen = false;

struct Wav {
  int rate = 48000;
  int channels = 1;
  std::vector<std::int16_t> samples;
};

std::uint32_t le(const std::vector<char>& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(b[at + std::size_t(i)]);
  return v;
}

// 16-bit PCM WAV only; anything else reads as nothing.
Wav read_wav(const std::string& path) {
  Wav wav;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) {
    return wav;
  }
  bool pcm16 = false;
  for (std::size_t pos = 12; pos + 8 <= b.size();) {
    std::uint32_t size = le(b, pos + 4, 4);
    std::size_t body = pos + 8;
    if (size > b.size() - body) break;
    if (!std::memcmp(b.data() + pos, "fmt ", 4) && size >= 16) {
      pcm16 = le(b, body, 2) == 1 && le(b, body + 14, 2) == 16;
      wav.channels = int(le(b, body + 2, 2));
      wav.rate = int(le(b, body + 4, 4));
    } else if (!std::memcmp(b.data() + pos, "data", 4) && pcm16 && wav.channels > 0) {
      wav.samples.resize(size / 2);
      std::memcpy(wav.samples.data(), b.data() + body, wav.samples.size() * 2);
    }
    pos = body + size + (size & 1);
  }
  if (!pcm16 || wav.rate < 100) wav.samples.clear();
  return wav;
}

class PlatformDevice : public AudioDeviceModule {
 public:
  explicit PlatformDevice(control::PlatformAudio config) : config_(std::move(config)) {}
  ~PlatformDevice() override { Terminate(); }

  std::int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    *layer = kPlatformDefaultAudio;
    return 0;
  }
  std::int32_t RegisterAudioCallback(AudioTransport* transport) override {
    std::scoped_lock lock(play_lock_, record_lock_);
    transport_ = transport;
    return 0;
  }
  std::int32_t Init() override {
    if (config_.init_error) return config_.init_error;
    if (!thread_) {
      thread_ = Thread::Create();
      thread_->SetName("audio_device", nullptr);
      thread_->Start();
      priority_ = std::make_unique<audio_priority::AudioPriority>();
      wav_ = read_wav(config_.wav_path);
      if (config_.desktop && config_.wav_path.empty()) sdl_ = SdlAudio::open();
    }
    return 0;
  }
  std::int32_t Terminate() override {
    StopPlayout();
    StopRecording();
    if (thread_) thread_->BlockingCall([this] { StopBeat(); });
    if (thread_) thread_->Stop();
    thread_.reset();
    sdl_.reset();
    priority_.reset();  // no sound thread runs now
    return 0;
  }
  bool Initialized() const override { return thread_ != nullptr; }
  std::int16_t PlayoutDevices() override { return config_.playout_devices; }
  std::int16_t RecordingDevices() override { return config_.recording_devices; }
  std::int32_t PlayoutDeviceName(std::uint16_t index, char name[128], char guid[128]) override {
    if (index >= config_.playout_devices) return -1;
    std::snprintf(name, 128, "Speakers %u", index);
    std::snprintf(guid, 128, "out-%u", index);
    return 0;
  }
  std::int32_t RecordingDeviceName(std::uint16_t index, char name[128], char guid[128]) override {
    if (index >= config_.recording_devices) return -1;
    std::snprintf(name, 128, "Microphone %u", index);
    std::snprintf(guid, 128, "in-%u", index);
    return 0;
  }
  std::int32_t SetPlayoutDevice(std::uint16_t index) override {
    return note(&control::PlatformAudioState::playout_device, index);
  }
  std::int32_t SetPlayoutDevice(WindowsDeviceType d) override {
    return note(&control::PlatformAudioState::playout_device, int(d));
  }
  std::int32_t SetRecordingDevice(std::uint16_t index) override {
    return note(&control::PlatformAudioState::recording_device, index);
  }
  std::int32_t SetRecordingDevice(WindowsDeviceType d) override {
    return note(&control::PlatformAudioState::recording_device, int(d));
  }
  std::int32_t PlayoutIsAvailable(bool* a) override { return *a = true, 0; }
  std::int32_t InitPlayout() override { return playout_initialised_ = true, 0; }
  bool PlayoutIsInitialized() const override { return playout_initialised_; }
  std::int32_t RecordingIsAvailable(bool* a) override { return *a = true, 0; }
  std::int32_t InitRecording() override { return recording_initialised_ = true, 0; }
  bool RecordingIsInitialized() const override { return recording_initialised_; }
  std::int32_t StartPlayout() override {
    if (!thread_ || playing_.exchange(true)) return 0;
    set_state([](auto& s) { s.playing = true; });
    bool started;
    {
      std::lock_guard lock(sdl_lock_);
      started = sdl_ && sdl_->start_playout([this](std::int16_t* stereo) { PlayBlock(stereo); });
    }
    if (started) {
      set_state([](auto& s) { s.desktop_playing = true; });
      NoteLatency();
      WatchSoon();
    } else {
      thread_->PostTask([this] { StartTimed(kPull); });
    }
    return 0;
  }
  std::int32_t StopPlayout() override {
    playing_ = false;
    {
      std::lock_guard lock(sdl_lock_);
      if (sdl_) sdl_->stop_playout();
    }
    set_state([](auto& s) { s.playing = false, s.desktop_playing = false; });
    return 0;
  }
  bool Playing() const override { return playing_; }
  std::int32_t StartRecording() override {
    if (!thread_ || recording_.exchange(true)) return 0;
    set_state([](auto& s) { s.recording = true; });
    bool started;
    {
      std::lock_guard lock(sdl_lock_);
      started =
          sdl_ && sdl_->start_recording([this](const std::int16_t* mono) { RecordBlock(mono); });
    }
    if (started) {
      set_state([](auto& s) { s.desktop_recording = true; });
      NoteLatency();
      WatchSoon();
    } else {
      thread_->PostTask([this] { StartTimed(kPush); });
    }
    return 0;
  }
  std::int32_t StopRecording() override {
    recording_ = false;
    {
      std::lock_guard lock(sdl_lock_);
      if (sdl_) sdl_->stop_recording();
    }
    set_state([](auto& s) { s.recording = false, s.desktop_recording = false; });
    return 0;
  }
  bool Recording() const override { return recording_; }
  std::int32_t SpeakerVolumeIsAvailable(bool* a) override { return *a = true, 0; }
  std::int32_t SetSpeakerVolume(std::uint32_t v) override { return volume_ = v, 0; }
  std::int32_t SpeakerVolume(std::uint32_t* v) const override { return *v = volume_, 0; }
  std::int32_t MaxSpeakerVolume(std::uint32_t* v) const override { return *v = 255, 0; }
  std::int32_t MinSpeakerVolume(std::uint32_t* v) const override { return *v = 0, 0; }
  std::int32_t StereoPlayoutIsAvailable(bool* a) const override { return *a = true, 0; }
  std::int32_t SetStereoPlayout(bool e) override {
    set_state([e](auto& s) { s.stereo_playout = e; });
    return stereo_playout_ = e, 0;
  }
  std::int32_t StereoPlayout(bool* e) const override { return *e = stereo_playout_, 0; }
  std::int32_t StereoRecordingIsAvailable(bool* a) const override { return *a = false, 0; }
  std::int32_t StereoRecording(bool* e) const override { return *e = false, 0; }
  std::int32_t PlayoutDelay(std::uint16_t* d) const override { return *d = 20, 0; }
  bool BuiltInAECIsAvailable() const override { return config_.builtin_processing; }
  bool BuiltInAGCIsAvailable() const override { return config_.builtin_processing; }
  bool BuiltInNSIsAvailable() const override { return config_.builtin_processing; }
  std::int32_t EnableBuiltInAEC(bool) override { return config_.builtin_processing ? 0 : -1; }
  std::int32_t EnableBuiltInAGC(bool) override { return config_.builtin_processing ? 0 : -1; }
  std::int32_t EnableBuiltInNS(bool) override { return config_.builtin_processing ? 0 : -1; }
  std::int32_t SetObserver(AudioDeviceObserver* observer) override {
    set_state([observer](auto& s) { s.observer_set = observer != nullptr; });
    observer_ = observer;
    return 0;
  }

 private:
  template <class F>
  static void set_state(F f) {
    std::lock_guard lock(control_lock);
    f(state);
  }
  std::int32_t note(int control::PlatformAudioState::*field, int value) {
    set_state([&](auto& s) { s.*field = value; });
    return 0;
  }

  // SDL's audio threads: never block on the transport's lock; a busy turn is silence.
  void PlayBlock(std::int16_t* stereo) {
    priority_->raise_this_thread();
    bool audible = false;
    {
      std::unique_lock lock(play_lock_, std::try_to_lock);
      if (lock && transport_) {
        std::size_t out = 0;
        std::int64_t elapsed = 0, ntp = 0;
        transport_->NeedMorePlayData(SdlAudio::kBlock, 4, 2, SdlAudio::kRate, stereo, out,
                                     &elapsed, &ntp);
        for (std::size_t i = 0; i < 2 * SdlAudio::kBlock; ++i)
          audible |= std::abs(int(stereo[i])) > 1000;
      }
    }
    ++played_blocks;
    if (audible) ++audible_blocks;
  }
  void RecordBlock(const std::int16_t* mono) {
    priority_->raise_this_thread();
    {
      std::unique_lock lock(record_lock_, std::try_to_lock);
      if (lock && transport_) {
        std::uint32_t level = 0;
        // The delay as it is now, with every block: the sound server buffers more on a busy
        // machine, and the canceller must look for the echo where it is.
        transport_->RecordedDataIsAvailable(mono, SdlAudio::kBlock, 2, 1, SdlAudio::kRate,
                                            std::uint32_t(sdl_->echo_delay_ms()), 0, 0, false,
                                            level);
      }
    }
    ++recorded_blocks;
  }

  // The time from a block handed to the speakers to its sound back in a recorded block, as far
  // as SDL and the sound server tell it: where the echo canceller starts looking for the echo.
  void NoteLatency() {
    std::lock_guard lock(sdl_lock_);
    NoteLatencyLocked();
  }
  void NoteLatencyLocked() {
    int playout = 0, recording = 0;
    if (sdl_) playout = sdl_->playout_latency_ms(), recording = sdl_->recording_latency_ms();
    if (echo_delay_ms_.exchange(playout + recording) != playout + recording &&
        playout > 0 && recording > 0) {
      base::log::get("webrtc::audio_device")
          .info("the speakers' sound comes back in the microphone after some {} ms ({} ms out, "
                "{} ms in) and more in the room",
                playout + recording, playout, recording);
    }
  }

  // A device that goes away mid-call: said once in the log, told to the observer, and the call
  // goes on with the timed silent blocks.
  void WatchSoon() {
    if (watching_.exchange(true)) return;
    thread_->PostDelayedTask([this] { Watch(); }, std::chrono::milliseconds(200));
  }
  void Watch() {
    watching_ = false;
    bool lost = false, back = false;
    std::unique_lock sdl(sdl_lock_);
    if (playing_ && sdl_ && sdl_->playout_lost()) {
      base::log::get("webrtc::audio_device").warn("the sound output went away; the call goes on silent");
      sdl_->stop_playout();
      set_state([](auto& s) { s.desktop_playing = false, ++s.devices_lost; });
      thread_->PostTask([this] { StartTimed(kPull); });
      lost = lost_out_ = true;
    }
    if (recording_ && sdl_ && sdl_->recording_lost()) {
      base::log::get("webrtc::audio_device").warn("the microphone went away; the call goes on silent");
      sdl_->stop_recording();
      set_state([](auto& s) { s.desktop_recording = false, ++s.devices_lost; });
      thread_->PostTask([this] { StartTimed(kPush); });
      lost = lost_in_ = true;
    }
    // What went away is looked for again every second (a sound server restarted, a device
    // plugged in again); meanwhile the timed silent blocks keep the call going.
    lost_out_ = lost_out_ && playing_;
    lost_in_ = lost_in_ && recording_;
    if (!lost && (lost_out_ || lost_in_) && ++retries_ % 5 == 0) back = Reopen();
    sdl.unlock();
    if (auto* observer = observer_.load(); (lost || back) && observer) observer->OnDevicesUpdated();
    if (platform_audio_state_desktop() || lost_out_ || lost_in_) WatchSoon();
  }
  // Opens again what went away; under sdl_lock_, on thread_. With nothing of SDL's open, SDL's
  // sound starts afresh too: a restarted sound server needs a new connection.
  bool Reopen() {
    const auto st = control::platform_audio_state();
    if (!st.desktop_playing && !st.desktop_recording) {
      sdl_.reset();
      sdl_ = SdlAudio::open();
      if (!sdl_) return false;
    }
    bool back = false;
    if (lost_out_ && sdl_->start_playout([this](std::int16_t* stereo) { PlayBlock(stereo); })) {
      StopTimed(kPull);
      lost_out_ = false;
      set_state([](auto& s) { s.desktop_playing = true; });
      base::log::get("webrtc::audio_device").info("the sound output is back");
      back = true;
    }
    if (lost_in_ &&
        sdl_->start_recording([this](const std::int16_t* mono) { RecordBlock(mono); })) {
      StopTimed(kPush);
      lost_in_ = false;
      set_state([](auto& s) { s.desktop_recording = true; });
      base::log::get("webrtc::audio_device").info("the microphone is back");
      back = true;
    }
    if (back) NoteLatencyLocked();
    return back;
  }
  static bool platform_audio_state_desktop() {
    std::lock_guard lock(control_lock);
    return state.desktop_playing || state.desktop_recording;
  }

  // Without the desktop's devices, playout and recording are timed here: one 10 ms block each
  // for every 10 ms passed, on one beat that serves both, so two running loops wake once per
  // block, not twice. A loop started while the beat runs joins it. While the clock runs, the
  // beat is a thread of its own that only sleeps between blocks: a task of thread_'s runtime
  // per block cost several times the block's own work (its timer, the runtime's wake-ups). While
  // the clock is paused (tests) the beat is a task of thread_ and follows the paused clock.
  enum Loop { kPull, kPush };
  void StopTimed(Loop loop) {
    std::lock_guard lock(tick_lock_);
    (loop == kPull ? pull_timed_ : push_timed_) = false;
  }
  void StartTimed(Loop loop) {  // on thread_
    std::lock_guard lock(tick_lock_);
    // Joining a running loop takes its schedule: two phases would wake the thread twice a block.
    auto& pace = loop == kPull ? pull_pace_ : push_pace_;
    if (loop == kPull ? push_timed_ : pull_timed_)
      pace = loop == kPull ? push_pace_ : pull_pace_;
    else
      pace.reset();
    (loop == kPull ? pull_timed_ : push_timed_) = true;
    if (ticking_) return;
    ticking_ = true;
    if (base::async::clock::paused()) {
      thread_->PostRepeatingTask([this] { return TickLocked(); });
      return;
    }
    if (beat_.joinable()) beat_.join();  // one that ended: it takes tick_lock_ no more
    {
      std::lock_guard beat_lock(beat_lock_);
      beat_stop_ = false;
    }
    beat_ = std::thread([this] { Beat(); });
    pthread_setname_np(beat_.native_handle(), "audio_beat");
  }
  void Beat() {
    priority_->raise_this_thread();
    for (;;) {
      std::optional<std::chrono::microseconds> wait;
      {
        std::lock_guard lock(tick_lock_);
        if (base::async::clock::paused()) {
          // A clock paused mid-call: the beat goes on on thread_, with the clock.
          thread_->PostRepeatingTask([this] { return TickLocked(); });
          return;
        }
        wait = Tick();
        if (!wait) return;
      }
      std::unique_lock lock(beat_lock_);
      if (beat_wake_.wait_for(lock, *wait, [this] { return beat_stop_; })) break;
    }
    std::lock_guard lock(tick_lock_);
    ticking_ = false;
  }
  void StopBeat() {
    {
      std::lock_guard lock(beat_lock_);
      beat_stop_ = true;
    }
    beat_wake_.notify_all();
    if (beat_.joinable()) beat_.join();
  }
  std::optional<std::chrono::microseconds> TickLocked() {
    std::lock_guard lock(tick_lock_);
    return Tick();
  }
  // The wait until the next block is due; none once neither loop runs. Under tick_lock_.
  std::optional<std::chrono::microseconds> Tick() {
    pull_timed_ = pull_timed_ && playing_;
    push_timed_ = push_timed_ && recording_;
    if (!pull_timed_ && !push_timed_) {
      ticking_ = false;
      return std::nullopt;
    }
    const auto now = base::async::clock::now();
    if (pull_timed_)
      for (int n = pull_pace_.due(now); n > 0 && playing_; --n) PullBlock();
    if (push_timed_)
      for (int n = push_pace_.due(now); n > 0 && recording_; --n) PushBlock();
    auto wait = std::chrono::microseconds::max();
    if (pull_timed_) wait = std::min(wait, pull_pace_.wait(now));
    if (push_timed_) wait = std::min(wait, push_pace_.wait(now));
    return wait;
  }

  // Playout: one 10 ms stereo block at 48 kHz.
  void PullBlock() {
    bool audible = false;
    {
      std::lock_guard lock(play_lock_);
      if (transport_) {
        std::int64_t elapsed = 0, ntp = 0;
        std::fill(play_.begin(), play_.end(), 0);
        transport_->PullRenderData(16, 48000, 2, 480, play_.data(), &elapsed, &ntp);
        for (auto v : play_) audible |= std::abs(int(v)) > 1000;
      }
    }
    ++played_blocks;
    if (audible) ++audible_blocks;
  }

  // Recording: the WAV file's next 10 ms, looping, or silence.
  void PushBlock() {
    std::size_t frames = std::size_t(wav_.rate / 100), channels = std::size_t(wav_.channels);
    std::vector<std::int16_t>& block = record_;  // kept: a block costs no allocation
    block.assign(frames * channels, 0);
    if (!wav_.samples.empty()) {
      for (auto& s : block) {
        s = wav_.samples[cursor_];
        if (++cursor_ == wav_.samples.size()) cursor_ = 0;
      }
    }
    {
      std::lock_guard lock(record_lock_);
      if (transport_) {
        std::uint32_t level = 0;
        transport_->RecordedDataIsAvailable(block.data(), frames, 2 * channels, channels,
                                            std::uint32_t(wav_.rate), 0, 0, 0, false, level);
      }
    }
    ++recorded_blocks;
  }

  const control::PlatformAudio config_;
  std::unique_ptr<Thread> thread_;
  // Raises the threads that play and record (SDL's, the beat) as they first run.
  std::unique_ptr<audio_priority::AudioPriority> priority_;
  // The beat's state: started on thread_, ticked by the beat.
  std::mutex tick_lock_;
  BlockPacer pull_pace_{std::chrono::milliseconds(10)}, push_pace_{std::chrono::milliseconds(10)};
  bool pull_timed_ = false, push_timed_ = false, ticking_ = false;  // under tick_lock_
  std::thread beat_;  // started and joined on thread_, or joined by Terminate
  std::mutex beat_lock_;
  std::condition_variable beat_wake_;
  bool beat_stop_ = false;  // under beat_lock_
  // The transport, for each direction on its own: the speakers' turn never waits for the
  // microphone's processing, nor the microphone's for the speakers' (a busy turn is silence, or
  // a block lost to the echo canceller's timeline).
  std::mutex play_lock_, record_lock_;
  AudioTransport* transport_ = nullptr;
  std::atomic<bool> playing_{false}, recording_{false};
  bool playout_initialised_ = false, recording_initialised_ = false, stereo_playout_ = false;
  std::uint32_t volume_ = 128;
  std::vector<std::int16_t> play_ = std::vector<std::int16_t>(960);
  Wav wav_;
  std::size_t cursor_ = 0;
  std::vector<std::int16_t> record_;  // the block being recorded (the beat's, under tick_lock_)
  std::unique_ptr<SdlAudio> sdl_;
  // The SDL streams: started and stopped on the callers' threads, looked at by the watch on the
  // device thread.
  std::mutex sdl_lock_;
  std::atomic<bool> watching_{false};
  bool lost_out_ = false, lost_in_ = false;  // under sdl_lock_: went away, looked for again
  int retries_ = 0;                          // under sdl_lock_
  std::atomic<int> echo_delay_ms_{0};
  std::atomic<AudioDeviceObserver*> observer_{nullptr};
};

}  // namespace

scoped_refptr<AudioDeviceModule> CreateAudioDeviceModule(const Environment&,
                                                         AudioDeviceModule::AudioLayer) {
  control::PlatformAudio config;
  {
    std::lock_guard lock(control_lock);
    config = platform;
    if (config.fail_create) return nullptr;
    state = {};
    reset_block_counts();
    state.created = 1;
  }
  return make_ref_counted<PlatformDevice>(config);
}

namespace {

// One SDL device for a stand-in's client (a capture session, a player): opened by `start`,
// which runs `begin` on it, and closed by `stop`, which runs `end`.
struct SdlClient {
  std::mutex m;
  std::unique_ptr<SdlAudio> audio;

  bool start(const std::function<bool(SdlAudio&)>& begin, const char* what) {
    std::lock_guard lock(m);
    audio = SdlAudio::open();
    const bool ok = audio && begin(*audio);
    if (!ok) {
      audio.reset();
      base::log::get("sim_webrtc::audio").warn("no {} through SDL; it stays silent", what);
    }
    return ok;
  }
  void stop(void (SdlAudio::*end)()) {
    std::lock_guard lock(m);
    if (audio) (audio.get()->*end)();
    audio.reset();
  }
};

// The default input at 48 kHz mono, for the capture session running now.
apple::control::LiveMic desktop_microphone() {
  auto client = std::make_shared<SdlClient>();
  apple::control::LiveMic mic;
  mic.start = [client](std::function<void(const float*, std::size_t)> deliver) {
    return client->start(
        [&](SdlAudio& a) {
          return a.start_recording([deliver](const std::int16_t* mono) {
            float block[SdlAudio::kBlock];
            for (std::size_t i = 0; i < SdlAudio::kBlock; ++i) block[i] = float(mono[i]) / 32768.0f;
            deliver(block, SdlAudio::kBlock);
          });
        },
        "microphone");
  };
  mic.stop = [client] { client->stop(&SdlAudio::stop_recording); };
  return mic;
}

// The default output at 48 kHz stereo, for the recording playing now.
apple::control::LiveSpeaker desktop_speakers() {
  auto client = std::make_shared<SdlClient>();
  apple::control::LiveSpeaker speaker;
  speaker.start = [client](std::function<void(float*, std::size_t)> take) {
    return client->start(
        [&](SdlAudio& a) {
          return a.start_playout([take](std::int16_t* stereo) {
            float block[2 * SdlAudio::kBlock];
            take(block, SdlAudio::kBlock);
            for (std::size_t i = 0; i < 2 * SdlAudio::kBlock; ++i)
              stereo[i] = std::int16_t(std::lround(std::clamp(block[i], -1.0f, 1.0f) * 32767));
          });
        },
        "speakers");
  };
  speaker.stop = [client] { client->stop(&SdlAudio::stop_playout); };
  return speaker;
}

}  // namespace

namespace control {

void use_desktop_audio() {
  std::lock_guard lock(control_lock);
  desktop_chosen = true;
  // Neither SDL nor a WAV file cancels echo or suppresses noise: the library's processing does.
  platform.builtin_processing = false;
  const char* no_aec = std::getenv("FENLA_SIM_NO_ECHO_CANCELLER");
  allow_echo_canceller(!(no_aec && std::string_view(no_aec) == "1"));
  if (const char* t = std::getenv("FENLA_SIM_ECHO_TUNING"); t && *t) {
    if (auto tuning = parse_echo_tuning(t)) {
      tune_echo_canceller(*tuning);
    } else {
      base::log::get("webrtc::audio_device")
          .warn("FENLA_SIM_ECHO_TUNING={} is not LEVEL,EXTENDED,AGNOSTIC (e.g. 1,1,1); the "
                "canceller keeps its tuning", t);
    }
  }
  const char* fake = std::getenv("FENLA_FAKE_MIC");
  if (!fake) fake = std::getenv("LARKMOOT_FAKE_MIC");
  if (fake && *fake) {
    platform.wav_path = fake;
    platform.desktop = false;
    apple::control::use_live_mic(std::nullopt);
    apple::control::use_live_speaker(std::nullopt);
  } else {
    platform.desktop = true;
    // SDL 2.26 leaves PulseAudio's record buffering to the server, which under load hands the
    // microphone over in bursts up to a second late; libpulse takes a latency from this variable
    // only. Set once at start, before any sound stream opens; a user's own setting stays.
    setenv("PULSE_LATENCY_MSEC", "20", 0);
    apple::control::use_live_mic(desktop_microphone());
    apple::control::use_live_speaker(desktop_speakers());
  }
}

void set_platform_audio(PlatformAudio audio) {
  std::lock_guard lock(control_lock);
  platform = std::move(audio);
  state = {};
  reset_block_counts();
  desktop_chosen = false;
}

bool desktop_audio_chosen() {
  std::lock_guard lock(control_lock);
  return desktop_chosen;
}

bool write_wav(const std::string& path, int rate, int channels,
               const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(char(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    out.put(char(v));
    out.put(char(v >> 8));
  };
  std::uint32_t bytes = std::uint32_t(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(std::uint16_t(channels));
  u32(std::uint32_t(rate));
  u32(std::uint32_t(rate * channels * 2));
  u16(std::uint16_t(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (auto s : samples) u16(std::uint16_t(s));
  return bool(out);
}

PlatformAudioState platform_audio_state() {
  std::lock_guard lock(control_lock);
  PlatformAudioState s = state;
  s.played_blocks = played_blocks;
  s.audible_blocks = audible_blocks;
  s.recorded_blocks = recorded_blocks;
  return s;
}

}  // namespace control
}  // namespace webrtc
