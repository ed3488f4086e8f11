#include "webrtc/sdl_audio.h"

#include <SDL.h>
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace webrtc {
namespace {

base::log::Logger& logger() {
  static base::log::Logger l = base::log::get("webrtc::audio_device");
  return l;
}

soxr_t resampler(double from, double to, unsigned channels) {
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
  soxr_t s = soxr_create(from, to, channels, &error, &io, &quality, nullptr);
  if (error) {
    logger().warn("resampler {} → {} Hz: {}", from, to, error);
    return nullptr;
  }
  return s;
}

}  // namespace

struct SdlAudio::Stream {
  bool capture = false;
  SDL_AudioDeviceID device = 0;
  int rate = 0;
  int samples = 0;  // SDL's buffer, frames
  int channels = 0;
  soxr_t soxr = nullptr;
  Recorded recorded;
  Play play;
  std::vector<std::int16_t> fifo;  // audio thread only
  std::vector<std::int16_t> block, converted;
  int base_latency_ms = 0;           // SDL's buffer and the server's, set at open
  std::atomic<int>* now_latency_ms = nullptr;  // the owner's; written by the audio thread

  ~Stream() { close(); }

  void close() {
    if (device) SDL_CloseAudioDevice(device);  // waits for the callback to return
    device = 0;
    if (soxr) soxr_delete(soxr);
    soxr = nullptr;
  }

  bool open(int preferred_rate) {
    SDL_AudioSpec want{}, have{};
    want.freq = preferred_rate;
    want.format = AUDIO_S16SYS;
    want.channels = capture ? 1 : 2;
    want.samples = 512;
    want.callback = [](void* self, Uint8* bytes, int len) {
      static_cast<Stream*>(self)->run(reinterpret_cast<std::int16_t*>(bytes),
                                      std::size_t(len) / sizeof(std::int16_t));
    };
    want.userdata = this;
    // The device's own rate; SDL converts the sample format and channels only.
    device = SDL_OpenAudioDevice(nullptr, capture ? 1 : 0, &want, &have,
                                 SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (!device) {
      logger().info("no default {}: {}", capture ? "input" : "output", SDL_GetError());
      return false;
    }
    rate = have.freq;
    samples = have.samples;
    channels = want.channels;
    if (rate != kRate) {
      soxr = capture ? resampler(rate, kRate, 1) : resampler(kRate, rate, 2);
      if (!soxr) {
        close();
        return false;
      }
    }
    logger().info("{} at {} Hz through SDL's {} driver", capture ? "input" : "output", rate,
                  SDL_GetCurrentAudioDriver());
    block.resize(kBlock * std::size_t(channels));
    converted.resize(block.size() * 4 + 64);
    fifo.reserve(converted.size() * 8);  // the audio thread should not allocate
    base_latency_ms = base_latency();
    if (now_latency_ms) now_latency_ms->store(base_latency_ms + 5);
    SDL_PauseAudioDevice(device, 0);
    return true;
  }

  // Resamples `n` frames of `in` onto the fifo (both at this stream's channel count).
  void push(const std::int16_t* in, std::size_t n) {
    if (!soxr) {
      fifo.insert(fifo.end(), in, in + n * std::size_t(channels));
      return;
    }
    std::size_t done_in = 0, done_out = 0;
    const std::size_t room = converted.size() / std::size_t(channels);
    soxr_process(soxr, in, n, &done_in, converted.data(), room, &done_out);
    fifo.insert(fifo.end(), converted.begin(),
                converted.begin() + std::ptrdiff_t(done_out * std::size_t(channels)));
  }

  void run(std::int16_t* samples, std::size_t count) {
    if (capture) {
      // Microphone: to 48 kHz, handed on in whole 10 ms blocks.
      for (std::size_t at = 0; at < count;) {
        std::size_t n = std::min(count - at, converted.size() / 4);
        push(samples + at, n);
        at += n;
      }
      std::size_t at = 0;
      for (; fifo.size() - at >= kBlock; at += kBlock) {
        // What waits behind this block in the fifo came in with it: the block is that much older.
        note_latency(fifo.size() - at - kBlock);
        recorded(fifo.data() + at);
      }
      fifo.erase(fifo.begin(), fifo.begin() + std::ptrdiff_t(at));
      return;
    }
    // Speakers: 10 ms blocks from the engine, at the device's rate.
    while (fifo.size() < count) {
      std::fill(block.begin(), block.end(), 0);
      play(block.data());
      push(block.data(), kBlock);
    }
    std::copy(fifo.begin(), fifo.begin() + std::ptrdiff_t(count), samples);
    fifo.erase(fifo.begin(), fifo.begin() + std::ptrdiff_t(count));
    // What stays in the fifo plays after SDL's buffer: the next block made waits that much more.
    note_latency((fifo.size() / 2) * kRate / std::size_t(rate));
  }

  // The latency now: SDL's and the server's buffers, and `frames` (at 48 kHz) in the fifo.
  void note_latency(std::size_t frames) {
    if (now_latency_ms) now_latency_ms->store(base_latency_ms + int(frames * 1000 / kRate));
  }

  bool lost() const { return device && SDL_GetAudioDeviceStatus(device) == SDL_AUDIO_STOPPED; }

  int latency_ms() const { return device && now_latency_ms ? now_latency_ms->load() : 0; }

  int base_latency() const {
    if (!device || rate <= 0) return 0;
    const int sdl = int(1000 * std::size_t(samples) / std::size_t(rate));
    int server = sdl;
    if (const char* env = std::getenv("PULSE_LATENCY_MSEC");
        env && std::string_view(SDL_GetCurrentAudioDriver() ? SDL_GetCurrentAudioDriver() : "") ==
                   "pulseaudio") {
      server = std::clamp(std::atoi(env), 0, 1000);
    }
    return sdl + server;
  }
};

SdlAudio::SdlAudio() = default;

SdlAudio::~SdlAudio() {
  in_.reset();
  out_.reset();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

std::unique_ptr<SdlAudio> SdlAudio::open(int preferred_rate) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    logger().info("no sound: {}", SDL_GetError());
    return nullptr;
  }
  std::unique_ptr<SdlAudio> out(new SdlAudio());
  if (preferred_rate > 0) out->preferred_rate_ = preferred_rate;
  return out;
}

bool SdlAudio::start_recording(Recorded recorded) {
  stop_recording();
  auto s = std::make_unique<Stream>();
  s->capture = true;
  s->recorded = std::move(recorded);
  s->now_latency_ms = &in_latency_ms_;
  if (!s->open(preferred_rate_)) return false;
  in_ = std::move(s);
  return true;
}

void SdlAudio::stop_recording() {
  in_.reset();
  in_latency_ms_ = 0;
}

bool SdlAudio::start_playout(Play play) {
  stop_playout();
  auto s = std::make_unique<Stream>();
  s->play = std::move(play);
  s->now_latency_ms = &out_latency_ms_;
  if (!s->open(preferred_rate_)) return false;
  out_ = std::move(s);
  return true;
}

void SdlAudio::stop_playout() {
  out_.reset();
  out_latency_ms_ = 0;
}

bool SdlAudio::recording_lost() const { return in_ && in_->lost(); }
bool SdlAudio::playout_lost() const { return out_ && out_->lost(); }
int SdlAudio::recording_rate() const { return in_ ? in_->rate : 0; }
int SdlAudio::playout_rate() const { return out_ ? out_->rate : 0; }
int SdlAudio::recording_latency_ms() const { return in_ ? in_->latency_ms() : 0; }
int SdlAudio::playout_latency_ms() const { return out_ ? out_->latency_ms() : 0; }

}  // namespace webrtc
