// The media library's audio device module, its audio transport, and the stand-in's platform
// device. On the desktop (control::use_desktop_audio) it records from the default input and
// plays to the default output through SDL2 (sdl_audio.h); otherwise, and when a device goes away
// mid-call, recording reads a WAV file (or silence) in 10 ms blocks and playout pulls 10 ms
// blocks timed on the shared clock of base::async, keeping what it played. Creating and
// initialising it can be made to fail.
//
// Threads: a device's operations run on the thread that owns it (the worker thread); its
// recording and playout run on a thread of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/environment.h"
#include "webrtc/scoped_refptr.h"

namespace webrtc {

class AudioTransport {
 public:
  virtual ~AudioTransport() = default;
  virtual std::int32_t RecordedDataIsAvailable(const void* samples, std::size_t samples_per_channel,
                                               std::size_t bytes_per_sample, std::size_t channels,
                                               std::uint32_t sample_rate,
                                               std::uint32_t total_delay_ms,
                                               std::int32_t clock_drift,
                                               std::uint32_t current_mic_level, bool key_pressed,
                                               std::uint32_t& new_mic_level) = 0;
  virtual std::int32_t NeedMorePlayData(std::size_t samples_per_channel,
                                        std::size_t bytes_per_sample, std::size_t channels,
                                        std::uint32_t sample_rate, void* audio,
                                        std::size_t& samples_out, std::int64_t* elapsed_time_ms,
                                        std::int64_t* ntp_time_ms) = 0;
  // The same mix for a device whose speakers nobody hears: it is not what the echo canceller
  // takes out of the microphone.
  virtual void PullRenderData(int bits_per_sample, int sample_rate, std::size_t channels,
                              std::size_t frames, void* audio, std::int64_t* elapsed_time_ms,
                              std::int64_t* ntp_time_ms) {
    std::size_t out = 0;
    NeedMorePlayData(frames, std::size_t(bits_per_sample / 8) * channels, channels,
                     std::uint32_t(sample_rate), audio, out, elapsed_time_ms, ntp_time_ms);
  }
};

class AudioDeviceObserver {
 public:
  virtual ~AudioDeviceObserver() = default;
  virtual void OnDevicesUpdated() = 0;
};

// Every operation answers 0 (or false, or nothing written) unless a device overrides it.
class AudioDeviceModule : public RefCountInterface {
 public:
  enum AudioLayer { kPlatformDefaultAudio = 0, kDummyAudio = 10 };
  enum WindowsDeviceType { kDefaultCommunicationDevice = -1, kDefaultDevice = -2 };

  virtual std::int32_t ActiveAudioLayer(AudioLayer* layer) const { return 0; }
  virtual std::int32_t RegisterAudioCallback(AudioTransport* transport) { return 0; }
  virtual std::int32_t Init() { return 0; }
  virtual std::int32_t Terminate() { return 0; }
  virtual bool Initialized() const { return false; }
  virtual std::int16_t PlayoutDevices() { return 0; }
  virtual std::int16_t RecordingDevices() { return 0; }
  virtual std::int32_t PlayoutDeviceName(std::uint16_t index, char name[128], char guid[128]) {
    return 0;
  }
  virtual std::int32_t RecordingDeviceName(std::uint16_t index, char name[128], char guid[128]) {
    return 0;
  }
  virtual std::int32_t SetPlayoutDevice(std::uint16_t index) { return 0; }
  virtual std::int32_t SetPlayoutDevice(WindowsDeviceType device) { return 0; }
  virtual std::int32_t SetRecordingDevice(std::uint16_t index) { return 0; }
  virtual std::int32_t SetRecordingDevice(WindowsDeviceType device) { return 0; }
  virtual std::int32_t PlayoutIsAvailable(bool* available) { return 0; }
  virtual std::int32_t InitPlayout() { return 0; }
  virtual bool PlayoutIsInitialized() const { return false; }
  virtual std::int32_t RecordingIsAvailable(bool* available) { return 0; }
  virtual std::int32_t InitRecording() { return 0; }
  virtual bool RecordingIsInitialized() const { return false; }
  virtual std::int32_t StartPlayout() { return 0; }
  virtual std::int32_t StopPlayout() { return 0; }
  virtual bool Playing() const { return false; }
  virtual std::int32_t StartRecording() { return 0; }
  virtual std::int32_t StopRecording() { return 0; }
  virtual bool Recording() const { return false; }
  virtual std::int32_t InitSpeaker() { return 0; }
  virtual bool SpeakerIsInitialized() const { return false; }
  virtual std::int32_t InitMicrophone() { return 0; }
  virtual bool MicrophoneIsInitialized() const { return false; }
  virtual std::int32_t SpeakerVolumeIsAvailable(bool* available) { return 0; }
  virtual std::int32_t SetSpeakerVolume(std::uint32_t volume) { return 0; }
  virtual std::int32_t SpeakerVolume(std::uint32_t* volume) const { return 0; }
  virtual std::int32_t MaxSpeakerVolume(std::uint32_t* volume) const { return 0; }
  virtual std::int32_t MinSpeakerVolume(std::uint32_t* volume) const { return 0; }
  virtual std::int32_t MicrophoneVolumeIsAvailable(bool* available) { return 0; }
  virtual std::int32_t SetMicrophoneVolume(std::uint32_t volume) { return 0; }
  virtual std::int32_t MicrophoneVolume(std::uint32_t* volume) const { return 0; }
  virtual std::int32_t MaxMicrophoneVolume(std::uint32_t* volume) const { return 0; }
  virtual std::int32_t MinMicrophoneVolume(std::uint32_t* volume) const { return 0; }
  virtual std::int32_t SpeakerMuteIsAvailable(bool* available) { return 0; }
  virtual std::int32_t SetSpeakerMute(bool enable) { return 0; }
  virtual std::int32_t SpeakerMute(bool* enabled) const { return 0; }
  virtual std::int32_t MicrophoneMuteIsAvailable(bool* available) { return 0; }
  virtual std::int32_t SetMicrophoneMute(bool enable) { return 0; }
  virtual std::int32_t MicrophoneMute(bool* enabled) const { return 0; }
  virtual std::int32_t StereoPlayoutIsAvailable(bool* available) const { return 0; }
  virtual std::int32_t SetStereoPlayout(bool enable) { return 0; }
  virtual std::int32_t StereoPlayout(bool* enabled) const { return 0; }
  virtual std::int32_t StereoRecordingIsAvailable(bool* available) const { return 0; }
  virtual std::int32_t SetStereoRecording(bool enable) { return 0; }
  virtual std::int32_t StereoRecording(bool* enabled) const { return 0; }
  virtual std::int32_t PlayoutDelay(std::uint16_t* delay_ms) const { return 0; }
  virtual bool BuiltInAECIsAvailable() const { return false; }
  virtual bool BuiltInAGCIsAvailable() const { return false; }
  virtual bool BuiltInNSIsAvailable() const { return false; }
  virtual std::int32_t EnableBuiltInAEC(bool enable) { return 0; }
  virtual std::int32_t EnableBuiltInAGC(bool enable) { return 0; }
  virtual std::int32_t EnableBuiltInNS(bool enable) { return 0; }
  virtual std::int32_t SetObserver(AudioDeviceObserver* observer) { return 0; }
};

// The platform's device for the default layer; null when the stand-in is told to fail.
scoped_refptr<AudioDeviceModule> CreateAudioDeviceModule(const Environment& env,
                                                         AudioDeviceModule::AudioLayer layer);

namespace control {

struct PlatformAudio {
  bool fail_create = false;
  std::int32_t init_error = 0;  // what Init returns
  std::string wav_path;         // recorded sound; silence when empty or unreadable
  std::int16_t playout_devices = 2;
  std::int16_t recording_devices = 1;
  bool builtin_processing = true;
  bool desktop = false;  // the machine's sound through SDL2 when it answers
};
// The Linux run's choice: the machine's sound (asking PulseAudio for 20 ms buffers, unless
// PULSE_LATENCY_MSEC is set), or with FENLA_FAKE_MIC set, that WAV file as the microphone and
// silent speakers. FENLA_SIM_NO_ECHO_CANCELLER=1 keeps the echo canceller off (for measuring
// what it takes out). Called at start, before other threads read the environment. The machine's microphone also feeds the capture sessions of
// the AVFoundation stand-in (the voice trial's microphone), and its speakers play AVPlayer's
// items (a saved recording).
void use_desktop_audio();
// Whether use_desktop_audio() was called since the last set_platform_audio().
bool desktop_audio_chosen();
// Also forgets what the last device did.
void set_platform_audio(PlatformAudio audio);

// The last platform device made: what it was told, and what it did.
struct PlatformAudioState {
  int created = 0;
  bool playing = false;
  bool recording = false;
  std::int64_t played_blocks = 0;
  std::int64_t audible_blocks = 0;  // played blocks with a sample beyond ±1000
  std::int64_t recorded_blocks = 0;
  int playout_device = -1;
  int recording_device = -1;
  bool stereo_playout = false;
  bool observer_set = false;
  bool desktop_recording = false;  // through SDL now
  bool desktop_playing = false;
  int devices_lost = 0;
};
PlatformAudioState platform_audio_state();

// Writes 16-bit PCM samples (interleaved) as a WAV file the platform device reads.
bool write_wav(const std::string& path, int rate, int channels,
               const std::vector<std::int16_t>& samples);

}  // namespace control
}  // namespace webrtc
