// The engine's side of a platform audio device in tests: counts what it is handed and plays a
// loud square wave; and the desktop's device started with it.
//
// Threads: the device's audio threads call it; tests read it under `m`.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "webrtc/audio_device.h"
#include "webrtc/environment.h"

namespace webrtc {

class CountingTransport : public AudioTransport {
 public:
  std::int32_t RecordedDataIsAvailable(const void* samples, std::size_t frames, std::size_t,
                                       std::size_t channels, std::uint32_t rate, std::uint32_t,
                                       std::int32_t, std::uint32_t, bool,
                                       std::uint32_t&) override {
    std::lock_guard lock(m);
    auto* s = static_cast<const std::int16_t*>(samples);
    for (std::size_t i = 0; i < frames * channels; ++i) peak = std::max(peak, std::abs(int(s[i])));
    recorded += frames;
    format = {rate, channels};
    cv.notify_all();
    return 0;
  }
  std::int32_t NeedMorePlayData(std::size_t frames, std::size_t, std::size_t channels,
                                std::uint32_t, void* audio, std::size_t& out, std::int64_t*,
                                std::int64_t*) override {
    auto* s = static_cast<std::int16_t*>(audio);
    for (std::size_t i = 0; i < frames * channels; ++i) s[i] = (i / 8) % 2 ? 6000 : -6000;
    out = frames;
    std::lock_guard lock(m);
    played += frames;
    cv.notify_all();
    return 0;
  }
  std::mutex m;
  std::condition_variable cv;
  std::size_t recorded = 0, played = 0;
  int peak = 0;
  std::pair<std::uint32_t, std::size_t> format;
};

// The platform device on the machine's sound, recording and playing into `transport`.
inline scoped_refptr<AudioDeviceModule> start_desktop_device(CountingTransport& transport,
                                                             AudioDeviceObserver* observer = nullptr) {
  control::PlatformAudio config;
  config.desktop = true;
  control::set_platform_audio(config);
  auto adm = CreateAudioDeviceModule(EnvironmentFactory().Create(),
                                     AudioDeviceModule::kPlatformDefaultAudio);
  if (!adm) return adm;
  adm->RegisterAudioCallback(&transport);
  if (observer) adm->SetObserver(observer);
  if (adm->Init() != 0) return nullptr;
  adm->InitRecording();
  adm->InitPlayout();
  adm->StartRecording();
  adm->StartPlayout();
  return adm;
}

}  // namespace webrtc
