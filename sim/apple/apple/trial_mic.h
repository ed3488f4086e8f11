// Audio capture as AVFoundation offers it for one microphone: the default audio device, its
// input, an audio data output with its settings and sample-buffer delegate on a serial queue, and
// the capture session. The control face plays samples into the running session and makes each
// step fail the way the system can.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apple/av_foundation.h"

namespace apple {

// The seven keys of an audio data output's settings.
struct AudioSettings {
  uint32_t AVFormatIDKey = 0;  // 'lpcm' for linear PCM
  double AVSampleRateKey = 0;
  int AVNumberOfChannelsKey = 0;
  int AVLinearPCMBitDepthKey = 0;
  bool AVLinearPCMIsFloatKey = false;
  bool AVLinearPCMIsNonInterleaved = false;
  bool AVLinearPCMIsBigEndianKey = false;
};
inline constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'

// A delivered sample buffer's audio bytes.
struct CMSampleBuffer {
  std::vector<uint8_t> bytes;
};

class AVCaptureAudioDataOutput;
class AVCaptureAudioConnection;

// The protocol a delegate object adopts to receive each captured buffer on the output's queue.
// Buffers go only to a delegate whose class answers
// "captureOutput:didOutputSampleBuffer:fromConnection:" in the class registry.
class AVCaptureAudioDataOutputSampleBufferDelegate {
 public:
  virtual ~AVCaptureAudioDataOutputSampleBufferDelegate() = default;
  virtual void captureOutput_didOutputSampleBuffer_fromConnection(
      AVCaptureAudioDataOutput* output, const CMSampleBuffer& buffer,
      AVCaptureAudioConnection* connection) = 0;
};

class AVCaptureAudioDevice {
 public:
  // The default microphone, or none.
  static std::shared_ptr<AVCaptureAudioDevice> defaultDeviceWithMediaType(AVMediaType type);
};

class AVCaptureDeviceInput {
 public:
  // The input, or none with the error's localised description in `error`.
  static std::shared_ptr<AVCaptureDeviceInput> deviceInputWithDevice(
      const std::shared_ptr<AVCaptureAudioDevice>& device, std::string* error);
};

class AVCaptureAudioDataOutput {
 public:
  static std::shared_ptr<AVCaptureAudioDataOutput> make();
  void setAudioSettings(const AudioSettings& settings);
  // Buffers go to `delegate` (retained) on a serial queue named `queue`, one at a time.
  void setSampleBufferDelegate_queue(NSObject* delegate, std::string queue);

 private:
  friend class AVCaptureSession;
  AudioSettings settings_;
  Ref<NSObject> delegate_;
  std::string queue_;
};

// Lives on the thread that makes it; deliveries run on the output's queue.
class AVCaptureSession {
 public:
  static std::shared_ptr<AVCaptureSession> make();
  ~AVCaptureSession();
  void beginConfiguration();
  bool canAddInput(const std::shared_ptr<AVCaptureDeviceInput>& input) const;
  void addInput(std::shared_ptr<AVCaptureDeviceInput> input);
  bool canAddOutput(const std::shared_ptr<AVCaptureAudioDataOutput>& output) const;
  void addOutput(std::shared_ptr<AVCaptureAudioDataOutput> output);
  void commitConfiguration();
  void startRunning();
  bool isRunning() const;
  // Stops delivering; returns once the queue has finished its current buffer.
  void stopRunning();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

namespace control {

enum class MicFault { kNone, kNoDevice, kInputError, kInputRejected, kOutputRejected, kNotRunning };
void set_mic_fault(MicFault fault);
// Plays mono samples into the running session, 480 per buffer, as native-order 32-bit floats;
// false when no session runs.
bool speak(const std::vector<float>& samples);
// The settings of the last output given to a session, and the queue it delivers on.
std::optional<AudioSettings> mic_settings();
std::string mic_queue();
// The class name of the last running session's delegate.
std::string mic_delegate_class();
bool mic_running();
// The machine's microphone under the capture session, when the desktop offers one: `start`
// begins handing 10 ms blocks of mono 48 kHz floats to its argument (on a thread of its own) and
// answers whether it started; `stop` ends that. A session whose microphone does not start runs
// silent. Without one, only speak() feeds a session.
struct LiveMic {
  std::function<bool(std::function<void(const float* mono, std::size_t n)>)> start;
  std::function<void()> stop;
};
void use_live_mic(std::optional<LiveMic> live);
// Blocks the live microphone dropped because the queue's delegate fell behind.
int live_mic_dropped();
// Faults, settings and the live microphone back to their defaults.
void reset_mic();

}  // namespace control

}  // namespace apple
