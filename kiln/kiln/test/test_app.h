// The test driver: an App over the headless TestPlatform with the clock paused, and TestWindow
// to find elements by id and act on them as a user would. Everything runs on the test thread,
// which is the app's main thread; waits keep the main queue running.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "kiln/app.h"
#include "kiln/asset.h"
#include "kiln/render_cairo.h"
#include "kiln/test/test_platform.h"
#include "kiln/window.h"

namespace kiln::test {

class TestApp;

// What a test can read about an element with an id, as of the last frame.
struct ElementView {
  ElementInfo info;
  std::string text;  // the texts painted inside it, joined by spaces
  bool hovered = false;
  bool focused = false;

  Bounds bounds() const { return info.bounds; }
  std::optional<Rgba> background() const;
  Rgba text_color() const { return info.text_color; }
  float opacity() const { return info.opacity; }
  std::optional<CursorStyle> cursor() const { return info.cursor; }
};

// Elements by id in the last frame of a window of any platform.
std::optional<ElementView> find_element(Window& window, const ElementId& id);
// One line per element with an id: its path, bounds and text.
std::string dump_elements(Window& window);

// The pointer over a window of any platform: each back end's driver turns these into its own
// events (points in the window, y down) and lets the app settle after each.
class PointerDriver {
 public:
  virtual ~PointerDriver() = default;
  virtual Window& window() const = 0;
  void mouse_move(Point p) { move_to(p); }
  void mouse_down(Point p, int click_count = 1, MouseButton button = MouseButton::Left) {
    down_at(p, click_count, button);
  }
  void mouse_up(Point p, int click_count = 1, MouseButton button = MouseButton::Left) {
    up_at(p, click_count, button);
  }

  std::optional<ElementView> find(const ElementId& id) const { return find_element(window(), id); }
  // Fails the test (abort with a message) when there is no such element.
  ElementView get(const ElementId& id) const;
  void click_at(Point p, int click_count = 1, MouseButton button = MouseButton::Left);
  void click(const ElementId& id, int click_count = 1) {
    click_at(get(id).bounds().center(), click_count);
  }
  // Moves to the element's centre and presses there, leaving the button down.
  void press(const ElementId& id);
  void hover(const ElementId& id) { mouse_move(get(id).bounds().center()); }

 protected:
  virtual void move_to(Point p) = 0;
  virtual void down_at(Point p, int click_count, MouseButton button) = 0;
  virtual void up_at(Point p, int click_count, MouseButton button) = 0;
};

// Drives one window. Each action runs the app until it is parked and draws what changed.
class TestWindow {
 public:
  TestWindow(TestApp& app, WindowId id) : app_(&app), id_(id) {}
  WindowId id() const { return id_; }
  Window& window() const;
  TestPlatformWindow& platform() const;

  // The first element with this id (and index) in the last frame, or nothing.
  std::optional<ElementView> find(const ElementId& id) const;
  // Fails the test (abort with a message) when there is no such element.
  ElementView get(const ElementId& id) const;
  std::vector<std::string> texts() const;
  // One line per element with an id: its path, bounds and text.
  std::string dump() const;

  void click(const ElementId& id, int click_count = 1);
  void double_click(const ElementId& id) { click(id, 2); }
  void click_at(Point p, int click_count = 1);
  void hover(const ElementId& id);
  void mouse_move(Point p);
  void mouse_down(Point p, int click_count = 1);
  void mouse_up(Point p, int click_count = 1);
  void mouse_exit();
  void drag(Point from, Point to);
  void scroll(const ElementId& id, ScrollDelta delta);
  void scroll_at(Point p, ScrollDelta delta);
  // Text as the input method delivers it, into the focused element's input handler.
  bool type_text(std::string_view text);
  // Keystrokes in binding notation, "cmd-a escape"; answers whether the last one was taken.
  bool press(std::string_view keystrokes);
  void set_active(bool active);
  void resize(Size size);
  bool request_close();
  // The texts of the tooltip shown now, joined by spaces; empty when none is shown.
  std::string tooltip_text() const;

  // The last frame rasterised at the window's scale.
  const RenderImage& image() const;
  // The colour at window point (x, y) (logical pixels).
  Rgba pixel(float x, float y) const;
  // Writes the last frame as "<test>-<name>.png" in the snapshot folder; answers the path.
  std::string snapshot(const std::string& name) const;

 private:
  TestApp* app_;
  WindowId id_;
  mutable std::shared_ptr<const Scene> rendered_scene_;
  mutable RenderImage image_;
};

class TestApp {
 public:
  // `test_name` prefixes snapshot files; the text system is the fixed-advance one unless a
  // test gives another.
  explicit TestApp(std::string test_name = "kiln",
                   std::shared_ptr<TextSystem> text_system = nullptr);
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  App& app() { return *app_; }
  App* operator->() { return app_.get(); }
  std::shared_ptr<App> shared() { return app_; }
  TestPlatform& platform() { return *platform_; }
  const std::string& test_name() const { return test_name_; }
  void set_assets(std::shared_ptr<AssetSource> assets);
  CairoRenderer& renderer() { return *renderer_; }

  // Runs the main queue and the platform's dispatcher until nothing anywhere is scheduled or
  // running, then draws the windows that want a frame.
  void run_until_parked();
  // Moves the paused clock forward by `d`, firing timers in order and running what they wake.
  void advance(Duration d);

  // Declared before its use as a default argument below, which clang requires.
  static WindowOptions default_options(Size size = {800, 600});
  template <class V, class F>
  base::Result<TestWindow> open_window(F&& build, WindowOptions options = default_options()) {
    auto h = app_->open_window<V>(std::move(options), std::forward<F>(build));
    if (!h.ok()) return std::move(h).error();
    run_until_parked();
    return TestWindow(*this, h->window_id());
  }

 private:
  std::string test_name_;
  base::async::clock::PauseGuard paused_;
  std::shared_ptr<TestPlatform> platform_;
  std::shared_ptr<DispatcherMainThread> main_;
  std::shared_ptr<App> app_;
  std::unique_ptr<CairoRenderer> renderer_;
};

}  // namespace kiln::test
