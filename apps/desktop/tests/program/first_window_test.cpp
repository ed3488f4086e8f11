// The first window: the program's launch on MacPlatform over headless AppKit stand-ins, in
// process; and the real program under an X server of the test's own. Signed out, the first
// window is the sign-in window.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apple/app_kit.h"
#include "apple/control.h"
#include "apple/dispatch.h"
#include "apple/presenter.h"
#include "apple/snapshots.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/shell/launch.h"
#include "fenla_desktop/sign_in/sign_in_window.h"
#include "fenla_desktop/store/store.h"
#include "kiln/app.h"
#include "kiln_macos/platform.h"
#include "kiln_macos/window.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kBackground = 0xFF141519;  // ARGB, opaque

void reset_stand_ins() {
  apple::control::reset_app_kit();
  apple::control::reset_all();
}

// ARGB of one pixel of a presented texture (BGRA bytes).
std::uint32_t texel(const apple::MTLTexture& t, std::size_t x, std::size_t y) {
  const std::uint8_t* p = t.pixels().data() + (y * t.width() + x) * 4;
  return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

// No real windows in process, whatever the environment has for DISPLAY; a fresh data folder
// and home, so nothing saved is found.
class FirstWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SIM_APPLE_HEADLESS", "1", 1);
    reset_stand_ins();
    dir_ = fs::temp_directory_path() / ("fenla-launch-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("FENLA_DATA_DIR", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    reset_stand_ins();
    unsetenv("FENLA_DATA_DIR");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(FirstWindow, SignedOutTheLaunchOpensTheSignInWindowAndClosingItEndsTheRun) {
  auto platform = kiln_macos::platform::MacPlatform::create(false);
  platform->set_asset_source(std::make_shared<fenla_desktop::Assets>());
  auto app = kiln::App::create(platform);
  auto urls = fenla_desktop::register_platform_callbacks(*app);
  fenla_desktop::auth::Session session;
  session.server = "http://127.0.0.1:9";
  session.web = session.server;
  session.name = "Tester";
  apple::Ref<apple::NSWindow> native;
  bool inspected = false;

  auto inspect = [&] {
    inspected = true;
    ASSERT_TRUE(native);
    EXPECT_EQ(native->className(), "KilnWindow");
    EXPECT_EQ(native->title(), "Sign in to Fenla");
    EXPECT_TRUE(native->isKeyWindow());
    // Centred on the 1920 x 1080 primary screen (AppKit's y-up coordinates).
    apple::NSRect content = native->contentRectForFrameRect(native->frame());
    EXPECT_EQ(content.size.width, fenla_desktop::sign_in::kWidth);
    EXPECT_EQ(content.size.height, fenla_desktop::sign_in::kHeight);
    EXPECT_EQ(content.origin.x, 760);
    EXPECT_EQ(content.origin.y, 290);

    auto state = kiln_macos::window::get_state(native.get());
    apple::CAMetalLayer* layer = state->metal_layer();
    ASSERT_NE(layer, nullptr);
    auto texture = layer->last_presented();
    ASSERT_TRUE(texture) << "no frame was presented";
    ASSERT_EQ(texture->width(), 800u);
    ASSERT_EQ(texture->height(), 1000u);
    // The margins are the window's background; what the window says lies inside them.
    for (auto [x, y] : {std::pair<size_t, size_t>{2, 2}, {797, 2}, {2, 997}, {797, 997}, {400, 2}})
      EXPECT_EQ(texel(*texture, x, y), kBackground) << "at " << x << ", " << y;
    size_t drawn = 0;
    for (size_t y = 0; y < texture->height(); ++y)
      for (size_t x = 0; x < texture->width(); ++x) drawn += texel(*texture, x, y) != kBackground;
    EXPECT_GT(drawn, 0u) << "the window shows nothing but its background";

    // What a person sees: the frame with the title-bar buttons at their places.
    auto shown = apple::presenter::shown(native.get());
    ASSERT_TRUE(shown);
    fs::create_directories(KILN_SNAPSHOT_DIR);
    EXPECT_TRUE(
        apple::snapshots::write_png(*shown, std::string(KILN_SNAPSHOT_DIR) + "/first_window.png"));
    EXPECT_NE(shown->pixel(28, 28), kBackground);  // the close button
  };

  platform->run([&] {
    fenla_desktop::launch(session, std::move(urls), *app);
    auto windows = apple::NSApp()->windows();
    EXPECT_EQ(windows.size(), 1u);
    if (!windows.empty()) native = windows[0];
    // Looked at on a later turn, after the first frame; then closed as by its close button.
    apple::dispatch_async(apple::dispatch_get_main_queue(), [&] {
      apple::control::fire_metal_display_links();
      apple::dispatch_async(apple::dispatch_get_main_queue(), [&] {
        inspect();
        if (native) {
          native->performClose(nullptr);
        } else {
          app->quit();
        }
      });
    });
  });
  // run returned: with no window and no call left the application quit.
  EXPECT_TRUE(inspected);
  EXPECT_TRUE(app->is_quitting());
  EXPECT_TRUE(app->windows().empty());
  // A first run saves its defaults at once.
  std::ifstream saved(dir_ / "data" / "local.json");
  ASSERT_TRUE(saved) << "no local.json after a first run";
  const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, fenla_desktop::store::Store{}.to_json());
}

// ---------------------------------------------------------------------------------------------
// The program under Xvfb

TEST(FirstWindowOnX, TheProgramShowsTheWindowAndItsCloseButtonEndsIt) {
  if (!support::have_program("Xvfb") || !support::have_program("import") ||
      !support::have_program("xdotool")) {
    GTEST_SKIP() << "Xvfb, ImageMagick or xdotool missing (scripts/setup installs them)";
  }
  support::Xvfb xvfb;
  std::string display = xvfb.start("1280x800x24");
  ASSERT_FALSE(display.empty()) << "Xvfb did not report a display";
  fs::path dir = fs::temp_directory_path() / ("fenla-first-window-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");

  std::vector<std::string> env = {"DISPLAY=" + display, "HOME=" + (dir / "home").string(),
                                  "FENLA_DATA_DIR=" + (dir / "data").string(),
                                  "PATH=/usr/bin:/bin", "USER=tester"};
  // A sanitizer build's settings (its suppressions) reach the program too.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  std::vector<std::string> args = {FENLA_DESKTOP_PROGRAM, "--server", "http://127.0.0.1:9"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  struct Reap {
    pid_t& pid;
    ~Reap() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};

  // Signed out: the sign-in window, 400 x 500 centred on 1280 x 800: x 440..839, y 150..649.
  const std::string shot = (dir / "screen.png").string();
  std::optional<apple::snapshots::Image> screen;
  auto shows_window = [&] {
    if (support::run_with_limit("import -display " + display + " -window root png:" + shot) != 0)
      return false;
    screen = apple::snapshots::read_png(shot);
    if (!screen) return false;
    for (int y : {152, 647}) {
      for (int x : {442, 640, 837}) {
        if (screen->pixel(x, y) != kBackground) return false;
      }
    }
    return true;
  };
  // The limits below guard against a hang only: a busy machine starting many programs at once
  // took over 20 s to show the window.
  bool seen = false;
  for (auto deadline = std::chrono::steady_clock::now() + 80s;
       !seen && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    seen = shows_window();
  }
  ASSERT_TRUE(seen) << "the window never showed (screenshot: " << shot << ")";
  // The area is the window's: just outside it the X root shows.
  EXPECT_NE(screen->pixel(439, 400), kBackground);
  EXPECT_NE(screen->pixel(840, 400), kBackground);
  EXPECT_NE(screen->pixel(640, 149), kBackground);
  EXPECT_NE(screen->pixel(640, 650), kBackground);

  // The close button: 14 points at x 7 in the 28-point title bar.
  ASSERT_EQ(support::run_with_limit("env DISPLAY=" + display +
                                    " xdotool mousemove --sync 454 164 click 1"),
            0);
  int status = 0;
  bool ended = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      pid = -1;
      break;
    }
  }
  ASSERT_TRUE(ended) << "the program did not end within 30 s of the close click";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fs::remove_all(dir);
}

}  // namespace
