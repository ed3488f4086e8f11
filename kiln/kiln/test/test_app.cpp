/*
 * Drives an app without a display: input goes in through the platform window, and run_until_parked
 * then runs queued work and draws until nothing is left. Queries read what the last frame
 * recorded, so they see the effect of an action only once the app has settled, which the window
 * actions see to themselves. Lookups that must succeed end the process with a message instead of
 * returning an error. Pixels are rasterised on demand from the last scene.
 */
#include "kiln/test/test_app.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "kiln/text.h"

namespace kiln::test {

namespace {
// Aborts rather than throws, so no destructors run and callers need no path for a missing value.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "kiln::test: %s\n", message.c_str());
  std::abort();
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// TestApp

TestApp::TestApp(std::string test_name, std::shared_ptr<TextSystem> text_system)
    : test_name_(std::move(test_name)),
      platform_(std::make_shared<TestPlatform>()),
      renderer_(std::make_unique<CairoRenderer>()) {
  platform_->set_text_system(text_system ? std::move(text_system)
                                         : std::make_shared<FixedTextSystem>());
  main_ = std::make_shared<DispatcherMainThread>(platform_->dispatcher());
  app_ = App::create(platform_, main_);
}

TestApp::~TestApp() {
  // Work still queued runs while the app exists; the two drains after the reset run what letting
  // go of it has queued.
  run_until_parked();
  app_.reset();
  main_->queue().run_pending();
  platform_->test_dispatcher()->run_until_empty();
}

void TestApp::set_assets(std::shared_ptr<AssetSource> assets) {
  renderer_->set_assets(std::move(assets));
}

void TestApp::run_until_parked() {
  auto dispatcher = platform_->test_dispatcher();
  // Each step can make work for an earlier one, such as an effect that queues a task, so the whole
  // sequence repeats. The limit turns an endless loop into a failure.
  for (int round = 0; round < 1000; ++round) {
    dispatcher->run_until_empty();
    main_->queue().run_until_idle();
    app_->flush_effects();
    for (auto* w : platform_->windows()) {
      // No display asks for frames here, so a scheduled one is requested by hand.
      if (w->frame_scheduled()) w->simulate_request_frame();
    }
    app_->draw_dirty_windows();
    // Tested after drawing, because drawing may itself queue work; both queues must be empty in
    // the same round.
    if (!dispatcher->has_pending() && main_->queue().empty()) return;
  }
  fail("the app never parked: work keeps coming back to the main queue");
}

void TestApp::advance(Duration d) {
  // Work already pending runs at the old time, so a timer it starts counts from before the move.
  run_until_parked();
  main_->queue().advance(d);
  run_until_parked();
}

WindowOptions TestApp::default_options(Size size) {
  WindowOptions o;
  o.window_bounds = WindowBounds::windowed({{0, 0}, size});
  return o;
}

// ---------------------------------------------------------------------------------------------
// TestWindow

std::optional<Rgba> ElementView::background() const {
  if (!info.background) return std::nullopt;
  // A background that is not one solid colour reads as nothing, the same as no background.
  if (auto* c = info.background->solid()) return *c;
  return std::nullopt;
}

Window& TestWindow::window() const {
  // Looked up by id on every call, so a window closed in the meantime ends in a message and not a
  // stale pointer.
  Window* w = app_->app().window(id_);
  if (!w) fail("the window is closed");
  return *w;
}

TestPlatformWindow& TestWindow::platform() const {
  auto* w = app_->platform().window(id_);
  if (!w) fail("the platform window is closed");
  return *w;
}

std::optional<ElementView> find_element(Window& w, const ElementId& id) {
  for (auto& info : w.element_infos()) {
    // The first match wins when several elements share an id.
    if (!(info.id == id)) continue;
    ElementView v;
    v.info = info;
    auto& texts = w.painted_texts();
    // The range is half-open: begin 2 and end 4 join texts 2 and 3. It is also held to the number
    // of texts painted.
    for (size_t i = info.text_begin; i < info.text_end && i < texts.size(); ++i) {
      if (!v.text.empty()) v.text += ' ';
      v.text += texts[i].text;
    }
    v.hovered = w.is_hovered(info.hitbox);
    // The first test keeps an element without a focus handle from matching a window in which
    // nothing is focused.
    v.focused = info.focus && w.focused() == info.focus;
    return v;
  }
  return std::nullopt;
}

std::string dump_elements(Window& w) {
  std::string out;
  for (auto& info : w.element_infos()) {
    auto v = find_element(w, info.id);
    out += fmt::format("{} ({}, {}, {} x {}) \"{}\"\n", info.path, info.bounds.origin.x,
                       info.bounds.origin.y, info.bounds.size.width, info.bounds.size.height,
                       v ? v->text : "");
  }
  return out;
}

std::optional<ElementView> TestWindow::find(const ElementId& id) const {
  return find_element(window(), id);
}

ElementView TestWindow::get(const ElementId& id) const {
  auto v = find(id);
  if (!v) fail("no element \"" + id.to_string() + "\" in the last frame:\n" + dump());
  return *v;
}

std::vector<std::string> TestWindow::texts() const {
  std::vector<std::string> out;
  for (auto& t : window().painted_texts()) out.push_back(t.text);
  return out;
}

std::string TestWindow::dump() const { return dump_elements(window()); }

// ---------------------------------------------------------------------------------------------
// PointerDriver

ElementView PointerDriver::get(const ElementId& id) const {
  auto v = find(id);
  if (!v) {
    fail("no element \"" + id.to_string() + "\" in the last frame:\n" + dump_elements(window()));
  }
  return *v;
}

void PointerDriver::click_at(Point p, int click_count, MouseButton button) {
  mouse_move(p);
  // The count rises with each press, as on a real mouse: a double click sends down 1, up 1, down
  // 2, up 2.
  for (int i = 1; i <= click_count; ++i) {
    mouse_down(p, i, button);
    mouse_up(p, i, button);
  }
}

void PointerDriver::press(const ElementId& id) {
  const Point p = get(id).bounds().center();
  mouse_move(p);
  mouse_down(p);
}

void TestWindow::mouse_move(Point p) {
  // Set before the event is sent, so a handler that asks the platform for the position gets the
  // event's point.
  platform().set_mouse_position(p);
  platform().simulate_input(MouseMoveEvent{p, std::nullopt, {}});
  app_->run_until_parked();
}

void TestWindow::mouse_down(Point p, int click_count) {
  platform().simulate_input(MouseDownEvent{MouseButton::Left, p, {}, click_count, false});
  app_->run_until_parked();
}

void TestWindow::mouse_up(Point p, int click_count) {
  platform().simulate_input(MouseUpEvent{MouseButton::Left, p, {}, click_count});
  app_->run_until_parked();
}

void TestWindow::mouse_exit() {
  // The exit is reported at the pointer's last known position in the window.
  platform().simulate_input(MouseExitEvent{window().mouse_position(), std::nullopt, {}});
  app_->run_until_parked();
}

void TestWindow::click_at(Point p, int click_count) {
  mouse_move(p);
  for (int i = 1; i <= click_count; ++i) {
    mouse_down(p, i);
    mouse_up(p, i);
  }
}

void TestWindow::click(const ElementId& id, int click_count) {
  click_at(get(id).bounds().center(), click_count);
}

void TestWindow::hover(const ElementId& id) { mouse_move(get(id).bounds().center()); }

void TestWindow::drag(Point from, Point to) {
  mouse_move(from);
  mouse_down(from);
  platform().set_mouse_position(to);
  // Sent directly because mouse_move reports no pressed button, while a drag needs Left held. The
  // pointer jumps from start to end in one move, with no points between.
  platform().simulate_input(MouseMoveEvent{to, MouseButton::Left, {}});
  app_->run_until_parked();
  mouse_up(to);
}

void TestWindow::scroll_at(Point p, ScrollDelta delta) {
  // The pointer goes there first, so hover state matches the place being scrolled.
  mouse_move(p);
  platform().simulate_input(ScrollWheelEvent{p, delta, {}, TouchPhase::Moved});
  app_->run_until_parked();
}

void TestWindow::scroll(const ElementId& id, ScrollDelta delta) {
  scroll_at(get(id).bounds().center(), delta);
}

bool TestWindow::type_text(std::string_view text) {
  bool took = platform().simulate_text_input(text);
  app_->run_until_parked();
  return took;
}

bool TestWindow::press(std::string_view keystrokes) {
  // The whole string is parsed before any key is sent, so a bad one fails without side effects.
  auto strokes = parse_keystrokes(keystrokes);
  if (!strokes.ok()) fail("bad keystrokes \"" + std::string(keystrokes) + "\"");
  bool took = false;
  for (auto& k : *strokes) {
    took = platform().simulate_keystroke(k);
    // Settling between strokes lets the next one meet the focus and elements the last one left
    // behind. Only the last answer is kept; with no strokes it is false.
    app_->run_until_parked();
  }
  return took;
}

void TestWindow::set_active(bool active) {
  platform().simulate_active_status_change(active);
  app_->run_until_parked();
}

void TestWindow::resize(Size size) {
  platform().simulate_resize(size);
  app_->run_until_parked();
}

bool TestWindow::request_close() {
  bool closed = platform().simulate_close_request();
  app_->run_until_parked();
  return closed;
}

std::string TestWindow::tooltip_text() const {
  std::string out;
  for (auto& t : window().tooltip_texts()) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

const RenderImage& TestWindow::image() const {
  auto scene = window().last_scene();
  if (!scene) fail("the window has not drawn yet");
  // Rendered once per scene and compared by pointer. Holding the scene in rendered_scene_ keeps
  // its address from being reused by a later one. The returned reference is to the cached image,
  // which a later call overwrites when the scene has changed.
  if (scene != rendered_scene_) {
    image_ = app_->renderer().render(*scene, window().viewport_size(), window().scale_factor());
    rendered_scene_ = scene;
  }
  return image_;
}

Rgba TestWindow::pixel(float x, float y) const {
  float s = window().scale_factor();
  // Logical points become device pixels, rounded down: at scale 2, (10.25, 4) reads pixel (20, 8).
  return pixel_at(image(), uint32_t(x * s), uint32_t(y * s));
}

std::string TestWindow::snapshot(const std::string& name) const {
  std::filesystem::path dir = KILN_SNAPSHOT_DIR;
  std::error_code ec;
  // The error code overload does not throw for a folder that cannot be made; the result of
  // write_png decides whether the snapshot failed.
  std::filesystem::create_directories(dir, ec);
  std::string path = (dir / (app_->test_name() + "-" + name + ".png")).string();
  auto r = write_png(image(), path);
  if (!r.ok()) fail("snapshot " + path + ": " + r.error().to_string());
  return path;
}

}  // namespace kiln::test
