// A window of the macOS back end as a real window under an X server of the test's own (Xvfb):
// what it draws shows at its frame on the screen (ImageMagick's import), and clicks and keys
// sent by xdotool reach the framework's input callback. Skips when the tools are missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "apple/app_kit.h"
#include "apple/control.h"
#include "apple/dispatch.h"
#include "apple/presenter.h"
#include "apple/snapshots.h"
#include "kiln/color.h"
#include "kiln/scene.h"
#include "kiln_macos/window.h"
#include "kiln_macos/window_classes.h"
#include "support/xvfb.h"

// The X server's client libraries, loaded and unloaded by SDL, keep allocations the leak checker
// can neither name nor skip once their library is gone.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace kiln_macos::window::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kMagenta = 0xFFFF00FF;
constexpr uint32_t kBlue = 0xFF0000FF;

using support::near;

// Magenta content with a blue 20 x 20 square 10 points in from the top left.
std::shared_ptr<kiln::Scene> pattern(kiln::Size size) {
  auto scene = std::make_shared<kiln::Scene>();
  kiln::Quad back;
  back.bounds = kiln::Bounds{{0, 0}, size};
  back.background = kiln::Background(kiln::rgb(0xff00ff));
  scene->insert(back);
  kiln::Quad square;
  square.bounds = kiln::Bounds{{10, 10}, {20, 20}};
  square.background = kiln::Background(kiln::rgb(0x0000ff));
  scene->insert(square);
  return scene;
}

// Turns the run loop until `done` holds or the limit passes (X delivers on its own time).
template <class Fn>
bool pump_until(Fn done, std::chrono::seconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    apple::control::run_until_idle();
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int run(const std::string& command) { return support::run_with_limit(command); }

TEST(RealWindow, DrawsAtItsFrameAndTakesClicksAndKeysFromTheXServer) {
  for (const char* tool : {"Xvfb", "import", "xdotool"}) {
    if (!support::have_program(tool)) {
      GTEST_SKIP() << tool << " missing (scripts/setup installs Xvfb, ImageMagick and xdotool)";
    }
  }
  apple::control::reset_app_kit();
  apple::control::reset_all();
  support::Xvfb xvfb;
  std::string display = xvfb.start();
  ASSERT_FALSE(display.empty()) << "Xvfb did not report a display within 15 s";
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("SIM_APPLE_HEADLESS");
  apple::NSApplication::sharedApplication()->finishLaunching();
  ASSERT_TRUE(apple::presenter::active());

  // 200 x 150 content 100 points from the screen's top-left corner, under a 28-point title bar:
  // on the X screen the content spans x 100..300 and y 128..278.
  kiln::WindowOptions o;
  o.window_bounds = kiln::WindowBounds::windowed(kiln::Bounds{{100, 100}, {200, 150}});
  o.titlebar = kiln::TitlebarOptions{.title = "Real"};
  auto opened = open_window(nullptr, kiln::WindowId{1}, o);
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<kiln::PlatformWindow> w = std::move(opened).value();
  std::vector<kiln::PlatformInput> inputs;
  w->on_input([&](const kiln::PlatformInput& e) {
    inputs.push_back(e);
    return kiln::DispatchEventResult{};
  });
  w->draw(pattern(w->content_size()));

  fs::path dir = fs::temp_directory_path() / ("kiln-macos-screen-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string shot = (dir / "screen.png").string();
  std::optional<apple::snapshots::Image> screen;
  bool seen = pump_until([&] {
    if (run("import -display " + display + " -window root png:" + shot) != 0) return false;
    screen = apple::snapshots::read_png(shot);
    return screen && near(screen->pixel(200, 128 + 75), kMagenta);
  });
  ASSERT_TRUE(seen) << "the drawn frame never showed at the window's frame";
  EXPECT_TRUE(near(screen->pixel(100 + 20, 128 + 20), kBlue));
  EXPECT_TRUE(near(screen->pixel(99, 200), 0xFF000000)) << "outside: Xvfb's black root";

  auto downs = [&] {
    std::vector<kiln::MouseDownEvent> out;
    for (auto& e : inputs) {
      if (auto* d = std::get_if<kiln::MouseDownEvent>(&e)) out.push_back(*d);
    }
    return out;
  };
  ASSERT_EQ(run("xdotool mousemove --sync 160 200 click --repeat 2 --delay 80 1"), 0);
  ASSERT_TRUE(pump_until([&] { return downs().size() >= 2; })) << "the clicks never arrived";
  auto clicks = downs();
  EXPECT_EQ(clicks[0].position, (kiln::Point{60, 72}));
  EXPECT_EQ(clicks[0].click_count, 1);
  EXPECT_EQ(clicks[1].click_count, 2);
  EXPECT_EQ(clicks[0].button, kiln::MouseButton::Left);

  inputs.clear();
  auto keys = [&] {
    std::vector<kiln::KeyDownEvent> out;
    for (auto& e : inputs) {
      if (auto* k = std::get_if<kiln::KeyDownEvent>(&e)) out.push_back(*k);
    }
    return out;
  };
  ASSERT_EQ(run("xdotool key a shift+b"), 0);
  ASSERT_TRUE(pump_until([&] { return keys().size() >= 2; })) << "the keys never arrived";
  auto typed = keys();
  EXPECT_EQ(typed[0].keystroke.key, "a");
  EXPECT_EQ(typed[0].keystroke.key_char, std::optional<std::string>("a"));
  EXPECT_EQ(typed[1].keystroke.key, "b");
  EXPECT_TRUE(typed[1].keystroke.modifiers.shift);
  EXPECT_EQ(typed[1].keystroke.key_char, std::optional<std::string>("B"));

  w.reset();
  apple::control::run_until_idle();
  apple::presenter::stop();
  apple::control::reset_app_kit();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kiln_macos::window::test
