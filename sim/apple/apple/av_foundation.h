// Capture authorisation as AVFoundation's AVCaptureDevice offers it, with a control face for
// tests and the Linux run: set each media type's status and script how the next prompt is
// answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apple/core_media.h"
#include "apple/device_camera.h"
#include "apple/dispatch.h"
#include "apple/foundation.h"

namespace apple {

enum class AVMediaType { AVMediaTypeVideo, AVMediaTypeAudio };
inline constexpr AVMediaType AVMediaTypeVideo = AVMediaType::AVMediaTypeVideo;
inline constexpr AVMediaType AVMediaTypeAudio = AVMediaType::AVMediaTypeAudio;

enum AVAuthorizationStatus : int {
  AVAuthorizationStatusNotDetermined = 0,
  AVAuthorizationStatusRestricted = 1,
  AVAuthorizationStatusDenied = 2,
  AVAuthorizationStatusAuthorized = 3,
};

// AVMediaTypeVideo as a weak-linked constant: null when the framework lacks it.
const AVMediaType* AVMediaTypeVideoSymbol();
// AVMediaTypeAudio likewise.
const AVMediaType* AVMediaTypeAudioSymbol();

using AVCaptureSessionPreset = std::string;
inline const AVCaptureSessionPreset AVCaptureSessionPreset1280x720 = "AVCaptureSessionPreset1280x720";
inline const AVCaptureSessionPreset AVCaptureSessionPresetHigh = "AVCaptureSessionPresetHigh";

class AVCaptureDevice {
 public:
  static AVAuthorizationStatus authorizationStatusForMediaType(AVMediaType type);
  // Shows the system prompt; the handler is called once, on a thread of the system's choosing,
  // with the user's answer (or, as the system may, never, or dropped unrun).
  static void requestAccessForMediaType(AVMediaType type, std::function<void(bool)> handler);

  // The default camera (for AVMediaTypeVideo), or none.
  static std::shared_ptr<AVCaptureDevice> defaultDeviceWithMediaType(AVMediaType type);
  std::string localizedName() const;
  bool supportsAVCaptureSessionPreset(const AVCaptureSessionPreset& preset) const;

  struct Impl;
  explicit AVCaptureDevice(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Video capture from a camera. Named apart from the microphone's capture classes of
// apple/trial_mic.h, which take the plain names.
namespace video {

class AVCaptureVideoDataOutput;
struct AVCaptureConnection;

// The sample-buffer delegate protocol; the delegate is an NSObject that adopts it.
class AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  virtual ~AVCaptureVideoDataOutputSampleBufferDelegate() = default;
  virtual void captureOutput_didOutputSampleBuffer_fromConnection(
      AVCaptureVideoDataOutput* output, CMSampleBufferRef sample, AVCaptureConnection* connection) = 0;
};

class AVCaptureDeviceInput {
 public:
  // The input, or none with `error` filled.
  static std::shared_ptr<AVCaptureDeviceInput> deviceInputWithDevice(
      const std::shared_ptr<AVCaptureDevice>& device, NSError* error);
  std::shared_ptr<AVCaptureDevice> device;
  // The opened device of a machine's camera (none for a simulated one).
  std::shared_ptr<devicecam::Capture> capture;
};

class AVCaptureVideoDataOutput {
 public:
  static std::shared_ptr<AVCaptureVideoDataOutput> make();
  ~AVCaptureVideoDataOutput();
  // kCVPixelBufferPixelFormatTypeKey with a number (std::uint32_t or std::int32_t).
  void setVideoSettings(const NSDictionary& settings);
  void setAlwaysDiscardsLateVideoFrames(bool discard);
  // Retains the delegate and the queue; samples arrive on the queue, one at a time.
  void setSampleBufferDelegate_queue(NSObject* delegate, dispatch_queue_t queue);

  NSDictionary settings;
  bool discards_late = false;
  Ref<NSObject> delegate;
  dispatch_queue_t queue = nullptr;
};

// Configured on the thread that makes it; samples arrive on the output's queue (a thread named
// after the queue's label), paced on base::async's clock.
class AVCaptureSession {
 public:
  static std::shared_ptr<AVCaptureSession> make();
  ~AVCaptureSession();
  void beginConfiguration();
  bool canSetSessionPreset(const AVCaptureSessionPreset& preset) const;
  void setSessionPreset(const AVCaptureSessionPreset& preset);
  bool canAddInput(const std::shared_ptr<AVCaptureDeviceInput>& input) const;
  void addInput(std::shared_ptr<AVCaptureDeviceInput> input);
  bool canAddOutput(const std::shared_ptr<AVCaptureVideoDataOutput>& output) const;
  void addOutput(std::shared_ptr<AVCaptureVideoDataOutput> output);
  void commitConfiguration();
  void startRunning();
  bool isRunning() const;
  // Returns once the queue has finished its current sample; nothing is delivered afterwards.
  void stopRunning();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace video

namespace control {

// How the user (or the system) answers the next prompt.
enum class Answer {
  kYes,    // granted at once, on another thread
  kNo,     // refused at once, on another thread
  kLate,   // held until release_held() answers it
  kNever,  // kept and never called
  kDrop,   // dropped without being called
};

void set_status(AVMediaType type, AVAuthorizationStatus status);
// Scripts the answer to prompts for `type`; a yes or no also records the decision as the status.
void answer_prompts(AVMediaType type, Answer answer);
// Answers every held (kLate) prompt with `granted`.
void release_held(bool granted);
// Prompts shown so far, per type.
int prompts(AVMediaType type);
// Back to "not determined" for both types, kYes answers, no prompts counted, nothing held;
// one default camera, no camera fault.
void reset();

// A camera: its name, its own moving picture (colour 0xRRGGBB), the size it captures at
// without a preset, whether it offers 1280 x 720, and its frame rate. With `device` its pictures
// come from that device instead, at the size and rate the device gives; a stream that ends stops
// the pictures with a log line.
struct Camera {
  std::string name = "FaceTime HD Camera";
  std::uint32_t rgb = 0x3A7BD5;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool supports_720p = true;
  double fps = 30;
  std::optional<devicecam::Source> device;
};
// The first camera is the default one; an empty list: no camera.
void set_cameras(std::vector<Camera> cameras);
// The machine's camera for the Linux run: the first Video4Linux device in `dev_dir`, asked for
// 1280 x 720 at 30 frames per second, unless FENLA_FAKE_CAMERA (or LARKMOOT_FAKE_CAMERA) is set;
// none: the simulated camera stays.
std::optional<Camera> machine_camera(const std::filesystem::path& dev_dir = "/dev");

enum class CameraFault {
  kNone,
  kInputError,     // the device input fails with `description`
  kInputRejected,  // the session refuses the input
  kOutputRejected, // the session refuses the output
  kNotRunning,     // the session does not start
};
void set_camera_fault(CameraFault fault, std::string description = {});
// While on, startRunning of a camera session waits (a slow camera) until it is turned off.
void hold_camera_starts(bool hold);
// Camera sessions waiting in startRunning now.
int camera_starts_held();
// AVMediaTypeVideo missing from the framework.
void set_video_media_type_missing(bool missing);
// AVMediaTypeAudio missing from the framework.
void set_audio_media_type_missing(bool missing);

// What the last started camera session was set up with.
struct CameraSessionInfo {
  AVCaptureSessionPreset preset;
  std::optional<std::uint32_t> pixel_format;
  bool discards_late = false;
  std::string queue;
  std::uint32_t width = 0, height = 0;
};
std::optional<CameraSessionInfo> camera_session();
// Camera sessions delivering frames now.
int camera_sessions_running();
// Samples delivered so far by all camera sessions.
std::uint64_t camera_samples();

}  // namespace control

}  // namespace apple
