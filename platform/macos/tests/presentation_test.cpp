// Work a window defers to a later main-thread turn: simple full screen with its shared hold on
// the presentation options, the title-bar double click, and commands for closed windows.
#include "kiln_macos/presentation.h"

#include <gtest/gtest.h>

#include "apple/foundation.h"
#include "window_fixture.h"

namespace kiln_macos::window::test {
namespace {

// Compared for equality as a whole, so a leftover bit such as an earlier HideDock fails the test
// too. AppKit accepts an auto-hiding menu bar only together with a hidden or auto-hiding Dock,
// hence the pair.
constexpr apple::NSApplicationPresentationOptions kAutoHide =
    apple::NSApplicationPresentationAutoHideDock | apple::NSApplicationPresentationAutoHideMenuBar;

class PresentationTest : public WindowFixture {
 protected:
  // The hold count is shared by all windows. It is checked before the fixture's own teardown, so
  // each test has to leave simple full screen or close the window itself.
  void TearDown() override {
    EXPECT_EQ(presentation_holds(), 0u) << "a test left the Dock hidden";
    WindowFixture::TearDown();
  }
  static apple::NSApplicationPresentationOptions options() {
    return apple::NSApp()->presentationOptions();
  }
};

TEST_F(PresentationTest, SimpleFullScreenFillsTheScreenAndRestoresExactly) {
  // Starting from HideDock instead of the default shows that leaving puts the saved options back
  // and does not merely reset them.
  apple::NSApp()->setPresentationOptions(apple::NSApplicationPresentationHideDock);
  MacWindow& w = open();
  apple::NSRect frame = native(w)->frame();
  apple::NSWindowStyleMask mask = native(w)->styleMask();
  kiln::Bounds bounds = w.bounds();

  w.toggle_simple_fullscreen();
  EXPECT_FALSE(w.is_simple_fullscreen()) << "deferred to a later turn";
  apple::control::run_until_idle();
  EXPECT_TRUE(w.is_simple_fullscreen());
  EXPECT_EQ(native(w)->styleMask(), apple::NSWindowStyleMaskBorderless);
  EXPECT_EQ(native(w)->frame(), native(w)->screen()->frame());
  EXPECT_EQ(options(), kAutoHide);
  EXPECT_EQ(w.bounds(), bounds) << "bounds are those before simple full screen";

  w.toggle_simple_fullscreen();
  apple::control::run_until_idle();
  EXPECT_FALSE(w.is_simple_fullscreen());
  EXPECT_EQ(native(w)->frame(), frame);
  EXPECT_EQ(native(w)->styleMask(), mask);
  EXPECT_EQ(options(), apple::NSApplicationPresentationHideDock);
}

TEST_F(PresentationTest, TwoWindowsSaveTheOptionsOnceAndTheLastRestoresThem) {
  MacWindow& a = open();
  MacWindow& b = open();
  // Both toggles are queued before either runs, so the second window enters when the options are
  // already auto-hide. Saving them again there would make auto-hide the value restored at the end.
  a.toggle_simple_fullscreen();
  b.toggle_simple_fullscreen();
  apple::control::run_until_idle();
  EXPECT_EQ(presentation_holds(), 2u);
  EXPECT_EQ(options(), kAutoHide);

  a.toggle_simple_fullscreen();
  apple::control::run_until_idle();
  EXPECT_EQ(options(), kAutoHide) << "the Dock stays hidden while one window is left";

  // Closing the last one gives its hold back as leaving would.
  native(b)->close();
  // No turn runs between the close and this check, so the hold has to be given back within close()
  // itself.
  EXPECT_EQ(options(), apple::NSApplicationPresentationDefault);
  EXPECT_EQ(presentation_holds(), 0u);
}

TEST_F(PresentationTest, NativeFullScreenIgnoresTheSimpleToggle) {
  MacWindow& w = open();
  native(w)->toggleFullScreen(nullptr);
  apple::control::run_until_idle();
  // The window is already in native full screen when this toggle's turn comes, so it must change
  // neither the flag nor the shared options.
  w.toggle_simple_fullscreen();
  apple::control::run_until_idle();
  EXPECT_FALSE(w.is_simple_fullscreen());
  EXPECT_EQ(options(), apple::NSApplicationPresentationDefault);
}

TEST_F(PresentationTest, TitleBarDoubleClickFollowsTheUsersSetting) {
  struct Row {
    const char* name;
    // nullopt leaves the key out altogether, which is not the same as the string "None": a missing
    // key zooms, while "None" does nothing.
    std::optional<std::string> setting;
    bool may_zoom, may_minimize;
    bool zooms, minimizes;
  };
  const Row rows[] = {
      {"Minimize, not allowed", "Minimize", true, false, false, false},
      {"Minimize", "Minimize", true, true, false, true},
      {"None", "None", true, true, false, false},
      {"no preference", std::nullopt, true, true, true, false},
      {"no preference, zoom not allowed", std::nullopt, false, true, false, false},
      {"Maximize", "Maximize", true, true, true, false},
      {"Fill without _zoomFill:", "Fill", true, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    apple::NSDictionary domain;
    if (row.setting) domain["AppleActionOnDoubleClick"] = apple::NSString(*row.setting);
    // Replaces the whole domain, so the empty dictionary of a nullopt row also removes the key set
    // by the row before it.
    apple::NSUserDefaults::standardUserDefaults()->setPersistentDomain_forName(domain,
                                                                               "NSGlobalDomain");
    MacWindow& w = open();
    apple::control::clear_appkit_calls();
    w.titlebar_double_click(row.may_zoom, row.may_minimize);
    EXPECT_TRUE(calls_to(native(w), "zoom:").empty()) << "deferred";
    apple::control::run_until_idle();
    EXPECT_EQ(!calls_to(native(w), "zoom:").empty(), row.zooms);
    EXPECT_EQ(!calls_to(native(w), "miniaturize:").empty(), row.minimizes);
    // The next row starts without this window, and the extra turn lets work left from its closing
    // finish before the setting changes.
    windows.clear();
    apple::control::run_until_idle();
  }
}

TEST_F(PresentationTest, TitleBarDoubleClickDoesNothingInSimpleFullScreen) {
  MacWindow& w = open();
  w.toggle_simple_fullscreen();
  apple::control::run_until_idle();
  apple::control::clear_appkit_calls();
  // Both actions are allowed, so only the simple full screen state can hold the zoom back.
  w.titlebar_double_click(true, true);
  apple::control::run_until_idle();
  EXPECT_TRUE(calls_to(native(w), "zoom:").empty());
  // Gives the hold back, as TearDown expects a count of zero.
  w.toggle_simple_fullscreen();
  apple::control::run_until_idle();
}

TEST_F(PresentationTest, CommandsForAClosedWindowSendNothing) {
  MacWindow& w = open();
  // Four commands are queued and the window closes before any of them runs, so the check for a
  // closed window has to happen in the later turn, not when the command is given.
  w.resize({640, 480});
  w.zoom();
  w.activate();
  w.toggle_fullscreen();
  native(w)->close();
  // Cleared after the close, so that only calls made by the deferred work are counted.
  apple::control::clear_appkit_calls();
  apple::control::run_until_idle();
  for (const char* s : {"setContentSize:", "zoom:", "makeKeyAndOrderFront:", "toggleFullScreen:"}) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(calls_to(native(w), s).empty());
  }
}

TEST_F(PresentationTest, AttentionOnlyForAnInactiveWindowAndTheBellAtOnce) {
  // The window opened last is the key one, so opening the second makes this one inactive.
  MacWindow& inactive = open();
  MacWindow& key = open();
  apple::control::clear_appkit_calls();
  key.request_attention();
  inactive.request_attention();
  key.play_system_bell();
  // Counts over the whole call log, because the beep and the attention request belong to the
  // application and not to a window.
  auto count = [](const char* selector) {
    size_t n = 0;
    for (auto& c : apple::control::appkit_calls()) n += c.selector == selector;
    return n;
  };
  EXPECT_EQ(count("NSBeep"), 1u);
  EXPECT_EQ(count("requestUserAttention:"), 0u) << "deferred";
  apple::control::run_until_idle();
  EXPECT_EQ(count("requestUserAttention:"), 1u) << "the key window asks for none";
}

TEST_F(PresentationTest, ResizeSetsTheContentSizeOnALaterTurn) {
  MacWindow& w = open();
  std::vector<kiln::Size> sizes;
  w.on_resize([&](kiln::Size s, float) { sizes.push_back(s); });
  w.resize({640, 480});
  EXPECT_TRUE(sizes.empty());
  apple::control::run_until_idle();
  EXPECT_EQ(w.content_size(), (kiln::Size{640, 480}));
  // Guards back() against an empty vector. Only the last size is compared, so reports of sizes in
  // between are allowed.
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), (kiln::Size{640, 480}));
}

}  // namespace
}  // namespace kiln_macos::window::test
