// The audio device the media library gets: a proxy that answers with a silent device of its own
// (pulled every 10 ms while playout runs) until the room client acquires the platform device,
// and again after the last holder releases it. Recording and playout on the platform device can
// be switched separately.
//
// Threads: every proxy operation runs on the worker thread (a blocking call from elsewhere). The
// silent device guards its state with its own lock and pulls on a queue of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "webrtc/audio_device.h"
#include "webrtc/block_pacer.h"
#include "webrtc/environment.h"
#include "webrtc/thread.h"

namespace fenla_rtc {

// A forward declaration is enough here, because the header holds RtcRuntime only through a
// std::shared_ptr.
class RtcRuntime;

// Overrides just part of the module interface; whatever it does not declare is inherited from
// webrtc::AudioDeviceModule.
class SyntheticAudioDevice : public webrtc::AudioDeviceModule {
 public:
  explicit SyntheticAudioDevice(const webrtc::Environment* env) : env_(env) {}
  // Called from a destructor, this reaches this class's own Terminate() and not a subclass's, and
  // it runs while the members still exist.
  ~SyntheticAudioDevice() override { Terminate(); }

  std::int32_t ActiveAudioLayer(AudioLayer* layer) const override;
  std::int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
  std::int32_t Init() override;
  std::int32_t Terminate() override;
  bool Initialized() const override;
  std::int32_t StartPlayout() override;
  std::int32_t StopPlayout() override;
  bool Playing() const override;
  std::int32_t PlayoutDelay(std::uint16_t* delay_ms) const override;
  std::int32_t StereoPlayoutIsAvailable(bool* available) const override;
  std::int32_t StereoRecording(bool* enabled) const override;

 private:
  void Pull();
  // Schedules the pull unless one is; lock held.
  void PullSoonLocked();

  const webrtc::Environment* env_;
  // Mutable so that const queries such as Playing() can take it. A std::mutex is not recursive, so
  // code that already holds it must not lock it again.
  mutable std::mutex lock_;
  // 480 frames × 2 channels × 2 bytes per sample = 1920 bytes, which is 10 ms at 48 kHz.
  std::vector<std::uint8_t> playout_ = std::vector<std::uint8_t>(1920);  // 480 stereo frames
  // Null after construction, so making the device starts no thread by itself.
  std::unique_ptr<webrtc::Thread> queue_;
  webrtc::BlockPacer pace_{std::chrono::milliseconds(10)};  // on queue_
  webrtc::AudioTransport* transport_ = nullptr;
  bool playing_ = false;
  bool initialized_ = false;
  bool pulling_ = false;  // a pull is scheduled on queue_
};

// Keeps both devices behind one module, so the library's pointer stays the same while the device
// in use changes. Playout and recording are routed separately, by serves_playout() and
// serves_recording().
class AdmProxy : public webrtc::AudioDeviceModule {
 public:
  // `worker` is borrowed and must outlive the proxy, since on_worker() goes through it on each
  // call.
  AdmProxy(webrtc::Environment env, webrtc::Thread* worker);
  ~AdmProxy() override;

  // True once the platform device is held; false (count unchanged) when it cannot be made.
  bool AcquirePlatformAdm();
  // Pair this with an acquire that returned true. A failed acquire leaves the count as it was, so
  // it has nothing to give back.
  void ReleasePlatformAdm();
  std::int32_t platform_adm_ref_count() const;
  // The flag starts false, and serves_recording() needs it on in addition to a held platform
  // device.
  void set_recording_enabled(bool enabled);
  void set_playout_enabled(bool enabled);

  std::int32_t ActiveAudioLayer(AudioLayer* layer) const override;
  std::int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
  // Reports success without touching either device, so initialising the module does not depend on
  // a platform device being there.
  std::int32_t Init() override { return 0; }
  std::int32_t Terminate() override;
  bool Initialized() const override;
  std::int16_t PlayoutDevices() override;
  std::int16_t RecordingDevices() override;
  // The array sizes are not enforced, because array parameters decay to pointers: the caller must
  // pass buffers of at least 128 bytes.
  std::int32_t PlayoutDeviceName(std::uint16_t index, char name[128], char guid[128]) override;
  std::int32_t RecordingDeviceName(std::uint16_t index, char name[128], char guid[128]) override;
  std::int32_t SetPlayoutDevice(std::uint16_t index) override;
  std::int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  std::int32_t SetRecordingDevice(std::uint16_t index) override;
  std::int32_t SetRecordingDevice(WindowsDeviceType device) override;
  std::int32_t PlayoutIsAvailable(bool* available) override;
  std::int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  std::int32_t RecordingIsAvailable(bool* available) override;
  std::int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  std::int32_t StartPlayout() override;
  std::int32_t StopPlayout() override;
  bool Playing() const override;
  std::int32_t StartRecording() override;
  std::int32_t StopRecording() override;
  bool Recording() const override;
  std::int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  std::int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;
  std::int32_t SpeakerVolumeIsAvailable(bool* available) override;
  std::int32_t SetSpeakerVolume(std::uint32_t volume) override;
  std::int32_t SpeakerVolume(std::uint32_t* volume) const override;
  std::int32_t MaxSpeakerVolume(std::uint32_t* volume) const override;
  std::int32_t MinSpeakerVolume(std::uint32_t* volume) const override;
  std::int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  std::int32_t SetMicrophoneVolume(std::uint32_t volume) override;
  std::int32_t MicrophoneVolume(std::uint32_t* volume) const override;
  std::int32_t MaxMicrophoneVolume(std::uint32_t* volume) const override;
  std::int32_t MinMicrophoneVolume(std::uint32_t* volume) const override;
  std::int32_t SpeakerMuteIsAvailable(bool* available) override;
  std::int32_t SetSpeakerMute(bool enable) override;
  std::int32_t SpeakerMute(bool* enabled) const override;
  std::int32_t MicrophoneMuteIsAvailable(bool* available) override;
  std::int32_t SetMicrophoneMute(bool enable) override;
  std::int32_t MicrophoneMute(bool* enabled) const override;
  std::int32_t StereoPlayoutIsAvailable(bool* available) const override;
  std::int32_t SetStereoPlayout(bool enable) override;
  std::int32_t StereoPlayout(bool* enabled) const override;
  std::int32_t StereoRecordingIsAvailable(bool* available) const override;
  std::int32_t SetStereoRecording(bool enable) override;
  std::int32_t StereoRecording(bool* enabled) const override;
  std::int32_t PlayoutDelay(std::uint16_t* delay_ms) const override;
  bool BuiltInAECIsAvailable() const override;
  bool BuiltInAGCIsAvailable() const override;
  bool BuiltInNSIsAvailable() const override;
  std::int32_t EnableBuiltInAEC(bool enable) override;
  std::int32_t EnableBuiltInAGC(bool enable) override;
  std::int32_t EnableBuiltInNS(bool enable) override;
  std::int32_t SetObserver(webrtc::AudioDeviceObserver* observer) override;

 private:
  template <class F>
  auto on_worker(F&& fn) const {
    // The caller waits until `fn` has finished, so `fn` may capture the caller's locals by
    // reference. Do not call this while holding a lock that work on the worker thread needs, or
    // both sides wait forever. The plain `auto` return type hands results back by value.
    return worker_->BlockingCall(std::forward<F>(fn));
  }
  bool EnsurePlatformAdmCreated();
  // Reads plain members with no lock, so it belongs on the worker thread. With platform_ set,
  // count_ at 2 and playout_enabled_ false, this is false while serves_recording() may still be
  // true, so the two directions can differ.
  bool serves_playout() const { return platform_ && count_ >= 1 && playout_enabled_; }
  // Playout has PlayOnSynthetic() to fall back on; recording has no such counterpart, and the
  // silent device declares no StartRecording() of its own.
  bool serves_recording() const { return platform_ && count_ >= 1 && recording_enabled_; }
  void PlayOnPlatform();
  void PlayOnSynthetic();

  using DeviceChoice = std::variant<std::monostate, std::uint16_t, WindowsDeviceType>;

  webrtc::Environment env_;
  webrtc::Thread* worker_;
  webrtc::scoped_refptr<SyntheticAudioDevice> synthetic_;
  // Can be null, which is why both serves_ checks test it before looking at the count and the
  // switch.
  webrtc::scoped_refptr<webrtc::AudioDeviceModule> platform_;
  std::int32_t count_ = 0;
  // Borrowed, not owned: the proxy does not keep the registered callback alive.
  webrtc::AudioTransport* transport_ = nullptr;
  bool playout_requested_ = false;
  bool recording_active_ = false;
  bool recording_enabled_ = false;
  bool playout_enabled_ = false;
  // Holds std::monostate until a device is chosen, so "no choice yet" stays distinct from index 0.
  // The other two alternatives match the two SetPlayoutDevice() overloads.
  DeviceChoice playout_device_;
  DeviceChoice recording_device_;
  webrtc::AudioDeviceObserver* observer_ = nullptr;
  // Empty is a third state beside true and false: no stereo setting has been stored.
  std::optional<bool> stereo_playout_;
  std::optional<bool> stereo_recording_;
};

// The room client's handle on the proxy.
class AudioDeviceController {
 public:
  AudioDeviceController(std::shared_ptr<RtcRuntime> runtime, webrtc::scoped_refptr<AdmProxy> proxy)
      : runtime_(std::move(runtime)), proxy_(std::move(proxy)) {}

  // The forwarding methods here can be const because they change the proxy and not this handle.
  // None of them checks proxy_, so it must not be null.
  std::int16_t playout_devices() const { return proxy_->PlayoutDevices(); }
  std::int16_t recording_devices() const { return proxy_->RecordingDevices(); }
  bool builtin_aec_is_available() const { return proxy_->BuiltInAECIsAvailable(); }
  bool builtin_agc_is_available() const { return proxy_->BuiltInAGCIsAvailable(); }
  bool builtin_ns_is_available() const { return proxy_->BuiltInNSIsAvailable(); }
  // The module reports success as 0, so any other code, such as -1, becomes false here.
  bool enable_builtin_aec(bool enable) const { return proxy_->EnableBuiltInAEC(enable) == 0; }
  bool enable_builtin_agc(bool enable) const { return proxy_->EnableBuiltInAGC(enable) == 0; }
  bool enable_builtin_ns(bool enable) const { return proxy_->EnableBuiltInNS(enable) == 0; }
  void set_adm_recording_enabled(bool enabled) const { proxy_->set_recording_enabled(enabled); }
  void set_adm_playout_enabled(bool enabled) const { proxy_->set_playout_enabled(enabled); }
  // Match each true with one release_platform_adm(). The handle keeps no tally of its own holds,
  // and destroying it does not call release for the caller.
  bool acquire_platform_adm() const { return proxy_->AcquirePlatformAdm(); }
  void release_platform_adm() const { proxy_->ReleasePlatformAdm(); }
  std::int32_t platform_adm_ref_count() const { return proxy_->platform_adm_ref_count(); }

 private:
  // Declared before proxy_ so that it is destroyed after it: the handle's reference to the proxy
  // goes while the runtime is still held.
  std::shared_ptr<RtcRuntime> runtime_;
  webrtc::scoped_refptr<AdmProxy> proxy_;
};

}  // namespace fenla_rtc
