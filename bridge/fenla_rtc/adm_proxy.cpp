/*
 * Routes a WebRTC audio module's calls between the platform's real device and a silent device that
 * pulls playout on a timer and discards the samples. The proxy starts with the silent device
 * alone; the platform one is created at the first acquire and then kept until destruction. A
 * reference count and two enabled flags steer playout and recording, and the stored playout
 * request lets playout move between devices while it runs. Settings made before the platform
 * device exists are remembered and replayed into it. The proxy's state is read and changed inside
 * on_worker, while the silent device guards its own with a lock because its pull runs on a
 * separate thread.
 */
#include "fenla_rtc/adm_proxy.h"

#include "webrtc/logging.h"

namespace fenla_rtc {

// --- the silent device
// ----------------------------------------------------------------------------

std::int32_t SyntheticAudioDevice::ActiveAudioLayer(AudioLayer* layer) const {
  *layer = kDummyAudio;
  return 0;
}

// Pull holds the same lock while it calls the transport, so once this returns the previous
// transport is no longer being called from here.
std::int32_t SyntheticAudioDevice::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  std::lock_guard lock(lock_);
  transport_ = transport;
  return 0;
}

// A second call does nothing. StartPlayout may come before Init: playing_ is then already set, and
// the pull that had no thread to run on starts here.
std::int32_t SyntheticAudioDevice::Init() {
  std::lock_guard lock(lock_);
  if (initialized_) return 0;
  queue_ = webrtc::Thread::Create();
  queue_->SetName("SyntheticAudioDevice", nullptr);
  queue_->Start();
  initialized_ = true;
  if (playing_) PullSoonLocked();
  return 0;
}

// Playing_ is left as it was, so a later Init resumes a playout that was not stopped.
std::int32_t SyntheticAudioDevice::Terminate() {
  std::unique_ptr<webrtc::Thread> queue;
  {
    std::lock_guard lock(lock_);
    if (!initialized_) return 0;
    initialized_ = false;
    // The thread is moved out under the lock but stopped after it is released. Stop waits for the
    // running task, and Pull takes this lock, so stopping inside the block could deadlock.
    queue = std::move(queue_);
    // The pull ends without clearing this itself when it finds the device uninitialised; left
    // true, it would keep PullSoonLocked from posting after the next Init.
    pulling_ = false;
  }
  queue->Stop();  // ends the pull
  return 0;
}

bool SyntheticAudioDevice::Initialized() const {
  std::lock_guard lock(lock_);
  return initialized_;
}

std::int32_t SyntheticAudioDevice::StartPlayout() {
  std::lock_guard lock(lock_);
  playing_ = true;
  if (initialized_) PullSoonLocked();
  return 0;
}

// Only clears the flag; the pull notices at its next run and ends itself. If playout starts again
// before that, the same pull carries on. After this returns no block is pulled, since Pull holds
// the lock for its whole round.
std::int32_t SyntheticAudioDevice::StopPlayout() {
  std::lock_guard lock(lock_);
  playing_ = false;
  return 0;
}

bool SyntheticAudioDevice::Playing() const {
  std::lock_guard lock(lock_);
  return playing_;
}

std::int32_t SyntheticAudioDevice::PlayoutDelay(std::uint16_t* delay_ms) const {
  *delay_ms = 0;
  return 0;
}

std::int32_t SyntheticAudioDevice::StereoPlayoutIsAvailable(bool* available) const {
  *available = true;
  return 0;
}

std::int32_t SyntheticAudioDevice::StereoRecording(bool* enabled) const {
  *enabled = true;
  return 0;
}

// The caller holds lock_ and has checked initialized_, as queue_ is null otherwise. Pulling_ keeps
// a single chain of tasks: a second chain would pull the same transport twice over.
void SyntheticAudioDevice::PullSoonLocked() {
  if (pulling_) return;
  pulling_ = true;
  queue_->PostTask([this] { Pull(); });
}

// Runs on the device's own thread and posts itself again, until the device is stopped or
// terminated. With no transport registered it pulls nothing but keeps running, so one registered
// later is picked up.
void SyntheticAudioDevice::Pull() {
  webrtc::Thread* queue;
  // One reading of the clock serves both the count of blocks due and the wait until the next.
  const auto now = base::async::clock::now();
  {
    std::lock_guard lock(lock_);
    if (!initialized_) return;
    // Stopped: the pull ends until playout starts again, so an idle device (most of a call,
    // while the platform's plays) takes no wake-ups; it owes no blocks for the pause.
    if (!playing_) {
      pulling_ = false;
      pace_.reset();
      return;
    }
    queue = queue_.get();
    // The library's playout keeps being pulled, a block for every 10 ms passed (its remote
    // voices reach their sinks at this pace); the samples go nowhere.
    for (int n = pace_.due(now); n > 0 && playing_ && transport_; --n) {
      std::int64_t elapsed = 0, ntp = 0;
      // 16 bits, 48000 Hz, 2 channels, 480 frames: 480 / 48000 is 10 ms, and playout_ must have
      // room for 480 × 2 = 960 samples.
      transport_->PullRenderData(16, 48000, 2, 480, playout_.data(), &elapsed, &ntp);
    }
  }
  // Posted outside the lock through the pointer taken under it. Terminate may have moved queue_
  // away by now, but the thread object lives on, because Stop waits for this task to finish.
  queue->PostDelayedTask([this] { Pull(); }, pace_.wait(now));
}

// --- the proxy
// --------------------------------------------------------------------------------------

AdmProxy::AdmProxy(webrtc::Environment env, webrtc::Thread* worker)
    : env_(std::move(env)), worker_(worker) {
  synthetic_ = webrtc::make_ref_counted<SyntheticAudioDevice>(&env_);
  if (synthetic_->Init() != 0) RTC_LOG(LS_ERROR) << "AdmProxy: Failed to initialize synthetic ADM";
}

// The devices are terminated and released inside on_worker, like every other use of them.
// Terminating the silent device again after Terminate() is harmless: it returns 0 when not
// initialised.
AdmProxy::~AdmProxy() {
  RTC_LOG(LS_VERBOSE) << "AdmProxy::~AdmProxy()";
  on_worker([&] {
    synthetic_->Terminate();
    synthetic_ = nullptr;
    if (platform_) platform_->Terminate();
    platform_ = nullptr;
  });
}

// Called inside on_worker. Returns true at once if the device exists.
bool AdmProxy::EnsurePlatformAdmCreated() {
  if (platform_) return true;
  auto device = webrtc::CreateAudioDeviceModule(env_, kPlatformDefaultAudio);
  if (!device) {
    RTC_LOG(LS_ERROR) << "AdmProxy: CreateAudioDeviceModule returned nullptr";
    return false;
  }
  if (std::int32_t error = device->Init()) {
    RTC_LOG(LS_ERROR) << "AdmProxy: Platform ADM Init() failed with error=" << error;
    return false;
  }
  // Stored only after Init succeeded, so a failure leaves platform_ null and the next acquire
  // tries again.
  platform_ = device;
  // From here the settings made earlier are replayed. Each one is passed on only if it was set, so
  // the platform keeps its own defaults for the rest; a new remembered setting needs a line here
  // too.
  if (transport_) platform_->RegisterAudioCallback(transport_);
  if (auto* index = std::get_if<std::uint16_t>(&playout_device_))
    platform_->SetPlayoutDevice(*index);
  if (auto* type = std::get_if<WindowsDeviceType>(&playout_device_))
    platform_->SetPlayoutDevice(*type);
  if (auto* index = std::get_if<std::uint16_t>(&recording_device_))
    platform_->SetRecordingDevice(*index);
  if (auto* type = std::get_if<WindowsDeviceType>(&recording_device_))
    platform_->SetRecordingDevice(*type);
  if (observer_) platform_->SetObserver(observer_);
  if (stereo_playout_) platform_->SetStereoPlayout(*stereo_playout_);
  if (stereo_recording_) platform_->SetStereoRecording(*stereo_recording_);
  return true;
}

// Needs platform_ to exist. The silent device stops first so that two devices never pull the one
// transport together. InitPlayout is called here because the library's own InitPlayout may have
// gone to the silent device.
void AdmProxy::PlayOnPlatform() {
  synthetic_->StopPlayout();
  platform_->InitPlayout();
  platform_->StartPlayout();
}

// The way back, also used while playout is disabled: remote audio is still pulled, so its sinks
// keep receiving it, but nothing is heard. The platform device may not exist yet.
void AdmProxy::PlayOnSynthetic() {
  if (platform_) platform_->StopPlayout();
  synthetic_->StartPlayout();
}

// A failed acquire does not raise the count, so it must not be paired with a release.
bool AdmProxy::AcquirePlatformAdm() {
  return on_worker([&] {
    if (!EnsurePlatformAdmCreated()) {
      RTC_LOG(LS_ERROR) << "AdmProxy::AcquirePlatformAdm() - Failed to create Platform ADM";
      return false;
    }
    // Only the step from 0 to 1 moves playout: the first call sees 0 and goes on, a second sees 1
    // and returns.
    if (count_++ > 0) return true;
    if (playout_requested_) {
      if (playout_enabled_) {
        PlayOnPlatform();
      } else {
        PlayOnSynthetic();
      }
    }
    return true;
  });
}

// With two holders the first release goes from 2 to 1 and changes nothing; the last reaches 0,
// moves playout back to the silent device and stops recording. The platform device itself is kept,
// so it still answers device queries and the next acquire reuses it.
void AdmProxy::ReleasePlatformAdm() {
  on_worker([&] {
    if (count_ < 1) {
      RTC_LOG(LS_WARNING) << "AdmProxy::ReleasePlatformAdm() called with ref_count=" << count_;
      return;
    }
    if (--count_ > 0) return;
    if (playout_requested_) PlayOnSynthetic();
    if (recording_active_) {
      platform_->StopRecording();
      recording_active_ = false;
    }
  });
}

std::int32_t AdmProxy::platform_adm_ref_count() const {
  return on_worker([&] { return count_; });
}

// A change stops a running recording. Enabling starts nothing: the caller has to start recording
// again.
void AdmProxy::set_recording_enabled(bool enabled) {
  on_worker([&] {
    if (recording_enabled_ == enabled) return;
    recording_enabled_ = enabled;
    if (recording_active_) {
      platform_->StopRecording();
      recording_active_ = false;
    }
  });
}

// Before playout is requested only the flag changes, and the first acquire reads it. Afterwards
// playout moves at once, to the platform only if it exists and is held.
void AdmProxy::set_playout_enabled(bool enabled) {
  on_worker([&] {
    if (playout_enabled_ == enabled) return;
    playout_enabled_ = enabled;
    if (!playout_requested_) return;
    if (platform_ && count_ >= 1 && enabled) {
      PlayOnPlatform();
    } else {
      PlayOnSynthetic();
    }
  });
}

std::int32_t AdmProxy::ActiveAudioLayer(AudioLayer* layer) const {
  return on_worker([&] {
    if (platform_) return platform_->ActiveAudioLayer(layer);
    *layer = kDummyAudio;
    return 0;
  });
}

// The transport goes to both devices, whichever is playing, so switching between them needs no new
// registration.
std::int32_t AdmProxy::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  return on_worker([&] {
    transport_ = transport;
    synthetic_->RegisterAudioCallback(transport);
    if (platform_) platform_->RegisterAudioCallback(transport);
    return 0;
  });
}

// Both devices are terminated even if the first fails; the silent device's error wins, otherwise
// the platform's result is returned.
std::int32_t AdmProxy::Terminate() {
  return on_worker([&] {
    std::int32_t result = synthetic_->Terminate();
    std::int32_t platform = platform_ ? platform_->Terminate() : 0;
    return result != 0 ? result : platform;
  });
}

bool AdmProxy::Initialized() const {
  return on_worker(
      [&] { return synthetic_->Initialized() || (platform_ && platform_->Initialized()); });
}

// Operations the platform answers when it exists, else a fixed answer.
#define FENLA_PLATFORM_OR(call, otherwise) \
  on_worker([&] { return platform_ ? platform_->call : (otherwise); })

// Device lists are empty until the first successful acquire creates the platform device. The cast
// keeps both arms of the conditional the same type.
std::int16_t AdmProxy::PlayoutDevices() {
  return FENLA_PLATFORM_OR(PlayoutDevices(), std::int16_t(0));
}
std::int16_t AdmProxy::RecordingDevices() {
  return FENLA_PLATFORM_OR(RecordingDevices(), std::int16_t(0));
}
// Without a platform device this returns -1 and leaves both buffers unwritten.
std::int32_t AdmProxy::PlayoutDeviceName(std::uint16_t i, char name[128], char guid[128]) {
  return FENLA_PLATFORM_OR(PlayoutDeviceName(i, name, guid), -1);
}
std::int32_t AdmProxy::RecordingDeviceName(std::uint16_t i, char name[128], char guid[128]) {
  return FENLA_PLATFORM_OR(RecordingDeviceName(i, name, guid), -1);
}

// Succeeds even with no platform device, as the choice is replayed on creation. An index and a
// Windows device type share one variable, so the last one set wins.
std::int32_t AdmProxy::SetPlayoutDevice(std::uint16_t index) {
  return on_worker([&] {
    playout_device_ = index;
    if (platform_) platform_->SetPlayoutDevice(index);
    return 0;
  });
}
std::int32_t AdmProxy::SetPlayoutDevice(WindowsDeviceType device) {
  return on_worker([&] {
    playout_device_ = device;
    if (platform_) platform_->SetPlayoutDevice(device);
    return 0;
  });
}
std::int32_t AdmProxy::SetRecordingDevice(std::uint16_t index) {
  return on_worker([&] {
    recording_device_ = index;
    if (platform_) platform_->SetRecordingDevice(index);
    return 0;
  });
}
std::int32_t AdmProxy::SetRecordingDevice(WindowsDeviceType device) {
  return on_worker([&] {
    recording_device_ = device;
    if (platform_) platform_->SetRecordingDevice(device);
    return 0;
  });
}

std::int32_t AdmProxy::PlayoutIsAvailable(bool* available) {
  return on_worker([&] {
    if (platform_) return platform_->PlayoutIsAvailable(available);
    *available = true;
    return 0;
  });
}

// Playout calls follow serves_playout() rather than the mere existence of the platform device,
// which may exist with no holder.
std::int32_t AdmProxy::InitPlayout() {
  return on_worker(
      [&] { return serves_playout() ? platform_->InitPlayout() : synthetic_->InitPlayout(); });
}
bool AdmProxy::PlayoutIsInitialized() const {
  return on_worker([&] {
    return serves_playout() ? platform_->PlayoutIsInitialized()
                            : synthetic_->PlayoutIsInitialized();
  });
}

std::int32_t AdmProxy::RecordingIsAvailable(bool* available) {
  return on_worker([&] {
    if (platform_) return platform_->RecordingIsAvailable(available);
    *available = false;
    return 0;
  });
}

// Reports success when the platform is not serving recording, so the caller sees no error;
// RecordingIsInitialized then answers false.
std::int32_t AdmProxy::InitRecording() {
  return on_worker([&] { return serves_recording() ? platform_->InitRecording() : 0; });
}
bool AdmProxy::RecordingIsInitialized() const {
  return on_worker([&] { return serves_recording() && platform_->RecordingIsInitialized(); });
}

std::int32_t AdmProxy::StartPlayout() {
  return on_worker([&] {
    // Remembered whichever device serves; acquire, release and set_playout_enabled read it to
    // decide whether there is playout to move.
    playout_requested_ = true;
    return serves_playout() ? platform_->StartPlayout() : synthetic_->StartPlayout();
  });
}

// Stops both devices without asking which one serves, and clears the request so that a later
// acquire does not start playout again.
std::int32_t AdmProxy::StopPlayout() {
  return on_worker([&] {
    playout_requested_ = false;
    synthetic_->StopPlayout();
    if (platform_) platform_->StopPlayout();
    return 0;
  });
}

bool AdmProxy::Playing() const {
  return on_worker([&] { return serves_playout() ? platform_->Playing() : synthetic_->Playing(); });
}

std::int32_t AdmProxy::StartRecording() {
  return on_worker([&] {
    // Recording_active_ stays false here, so release and set_recording_enabled have nothing to
    // stop.
    if (!serves_recording()) return 0;
    recording_active_ = true;
    return platform_->StartRecording();
  });
}

std::int32_t AdmProxy::StopRecording() {
  return on_worker([&] {
    recording_active_ = false;
    return serves_recording() ? platform_->StopRecording() : 0;
  });
}

bool AdmProxy::Recording() const {
  return on_worker([&] { return serves_recording() && platform_->Recording(); });
}

// With no platform device both inits succeed, but the speaker counts as initialised and the
// microphone does not.
std::int32_t AdmProxy::InitSpeaker() { return FENLA_PLATFORM_OR(InitSpeaker(), 0); }
bool AdmProxy::SpeakerIsInitialized() const {
  return FENLA_PLATFORM_OR(SpeakerIsInitialized(), true);
}
std::int32_t AdmProxy::InitMicrophone() { return FENLA_PLATFORM_OR(InitMicrophone(), 0); }
bool AdmProxy::MicrophoneIsInitialized() const {
  return FENLA_PLATFORM_OR(MicrophoneIsInitialized(), false);
}

// Defines whole methods, since the fallback has to write through the pointer as well as return 0,
// which the expression macro above cannot do.
#define FENLA_AVAILABLE_OR_FALSE(method)                  \
  std::int32_t AdmProxy::method(bool* available) {        \
    return on_worker([&] {                                \
      if (platform_) return platform_->method(available); \
      *available = false;                                 \
      return 0;                                           \
    });                                                   \
  }
FENLA_AVAILABLE_OR_FALSE(SpeakerVolumeIsAvailable)
FENLA_AVAILABLE_OR_FALSE(MicrophoneVolumeIsAvailable)
FENLA_AVAILABLE_OR_FALSE(SpeakerMuteIsAvailable)
FENLA_AVAILABLE_OR_FALSE(MicrophoneMuteIsAvailable)
#undef FENLA_AVAILABLE_OR_FALSE

std::int32_t AdmProxy::SetSpeakerVolume(std::uint32_t v) {
  return FENLA_PLATFORM_OR(SetSpeakerVolume(v), -1);
}
// The volume and mute getters return -1 without a platform device and leave the output unset, so
// callers must check the result.
std::int32_t AdmProxy::SpeakerVolume(std::uint32_t* v) const {
  return FENLA_PLATFORM_OR(SpeakerVolume(v), -1);
}
std::int32_t AdmProxy::MaxSpeakerVolume(std::uint32_t* v) const {
  return FENLA_PLATFORM_OR(MaxSpeakerVolume(v), -1);
}
std::int32_t AdmProxy::MinSpeakerVolume(std::uint32_t* v) const {
  return FENLA_PLATFORM_OR(MinSpeakerVolume(v), -1);
}
std::int32_t AdmProxy::SetMicrophoneVolume(std::uint32_t v) {
  return FENLA_PLATFORM_OR(SetMicrophoneVolume(v), -1);
}
std::int32_t AdmProxy::MicrophoneVolume(std::uint32_t* v) const {
  return FENLA_PLATFORM_OR(MicrophoneVolume(v), -1);
}
std::int32_t AdmProxy::MaxMicrophoneVolume(std::uint32_t* v) const {
  return FENLA_PLATFORM_OR(MaxMicrophoneVolume(v), -1);
}
std::int32_t AdmProxy::MinMicrophoneVolume(std::uint32_t* v) const {
  return FENLA_PLATFORM_OR(MinMicrophoneVolume(v), -1);
}
std::int32_t AdmProxy::SetSpeakerMute(bool e) { return FENLA_PLATFORM_OR(SetSpeakerMute(e), -1); }
std::int32_t AdmProxy::SpeakerMute(bool* e) const { return FENLA_PLATFORM_OR(SpeakerMute(e), -1); }
std::int32_t AdmProxy::SetMicrophoneMute(bool e) {
  return FENLA_PLATFORM_OR(SetMicrophoneMute(e), -1);
}
std::int32_t AdmProxy::MicrophoneMute(bool* e) const {
  return FENLA_PLATFORM_OR(MicrophoneMute(e), -1);
}

std::int32_t AdmProxy::StereoPlayoutIsAvailable(bool* available) const {
  return on_worker([&] {
    if (platform_) return platform_->StereoPlayoutIsAvailable(available);
    *available = true;
    return 0;
  });
}

// Kept as an optional: a choice never made is not forced on the platform device when it is
// created.
std::int32_t AdmProxy::SetStereoPlayout(bool enable) {
  return on_worker([&] {
    stereo_playout_ = enable;
    if (platform_) platform_->SetStereoPlayout(enable);
    return 0;
  });
}

// Before the platform device exists this reports the remembered choice: false after
// SetStereoPlayout(false), true if nothing was set. Recording falls back to false instead.
std::int32_t AdmProxy::StereoPlayout(bool* enabled) const {
  return on_worker([&] {
    if (platform_) return platform_->StereoPlayout(enabled);
    *enabled = stereo_playout_.value_or(true);
    return 0;
  });
}

std::int32_t AdmProxy::StereoRecordingIsAvailable(bool* available) const {
  return on_worker([&] {
    if (platform_) return platform_->StereoRecordingIsAvailable(available);
    *available = false;
    return 0;
  });
}

std::int32_t AdmProxy::SetStereoRecording(bool enable) {
  return on_worker([&] {
    stereo_recording_ = enable;
    if (platform_) platform_->SetStereoRecording(enable);
    return 0;
  });
}

std::int32_t AdmProxy::StereoRecording(bool* enabled) const {
  return on_worker([&] {
    if (platform_) return platform_->StereoRecording(enabled);
    *enabled = stereo_recording_.value_or(false);
    return 0;
  });
}

std::int32_t AdmProxy::PlayoutDelay(std::uint16_t* delay_ms) const {
  return on_worker([&] {
    return serves_playout() ? platform_->PlayoutDelay(delay_ms)
                            : synthetic_->PlayoutDelay(delay_ms);
  });
}

bool AdmProxy::BuiltInAECIsAvailable() const {
  return FENLA_PLATFORM_OR(BuiltInAECIsAvailable(), false);
}
bool AdmProxy::BuiltInAGCIsAvailable() const {
  return FENLA_PLATFORM_OR(BuiltInAGCIsAvailable(), false);
}
bool AdmProxy::BuiltInNSIsAvailable() const {
  return FENLA_PLATFORM_OR(BuiltInNSIsAvailable(), false);
}
std::int32_t AdmProxy::EnableBuiltInAEC(bool e) {
  return FENLA_PLATFORM_OR(EnableBuiltInAEC(e), -1);
}
std::int32_t AdmProxy::EnableBuiltInAGC(bool e) {
  return FENLA_PLATFORM_OR(EnableBuiltInAGC(e), -1);
}
std::int32_t AdmProxy::EnableBuiltInNS(bool e) { return FENLA_PLATFORM_OR(EnableBuiltInNS(e), -1); }

#undef FENLA_PLATFORM_OR

// Only the platform device gets the observer; the silent one is never given it.
std::int32_t AdmProxy::SetObserver(webrtc::AudioDeviceObserver* observer) {
  return on_worker([&] {
    observer_ = observer;
    if (platform_) platform_->SetObserver(observer);
    return 0;
  });
}

}  // namespace fenla_rtc
