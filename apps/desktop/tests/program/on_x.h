// Real windows for the scenarios: an X server of the test's own (Xvfb, 1440 × 900) on the desktop
// FENLA_X_DESKTOP names (bare, a window manager, or one with a compositing manager), the AppKit stand-ins showing each window as an X window, and a
// person's mouse through the X server's test extension (XTest, from the test's own connection:
// a helper program per motion costs a process start and its polling). What the app believes of its
// windows is compared with what the X server has, and the screen is read back from the server.
//
// Threads: main thread (the AppKit stand-ins, SDL and the app live there).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "apple/control.h"
#include "apple/dispatch.h"
#include "apple/presenter.h"
#include "apple/snapshots.h"
#include "mac_call_fixture.h"
#include "mac_pointer.h"
#include "support/xvfb.h"

// After every header of ours: Xlib's macros ("None", "Status", ...) would rename our names.
#include "support/x_desktop.h"
#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Status

namespace fenla_desktop::testing {

inline constexpr int kXWidth = 1440, kXHeight = 900;

// A top-level X window as the server has it (y down, from the screen's top left).
struct XGeometry {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const XGeometry&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const XGeometry& g) {
  return o << g.w << "x" << g.h << "+" << g.x << "+" << g.y;
}

class XScreen {
 public:
  // Starts the server, its desktop and real windows; false (with the reason in `why`) when Xvfb
  // or a manager is missing or does not come up.
  bool start(std::string& why) {
    const auto kind = support::x_desktop_from_env(why);
    if (!kind) return false;
    if (!support::have_program("Xvfb")) {
      why = "Xvfb missing (scripts/setup installs it)";
      return false;
    }
    display_ = xvfb_.start(std::to_string(kXWidth) + "x" + std::to_string(kXHeight) + "x24");
    if (display_.empty()) {
      why = "Xvfb did not report a display within 15 s";
      return false;
    }
    if (!desktop_.start(display_, *kind, why)) return false;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("SIM_APPLE_HEADLESS");
    if (!apple::presenter::start()) {
      why = "no real windows on " + display_;
      return false;
    }
    // Frames come when the test lets windows draw (settle), as on the headless stand-ins.
    apple::control::set_real_metal_ticks(false);
    x_ = XOpenDisplay(display_.c_str());
    if (!x_) {
      why = "cannot open " + display_;
      return false;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(x_, &event, &error, &major, &minor)) {
      why = display_ + " has no XTest extension";
      return false;
    }
    return true;
  }
  void stop() {
    if (x_) XCloseDisplay(x_);
    x_ = nullptr;
    apple::presenter::stop();
    desktop_.stop();
    ::unsetenv("DISPLAY");
  }

  // Lets the app take what the X server delivered until `done` holds; waits on the server's
  // events, at most 10 s in all.
  bool until(const std::function<bool()>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      settle();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      SDL_WaitEventTimeout(nullptr, 50);
    }
  }

  // The pointer to an X point, as a person moves it (one motion); answers once the app heard it.
  bool move(int x, int y) const { return sweep({{x, y}}); }
  // A person's drag: the pointer along `path` in quick motions the app hears in a batch, as a
  // hand moves faster than the app draws; answers once the app heard the last one.
  bool sweep(const std::vector<std::pair<int, int>>& path) const {
    // A move onto the pointer's own point makes no motion: a hand that stays comes back to its
    // point from one pixel aside, so the app still hears a motion there; repeats are left out.
    auto at = server_pointer();
    bool moved = false;
    for (auto p : path) {
      if (p == at && !moved)
        XTestFakeMotionEvent(x_, DefaultScreen(x_), p.first > 0 ? p.first - 1 : p.first + 1,
                             p.second, CurrentTime);
      else if (p == at)
        continue;
      XTestFakeMotionEvent(x_, DefaultScreen(x_), p.first, p.second, CurrentTime);
      at = p;
      moved = true;
    }
    // The server has made every motion once it answers.
    XSync(x_, False);
    auto [x, y] = path.back();
    return until([&] { return pointer_is(x, y); });
  }
  bool press() const {
    button(true);
    return until([] { return apple::NSEvent::pressedMouseButtons() & 1; });
  }
  bool release() const {
    button(false);
    return until([] { return !(apple::NSEvent::pressedMouseButtons() & 1); });
  }
  // Where the X server has the pointer.
  std::pair<int, int> server_pointer() const {
    ::Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  // Where the app believes the pointer is, in X points.
  static std::pair<double, double> app_pointer() {
    auto p = apple::NSEvent::mouseLocation();
    return {p.x, kXHeight - p.y};
  }
  static bool pointer_is(int x, int y) {
    auto [px, py] = app_pointer();
    return std::abs(px - x) < 0.5 && std::abs(py - y) < 0.5;
  }

  // The mapped top-level windows as the server has them.
  std::vector<XGeometry> mapped() const {
    std::vector<XGeometry> out;
    XSync(x_, False);
    Window root = DefaultRootWindow(x_), parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(x_, root, &root, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(x_, children[i], &a) && a.map_state == IsViewable)
        out.push_back({a.x, a.y, a.width, a.height});
    }
    if (children) XFree(children);
    return out;
  }
  // The native window's frame in X terms (as the app believes it).
  static XGeometry believed(const apple::NSWindow* w) {
    auto f = w->frame();
    return {int(std::lround(f.origin.x)), int(std::lround(kXHeight - f.origin.y - f.size.height)),
            int(std::lround(f.size.width)), int(std::lround(f.size.height))};
  }
  // Whether the server has a mapped window where and as large as the app believes `w` is.
  bool shows(const apple::NSWindow* w) const {
    const auto want = believed(w);
    for (const auto& g : mapped())
      if (g == want) return true;
    return false;
  }
  // What the server shows `w` as: its window at the believed origin, if any.
  std::optional<XGeometry> shown_at_origin(const apple::NSWindow* w) const {
    const auto want = believed(w);
    for (const auto& g : mapped())
      if (g.x == want.x && g.y == want.y) return g;
    return std::nullopt;
  }

  // The whole screen as the server shows it, also kept as "<name>.png" among the snapshots.
  // Read through the test's own connection rather than by a screenshot program, which a loaded
  // machine may not start in time.
  std::optional<apple::snapshots::Image> shot(const std::string& name) const {
    namespace fs = std::filesystem;
    auto image = screen();
    if (!image) return image;
    fs::create_directories(KILN_SNAPSHOT_DIR);
    apple::snapshots::write_png(*image, (fs::path(KILN_SNAPSHOT_DIR) / (name + ".png")).string());
    return image;
  }
  // The whole screen as the server shows it: a compositing manager's picture where one runs.
  std::optional<apple::snapshots::Image> screen() const {
    XSync(x_, False);
    XImage* raw = XGetImage(x_, DefaultRootWindow(x_), 0, 0, kXWidth, kXHeight, AllPlanes, ZPixmap);
    if (!raw) return std::nullopt;
    apple::snapshots::Image image;
    image.width = kXWidth;
    image.height = kXHeight;
    image.argb.resize(std::size_t(kXWidth) * kXHeight);
    for (int y = 0; y < kXHeight; ++y)
      for (int x = 0; x < kXWidth; ++x)
        image.argb[std::size_t(y) * kXWidth + x] = 0xFF000000u | (XGetPixel(raw, x, y) & 0xFFFFFFu);
    XDestroyImage(raw);
    return image;
  }
  // Waits (as `until`) for the screen to satisfy `done`, as a compositing manager paints a
  // change a moment after the server made it; the last screen read, whether or not it did.
  std::optional<apple::snapshots::Image> screen_until(
      const std::function<bool(const apple::snapshots::Image&)>& done) const {
    std::optional<apple::snapshots::Image> last;
    (void)until([&] {
      last = screen();
      return last && done(*last);
    });
    return last;
  }

  // A plain window of one colour (0xRRGGBB) over the whole screen, below every other: what lies
  // beneath the app's windows on every desktop (a compositing manager paints over the root's
  // own background). Left alone by a window manager; gone with the test's connection.
  void backdrop(std::uint32_t rgb) const {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    const ::Window w = XCreateWindow(x_, DefaultRootWindow(x_), 0, 0, kXWidth, kXHeight, 0,
                                     CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(x_, w);
    XLowerWindow(x_, w);
    XSync(x_, False);
  }

  Display* x() const { return x_; }
  // The window and compositing managers (to stop and start the compositor mid-test).
  support::XDesktop& desktop() { return desktop_; }

 private:
  // The left button down or up, as the server's own input.
  void button(bool down) const {
    XTestFakeButtonEvent(x_, 1, down ? True : False, CurrentTime);
    XSync(x_, False);
  }

  support::Xvfb xvfb_;
  support::XDesktop desktop_;
  std::string display_;
  Display* x_ = nullptr;
};

// An element's box on the X screen: window points (y down) of a window at `frame`.
inline XGeometry on_x(const MacPointer& p, kiln::Bounds b) {
  const auto s = p.to_screen({b.origin.x, b.origin.y});
  return {int(std::lround(s.x)), int(std::lround(kXHeight - s.y)), int(std::lround(b.size.width)),
          int(std::lround(b.size.height))};
}

// The call fixture on real windows of an X server of the test's own.
class MacCallOnX : public MacCall {
 protected:
  void start_windows() override {
    // Fails rather than skips: a skipped test counts as passed, and none of them would have run.
    std::string why;
    if (!x_.start(why)) GTEST_FAIL() << why;
  }
  void stop_windows() override { x_.stop(); }

  // The native window of an open kiln window.
  apple::Ref<apple::NSWindow> native_of(kiln::WindowId id) {
    kiln::Window* w = app().window(id);
    return w ? platform::native_window(*w) : apple::Ref<apple::NSWindow>();
  }
  // Every visible window of the app as the X server has it: where and as large as the app
  // believes it is.
  void expect_x_agrees(const std::string& step) {
    for (auto id : app().windows()) {
      auto native = native_of(id);
      if (!native || !native->isVisible()) continue;
      EXPECT_TRUE(x_.shows(native.get()))
          << step << ": the app believes a window is " << XScreen::believed(native.get())
          << "; the X server has " << ::testing::PrintToString(x_.shown_at_origin(native.get()));
    }
  }

  XScreen x_;
};

}  // namespace fenla_desktop::testing
