// Capturing one display or window with ScreenCaptureKit (or the synthetic screen) into frames
// for a share or a recording.
#include "apple/dispatch.h"
#include "apple/objc.h"
#include "apple/screen_capture_kit.h"
#include "base/log.h"
#include "fenla_core/internal/screen_log.h"
#include "fenla_core/screen_mac.h"

namespace fenla_core::screen_mac {

namespace {

using detail::log;

}  // namespace

// Receives the stream's samples on the "fenla.screen" queue.
class FenlaScreenOutput final : public apple::NSObject, public apple::SCStreamOutput {
  APPLE_CLASS(FenlaScreenOutput)
 public:
  // Set before the stream gets this output; samples that find no handler are ignored.
  void init_handler(std::shared_ptr<FrameHandler> handler) { handler_ = std::move(handler); }
  void stream_didOutputSampleBuffer_ofType(apple::SCStream*, apple::CMSampleBufferRef sample,
                                           apple::SCStreamOutputType type) override {
    if (type != apple::SCStreamOutputTypeScreen || !handler_) return;
    apple::CVImageBufferRef image = apple::CMSampleBufferGetImageBuffer(sample);
    // Samples can arrive without a picture, for instance when the screen hasn't changed.
    if (!image) return;
    // The image belongs to the sample, which is borrowed for this call. The added reference isn't
    // released here; it goes with the image into handle.
    apple::CVPixelBufferRetain(image);
    // Drained when the method returns, so temporary objects don't pile up on the queue's thread
    // from frame to frame.
    apple::AutoreleasePool pool;
    handler_->handle(image);
  }

 protected:
  void dealloc() override {
    // Released before the base dealloc, after which the members must not be touched.
    handler_.reset();
    apple::NSObject::dealloc();
  }

 private:
  std::shared_ptr<FrameHandler> handler_;
};
APPLE_DEFINE_CLASS(FenlaScreenOutput, apple::NSObject, "stream:didOutputSampleBuffer:ofType:")

// Hears that the system stopped the stream; tells the owner once.
class FenlaScreenStreamDelegate final : public apple::NSObject, public apple::SCStreamDelegate {
  APPLE_CLASS(FenlaScreenStreamDelegate)
 public:
  void init_on_stopped(std::function<void()> on_stopped) { on_stopped_ = std::move(on_stopped); }
  void stream_didStopWithError(apple::SCStream*, const apple::NSError& error) override {
    log().info("screen capture stopped: {}", error.localizedDescription.str());
    // The callback runs with m_ held, so it must be short and must not cause this delegate's
    // dealloc, which takes m_ too; the screen share's callback just spawns a task.
    std::lock_guard lock(m_);
    if (auto run = std::exchange(on_stopped_, nullptr)) run();
  }

 protected:
  void dealloc() override {
    {
      // The inner block unlocks m_ before the base dealloc, since the mutex is part of the object.
      std::lock_guard lock(m_);
      on_stopped_ = nullptr;
    }
    apple::NSObject::dealloc();
  }

 private:
  std::mutex m_;
  std::function<void()> on_stopped_;
};
APPLE_DEFINE_CLASS(FenlaScreenStreamDelegate, apple::NSObject, "stream:didStopWithError:")

namespace {

// A real capture; dropping it stops the stream without waiting for the answer.
class ScreenCapture final : public Capture {
 public:
  // Takes over the caller's reference to queue, without a retain, and releases it in the
  // destructor.
  ScreenCapture(apple::Ref<apple::SCStream> stream, apple::Ref<FenlaScreenOutput> output,
                apple::Ref<FenlaScreenStreamDelegate> delegate, apple::dispatch_queue_t queue,
                std::shared_ptr<StopFlag> stop, std::shared_ptr<LastFrame> last)
      : Capture(std::move(last)),
        stream_(std::move(stream)),
        output_(std::move(output)),
        delegate_(std::move(delegate)),
        queue_(queue),
        stop_(std::move(stop)) {}
  ~ScreenCapture() override {
    // The flag is raised first so that the keep-alive stops, then the stream is told to stop; the
    // queue goes last, after the stream that delivers on it.
    stop_->raise();
    stream_->stopCaptureWithCompletionHandler(nullptr);
    stream_ = {};
    output_ = {};
    delegate_ = {};
    apple::dispatch_release(queue_);
  }
  apple::SCStream* stream() const { return stream_.get(); }

 private:
  apple::Ref<apple::SCStream> stream_;
  apple::Ref<FenlaScreenOutput> output_;
  apple::Ref<FenlaScreenStreamDelegate> delegate_;
  apple::dispatch_queue_t queue_;
  std::shared_ptr<StopFlag> stop_;
};

struct Setup {
  std::unique_ptr<ScreenCapture> capture;
  std::uint32_t width = 0, height = 0;
};

// Prepares the capture but doesn't start the stream; start_capture does that. Either the parts
// pass into the returned ScreenCapture or an error is returned.
base::Result<Setup> setup(const apple::SCShareableContent& content, screen::SourceId id,
                          std::uint32_t fps, bool motion, const FrameTarget& target,
                          std::function<void()> on_stopped) {
  apple::Ref<apple::SCContentFilter> filter;
  if (id.kind == screen::SourceId::Kind::Window) {
    for (const auto& w : content.windows()) {
      if (w->windowID() == id.id) {
        filter = apple::Ref<apple::SCContentFilter>::adopt(new apple::SCContentFilter(w.get()));
      }
    }
    if (!filter) return base::Error("that window is gone");
  } else {
    for (const auto& d : content.displays()) {
      if (d->displayID() != id.id) continue;
      std::vector<apple::Ref<apple::SCRunningApplication>> excluded;
      // The app's own windows are left out of a shared display, when the app is found among the
      // content.
      if (auto own = own_app(content)) excluded.push_back(own);
      filter = apple::Ref<apple::SCContentFilter>::adopt(
          new apple::SCContentFilter(d.get(), std::move(excluded), {}));
    }
    if (!filter) return base::Error("that screen is gone");
  }
  const apple::CGRect rect = filter->contentRect();
  const auto [w, h] = fit_size(rect.size.width, rect.size.height, filter->pointPixelScale(),
                               motion ? 1920 : 2560);
  log().info("starting screen capture id={} w={} h={} fps={}", screen::to_string(id), w, h, fps);
  auto config = apple::Ref<apple::SCStreamConfiguration>::adopt(new apple::SCStreamConfiguration());
  config->setWidth(w);
  config->setHeight(h);
  // The shortest time between frames, 1/30 s at 30 fps. An fps of 0 would make an invalid
  // timescale, so it counts as 1.
  config->setMinimumFrameInterval(apple::CMTimeMake(1, std::int32_t(fps <= 1 ? 1 : fps)));
  config->setPixelFormat(apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  config->setShowsCursor(true);
  config->setQueueDepth(5);
  // One LastFrame is shared by the frame handler, the keep-alive and the capture; the handler and
  // the keep-alive also get the same start instant.
  auto last_frame = std::make_shared<LastFrame>();
  const async::Instant started = async::clock::now();
  auto output = apple::make<FenlaScreenOutput>();
  output->init_handler(std::make_shared<FrameHandler>(target, last_frame, started));
  auto delegate = apple::make<FenlaScreenStreamDelegate>();
  delegate->init_on_stopped(std::move(on_stopped));
  apple::dispatch_queue_t queue = apple::dispatch_queue_create("fenla.screen", apple::DISPATCH_QUEUE_SERIAL);
  auto stream = apple::Ref<apple::SCStream>::adopt(
      new apple::SCStream(filter.get(), config.get(), delegate.get()));
  apple::NSError error;
  // Nothing has started yet, so on failure the queue is released by hand; later ScreenCapture does
  // it.
  if (!stream->addStreamOutput_type_sampleHandlerQueue_error(
          output.get(), apple::SCStreamOutputTypeScreen, queue, &error)) {
    stream = {};
    apple::dispatch_release(queue);
    return base::Error(error.localizedDescription.str());
  }
  auto stop = std::make_shared<StopFlag>();
  // Begun after the last step that can return an error, because from here on the flag is raised by
  // ScreenCapture's destructor.
  spawn_keepalive(target, started, last_frame, stop);
  return Setup{std::make_unique<ScreenCapture>(std::move(stream), std::move(output),
                                               std::move(delegate), queue, std::move(stop),
                                               std::move(last_frame)),
               w, h};
}

}  // namespace

async::Task<base::Result<Started>> start_capture(screen::SourceId id, std::uint32_t fps,
                                                 bool motion, std::function<void()> on_stopped,
                                                 FrameTarget target) {
  if (auto size = synthetic_size()) {
    on_stopped = nullptr;  // the synthetic screen never stops by itself
    auto synthetic = Synthetic::start(size->first, size->second, fps, std::move(target));
    if (!synthetic) co_return std::move(synthetic).error();
    co_return Started{std::move(*synthetic), size->first, size->second};
  }
  auto content = co_await shareable_content();
  if (!content) co_return std::move(content).error();
  auto built = setup(*content->object, id, fps, motion, target, std::move(on_stopped));
  if (!built) co_return std::move(built).error();
  auto [tx, rx] = async::oneshot::channel<std::optional<std::string>>();
  auto sender = std::make_shared<async::oneshot::Sender<std::optional<std::string>>>(std::move(tx));
  built->capture->stream()->startCaptureWithCompletionHandler([sender](const apple::NSError* error) {
    sender->send(error ? std::optional<std::string>(describe(error)) : std::nullopt);
  });
  // Leaves the completion handler as the sender's sole owner. If the handler is destroyed without
  // being called, the channel closes and the wait below ends instead of hanging.
  sender.reset();
  // Three answers are possible: none when the handler went away uncalled, an empty one when the
  // capture started, and a text when it failed. On both failures built is destroyed, which stops
  // the stream.
  std::optional<std::optional<std::string>> answer = co_await std::move(rx);
  if (!answer) co_return base::Error("screen capture didn't start");
  if (*answer) co_return base::Error(**answer);
  co_return Started{std::move(built->capture), built->width, built->height};
}

}  // namespace fenla_core::screen_mac
