// The camera's capture on its own: what each AVFoundation failure says, the session it sets up,
// the synthetic camera's pace, and the keep-alive that re-sends a still screen.
#include "fenla_core/camera.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "apple/av_foundation.h"
#include "apple/sleeper.h"
#include "base/log.h"
#include "fenla_core/screen_mac.h"
#include "fenla_rtc/video_frame.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
namespace async = base::async;

// Keeps the timestamp and size of every frame it is shown.
class Timestamps final : public video::FrameSink {
 public:
  // Frames arrive on the capture's thread while the test thread polls, so writer and readers share
  // the lock.
  void on_frame(const livekit::VideoFrame& frame) override {
    std::lock_guard lock(m_);
    stamps_.push_back(frame.timestamp_us);
    // A frame without a native buffer leaves the width as it was, 0 if none has come with one.
    if (frame.native) width_ = std::uint32_t(frame.native->width());
  }
  // Returns a copy, so a test can go through the stamps while more frames arrive.
  std::vector<std::int64_t> stamps() const {
    std::lock_guard lock(m_);
    return stamps_;
  }
  std::size_t count() const { return stamps().size(); }
  std::uint32_t width() const {
    std::lock_guard lock(m_);
    return width_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::int64_t> stamps_;
  std::uint32_t width_ = 0;
};

// Polls until `done` holds or the limit passes. It measures real time, not the async clock, so it
// also works in tests that pause that clock and wait for another thread to catch up.
template <class F>
bool within(F done, std::chrono::seconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

class CameraCapture : public ::testing::Test {
 protected:
  // Either variable, if set in the environment, would select the synthetic camera and bypass the
  // scripted one. The simulated devices and faults are global, so they are reset before and after
  // each test.
  void SetUp() override {
    unsetenv("FENLA_FAKE_CAMERA");
    unsetenv("LARKMOOT_FAKE_CAMERA");
    apple::control::reset();
  }
  void TearDown() override {
    unsetenv("FENLA_FAKE_CAMERA");
    unsetenv("LARKMOOT_FAKE_CAMERA");
    apple::control::reset();
  }
};

TEST_F(CameraCapture, EachFailureSaysWhatWentWrongAndLeavesNothingRunning) {
  struct Row {
    const char* name;
    std::function<void()> script;
    const char* text;
  } rows[] = {
      {"no camera", [] { apple::control::set_cameras({}); }, "no camera found"},
      {"input fails",
       [] {
         apple::control::set_camera_fault(apple::control::CameraFault::kInputError,
                                          "The camera is in use by another application.");
       },
       "open camera: The camera is in use by another application."},
      {"input refused",
       [] { apple::control::set_camera_fault(apple::control::CameraFault::kInputRejected); },
       "camera input rejected"},
      {"output refused",
       [] { apple::control::set_camera_fault(apple::control::CameraFault::kOutputRejected); },
       "camera output rejected"},
      {"does not run",
       [] { apple::control::set_camera_fault(apple::control::CameraFault::kNotRunning); },
       "camera did not start"},
      {"no video media type", [] { apple::control::set_video_media_type_missing(true); },
       "AVMediaTypeVideo"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's fault, which would otherwise still be in force and could hide this
    // row's error.
    apple::control::reset();
    row.script();
    // The sink can be null because the start has to fail before there is a frame to show.
    auto started = camera::platform::Capture::start(nullptr, nullptr);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), row.text);
    // Some faults strike once a session exists, so the error text alone doesn't prove that the
    // session was stopped.
    EXPECT_EQ(apple::control::camera_sessions_running(), 0);
  }
}

TEST_F(CameraCapture, TheCameraRunsAt720pOrItsOwnSizeAndLogsTheFirstFrameOnce) {
  struct Row {
    const char* name;
    bool supports_720p;
    std::uint32_t width;
  } rows[] = {{"offers 720p", true, 1280}, {"keeps its default", false, 1920}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    apple::control::set_cameras({apple::control::Camera{.supports_720p = row.supports_720p}});
    // Must exist before the start, since the line about the first frame may be logged as soon as
    // the camera runs.
    base::log::Capture logs("fenla_core=info");
    auto sink = std::make_shared<Timestamps>();
    auto started = camera::platform::Capture::start(nullptr, sink);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    ASSERT_TRUE(within([&] { return sink->count() >= 3; }));
    EXPECT_EQ(sink->width(), row.width);
    auto session = apple::control::camera_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->pixel_format, 875704422u);
    EXPECT_EQ(session->queue, "fenla.camera");
    EXPECT_TRUE(session->discards_late);
    // Dropping the capture is what stops the session; there is no separate stop call.
    started->reset();
    EXPECT_EQ(apple::control::camera_sessions_running(), 0);
    // Frames reach the sink on the session's queue thread, which the stop has joined: one still
    // to come would have to be on its way now.
    const auto count = sink->count();
    EXPECT_EQ(apple::control::camera_sessions_running(), 0);
    EXPECT_EQ(sink->count(), count) << "nothing after the capture is dropped";
    // At least three frames have arrived by now, so a count of one shows that the message isn't
    // repeated for later frames.
    int first = 0;
    for (const auto& l : logs.lines()) first += l.message.starts_with("first camera frame");
    EXPECT_EQ(first, 1);
    EXPECT_TRUE(logs.contains(base::log::Level::info, "fenla_core::camera",
                              "first camera frame width=" + std::to_string(row.width) +
                                  " height=" + std::to_string(row.width == 1280 ? 720 : 1080)));
  }
}

TEST_F(CameraCapture, AMachineCameraStartsAtItsOwnSizeAndAStreamThatEndsStopsQuietly) {
  // FFmpeg's filter-graph input stands in for a Video4Linux device.
  struct Row {
    const char* name;
    const char* graph;
    // Whether the stream has an end of its own. The second graph gives no duration, so that camera
    // runs until its capture is dropped.
    bool ends;
  } rows[] = {{"ends by itself", "color=c=white:size=64x48:rate=30:duration=0.5", true},
              {"stopped by the drop", "color=c=white:size=64x48:rate=30", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    apple::control::set_cameras(
        {apple::control::Camera{.name = "lavfi", .device = apple::devicecam::Source{"lavfi", row.graph, {}}}});
    // The end-of-stream message comes from the simulated platform's own log target, so that target
    // has to be captured as well.
    base::log::Capture logs("fenla_core=info,sim_apple=info");
    auto sink = std::make_shared<Timestamps>();
    auto started = camera::platform::Capture::start(nullptr, sink);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    ASSERT_TRUE(within([&] { return sink->count() >= 3; }));
    EXPECT_EQ(sink->width(), 64u);
    EXPECT_EQ(apple::control::camera_session()->width, 64u);
    if (row.ends) {
      ASSERT_TRUE(within([&] {
        return logs.contains(base::log::Level::info, "sim_apple::camera",
                             "the camera stopped: end of stream");
      }));
      // Half a second at 30 frames a second makes 15 frames. The exact count is checked after the
      // end-of-stream message, when no more are due.
      EXPECT_EQ(sink->count(), 15u);
    }
    started->reset();
    EXPECT_EQ(apple::control::camera_sessions_running(), 0);
  }

  // A device path that doesn't exist must fail at the start, with the system's own message after
  // "open camera: ", and not later as a stream without frames.
  apple::control::set_cameras({apple::control::Camera{
      .name = "gone", .device = apple::devicecam::v4l2("/nonexistent/video0", 1280, 720, 30)}});
  auto refused = camera::platform::Capture::start(nullptr, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "open camera: No such file or directory");
  EXPECT_EQ(apple::control::camera_sessions_running(), 0);
}

TEST_F(CameraCapture, EitherVariableSelectsTheSyntheticCamera) {
  EXPECT_FALSE(camera::platform::fake_camera());
  // Being set is what counts, not the value: an empty string selects the synthetic camera, and so
  // does "0" below.
  setenv("FENLA_FAKE_CAMERA", "", 1);
  EXPECT_TRUE(camera::platform::fake_camera());
  unsetenv("FENLA_FAKE_CAMERA");
  setenv("LARKMOOT_FAKE_CAMERA", "0", 1);
  EXPECT_TRUE(camera::platform::fake_camera());
}

TEST_F(CameraCapture, TheSyntheticCameraMakesThirtyFramesASecondWithoutDrift) {
  setenv("FENLA_FAKE_CAMERA", "1", 1);
  apple::control::set_cameras({});  // no camera is needed
  // From here the async clock moves only when the test advances it, which makes the number of
  // frames exact.
  async::clock::PauseGuard paused;
  auto sink = std::make_shared<Timestamps>();
  auto started = camera::platform::Capture::start(nullptr, sink);
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(within([&] { return sink->count() == 1; })) << "the first frame comes at once";
  async::clock::wait_idle();  // the camera's thread waits for its next frame
  for (int i = 0; i < 3; ++i) async::clock::advance(1s);
  // Three seconds at 30 frames a second give 90 frames on top of the one at time zero. Frame 90 is
  // due at 2,999,999,970 ns, just inside the three seconds, and frame 91 is not.
  ASSERT_TRUE(within([&] { return sink->count() >= 91; }));
  auto stamps = sink->stamps();
  EXPECT_EQ(stamps.size(), 91u);
  EXPECT_EQ(stamps.front(), 0);
  // Frame k is stamped at k periods: rounding never adds up.
  EXPECT_EQ(stamps[90], std::int64_t{90} * 33'333'333 / 1000);
  started->reset();
  // A camera still running would make about thirty more frames in this second.
  async::clock::advance(1s);
  EXPECT_EQ(sink->count(), 91u) << "nothing after the handle is gone";
}

// A shared screen's picture with its keep-alive running on the paused clock, shown in `view`.
struct StillShare {
  // The body runs after the members below have been initialised, so the keep-alive starts with a
  // paused clock and a complete target. If the buffer can't be created `b` stays null, which the
  // tests check before using it.
  StillShare() {
    EXPECT_EQ(apple::CVPixelBufferCreate(nullptr, 64, 48,
                                         apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                         nullptr, &b),
              apple::kCVReturnSuccess);
    screen_mac::spawn_keepalive(target, started, last, stop);
  }
  // Raises the flag while the clock is still paused, then gives up the reference obtained from the
  // create call. References passed to the handler are separate ones.
  ~StillShare() {
    stop->raise();
    apple::CVPixelBufferRelease(b);
  }
  // Members are initialised in the order they are declared, and that order matters: the clock is
  // paused before `started` reads it, and `handler` is built from `target`, `last` and `started`.
  async::clock::PauseGuard paused;
  apple::CVPixelBufferRef b = nullptr;
  std::shared_ptr<Timestamps> view = std::make_shared<Timestamps>();
  std::shared_ptr<screen_mac::StopFlag> stop = std::make_shared<screen_mac::StopFlag>();
  std::shared_ptr<screen_mac::LastFrame> last = std::make_shared<screen_mac::LastFrame>();
  async::Instant started = async::clock::now();
  screen_mac::FrameTarget target = screen_mac::Publish{nullptr, view};
  screen_mac::FrameHandler handler{target, last, started};
};

TEST(ScreenKeepAlive, AStillPictureIsSentAgainAboutOnceASecondButNeverToARecording) {
  StillShare share;
  ASSERT_TRUE(share.b);
  // Binds the members by position, so the names must follow the order of declaration in
  // StillShare.
  auto& [paused, b, view, stop, last, started, target, handler] = share;
  // Passes on a reference of its own, because the share still needs `b` for later calls and
  // releases it at the end.
  handler.handle(apple::CVPixelBufferRetain(b));
  ASSERT_EQ(view->count(), 1u);
  // The keep-alive thread holds the paused clock until its first sleep: no wait is needed here.
  for (int i = 0; i < 6; ++i) async::clock::advance(500ms);
  // Six steps of 500 ms make three seconds: the first picture plus one repeat for each second
  // gives four.
  ASSERT_TRUE(within([&] { return view->count() >= 4; }));
  auto stamps = view->stamps();
  ASSERT_EQ(stamps.size(), 4u) << "re-sent at 1, 2 and 3 seconds";
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_GT(stamps[i], stamps[i - 1]) << "each time with a newer timestamp";
    // Stamps are in microseconds. A repeat comes no sooner than one second after the last picture,
    // and the upper bound leaves room for one more 500 ms step of the clock.
    EXPECT_GE(stamps[i] - stamps[i - 1], 1'000'000);
    EXPECT_LE(stamps[i] - stamps[i - 1], 1'500'000);
  }
  // The share's destructor raises this flag again, so raising it twice must do no harm.
  stop->raise();

  // A recording gets no keep-alive.
  class Count final : public screen_mac::PixelSink {
   public:
    // The sink owns the reference it is handed and has to release it, or the buffer would never be
    // freed.
    void on_pixels(apple::CVPixelBufferRef f) override {
      ++n;
      apple::CVPixelBufferRelease(f);
    }
    std::atomic<int> n{0};
  };
  auto sink = std::make_shared<Count>();
  auto record_stop = std::make_shared<screen_mac::StopFlag>();
  auto record_last = std::make_shared<screen_mac::LastFrame>();
  screen_mac::FrameTarget record = screen_mac::Record{sink};
  // The keep-alive is asked for just as with a published share; it is the Record target that must
  // keep it from repeating anything.
  screen_mac::spawn_keepalive(record, started, record_last, record_stop);
  screen_mac::FrameHandler recorder(record, record_last, started);
  recorder.handle(apple::CVPixelBufferRetain(b));
  for (int i = 0; i < 6; ++i) async::clock::advance(500ms);
  // Three seconds have passed, enough for three repeats to a view, yet just the picture handed to
  // the handler has arrived.
  EXPECT_EQ(sink->n.load(), 1);
  record_stop->raise();
}

// A share's frames are dropped until its track is live: once it is, the newest one must go out
// at once, not after the keep-alive's second (a still screen sends nothing new).
TEST(ScreenKeepAlive, SendAgainResendsTheNewestPictureAtOnceAndOnce) {
  StillShare share;
  ASSERT_TRUE(share.b);
  auto& [paused, b, view, stop, last, started, target, handler] = share;

  // Asked before any picture came: the first picture goes out by itself, and only once.
  last->send_again();
  handler.handle(apple::CVPixelBufferRetain(b));
  // Half a second is too short for the regular repeat, so a second picture here could come only
  // from the earlier request. Waiting for idle gives the keep-alive thread its chance to send one
  // before the count is read.
  async::clock::advance(500ms);
  async::clock::wait_idle();
  EXPECT_EQ(view->count(), 1u) << "a new picture ends the request";

  // Asked with the clock standing still: sent again without waiting for the second.
  last->send_again();
  // The clock isn't advanced, so a repeat that waited for its second would never come and this
  // would run into the real-time limit.
  ASSERT_TRUE(within([&] { return view->count() >= 2; })) << "never sent again";
  async::clock::wait_idle();
  // One request gives one repeat: once the thread is idle again, the count must not have gone
  // beyond two.
  EXPECT_EQ(view->count(), 2u);
}

}  // namespace
}  // namespace fenla_core
