// Frames end to end: a kiln view on MacPlatform over the headless stand-ins, whose notify makes
// the next display-link update draw the change into a presented drawable; hover after a window
// grows or moves under a still pointer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "apple/control.h"
#include "apple/dispatch.h"
#include "apple/presenter.h"
#include "apple/quartz_core.h"
#include "apple/snapshots.h"
#include "kiln/app.h"
#include "kiln/asset.h"
#include "kiln/div.h"
#include "kiln/svg.h"
#include "kiln_macos/platform.h"
#include "kiln_macos/window.h"

namespace kiln_macos::window::test {
namespace {

// Fills the whole window with one colour, so any texel shows which state of the view was drawn.
struct Swatch {
  kiln::Rgba color;
  kiln::AnyElement render(kiln::Window&, kiln::Context<Swatch>&) {
    return kiln::div().id("swatch").flex().size_full().bg(color);
  }
};

// ARGB of one presented texel (BGRA bytes).
uint32_t texel(const apple::MTLTexture& t, size_t x, size_t y) {
  // Rows are stepped by the texture's stride, which need not equal width times 4. Bytes 00 22 CC
  // FF give 0xFFCC2200.
  const uint8_t* p = t.pixels().data() + y * t.bytesPerRow() + x * 4;
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Runs `fn` on a later turn of the main queue.
void later(std::function<void()> fn) {
  // The function is queued behind whatever is already waiting, so work that a display-link update
  // posted to the main queue runs before the check placed here.
  apple::dispatch_async(apple::dispatch_get_main_queue(), std::move(fn));
}

class WindowFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SIM_APPLE_HEADLESS", "1", 1);
    apple::control::reset_app_kit();
    apple::control::reset_all();
  }
  void TearDown() override {
    apple::control::reset_app_kit();
    apple::control::reset_all();
  }
};

// Follows a change from notify to the screen in three steps: the first update draws red, a second
// with nothing changed presents nothing, and a third after the notify draws blue. Each step fires
// the display link and looks at the result on a later turn.
TEST_F(WindowFrames, NotifyInAViewReachesThePresentedDrawable) {
  auto platform = platform::MacPlatform::create(false);
  auto app = kiln::App::create(platform);
  std::optional<kiln::WindowHandle<Swatch>> handle;
  apple::Ref<apple::NSWindow> native;
  std::vector<uint32_t> seen;
  int frames_before_notify = 0;

  // Returns 0 if nothing was presented yet. Its alpha is zero, so it cannot be mistaken for either
  // opaque colour expected below.
  auto presented = [&]() -> uint32_t {
    auto texture = get_state(native.get())->metal_layer()->last_presented();
    return texture ? texel(*texture, 100, 100) : 0;
  };

  // Control stays in run until app->quit() is called, so the nested turns can safely refer to the
  // locals of the test, and the checks after it see the final values.
  platform->run([&] {
    kiln::WindowOptions o;
    o.window_bounds = kiln::WindowBounds::windowed(kiln::Bounds{{100, 100}, {300, 200}});
    o.titlebar = kiln::TitlebarOptions{.title = "Frames"};
    auto opened = app->open_window<Swatch>(
        o, [](kiln::Window&, kiln::App& cx) { return cx.new_entity(Swatch{kiln::rgb(0xcc2200)}); });
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    handle = *opened;
    native = apple::NSApp()->windows().at(0);
    later([&] {
      apple::control::fire_metal_display_links();
      later([&] {
        seen.push_back(presented());
        frames_before_notify = get_state(native.get())->metal_layer()->presents();
        // Nothing changed: the next update draws nothing new.
        apple::control::fire_metal_display_links();
        later([&] {
          EXPECT_EQ(get_state(native.get())->metal_layer()->presents(), frames_before_notify)
              << "an idle window presents nothing";
          (void)handle->update(*app, [](Swatch& s, kiln::Window&, kiln::Context<Swatch>& cx) {
            // The assignment alone does not cause a frame; the notify on the next line is what
            // marks the view to be drawn again.
            s.color = kiln::rgb(0x0044ee);
            cx.notify();
          });
          apple::control::fire_metal_display_links();
          later([&] {
            seen.push_back(presented());
            auto shown = apple::presenter::shown(native.get());
            // The picture is written for people to look at; the test's result does not depend on
            // it.
            if (shown) {
              std::filesystem::create_directories(KILN_SNAPSHOT_DIR);
              apple::snapshots::write_png(*shown,
                                          std::string(KILN_SNAPSHOT_DIR) + "/window_frames.png");
            }
            app->quit();
          });
        });
      });
    });
  });

  // Checked before indexing, and it also fails if the chain of turns ended early.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], 0xFFCC2200u) << "the first frame";
  EXPECT_EQ(seen[1], 0xFF0044EEu) << "the frame after the notify";
}

struct Icon {
  kiln::AnyElement render(kiln::Window&, kiln::Context<Icon>&) {
    // The SVG itself is black on a black background, so green in the middle can come only from the
    // text colour applied to the icon's shape.
    return kiln::div().flex().size_full().bg(kiln::rgb(0x000000)).child(
        kiln::svg().path("icons/square.svg").size_full().text_color(kiln::rgb(0x00ff00)));
  }
};

TEST_F(WindowFrames, SvgPaintsReadThePlatformsAssetSource) {
  auto platform = platform::MacPlatform::create(false);
  platform->set_asset_source(std::make_shared<kiln::MemoryAssetSource>(
      std::map<std::string, std::string, std::less<>>{
          {"icons/square.svg",
           R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)"
           R"(<rect width="10" height="10" fill="black"/></svg>)"}}));
  auto app = kiln::App::create(platform);
  uint32_t centre = 0;
  platform->run([&] {
    kiln::WindowOptions o;
    o.window_bounds = kiln::WindowBounds::windowed(kiln::Bounds{{100, 100}, {100, 100}});
    o.titlebar = kiln::TitlebarOptions{.title = "Icon"};
    auto opened = app->open_window<Icon>(
        o, [](kiln::Window&, kiln::App& cx) { return cx.new_entity(Icon{}); });
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    apple::Ref<apple::NSWindow> native = apple::NSApp()->windows().at(0);
    // The window reference is copied into the lambda because it is local to the start-up function,
    // which has returned by the time this turn runs.
    later([&, native] {
      apple::control::fire_metal_display_links();
      later([&, native] {
        auto texture = get_state(native.get())->metal_layer()->last_presented();
        // The centre is worked out from the texture's own size, so the check does not depend on
        // how many pixels a point takes.
        if (texture) centre = texel(*texture, texture->width() / 2, texture->height() / 2);
        app->quit();
      });
    });
  });
  EXPECT_EQ(centre, 0xFF00FF00u) << "the icon is drawn in the text colour";
}

using Log = std::vector<std::string>;

// A 40-point strip at the bottom of the window, like the capsule's bar under its card.
struct Strip {
  Log* log;
  kiln::AnyElement render(kiln::Window&, kiln::Context<Strip>&) {
    // The column packs its child at the end, which ties the strip to the bottom edge at any window
    // height.
    return kiln::div().size_full().flex().flex_col().justify_end().child(
        kiln::div().id("strip").w_full().h(kiln::px(40)).on_hover(
            [log = log](bool hovered, kiln::Window&, kiln::App&) {
              log->push_back(hovered ? "in" : "out");
            }));
  }
};

// No mouse event follows the first one, so hover has to be worked out again from the pointer's
// position when the window's frame changes. Growth must not produce an "out" and "in" pair, and
// the later move must produce one "out".
TEST_F(WindowFrames, AWindowGrowingUpwardKeepsTheStripUnderAStillPointerAndAMoveTakesItAway) {
  auto platform = platform::MacPlatform::create(false);
  auto app = kiln::App::create(platform);
  Log log, after_growth;
  apple::Ref<apple::NSWindow> native;

  platform->run([&] {
    kiln::WindowOptions o;
    // Low enough on the screen that growing and moving up keep it below the menu bar.
    o.window_bounds = kiln::WindowBounds::windowed(kiln::Bounds{{100, 400}, {300, 200}});
    // Without a title bar the content reaches the bottom and top of the frame, so frame and
    // content heights agree.
    o.titlebar = std::nullopt;
    auto opened = app->open_window<Strip>(
        o, [&](kiln::Window&, kiln::App& cx) { return cx.new_entity(Strip{&log}); });
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    native = apple::NSApp()->windows().at(0);
    const apple::NSRect f = native->frame();
    // 20 points above the window's bottom edge: on the strip.
    apple::control::set_mouse_location({f.origin.x + 150, f.origin.y + 20});
    apple::control::send_event(
        apple::control::mouse_event(apple::NSEventTypeMouseMoved, native.get(), {150, 20}).get());
    // The window grows 100 points upward; its bottom edge, and the strip, stay put.
    native->setFrame_display({f.origin, {f.size.width, f.size.height + 100}}, true);
    apple::control::fire_metal_display_links();
    later([&, f] {
      // A copy taken before the move, so that the log during growth can be judged apart from the
      // final one.
      after_growth = log;
      // Then it moves 60 points up: the pointer is below it now.
      native->setFrameOrigin({f.origin.x, f.origin.y + 60});
      // The window's bottom edge is now at f.origin.y + 60 while the pointer stayed at f.origin.y
      // + 20, which puts it 40 points below the window.
      apple::control::fire_metal_display_links();
      later([&] { app->quit(); });
    });
  });

  EXPECT_EQ(after_growth, (Log{"in"})) << "the strip never left the pointer";
  EXPECT_EQ(log, (Log{"in", "out"}));
}

}  // namespace
}  // namespace kiln_macos::window::test
