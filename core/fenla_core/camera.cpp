/*
 * Turns the engine's start and stop calls into a running capture and a published video track.
 * Engine::start_camera records the wanted preview and spawns start_task, which repeats
 * start_attempt when the connection or the preview changes underneath it. Frames come from the
 * AVFoundation delegate or the synthetic thread into FrameHandler::handle, which feeds the video
 * source and the preview. The camera fields of the shared state, guarded by its lock, tell a start
 * whether it is still wanted. After each long wait the start checks them again, and it gives back
 * what it opened if it was overtaken.
 */
#include "fenla_core/camera.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "apple/av_foundation.h"
#include "apple/dispatch.h"
#include "apple/objc.h"
#include "apple/sleeper.h"
#include "base/log.h"
#include "fenla_core/engine.h"
#include "fenla_core/gone.h"
#include "fenla_core/internal/state.h"
#include "fenla_core/permissions.h"
#include "fenla_core/pixel_buffer.h"
#include "fenla_rtc/video_frame.h"

namespace fenla_core {

namespace {

using namespace std::chrono_literals;
namespace async = base::async;

base::log::Logger& camera_log() {
  static base::log::Logger l = base::log::get("fenla_core::camera");
  return l;
}

}  // namespace

namespace camera::platform {

// Only the presence of a variable counts: even an empty value or "0" selects the synthetic camera.
bool fake_camera() {
  return std::getenv("FENLA_FAKE_CAMERA") || std::getenv("LARKMOOT_FAKE_CAMERA");
}

// Stamps count microseconds from started. The synthetic camera passes its slot time, so slot 3, at
// 99,999,999 ns, becomes 99999; frames from the real camera carry no time and are stamped on
// arrival.
void FrameHandler::handle(apple::CVPixelBufferRef frame,
                          std::optional<base::async::Instant> captured) {
  if (frames.fetch_add(1) == 0) {
    camera_log().info("first camera frame width={} height={}", apple::CVPixelBufferGetWidth(frame),
                      apple::CVPixelBufferGetHeight(frame));
  }
  std::shared_ptr<const fenla_rtc::VideoFrameBuffer> native =
      fenla_rtc::new_native_buffer_from_platform_image_buffer(frame);
  const std::int64_t stamp =
      captured ? std::chrono::duration_cast<std::chrono::microseconds>(*captured - started).count()
               : video::micros_since(started);
  livekit::VideoFrame video{livekit::VideoRotation::R0, stamp, nullptr, std::move(native)};
  if (source) source->capture_frame(video);
  if (preview) preview->on_frame(video);
}

// The camera's sample-buffer delegate: hands every image to its FrameHandler.
class FenlaCameraDelegate final : public apple::NSObject,
                                  public apple::video::AVCaptureVideoDataOutputSampleBufferDelegate {
  APPLE_CLASS(FenlaCameraDelegate)
 public:
  void init_handler(std::shared_ptr<FrameHandler> handler) {
    handler_ = std::move(handler);
    drop_ = true;
  }
  void captureOutput_didOutputSampleBuffer_fromConnection(
      apple::video::AVCaptureVideoDataOutput*, apple::CMSampleBufferRef sample,
      apple::video::AVCaptureConnection*) override {
    apple::CVImageBufferRef image = apple::CMSampleBufferGetImageBuffer(sample);
    if (!image || !handler_) return;
    // The sample buffer owns the image and the getter adds no reference, so one is taken before
    // the image is handed on.
    apple::CVPixelBufferRetain(image);
    // One pool per frame, so temporary objects don't pile up on the capture queue.
    apple::AutoreleasePool pool;
    handler_->handle(image);
  }

 protected:
  void dealloc() override {
    if (drop_) handler_.reset();
    apple::NSObject::dealloc();
  }

 private:
  std::shared_ptr<FrameHandler> handler_;
  bool drop_ = false;
};
APPLE_DEFINE_CLASS(FenlaCameraDelegate, apple::NSObject,
                   "captureOutput:didOutputSampleBuffer:fromConnection:")

namespace {

// The AVFoundation capture: dropping it stops the session and releases what it holds.
class CameraCapture final : public Capture {
 public:
  CameraCapture(std::shared_ptr<apple::video::AVCaptureSession> session,
                apple::Ref<FenlaCameraDelegate> delegate, apple::dispatch_queue_t queue)
      : session_(std::move(session)), delegate_(std::move(delegate)), queue_(queue) {}
  // The session stops before the delegate and the queue it delivers through are let go. The queue
  // was created by hand in Capture::start and needs this matching release.
  ~CameraCapture() override {
    session_->stopRunning();
    session_.reset();
    delegate_ = {};
    apple::dispatch_release(queue_);
  }

 private:
  std::shared_ptr<apple::video::AVCaptureSession> session_;
  apple::Ref<FenlaCameraDelegate> delegate_;
  apple::dispatch_queue_t queue_;
};

// A thirtieth of a second, rounded down to whole nanoseconds.
constexpr auto kFramePeriod = std::chrono::nanoseconds(33'333'333);

}  // namespace

// Lives on the heap so that the thread's pointer to stop stays valid when ownership moves into the
// SyntheticCapture.
struct SyntheticCapture::Impl {
  std::atomic<bool> stop{false};
  std::shared_ptr<apple::ThreadSleeper> sleeper = std::make_shared<apple::ThreadSleeper>();
  std::thread thread;
};

SyntheticCapture::SyntheticCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The flag is set before the wake, so the woken thread sees it and leaves its loop. The join must
// come before impl_ is freed, since the thread reads stop through a plain pointer.
SyntheticCapture::~SyntheticCapture() {
  impl_->stop.store(true);
  impl_->sleeper->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Result<std::shared_ptr<Capture>> SyntheticCapture::start(
    std::shared_ptr<FrameHandler> handler) {
  camera_log().info("using the synthetic camera (FENLA_FAKE_CAMERA)");
  auto pool = pixel_buffer::PixelBufferPool::with_format(
      1280, 720, apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  if (!pool) return base::Error("pixel buffer pool");
  auto impl = std::make_unique<Impl>();
  impl->sleeper->busy_until_asleep();
  // std::thread throws when the system can't start a thread; the caller gets that as an ordinary
  // error.
  try {
    impl->thread = std::thread([pool = std::move(*pool), handler = std::move(handler),
                                stop = &impl->stop, sleeper = impl->sleeper]() mutable {
      apple::set_thread_name("fake-camera");
      // Frames fall on a grid of slots from the start and each is stamped with its slot, not
      // with when this thread got to run. A thread running late skips the slots it missed
      // rather than bursting them out with stale times.
      const async::Instant start = handler->started;
      async::Instant slot = start;
      std::int64_t k = 0;  // signed: chrono arithmetic with an unsigned count wraps
      // i numbers the test patterns and k the time slots; they part when slots are skipped.
      for (std::uint64_t i = 0; !stop->load(); ++i) {
        // Without a buffer this slot passes with no frame and the loop goes on.
        if (apple::CVPixelBufferRef b = pool.create_pixel_buffer()) {
          pixel_buffer::fill_test_pattern(b, i, pixel_buffer::kCameraChroma);
          apple::AutoreleasePool ap;
          handler->handle(b, slot);
        }
        ++k;
        const auto late = async::clock::now() - (start + k * kFramePeriod);
        // If slot 2 is done at 150 ms, k becomes 3, whose slot was due at 100 ms. It is 50 ms
        // late, one whole period, so k moves to 4, due at about 133 ms. The chosen slot is thus
        // less than one period old.
        if (late >= kFramePeriod) k += late / kFramePeriod;
        slot = start + k * kFramePeriod;
        sleeper->sleep_until(slot);
      }
    });
  } catch (const std::system_error& e) {
    return base::Error(e.what());
  }
  return std::shared_ptr<Capture>(std::make_shared<SyntheticCapture>(std::move(impl)));
}

base::Result<std::shared_ptr<Capture>> Capture::start(
    std::shared_ptr<livekit::NativeVideoSource> source,
    std::shared_ptr<video::FrameSink> preview) {
  // Time zero for the stamps of whichever capture is used.
  const async::Instant started = async::clock::now();
  auto handler = std::make_shared<FrameHandler>(std::move(preview), std::move(source), started);
  if (fake_camera()) return SyntheticCapture::start(std::move(handler));
  const apple::AVMediaType* video = apple::AVMediaTypeVideoSymbol();
  if (!video) return base::Error("AVMediaTypeVideo");
  auto device = apple::AVCaptureDevice::defaultDeviceWithMediaType(*video);
  if (!device) return base::Error("no camera found");
  camera_log().info("opening camera camera={}", device->localizedName());
  apple::NSError error;
  auto input = apple::video::AVCaptureDeviceInput::deviceInputWithDevice(device, &error);
  if (!input) return base::Error("open camera: " + error.localizedDescription.str());
  auto output = apple::video::AVCaptureVideoDataOutput::make();
  // The same pixel format as the synthetic camera's pool, so both sources feed the handler alike.
  output->setVideoSettings({{apple::kCVPixelBufferPixelFormatTypeKey,
                             std::uint32_t(apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange)}});
  // When the handler falls behind, late frames are dropped instead of queuing up.
  output->setAlwaysDiscardsLateVideoFrames(true);
  // A serial queue hands frames over one at a time and in order.
  apple::dispatch_queue_t queue = apple::dispatch_queue_create("fenla.camera", apple::DISPATCH_QUEUE_SERIAL);
  auto delegate = apple::make<FenlaCameraDelegate>();
  delegate->init_handler(std::move(handler));
  output->setSampleBufferDelegate_queue(delegate.get(), queue);
  auto session = apple::video::AVCaptureSession::make();
  // Until a CameraCapture exists nothing else releases the queue, so each failure from here on
  // must go through this.
  auto fail = [&](const char* what) {
    session.reset();
    output.reset();
    delegate = {};
    apple::dispatch_release(queue);
    return base::Error(what);
  };
  session->beginConfiguration();
  // A camera without this preset keeps the session's default, so frames may then have another
  // size.
  if (session->canSetSessionPreset(apple::AVCaptureSessionPreset1280x720)) {
    session->setSessionPreset(apple::AVCaptureSessionPreset1280x720);
  }
  if (!session->canAddInput(input)) return fail("camera input rejected");
  session->addInput(input);
  if (!session->canAddOutput(output)) return fail("camera output rejected");
  session->addOutput(output);
  session->commitConfiguration();
  session->startRunning();
  // startRunning returns no result, so a failed start shows only here.
  if (!session->isRunning()) return fail("camera did not start");
  return std::shared_ptr<Capture>(
      std::make_shared<CameraCapture>(std::move(session), std::move(delegate), queue));
}

}  // namespace camera::platform

namespace camera {

namespace {
// Drops a capture on the blocking pool (it may block). The job is a named value: GCC 12
// destroys lambda temporaries of a co_await operand twice.
async::Task<void> drop_capture(std::shared_ptr<platform::Capture> capture) {
  // Outside a runtime the reference is dropped on the current thread, as the coroutine ends.
  auto rt = async::Handle::current();
  if (!rt) co_return;
  auto job = [capture = std::move(capture)]() mutable { capture.reset(); };
  auto done = rt->spawn_blocking(std::move(job));
  (void)co_await std::move(done);
}
}  // namespace

// The capture goes first, so the camera turns off even when unpublishing is slow or fails; a
// failure there is only logged. Without a room the track is left alone.
async::Task<void> Camera::stop(std::shared_ptr<Camera> camera,
                               std::shared_ptr<livekit::Room> room) {
  if (!camera) co_return;
  co_await drop_capture(std::move(camera->capture));
  if (!room) co_return;
  auto done = co_await room->local_participant()->unpublish_track(camera->track_sid);
  if (!done) camera_log().warn("unpublish camera track: {}", done.error().to_string());
}

namespace {

// Caps the stream at 1.7 Mbit/s and 30 frames a second, the rate of the synthetic camera.
livekit::TrackPublishOptions publish_options() {
  livekit::TrackPublishOptions o;
  o.video_encoding = livekit::VideoEncoding{1'700'000, 30};
  o.audio_encoding = std::nullopt;
  o.video_codec = livekit::VideoCodec::H264;
  o.simulcast = true;
  o.source = livekit::TrackSource::Camera;
  o.video_encoder_backend = livekit::VideoEncoderBackend::Auto;
  o.dtx = true;
  o.red = true;
  o.preconnect_buffer = false;
  return o;
}

// What a start remembered from the state, to see later whether it is still current.
struct Seen {
  std::shared_ptr<livekit::Room> room;
  std::uint64_t connects = 0;
  std::shared_ptr<video::FrameSink> sink;
};

// Call with the state locked. The sink is compared because the capture is tied to the preview it
// was started with: a start_camera call with another preview makes the running attempt outdated,
// and start_task then tries again with the new one.
bool current(const State& s, std::uint64_t g, const Seen& seen) {
  return s.connects == seen.connects && s.camera_starting == g && !s.camera_stopped &&
         s.camera_sink == seen.sink;
}


// Success means the camera is in the state and its track enabled. Gone means the attempt was
// overtaken, and start_task decides whether to repeat it; other errors end the start.
async::Task<base::Result<void>> start_attempt(std::uint64_t g, StatePtr state, EventSender events) {
  if (!platform::fake_camera()) {
    if (apple::AVCaptureDevice::authorizationStatusForMediaType(apple::AVMediaTypeVideo) ==
        apple::AVAuthorizationStatusNotDetermined) {
      events.send(event::PermissionPrompt{1});
    }
    if (!co_await permissions::request_access(permissions::Device::Camera)) {
      co_return base::Error(
          "camera access is off. Allow it in System Settings \u2192 Privacy & Security \u2192 "
          "Camera");
    }
  }
  Seen seen;
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    // The user may have taken a while over the permission prompt, so a stop in the meantime is
    // caught here.
    if (s.camera_starting != g || s.camera_stopped) co_return Gone{};
    if (!s.room) co_return base::Error("not in a call");
    // Room, connection count and sink are read under one lock, so they belong together.
    seen = Seen{s.room, s.connects, s.camera_sink};
  }
  auto source = std::make_shared<livekit::NativeVideoSource>(livekit::VideoResolution{1280, 720}, false);
  auto track = livekit::LocalVideoTrack::create_video_track("camera", source);
  auto rt = async::Handle::current();
  auto start = [source, preview = seen.sink] { return platform::Capture::start(source, preview); };
  auto starting = rt->spawn_blocking(std::move(start));
  auto started = co_await std::move(starting);
  // Two results are nested: the outer one tells whether the job ran, the inner one whether the
  // camera opened.
  if (!started) co_return std::move(started).error().context("camera thread");
  if (!*started) co_return std::move(*started).error();
  std::shared_ptr<platform::Capture> capture = std::move(**started);
  bool still;
  {
    auto lock = state->lock();
    // Opening can take long. Checking here spares publishing a track for a call that has moved on.
    still = current(state->get(lock), g, seen);
  }
  if (!still) {
    co_await drop_capture(std::move(capture));
    co_return Gone{};
  }
  // The track stays disabled until the state has accepted this camera, so an overtaken start shows
  // no picture to the others.
  track->set_enabled(false);
  auto publishing = seen.room->local_participant()->publish_track(track, publish_options());
  auto published = co_await std::move(publishing);
  track->set_enabled(false);
  if (!published) {
    co_await drop_capture(std::move(capture));
    co_return std::move(published).error().context("publish camera track");
  }
  auto live = std::make_shared<Camera>(Camera{(*published)->sid(), capture, track, source});
  // Leaves live as the sole owner, so that Camera::stop, which moves the capture out, really ends
  // it on the blocking pool.
  capture.reset();
  std::shared_ptr<Camera> replaced;
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    // Check and store share one lock: a stop_camera call either came before and is seen here, or
    // comes after and finds the camera in the state.
    if (current(s, g, seen)) {
      track->set_enabled(true);
      replaced = std::exchange(s.camera, live);
      still = true;
    } else {
      still = false;
    }
  }
  if (still) {
    // Stopped only now because it awaits, which must not happen under the lock.
    if (replaced) co_await Camera::stop(std::move(replaced), seen.room);
    co_return base::Result<void>();
  }
  // Unpublishes from the room the track was published in, which may no longer be the state's room.
  co_await Camera::stop(std::move(live), seen.room);
  co_return Gone{};
}

async::Task<void> start_task(std::uint64_t g, StatePtr state, EventSender events) {
  base::Result<void> outcome;
  for (;;) {
    outcome = co_await start_attempt(g, state, events);
    if (outcome.ok() || !outcome.error().is<Gone>()) break;
    // Between an overtaken call's end and the new connection there is no room for a while;
    // the camera is still wanted, so wait (bounded) for the new one.
    enum { kRetry, kWait, kEnd } next = kEnd;
    for (int waited = 0;; ++waited) {
      {
        auto lock = state->lock();
        const State& s = state->get(lock);
        const bool wanted = s.camera_starting == g && !s.camera_stopped;
        // A start no longer wanted ends, and one with a room retries at once. With no room it
        // waits 100 times 100 ms, about ten seconds, and then gives up.
        next = !wanted ? kEnd : s.room ? kRetry : waited < 100 ? kWait : kEnd;
      }
      if (next != kWait) break;
      co_await async::sleep(100ms);
    }
    if (next == kEnd) break;
  }
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    // Cleared only if it is still this start's number, so that a later start_camera can begin a
    // new one.
    if (s.camera_starting == g) s.camera_starting.reset();
  }
  if (outcome.ok()) {
    events.send(event::CameraChanged{true});
  } else if (outcome.error().is<Gone>()) {
    // No event is sent here; when a stop ended the start, stop_task sends the
    // CameraChanged{false}.
    camera_log().info("a camera start for a connection that's gone");
  } else {
    events.send(event::Problem{"camera: " + outcome.error().to_string()});
  }
}

// The event is sent even when there was no camera, so a stop that overtakes a start is reported
// too.
async::Task<void> stop_task(EventSender events, std::shared_ptr<livekit::Room> room,
                            std::shared_ptr<Camera> camera) {
  if (camera) {
    if (room) {
      co_await Camera::stop(std::move(camera), room);
    } else {
      co_await drop_capture(std::move(camera->capture));
    }
  }
  events.send(event::CameraChanged{false});
}

}  // namespace

}  // namespace camera

void Engine::start_camera(std::shared_ptr<video::FrameSink> preview) {
  std::optional<std::uint64_t> generation;
  {
    auto lock = state_->lock();
    State& s = state_->get(lock);
    if (s.camera) return;
    // The swap leaves the former sink in the parameter, so it is let go after the lock is
    // released.
    std::swap(s.camera_sink, preview);
    s.camera_stopped = false;
    // A start under way is reused. After start, stop and start again, camera_starting still holds
    // 1 and the stop mark is cleared, so the first task carries on with the new preview.
    if (!s.camera_starting) {
      generation = ++s.camera_generation;
      s.camera_starting = generation;
    }
  }
  if (generation) (void)tasks_.spawn(camera::start_task(*generation, state_, events_));
}

void Engine::stop_camera() {
  std::shared_ptr<livekit::Room> room;
  std::shared_ptr<camera::Camera> camera;
  {
    auto lock = state_->lock();
    State& s = state_->get(lock);
    // Marked only while a start is under way, for that start to notice; otherwise there is nothing
    // to call off.
    s.camera_stopped = s.camera_starting.has_value();
    room = s.room;
    // Taking the camera out under the lock means that of two stops only one gets it.
    camera = std::exchange(s.camera, {});
  }
  (void)tasks_.spawn(camera::stop_task(events_, std::move(room), std::move(camera)));
}

}  // namespace fenla_core
