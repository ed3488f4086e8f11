/*
 * Simulates permission prompts for camera and microphone and a camera capture session, with the
 * scripted behaviour held in one mutex-guarded System that the control functions write and the
 * capture classes read. A capture goes from the default device to an input, which may open a real
 * device, and then with an output into a session. startRunning records the resulting setup and
 * starts a thread that hands samples to the output's delegate until stop() joins it. Where both
 * locks are needed, the session's own mutex is taken before the System's; delegates and prompt
 * handlers run with neither held.
 */
#include "apple/av_foundation.h"

#include <any>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "apple/pictures.h"
#include "apple/sleeper.h"
#include "base/log.h"

namespace apple {

namespace {

base::log::Logger& camera_logger() {
  static base::log::Logger l = base::log::get("sim_apple::camera");
  return l;
}

// Permission state of one media type. The scripted answer stays in force for every prompt until
// answer_prompts or reset changes it, and prompts counts requests whatever became of them.
struct Kind {
  AVAuthorizationStatus status = AVAuthorizationStatusNotDetermined;
  control::Answer answer = control::Answer::kYes;
  int prompts = 0;
};

// Shared by all devices, sessions and control calls in the process. m guards the data, and the two
// handler lists are emptied by moving handlers out, so that they run or are destroyed after m is
// released.
struct System {
  std::mutex m;
  Kind kinds[2];
  std::vector<control::Camera> cameras{control::Camera{}};
  control::CameraFault fault = control::CameraFault::kNone;
  std::string fault_description;
  bool video_missing = false;
  bool audio_missing = false;
  std::optional<control::CameraSessionInfo> last_session;
  int running = 0;
  std::uint64_t samples = 0;
  bool hold_starts = false;
  int held_starts = 0;
  std::condition_variable starts;
  std::vector<std::function<void(bool)>> held;   // answered by release_held
  std::vector<std::function<void(bool)>> never;  // kept alive, never called

  // Call with m held and use the reference only while it stays held. Whatever is not video lands
  // in the second slot.
  Kind& of(AVMediaType t) { return kinds[t == AVMediaTypeVideo ? 0 : 1]; }
};

// The object is never destroyed, so handlers and capture threads that are still alive while the
// process exits can go on locking it.
System& sys() {
  static System* s = new System();
  return *s;
}

}  // namespace

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType(AVMediaType type) {
  std::lock_guard lock(sys().m);
  return sys().of(type).status;
}

// Settles the outcome under the lock and runs the handler outside it. A yes or no is recorded
// before the handler's thread starts, so a handler that queries the status sees the decision. The
// other answers leave the status as it was, and release_held later passes on an answer without
// recording one.
void AVCaptureDevice::requestAccessForMediaType(AVMediaType type,
                                                std::function<void(bool)> handler) {
  control::Answer answer;
  {
    std::lock_guard lock(sys().m);
    Kind& k = sys().of(type);
    ++k.prompts;
    answer = k.answer;
    switch (answer) {
      case control::Answer::kYes:
      case control::Answer::kNo:
        k.status = answer == control::Answer::kYes ? AVAuthorizationStatusAuthorized
                                                   : AVAuthorizationStatusDenied;
        break;
      case control::Answer::kLate:
        sys().held.push_back(std::move(handler));
        return;
      case control::Answer::kNever:
        sys().never.push_back(std::move(handler));
        return;
      case control::Answer::kDrop:
        return;  // the handler goes unrun with this scope
    }
  }
  bool granted = answer == control::Answer::kYes;
  std::thread([h = std::move(handler), granted] { h(granted); }).detach();
}

const AVMediaType* AVMediaTypeVideoSymbol() {
  std::lock_guard lock(sys().m);
  return sys().video_missing ? nullptr : &AVMediaTypeVideo;
}

const AVMediaType* AVMediaTypeAudioSymbol() {
  std::lock_guard lock(sys().m);
  return sys().audio_missing ? nullptr : &AVMediaTypeAudio;
}

struct AVCaptureDevice::Impl {
  control::Camera camera;
};

// The device carries its own copy of the first camera, so a later set_cameras does not change
// devices already handed out.
std::shared_ptr<AVCaptureDevice> AVCaptureDevice::defaultDeviceWithMediaType(AVMediaType type) {
  std::lock_guard lock(sys().m);
  if (type != AVMediaTypeVideo || sys().cameras.empty()) return nullptr;
  return std::make_shared<AVCaptureDevice>(
      std::make_shared<Impl>(Impl{sys().cameras.front()}));
}

std::string AVCaptureDevice::localizedName() const { return impl_->camera.name; }

// Only the 1280x720 preset depends on the camera; other strings are accepted as they are. It reads
// the device's own copy and takes no lock, so callers may hold either mutex.
bool AVCaptureDevice::supportsAVCaptureSessionPreset(const AVCaptureSessionPreset& preset) const {
  return preset != AVCaptureSessionPreset1280x720 || impl_->camera.supports_720p;
}

namespace video {

// A null device, a scripted fault and a device that will not open share one domain and code and
// differ only in the description. The lock is held while the device opens, so control calls wait
// until that is done.
std::shared_ptr<AVCaptureDeviceInput> AVCaptureDeviceInput::deviceInputWithDevice(
    const std::shared_ptr<AVCaptureDevice>& device, NSError* error) {
  std::lock_guard lock(sys().m);
  if (!device || sys().fault == control::CameraFault::kInputError) {
    if (error) {
      *error = NSError::errorWithDomain_code("AVFoundationErrorDomain", -11814,
                                             NSString(sys().fault_description));
    }
    return nullptr;
  }
  auto input = std::make_shared<AVCaptureDeviceInput>();
  input->device = device;
  if (const auto& source = device->impl()->camera.device) {
    auto opened = devicecam::Capture::open(*source);
    if (!opened) {
      if (error) {
        *error = NSError::errorWithDomain_code("AVFoundationErrorDomain", -11814,
                                               NSString(opened.error().to_string()));
      }
      return nullptr;
    }
    // A different size is no failure: startRunning later reports the size the device gives instead
    // of the one requested.
    if (!(*opened)->took_ask()) {
      camera_logger().info("the camera refused the size and rate asked for; it gives {}x{}",
                           (*opened)->width(), (*opened)->height());
    }
    input->capture = std::move(*opened);
  }
  return input;
}

std::shared_ptr<AVCaptureVideoDataOutput> AVCaptureVideoDataOutput::make() {
  return std::make_shared<AVCaptureVideoDataOutput>();
}
AVCaptureVideoDataOutput::~AVCaptureVideoDataOutput() {
  if (queue) dispatch_release(queue);
}
void AVCaptureVideoDataOutput::setVideoSettings(const NSDictionary& s) { settings = s; }
void AVCaptureVideoDataOutput::setAlwaysDiscardsLateVideoFrames(bool d) { discards_late = d; }
void AVCaptureVideoDataOutput::setSampleBufferDelegate_queue(NSObject* d, dispatch_queue_t q) {
  delegate = Ref<NSObject>(d);
  // The new queue is retained before the old one is released, so that setting the same queue again
  // cannot free it in between.
  if (q) dispatch_retain(q);
  if (queue) dispatch_release(queue);
  queue = q;
}

// m guards the fields against callers, but the capture thread reads input, output and sleeper
// without it. They must therefore be in place before the thread starts, and input and output must
// not be replaced while it runs.
struct AVCaptureSession::Impl {
  std::mutex m;
  AVCaptureSessionPreset preset = AVCaptureSessionPresetHigh;
  std::shared_ptr<AVCaptureDeviceInput> input;
  std::shared_ptr<AVCaptureVideoDataOutput> output;
  bool running = false;
  std::shared_ptr<ThreadSleeper> sleeper;
  std::atomic<bool> stopping{false};
  std::thread queue;

  // Body of the capture thread: paints a picture, delivers it, then sleeps until the next
  // deadline. An input with an opened device is handed to serve_device instead. Timestamps come
  // from the frame number and not from the clock, so at 30 fps frame 45 is stamped 45000/30000, or
  // 1.5 s, even if it was delivered late.
  void serve(control::Camera camera, std::uint32_t w, std::uint32_t h, std::string label) {
    set_thread_name(label.c_str());
    auto* delegate = dynamic_cast<AVCaptureVideoDataOutputSampleBufferDelegate*>(output->delegate.get());
    if (input->capture) return serve_device(*input->capture, delegate);
    const auto period = std::chrono::nanoseconds(std::int64_t(1e9 / (camera.fps > 0 ? camera.fps : 30)));
    auto picture = pictures::Argb::blank(int(w), int(h));
    base::async::Instant deadline = base::async::clock::now();
    for (std::uint64_t n = 0; !stopping.load(); ++n) {
      pictures::paint(picture, 0, 0, int(w), int(h), camera.rgb, n);
      if (CVPixelBufferRef image = pictures::to_nv12(picture, int(w), int(h))) {
        CMSampleBufferRef sample = CMSampleBufferCreateReadyWithImageBuffer(
            image, CMTimeMake(std::int64_t(n) * 1000, std::int32_t(camera.fps * 1000)));
        CVPixelBufferRelease(image);
        if (delegate) delegate->captureOutput_didOutputSampleBuffer_fromConnection(output.get(), sample, nullptr);
        // The thread's reference ends here, so a delegate that wants the sample after its callback
        // must retain it.
        sample->release();
        // Taken only after the delegate returns, so the delegate may call the control functions,
        // and released before the sleep. Samples count even when there is no delegate.
        std::lock_guard lock(sys().m);
        ++sys().samples;
      }
      deadline += period;
      // Late frames are dropped, not queued.
      if (base::async::clock::now() > deadline + period) deadline = base::async::clock::now();
      sleeper->sleep_until(deadline);
    }
  }

  // The device's pictures as they come: the device paces them, and one that is not taken in
  // time is the device's to drop.
  void serve_device(devicecam::Capture& capture,
                    AVCaptureVideoDataOutputSampleBufferDelegate* delegate) {
    // Ends when next() gives no picture, whether through a stop or because the stream ended. In
    // the latter case the session still counts as running until stop() is called.
    for (std::int64_t n = 0;; ++n) {
      auto frame = capture.next(stopping);
      if (!frame.picture) {
        if (!frame.ended.empty()) camera_logger().info("the camera stopped: {}", frame.ended);
        return;
      }
      CMSampleBufferRef sample = CMSampleBufferCreateReadyWithImageBuffer(
          frame.picture, CMTimeMake(n * 1000, 30000));
      CVPixelBufferRelease(frame.picture);
      if (delegate) delegate->captureOutput_didOutputSampleBuffer_fromConnection(output.get(), sample, nullptr);
      sample->release();
      std::lock_guard lock(sys().m);
      ++sys().samples;
    }
  }

  // Does nothing unless the session is running, so the destructor may follow an explicit
  // stopRunning. It must not be called from the delegate, because the join would wait for its own
  // thread.
  void stop() {
    std::thread t;
    {
      std::lock_guard lock(m);
      if (!running) return;
      running = false;
      stopping.store(true);
      if (sleeper) sleeper->wake();
      // The thread is moved out and joined without m, since a delegate still in its callback may
      // call isRunning, which needs m.
      t = std::move(queue);
    }
    if (t.joinable()) t.join();
    {
      // A woken sleeper counts as busy until it goes: let it go with its thread.
      std::lock_guard lock(m);
      // A start that came in after the join has put its own sleeper here, and that one must stay.
      if (!running) sleeper.reset();
    }
    // Counted down after the join, so a session no longer counted delivers nothing more.
    std::lock_guard lock(sys().m);
    --sys().running;
  }
};

std::shared_ptr<AVCaptureSession> AVCaptureSession::make() {
  auto s = std::make_shared<AVCaptureSession>();
  s->impl_ = std::make_shared<Impl>();
  return s;
}
// The capture thread uses a raw pointer to the Impl and must be joined before impl_ goes.
AVCaptureSession::~AVCaptureSession() { impl_->stop(); }
void AVCaptureSession::beginConfiguration() {}
bool AVCaptureSession::canSetSessionPreset(const AVCaptureSessionPreset& preset) const {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->input) return impl_->input->device->supportsAVCaptureSessionPreset(preset);
  }
  // Before an input is added the session answers for the default camera.
  std::lock_guard lock(sys().m);
  return preset != AVCaptureSessionPreset1280x720 ||
         (!sys().cameras.empty() && sys().cameras.front().supports_720p);
}
void AVCaptureSession::setSessionPreset(const AVCaptureSessionPreset& preset) {
  std::lock_guard lock(impl_->m);
  impl_->preset = preset;
}
// A scripted refusal shows only here and in canAddOutput; addInput and addOutput store what they
// get without checking, and replace an earlier one.
bool AVCaptureSession::canAddInput(const std::shared_ptr<AVCaptureDeviceInput>& input) const {
  std::lock_guard lock(sys().m);
  return input && sys().fault != control::CameraFault::kInputRejected;
}
void AVCaptureSession::addInput(std::shared_ptr<AVCaptureDeviceInput> input) {
  std::lock_guard lock(impl_->m);
  impl_->input = std::move(input);
}
bool AVCaptureSession::canAddOutput(const std::shared_ptr<AVCaptureVideoDataOutput>& output) const {
  std::lock_guard lock(sys().m);
  return output && sys().fault != control::CameraFault::kOutputRejected;
}
void AVCaptureSession::addOutput(std::shared_ptr<AVCaptureVideoDataOutput> output) {
  std::lock_guard lock(impl_->m);
  impl_->output = std::move(output);
}
void AVCaptureSession::commitConfiguration() {}

// Waits out a hold first, without the session's mutex, so isRunning and stopRunning do not block
// meanwhile. The session's state is looked at only after the wait. Failure is silent: callers
// learn of it from isRunning.
void AVCaptureSession::startRunning() {
  {
    std::unique_lock slock(sys().m);
    ++sys().held_starts;
    sys().starts.wait(slock, [] { return !sys().hold_starts; });
    --sys().held_starts;
  }
  std::lock_guard lock(impl_->m);
  if (impl_->running || !impl_->input || !impl_->output) return;
  control::CameraSessionInfo info;
  {
    std::lock_guard slock(sys().m);
    if (sys().fault == control::CameraFault::kNotRunning) return;
    const auto& camera = impl_->input->device->impl()->camera;
    // A default camera gives 1920x1080 under the High preset and 1280x720 under the 720p one. An
    // opened device overrides both with its actual size.
    const bool hd = impl_->preset == AVCaptureSessionPreset1280x720 && camera.supports_720p;
    info.preset = impl_->preset;
    info.width = hd ? 1280 : camera.width;
    info.height = hd ? 720 : camera.height;
    if (const auto& capture = impl_->input->capture) {
      info.width = std::uint32_t(capture->width());
      info.height = std::uint32_t(capture->height());
    }
    auto it = impl_->output->settings.find(kCVPixelBufferPixelFormatTypeKey);
    if (it != impl_->output->settings.end()) {
      // any_cast matches the exact type only, so both signed and unsigned numbers are tried; a
      // value of another type leaves pixel_format unset.
      if (auto* u = std::any_cast<std::uint32_t>(&it->second)) info.pixel_format = *u;
      if (auto* i = std::any_cast<std::int32_t>(&it->second)) info.pixel_format = std::uint32_t(*i);
    }
    info.discards_late = impl_->output->discards_late;
    info.queue = impl_->output->queue ? dispatch_queue_get_label(impl_->output->queue) : "";
    sys().last_session = info;
    ++sys().running;
  }
  impl_->running = true;
  impl_->sleeper = std::make_shared<ThreadSleeper>();
  impl_->sleeper->busy_until_asleep();
  // The thread gets copies of the camera, size and label. The label only names the thread; nothing
  // is dispatched to the queue itself.
  impl_->queue = std::thread(&Impl::serve, impl_.get(), impl_->input->device->impl()->camera,
                             info.width, info.height, info.queue);
}

bool AVCaptureSession::isRunning() const {
  std::lock_guard lock(impl_->m);
  return impl_->running;
}

void AVCaptureSession::stopRunning() { impl_->stop(); }

}  // namespace video

namespace control {

void set_cameras(std::vector<Camera> cameras) {
  std::lock_guard lock(sys().m);
  sys().cameras = std::move(cameras);
}

// Setting either variable is enough, even to an empty value. The camera is only returned, and
// takes effect once passed to set_cameras.
std::optional<Camera> machine_camera(const std::filesystem::path& dev_dir) {
  if (std::getenv("FENLA_FAKE_CAMERA") || std::getenv("LARKMOOT_FAKE_CAMERA")) return std::nullopt;
  auto device = devicecam::find_device(dev_dir);
  if (!device) return std::nullopt;
  Camera camera;
  camera.name = devicecam::device_name(*device);
  camera.device = devicecam::v4l2(device->string(), 1280, 720, 30);
  return camera;
}

// Read when an input is made, when an input or output is offered, and at start; sessions already
// running carry on.
void set_camera_fault(CameraFault fault, std::string description) {
  std::lock_guard lock(sys().m);
  sys().fault = fault;
  sys().fault_description = std::move(description);
}

void hold_camera_starts(bool hold) {
  {
    std::lock_guard lock(sys().m);
    sys().hold_starts = hold;
  }
  sys().starts.notify_all();
}

// startRunning counts itself briefly even when nothing is held, hence the zero while the hold is
// off.
int camera_starts_held() {
  std::lock_guard lock(sys().m);
  return sys().hold_starts ? sys().held_starts : 0;
}

void set_video_media_type_missing(bool missing) {
  std::lock_guard lock(sys().m);
  sys().video_missing = missing;
}

void set_audio_media_type_missing(bool missing) {
  std::lock_guard lock(sys().m);
  sys().audio_missing = missing;
}

std::optional<CameraSessionInfo> camera_session() {
  std::lock_guard lock(sys().m);
  return sys().last_session;
}

int camera_sessions_running() {
  std::lock_guard lock(sys().m);
  return sys().running;
}

std::uint64_t camera_samples() {
  std::lock_guard lock(sys().m);
  return sys().samples;
}

void set_status(AVMediaType type, AVAuthorizationStatus status) {
  std::lock_guard lock(sys().m);
  sys().of(type).status = status;
}

void answer_prompts(AVMediaType type, Answer answer) {
  std::lock_guard lock(sys().m);
  sys().of(type).answer = answer;
}

// The handlers run on the caller's thread after the lock is released, since one that prompts again
// needs that lock. A late prompt made by a handler goes into the emptied list and waits for the
// next release.
void release_held(bool granted) {
  std::vector<std::function<void(bool)>> held;
  {
    std::lock_guard lock(sys().m);
    held.swap(sys().held);
  }
  for (auto& h : held) h(granted);
}

int prompts(AVMediaType type) {
  std::lock_guard lock(sys().m);
  return sys().of(type).prompts;
}

// Leaves running and held_starts alone, because live sessions and waiting starts still count
// themselves down. Unanswered handlers are destroyed after the lock is released, as what they
// captured may call back in here.
void reset() {
  std::vector<std::function<void(bool)>> drop;
  {
    std::lock_guard lock(sys().m);
    sys().kinds[0] = Kind{};
    sys().kinds[1] = Kind{};
    sys().cameras = {Camera{}};
    sys().fault = CameraFault::kNone;
    sys().fault_description.clear();
    sys().video_missing = false;
    sys().audio_missing = false;
    sys().last_session.reset();
    sys().samples = 0;
    sys().hold_starts = false;
    drop.swap(sys().held);
    for (auto& h : sys().never) drop.push_back(std::move(h));
    sys().never.clear();
  }
  sys().starts.notify_all();
}

}  // namespace control

}  // namespace apple
