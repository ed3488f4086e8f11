// A window asked for a size or place goes through the same rules on the macOS back end (over the
// AppKit stand-in, whose frames the real X windows follow) and on the headless test platform:
// each case runs through both, and both must give the frame, content size and reported size
// written here.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiln/saved_bounds.h"
#include "kiln/test/test_platform.h"
#include "window_fixture.h"

namespace kiln_macos::window::test {
namespace {

// One 1920 x 1080 screen with a 25-point menu bar at its top.
constexpr float kScreenHeight = 1080;
constexpr float kMenuBar = 25;

// A default Step does nothing, so a row written as {} checks the opening alone. Move rows pass an
// empty size because only origin is read for them.
struct Step {
  enum class Kind { None, Resize, UserResize, Move } kind = Kind::None;
  kiln::Size size;     // the content size asked for (Resize, UserResize)
  kiln::Point origin;  // the frame's top-left corner asked for (Move)
};

// Compared exactly, with no tolerance for rounding. An empty reported means the resize callback
// heard nothing, which is a different result from hearing an unchanged size.
struct Result {
  kiln::Bounds frame;
  kiln::Size content;
  std::optional<kiln::Size> reported;  // the last size the resize callback heard
  bool operator==(const Result&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
  os << "frame " << r.frame.origin.x << "," << r.frame.origin.y << " " << r.frame.size.width
     << "x" << r.frame.size.height << ", content " << r.content.width << "x" << r.content.height;
  if (r.reported) os << ", reported " << r.reported->width << "x" << r.reported->height;
  return os;
}

// The size in bounds is meant for the content, not the frame: asking for 300 high gives a 328-high
// frame, 28 of it title bar.
kiln::WindowOptions titled(kiln::Bounds bounds, bool resizable = true,
                           std::optional<kiln::Size> min = std::nullopt) {
  kiln::WindowOptions o;
  o.window_bounds = kiln::WindowBounds::windowed(bounds);
  o.titlebar = kiln::TitlebarOptions{.title = "Test"};
  o.is_resizable = resizable;
  o.window_min_size = min;
  return o;
}

kiln::WindowOptions transparent(kiln::Bounds bounds) {
  kiln::WindowOptions o = titled(bounds);
  o.titlebar->appears_transparent = true;
  return o;
}

// Without a title bar the frame and the content coincide, so pop-up rows expect the same size for
// both.
kiln::WindowOptions popup(kiln::Bounds bounds) {
  kiln::WindowOptions o;
  o.kind = kiln::WindowKind::PopUp;
  o.window_bounds = kiln::WindowBounds::windowed(bounds);
  o.titlebar = std::nullopt;
  o.focus = false;
  return o;
}

class WindowPlacementTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    apple::NSScreen::Spec s;
    s.frame = apple::NSMakeRect(0, 0, 1920, kScreenHeight);
    // AppKit's y axis runs up from the bottom of the screen, so a visible frame that starts at 0
    // and is 1055 high leaves out the top 25 points.
    s.visibleFrame = apple::NSMakeRect(0, 0, 1920, kScreenHeight - kMenuBar);
    s.backingScaleFactor = 2;
    s.number = 1;
    apple::control::set_screens({s});
  }

  // The back end: what AppKit hears from a person is what the presenter tells it when the X
  // window moves or is resized by its lower-right corner. `saved`: what the window reports to be
  // saved, at the end.
  Result on_mac(const kiln::WindowOptions& options, const Step& step,
                kiln::WindowBounds* saved = nullptr) {
    MacWindow& w = open(options);
    std::optional<kiln::Size> reported;
    // Listening starts once the window is open, so the opening itself leaves no reported size;
    // rows without a resize expect nullopt.
    w.on_resize([&](kiln::Size s, float) { reported = s; });
    apple::NSWindow* ns = native(w);
    const apple::NSRect f = ns->frame();
    switch (step.kind) {
      case Step::Kind::None:
        break;
      case Step::Kind::Resize:
        w.resize(step.size);
        break;
      case Step::Kind::UserResize: {
        apple::NSRect content = ns->contentRectForFrameRect(f);
        content.size = {step.size.width, step.size.height};
        apple::NSRect asked = ns->frameRectForContentRect(content);
        // Keeps the top edge still, as dragging the lower-right corner does. A 328-high frame with
        // its top at 100 has y 652 and its upper edge at 980; content 200 high makes a 228-high
        // frame, so y becomes 980 - 228 = 752.
        asked.origin.y = f.origin.y + f.size.height - asked.size.height;
        ns->setFrame_display(asked, true);
        break;
      }
      case Step::Kind::Move:
        // Flips the asked top-left corner into AppKit's bottom-left one: top 400 for a 328-high
        // frame gives y = 1080 - 400 - 328 = 352.
        ns->setFrameOrigin({step.origin.x, kScreenHeight - step.origin.y - f.size.height});
        break;
    }
    // Work queued by the step has to run before anything is read, or the frame and the reported
    // size could be stale.
    apple::control::run_until_idle();
    if (saved) *saved = w.window_bounds();
    Result r{w.bounds(), w.content_size(), reported};
    // The result is already copied out, so w is no longer needed. Draining the queue again lets
    // closing work finish while reported, which the callback holds by reference, still exists.
    windows.clear();
    apple::control::run_until_idle();
    return r;
  }

  Result on_test_platform(const kiln::WindowOptions& options, const Step& step,
                          kiln::WindowBounds* saved = nullptr) {
    kiln::test::TestPlatform platform;
    // The same screen as in SetUp, but measured from the top, so the usable part starts at y 25
    // instead of 0.
    platform.set_displays({std::make_shared<kiln::test::TestDisplay>(
        1, kiln::Size{1920, kScreenHeight}, 2.0f,
        kiln::Bounds{{0, kMenuBar}, {1920, kScreenHeight - kMenuBar}})});
    auto opened = platform.open_window(kiln::WindowId{1}, options);
    // A fatal gtest assertion can't be used in a function that returns a value. A failed opening
    // is recorded here and an empty Result returned, which then fails the caller's comparison too.
    EXPECT_TRUE(opened.ok());
    if (!opened.ok()) return {};
    auto* w = platform.window(kiln::WindowId{1});
    std::optional<kiln::Size> reported;
    w->on_resize([&](kiln::Size s, float) { reported = s; });
    switch (step.kind) {
      case Step::Kind::None:
        break;
      case Step::Kind::Resize:
        w->resize(step.size);
        break;
      case Step::Kind::UserResize:
        w->simulate_resize(step.size);
        break;
      case Step::Kind::Move:
        w->simulate_moved(step.origin);
        break;
    }
    platform.test_dispatcher()->run_until_empty();
    if (saved) *saved = w->window_bounds();
    return {w->bounds(), w->content_size(), reported};
  }
};

TEST_F(WindowPlacementTest, BothBackEndsGiveTheFramesARealWindowGets) {
  using K = Step::Kind;
  struct Row {
    const char* name;
    kiln::WindowOptions options;
    Step step;
    Result expected;
  };
  const kiln::Bounds plain{{100, 100}, {400, 300}};
  // A title bar adds 28, and the tallest resizable titled frame is 1080 - 25 = 1055, leaving 1027
  // for content. Setting a size keeps the bottom edge at 428, so 200 of content puts the top at
  // 428 - 228 = 200. Below the minimum the top follows the height asked for, 428 - 128 = 300, and
  // the frame then extends down to its 308. A moved titled window keeps 28 points on the screen:
  // 1920 - 28 = 1892 and 1080 - 28 = 1052, or 28 - 400 = -372 on the left.
  const Row rows[] = {
      {"the title bar sits above the asked content",
       titled(plain),
       {},
       {{{100, 100}, {400, 328}}, {400, 300}, std::nullopt}},
      {"a transparent title bar lies over the content",
       transparent(plain),
       {},
       {{{100, 100}, {400, 300}}, {400, 300}, std::nullopt}},
      {"opened below its minimum",
       titled(plain, true, kiln::Size{460, 420}),
       {},
       {{{100, 100}, {460, 448}}, {460, 420}, std::nullopt}},
      {"opened under the menu bar",
       titled({{100, 0}, {400, 300}}),
       {},
       {{{100, kMenuBar}, {400, 328}}, {400, 300}, std::nullopt}},
      {"opened taller than the screen",
       titled({{100, 50}, {400, 1200}}),
       {},
       {{{100, kMenuBar}, {400, 1055}}, {400, 1027}, std::nullopt}},
      {"taller than the screen, not resizable",
       titled({{100, 50}, {400, 1200}}, false),
       {},
       {{{100, 50}, {400, 1228}}, {400, 1200}, std::nullopt}},
      {"a pop-up goes where it is put",
       popup({{1800, 1040}, {300, 100}}),
       {},
       {{{1800, 1040}, {300, 100}}, {300, 100}, std::nullopt}},
      {"set to a size: the bottom edge stays",
       titled(plain),
       {K::Resize, {500, 200}},
       {{{100, 200}, {500, 228}}, {500, 200}, kiln::Size{500, 200}}},
      {"set below its minimum",
       titled(plain, true, kiln::Size{360, 280}),
       {K::Resize, {200, 100}},
       {{{100, 300}, {360, 308}}, {360, 280}, kiln::Size{360, 280}}},
      {"set taller than the screen",
       titled(plain),
       {K::Resize, {400, 2000}},
       {{{100, kMenuBar}, {400, 1055}}, {400, 1027}, kiln::Size{400, 1027}}},
      {"dragged smaller than its minimum",
       titled(plain, true, kiln::Size{360, 280}),
       {K::UserResize, {100, 50}},
       {{{100, 100}, {360, 308}}, {360, 280}, kiln::Size{360, 280}}},
      {"dragged past the screen's bottom",
       titled(plain),
       {K::UserResize, {400, 1500}},
       {{{100, kMenuBar}, {400, 1055}}, {400, 1027}, kiln::Size{400, 1027}}},
      {"moved under the menu bar",
       titled(plain),
       {K::Move, {}, {300, -200}},
       {{{300, kMenuBar}, {400, 328}}, {400, 300}, std::nullopt}},
      {"moved off the bottom right",
       titled(plain),
       {K::Move, {}, {2500, 1500}},
       {{{1892, 1052}, {400, 328}}, {400, 300}, std::nullopt}},
      {"moved off the left",
       titled(plain),
       {K::Move, {}, {-900, 300}},
       {{{-372, 300}, {400, 328}}, {400, 300}, std::nullopt}},
      {"a pop-up moves off the screen",
       popup({{100, 100}, {300, 100}}),
       {K::Move, {}, {1900, 1070}},
       {{{1900, 1070}, {300, 100}}, {300, 100}, std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(on_mac(row.options, row.step), row.expected) << "the macOS back end";
    EXPECT_EQ(on_test_platform(row.options, row.step), row.expected) << "the test platform";
  }
}

// Saved and reopened again and again, a window comes back with the frame it was saved with:
// the title bar is not added on top of it each time.
TEST_F(WindowPlacementTest, AWindowSavedAndReopenedKeepsItsFrame) {
  const kiln::Bounds plain{{100, 100}, {400, 300}};
  struct Row {
    const char* name;
    kiln::WindowOptions options;
    Step step;           // what happens to it before it is first saved
    kiln::Bounds frame;  // what is first saved and each reopening must give again
  } rows[] = {
      {"a title bar above the content", titled(plain), {}, {{100, 100}, {400, 328}}},
      {"a transparent title bar", transparent(plain), {}, {{100, 100}, {400, 300}}},
      {"held at its minimum", titled(plain, true, kiln::Size{400, 300}), {},
       {{100, 100}, {400, 328}}},
      {"resized by hand", titled(plain), {Step::Kind::UserResize, {500, 200}},
       {{100, 100}, {500, 228}}},
      {"moved by hand", titled(plain), {Step::Kind::Move, {}, {300, 400}},
       {{300, 400}, {400, 328}}},
      {"as tall as the screen lets it", titled({{100, 50}, {400, 1200}}), {},
       {{100, kMenuBar}, {400, 1055}}},
      {"a pop-up", popup({{1800, 1040}, {300, 100}}), {}, {{1800, 1040}, {300, 100}}},
  };
  for (const Row& row : rows) {
    for (const bool mac : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (mac ? ", the macOS back end" : ", the test platform"));
      kiln::WindowOptions options = row.options;
      for (int opening = 1; opening <= 4; ++opening) {
        // Only the first opening gets the step; the later ones must give the same frame from the
        // saved bounds alone.
        const Step step = opening == 1 ? row.step : Step{};
        kiln::WindowBounds saved;
        if (mac)
          on_mac(options, step, &saved);
        else
          on_test_platform(options, step, &saved);
        ASSERT_EQ(saved.kind, kiln::WindowBounds::Kind::Windowed);
        // Wrapping the bounds in a Result borrows its comparison and printing; the other two
        // members are empty on both sides. The check is fatal because the next opening is built
        // from saved.
        ASSERT_EQ((Result{saved.bounds, {}, {}}), (Result{row.frame, {}, {}}))
            << "opening " << opening;
        // A saved frame is 328 high for 300 of content. Passed back unchanged as window_bounds it
        // would open 356 high, then 384, so the bounds for the next opening have to ask for 300
        // again.
        options.window_bounds = kiln::bounds_to_reopen(saved, options);
      }
    }
  }
}

}  // namespace
}  // namespace kiln_macos::window::test
