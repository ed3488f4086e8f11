// A shared screen watched full screen on the macOS back end: the window goes into the system's
// full-screen mode on the display it was asked for, and nothing of a title bar stands over the
// picture.
#include <gtest/gtest.h>

#include "apple/snapshots.h"
#include "mac_call_fixture.h"

namespace fenla_desktop::testing {
namespace {

class FullscreenOnMac : public MacCall {};

TEST_F(FullscreenOnMac, TheWindowFillsTheDisplayWithoutItsButtons) {
  join(1);
  send(ev::VideoTrackSubscribed{"p0:1", "TR_1", nullptr, true});
  const call::ScreenKey key{"p0:1", "TR_1"};
  ASSERT_EQ(call().screens.size(), 1u);
  call().screens[0].read(app()).video.sink->on_frame(solid_frame(64, 36, 235, 128, 128));
  with([&](call::Call& c, kiln::Context<call::Call>& cx) { c.enter_fullscreen(key, std::nullopt, cx); });
  advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(call().windows.fullscreen_windows.count(key));
  MacPointer p(app(), call().windows.fullscreen_windows.at(key));
  apple::NSWindow* ns = p.native();
  EXPECT_TRUE(ns->styleMask() & apple::NSWindowStyleMaskFullScreen) << "in the system's full screen";
  EXPECT_EQ(ns->frame().size.width, 1440);
  EXPECT_EQ(ns->frame().size.height, 900);
  EXPECT_TRUE(p.window().is_fullscreen());

  auto shown = apple::presenter::shown(ns);
  ASSERT_TRUE(shown);
  // Where the buttons would stand (7 points in, 14 across, at a scale of 2): the black around
  // the picture, not their red, yellow and green.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint32_t px = shown->pixel(2 * (14 + 20 * i), 2 * 14);
    EXPECT_LT((px >> 16) & 0xFF, 40u);
    EXPECT_LT((px >> 8) & 0xFF, 40u);
  }
  snapshot(ns, "mac-fullscreen-share");

  // Leaving full screen by the window's own control ends the viewing.
  ns->toggleFullScreen(nullptr);
  advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(call().fullscreen.count(key));
}

}  // namespace
}  // namespace fenla_desktop::testing
