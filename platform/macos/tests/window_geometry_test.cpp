// Window geometry as the framework reads it (bounds on the window's own screen, mouse position,
// maximized, scale), the drawable size that follows the view, and the title-bar buttons at a
// custom position through full screen; the document path as text.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kiln_macos/renderer.h"
#include "window_fixture.h"

namespace kiln_macos::window::test {
namespace {

using apple::NSMakeRect;

// Builds a screen whose visible frame equals its full frame, so no menu bar or Dock strip enters
// the expected numbers. The number tells the screens of one arrangement apart.
apple::NSScreen::Spec screen(apple::NSRect frame, uint32_t number, double scale = 2) {
  apple::NSScreen::Spec s;
  s.frame = frame;
  s.visibleFrame = frame;
  s.backingScaleFactor = scale;
  s.number = number;
  return s;
}

using WindowGeometryTest = WindowFixture;

// AppKit's global y grows upward from the bottom, while the framework measures down from the top
// left of the screen that holds the window. The free function and the method must agree on the
// result.
TEST_F(WindowGeometryTest, BoundsAreRelativeToTheWindowsOwnScreen) {
  struct Row {
    const char* name;
    std::vector<apple::NSScreen::Spec> screens;
    apple::NSRect frame;
    ScreenBounds expected;
  };
  // x subtracts the screen's left edge, and y is the gap between the screen's top and the window's
  // top. First row: 2020 - 1920 = 100 and 1080 - (300 + 600) = 180. Second row: 100 - 0 = 100 and
  // (1080 + 1080) - (1500 + 400) = 260.
  const Row rows[] = {
      {"second screen to the right",
       {screen(NSMakeRect(0, 0, 1920, 1080), 1), screen(NSMakeRect(1920, 0, 1920, 1080), 2)},
       NSMakeRect(2020, 300, 800, 600),
       {100, 180, 800, 600}},
      {"screen above the primary",
       {screen(NSMakeRect(0, 0, 1920, 1080), 1), screen(NSMakeRect(0, 1080, 1920, 1080), 2)},
       NSMakeRect(100, 1500, 800, 400),
       {100, 260, 800, 400}},
  };
  MacWindow& w = open();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The arrangement is set before the frame, so that the window lands on a screen of this row
    // and not of the previous one.
    apple::control::set_screens(row.screens);
    native(w)->setFrame_display(row.frame, true);
    EXPECT_EQ(window_bounds_on_screen(native(w)), row.expected);
    EXPECT_EQ(w.bounds(), row.expected.to_bounds());
  }
  // A titled window is kept on a screen; a pop-up may go off every one.
  apple::control::set_screens({screen(NSMakeRect(0, 0, 1920, 1080), 1)});
  kiln::WindowOptions o = plain_options();
  o.kind = kiln::WindowKind::PopUp;
  o.titlebar = std::nullopt;
  MacWindow& off = open(o);
  native(off)->setFrame_display(NSMakeRect(5000, 5000, 800, 400), true);
  // No screen holds the window, so its real 800 by 400 frame is ignored and the fallback of 1536
  // by 1095 at the origin comes back.
  EXPECT_EQ(window_bounds_on_screen(native(off)), (ScreenBounds{0, 0, 1536, 1095}));
  EXPECT_EQ(off.bounds(), (ScreenBounds{0, 0, 1536, 1095}.to_bounds()));
}

// The native window still gets its requested x of 100, but everything that depends on a screen
// falls back: default bounds, a scale of 2 and a null display, which callers of display() have to
// expect.
TEST_F(WindowGeometryTest, WithoutAnyScreenTheWindowMeasuresFromTheOrigin) {
  apple::control::set_screens({});
  kiln::WindowOptions o = plain_options();
  MacWindow& w = open(o);
  EXPECT_EQ(native(w)->screen(), nullptr);
  EXPECT_EQ(native(w)->frame().origin.x, 100);
  EXPECT_EQ(w.bounds(), (kiln::Bounds{{0, 0}, {1536, 1095}}));
  EXPECT_EQ(w.scale_factor(), 2.0f);
  EXPECT_EQ(w.display(), nullptr);
}

TEST_F(WindowGeometryTest, MousePositionIsFlippedAgainstTheContentHeight) {
  kiln::WindowOptions o = plain_options();
  o.window_bounds = kiln::WindowBounds::windowed(kiln::Bounds{{100, 100}, {300, 200}});
  MacWindow& w = open(o);
  apple::NSRect frame = native(w)->frame();
  // The mouse location is in global coordinates, here 10 points right of and 30 points above the
  // window's bottom left corner. The content is 200 high, so the flipped y is 200 - 30 = 170.
  apple::control::set_mouse_location({frame.origin.x + 10, frame.origin.y + 30});
  EXPECT_EQ(w.mouse_position(), (kiln::Point{10, 170}));
}

TEST_F(WindowGeometryTest, MaximizedComparesSizesWithTheVisibleFrame) {
  MacWindow& w = open();
  apple::NSRect visible = native(w)->screen()->visibleFrame();
  native(w)->setFrame_display(visible, true);
  EXPECT_TRUE(w.is_maximized());
  // Half a point is enough to fail, so the comparison must not round to whole points.
  native(w)->setFrame_display(
      NSMakeRect(visible.origin.x, visible.origin.y, visible.size.width, visible.size.height - 0.5),
      true);
  EXPECT_FALSE(w.is_maximized()) << "a height off by a fraction";
}

TEST_F(WindowGeometryTest, DrawableSizeRoundsHalvesAwayFromZeroAndIgnoresUnchangedSizes) {
  MacWindow& w = open();
  std::vector<std::pair<kiln::Size, float>> resizes;
  w.on_resize([&](kiln::Size s, float scale) { resizes.emplace_back(s, scale); });
  ASSERT_EQ(w.scale_factor(), 2.0f);

  // At scale 2 the width is 100.25 * 2 = 200.5, which rounds to 201; rounding halves to even would
  // give 200. The height is 50 * 2 = 100 exactly.
  view(w)->setFrameSize({100.25, 50});
  apple::CGSize drawable = w.state()->renderer->drawable_size();
  EXPECT_EQ(drawable.width, 201);
  EXPECT_EQ(drawable.height, 100);
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0].second, 2.0f);

  apple::control::clear_appkit_calls();
  view(w)->setFrameSize({100.25, 50});
  EXPECT_EQ(resizes.size(), 1u) << "the same size again does nothing";
}

TEST_F(WindowGeometryTest, AScreenOfScaleZeroDrawsAtTwo) {
  // The last argument is the scale. Used as it is, 0 would make every drawable empty; with the
  // fallback of 2, a 300 point view gets 600 pixels.
  apple::control::set_screens({screen(NSMakeRect(0, 0, 1920, 1080), 1, 0)});
  MacWindow& w = open();
  EXPECT_EQ(w.scale_factor(), 2.0f);
  view(w)->setFrameSize({300, 100});
  EXPECT_EQ(w.state()->renderer->drawable_size().width, 600);
}

// ---------------------------------------------------------------------------------------------
// Title-bar buttons

struct ButtonLayout {
  double container_height;
  // Button origins are relative to the buttons' own superview; y is read from the close button
  // alone.
  double close_x, mini_x, zoom_x, y;
};

// Reads the frames as they are now, without running the event loop, so a test can look at the
// layout in the middle of a transition. The container is the view two levels above the close
// button.
ButtonLayout layout_of(apple::NSWindow* w) {
  auto* close = w->standardWindowButton(apple::NSWindowCloseButton);
  auto* mini = w->standardWindowButton(apple::NSWindowMiniaturizeButton);
  auto* zoom = w->standardWindowButton(apple::NSWindowZoomButton);
  return {close->superview()->superview()->frame().size.height, close->frame().origin.x,
          mini->frame().origin.x, zoom->frame().origin.x, close->frame().origin.y};
}

TEST_F(WindowGeometryTest, TrafficLightsAtTheirPositionAndAppKitsInFullScreen) {
  kiln::WindowOptions o = plain_options();
  o.titlebar->traffic_light_position = kiln::Point{20, 16};
  MacWindow& w = open(o);
  apple::NSWindow* n = native(w);

  auto custom = layout_of(n);
  EXPECT_EQ(custom.container_height, 46);
  EXPECT_EQ(custom.close_x, 20);
  EXPECT_EQ(custom.mini_x, 40);
  EXPECT_EQ(custom.zoom_x, 60);
  EXPECT_EQ(custom.y, 16);
  // The container is pinned to the top of the window: its bottom edge lies its own height of 46
  // below the window's top.
  EXPECT_EQ(n->standardWindowButton(apple::NSWindowCloseButton)
                ->superview()
                ->superview()
                ->frame()
                .origin.y,
            n->frame().size.height - 46);

  // The layout is read before the loop runs, so the buttons must return to AppKit's places when
  // the transition starts, not when it ends. The 20 point spacing is the same in both layouts.
  n->toggleFullScreen(nullptr);
  auto appkit = layout_of(n);
  EXPECT_EQ(appkit.container_height, 28);
  EXPECT_EQ(appkit.close_x, 7);
  EXPECT_EQ(appkit.mini_x, 27);
  apple::control::run_until_idle();

  n->toggleFullScreen(nullptr);
  EXPECT_EQ(layout_of(n).close_x, 20) << "the exit animation already shows the custom layout";
  apple::control::run_until_idle();
  auto after = layout_of(n);
  EXPECT_EQ(after.close_x, 20);
  EXPECT_EQ(after.zoom_x, 60);
  EXPECT_EQ(after.container_height, 46);
}

TEST_F(WindowGeometryTest, FailedFullScreenExitKeepsAppKitsLayout) {
  kiln::WindowOptions o = plain_options();
  o.titlebar->traffic_light_position = kiln::Point{20, 16};
  MacWindow& w = open(o);
  apple::NSWindow* n = native(w);
  n->toggleFullScreen(nullptr);
  apple::control::run_until_idle();
  // The exit starts and then fails, so the window stays in full screen. The buttons must end at
  // AppKit's x of 7 rather than the custom 20, and the exiting flag must be cleared again.
  apple::control::fail_next_fullscreen_exit(n);
  n->toggleFullScreen(nullptr);
  apple::control::run_until_idle();
  EXPECT_EQ(layout_of(n).close_x, 7);
  EXPECT_FALSE(w.state()->exiting_fullscreen);
}

TEST_F(WindowGeometryTest, WithoutAPositionTheButtonsAreNeverMoved) {
  MacWindow& w = open();
  apple::NSWindow* n = native(w);
  auto* close = n->standardWindowButton(apple::NSWindowCloseButton);
  // Forgets the calls made while opening, so the check below covers only the title change and the
  // resize.
  apple::control::clear_appkit_calls();
  w.set_title("Other");
  n->setFrame_display(NSMakeRect(0, 0, 500, 500), true);
  EXPECT_EQ(close->frame().origin.x, 7);
  EXPECT_TRUE(calls_to(close, "setFrameOrigin:").empty());
}

// A path's bytes need not be UTF-8; the title bar gets text either way.
TEST_F(WindowGeometryTest, TheDocumentPathReachesAppKitAsText) {
  MacWindow& w = open();
  apple::NSWindow* n = native(w);
  struct Row {
    const char* name;
    std::optional<std::filesystem::path> path;
    std::string shown;
  };
  // Each invalid byte becomes U+FFFD, the bytes ef bf bd. \xff is never valid in UTF-8, and \xc3
  // needs a continuation byte, so it is replaced while the "(" after it stays. The literals are
  // split before "b" because a hex escape would otherwise take it as another digit.
  const Row rows[] = {
      {"a UTF-8 path", std::filesystem::path("/home/ada/Caf\xc3\xa9.txt"),
       "/home/ada/Caf\xc3\xa9.txt"},
      {"bytes that are not UTF-8", std::filesystem::path("/tmp/a\xff" "b\xc3(.txt"),
       "/tmp/a\xef\xbf\xbd" "b\xef\xbf\xbd(.txt"},
      {"no path", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    w.set_document_path(row.path);
    EXPECT_EQ(n->representedFilename().str(), row.shown);
    EXPECT_TRUE(n->representedFilename().valid());
  }
}

TEST_F(WindowGeometryTest, BoundsInFullScreenAreThoseBeforeIt) {
  MacWindow& w = open();
  kiln::Bounds before = w.bounds();
  native(w)->toggleFullScreen(nullptr);
  apple::control::run_until_idle();
  ASSERT_TRUE(w.is_fullscreen());
  // Full screen changes the native frame, so the bounds have to come from what was saved on entry;
  // only the kind reports the current mode.
  EXPECT_EQ(w.bounds(), before);
  EXPECT_EQ(w.window_bounds().kind, kiln::WindowBounds::Kind::Fullscreen);
}

}  // namespace
}  // namespace kiln_macos::window::test
