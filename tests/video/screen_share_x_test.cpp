// Sharing a real window of an X display into a call: an Xvfb of the test's own, a window that a
// client of the test draws, and Bob seeing its picture; the window closing ends the share alone.
#include <gtest/gtest.h>

#include <cmath>

#include "apple/screen_capture_kit.h"
#include "fenla_core/screen.h"
#include "support/xvfb.h"
#include "video/call.h"
// Last: Xlib's macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xlib.h>

namespace fenla_core {
namespace {

using namespace testing_support;
using screen::SourceId;

constexpr std::uint32_t kLeft = 0x1E88E5, kRight = 0xF4511E;
constexpr int kWidth = 160, kHeight = 120;

// Peak signal to noise of a frame's luma against the window's two halves.
double psnr_of_halves(const livekit::I420Buffer& b) {
  if (b.width != std::uint32_t(kWidth) || b.height != std::uint32_t(kHeight)) return 0;
  double sum = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double d = double(b.y[std::size_t(y) * b.width + x]) - luma_of(x < kWidth / 2 ? kLeft : kRight);
      sum += d * d;
    }
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / (kWidth * kHeight)));
}

class XScreenShareCall : public VideoCall {
 protected:
  void SetUp() override {
    VideoCall::SetUp();
    if (!support::have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    display_ = xvfb_.start("320x240x24");
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    x_ = XOpenDisplay(display_.c_str());
    ASSERT_TRUE(x_);
    window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 40, 40, kWidth, kHeight, 0, 0, 0);
    XStoreName(x_, window_, "Slides");
    XSelectInput(x_, window_, ExposureMask);
    XMapRaised(x_, window_);
    XEvent e;
    XWindowEvent(x_, window_, ExposureMask, &e);
    GC gc = XCreateGC(x_, window_, 0, nullptr);
    XSetForeground(x_, gc, kLeft);
    XFillRectangle(x_, window_, gc, 0, 0, kWidth / 2, kHeight);
    XSetForeground(x_, gc, kRight);
    XFillRectangle(x_, window_, gc, kWidth / 2, 0, kWidth / 2, kHeight);
    XFreeGC(x_, gc);
    // The share shows the pointer where it is: out of the window, its picture is the window's.
    XWarpPointer(x_, 0, DefaultRootWindow(x_), 0, 0, 0, 0, 310, 230);
    XSync(x_, False);
    ASSERT_TRUE(apple::control::use_x_screen(display_));
  }
  void TearDown() override {
    peers_.clear();
    if (x_) XCloseDisplay(x_);
    VideoCall::TearDown();
  }

  support::Xvfb xvfb_;
  std::string display_;
  Display* x_ = nullptr;
  ::Window window_ = 0;
};

TEST_F(XScreenShareCall, BobSeesTheWindowsPictureUntilItCloses) {
  Member& alice = join("alice");
  Member& bob = join("bob");
  alice.engine->start_screen_share(SourceId::Window(std::uint32_t(window_)), 15, false, nullptr);
  ASSERT_TRUE(alice.expect<event::ScreenShareChanged>().on);
  auto sub = bob.expect<event::VideoTrackSubscribed>();
  auto view = std::make_shared<KeepingSink>();
  auto attached = bob.engine->attach_video(sub.track, view);
  double best = 0;
  EXPECT_TRUE(eventually([&] {
    if (view->count() == 0 || !view->last().planar) return false;
    best = psnr_of_halves(*view->last().planar);
    return best > 30;
  })) << "the window's picture at Bob's: " << best << " dB";

  XDestroyWindow(x_, window_);
  XSync(x_, False);
  EXPECT_FALSE(alice.expect<event::ScreenShareChanged>().on) << "the share ends with the window";
  EXPECT_TRUE(eventually([] { return apple::control::streams_running() == 0; }));
  for (const auto& e : alice.seen) {
    EXPECT_FALSE(std::holds_alternative<event::Disconnected>(e)) << "the call goes on";
  }
}

}  // namespace
}  // namespace fenla_core
