// The window side of the macOS back end: the per-window state shared by the window, panel and
// view classes, the way their methods reach it and call the framework's callbacks, window
// opening and teardown, and MacWindow, the framework's PlatformWindow over a KilnWindow or
// KilnPanel.
//
// Thread: main thread only (AppKit's); tasks spawned here run later on the main queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apple/app_kit.h"
#include "kiln/platform.h"
#include "kiln_macos/accessibility.h"
#include "kiln_macos/display_link.h"

namespace kiln_macos {

namespace platform {
struct MacPlatformState;
}

namespace renderer {
class Renderer;
}

namespace window {

// Window bounds with a top-left origin, relative to the window's screen.
struct ScreenBounds {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenBounds&) const = default;
  kiln::Bounds to_bounds() const { return kiln::Bounds{{x, y}, {width, height}}; }
};

// A window in simple full screen: what to put back when it leaves.
struct SimpleFullscreen {
  apple::NSRect frame;
  ScreenBounds bounds;
  apple::NSWindowStyleMask style_mask = 0;
};

// The frames of the three title-bar buttons and their container, as AppKit laid them out.
struct TrafficLightFrames {
  apple::NSRect container;
  apple::NSRect close, miniaturize, zoom;
};

// The main-thread executor of a window: closures run on a later turn of the main queue.
class WindowExecutor {
 public:
  void spawn(std::function<void()> task) const;
  // Runs `task` after `delay` of the shared (virtual in tests) clock, on the main queue.
  void after(std::chrono::nanoseconds delay, std::function<void()> task) const;
};

enum class Visibility : uint8_t { Visible = 0, Occluded = 1, Unset = 2 };

// One window's state, shared by the window object, its view and tasks; guarded by `mutex`
// (never held while a framework callback runs).
struct MacWindowState final : display_link::FrameHost {
  MacWindowState();
  ~MacWindowState() override;

  // Frame pacing's view of the window; each takes the lock itself.
  apple::NSWindow* native_window() override { return window; }
  apple::NSView* native_view() override { return view; }
  display_link::DisplayLinkSlot& display_link_slot() override { return link_slot; }
  apple::CAMetalLayer* metal_layer() override;
  bool fed_by_display_link() override;
  void set_fed_by_display_link(bool fed) override;
  void set_pending_drawable(apple::Ref<apple::CAMetalDrawable> drawable) override;
  apple::Ref<apple::CAMetalDrawable> take_pending_drawable() override;
  bool request_frame(kiln::RequestFrameOptions options) override;
  std::string log_name() override;

  std::mutex mutex;

  // The window and its view, each holding a reference to this state; the window's creation
  // reference is released by the teardown of the framework's MacWindow.
  apple::NSWindow* window = nullptr;
  apple::NSView* view = nullptr;
  std::shared_ptr<renderer::Renderer> renderer;
  display_link::DisplayLinkSlot link_slot;
  WindowExecutor executor;
  kiln::WindowId handle;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> input_activity = std::make_shared<std::atomic<bool>>(false);
  apple::WeakRef<accessibility::KilnAccessibleContentView> accessibility_view;

  std::function<kiln::DispatchEventResult(const kiln::PlatformInput&)> event_callback;
  std::function<void(kiln::RequestFrameOptions)> request_frame_callback;
  std::function<void(bool)> activate_callback;
  std::function<void(kiln::WindowVisibility)> visibility_callback;
  std::function<void(kiln::Size, float)> resize_callback;
  std::function<void()> moved_callback;
  std::function<void()> display_changed_callback;
  std::function<bool()> should_close_callback;
  std::function<void()> close_callback;
  std::function<void()> appearance_changed_callback;
  std::function<void()> toggle_tab_bar_callback;
  std::function<void()> select_next_tab_callback;
  std::function<void()> select_previous_tab_callback;
  std::function<void()> merge_all_windows_callback;
  std::function<void()> move_tab_to_new_window_callback;

  std::unique_ptr<kiln::InputHandler> input_handler;
  std::optional<kiln::KeyDownEvent> recent_key_equivalent;
  std::optional<kiln::Keystroke> command_keystroke;
  std::optional<bool> command_handled;
  apple::Ref<apple::NSEvent> last_mouse_down;
  uint64_t synthetic_drag_counter = 0;
  bool external_files_dragged = false;
  bool has_been_key = false;
  bool exiting_fullscreen = false;
  bool first_mouse = false;
  Visibility visibility = Visibility::Unset;
  std::optional<kiln::ModifiersChangedEvent> previous_modifiers_changed;
  uint8_t cursor_style = 0;
  std::optional<kiln::Point> traffic_light_position;
  std::optional<TrafficLightFrames> traffic_light_frames;
  std::optional<TrafficLightFrames> fullscreen_traffic_light_frames;
  ScreenBounds fullscreen_restore_bounds;
  std::optional<SimpleFullscreen> simple_fullscreen;
  apple::Ref<apple::NSWindow> sheet_parent;  // the window this one is a sheet of
  bool transparent_titlebar = false;
  bool view_moves_window = false;
  kiln::WindowBackgroundAppearance background_appearance = kiln::WindowBackgroundAppearance::Opaque;
  apple::Ref<apple::NSView> blurred_view;
};

using StateRef = std::shared_ptr<MacWindowState>;

// Declares KilnWindow, KilnPanel, KilnView, BlurredView and the state archiving classes; once per
// process (later calls do nothing).
void build_classes();

// The state held by a KilnWindow, KilnPanel or KilnView; aborts with "invalid object {} (had
// NULL class)" for a null object and "Kiln window state ivar" for one without the variable.
StateRef get_state(const apple::NSObject* object);
// Stores a reference to `state` in the object's "windowState".
void set_state(apple::NSObject* object, const StateRef& state);
// Drops the object's reference (dealloc of the three classes).
void release_window_state(apple::NSObject* object);

// Calls the callback in `field` with the state unlocked: taken out, called, written back over
// whatever was installed meanwhile.
template <class F, class... Args>
auto call_callback(MacWindowState& state, F MacWindowState::*field, Args&&... args) {
  std::unique_lock lock(state.mutex);
  F cb = std::exchange(state.*field, nullptr);
  lock.unlock();
  using R = decltype(cb(std::forward<Args>(args)...));
  if constexpr (std::is_void_v<R>) {
    if (cb) cb(std::forward<Args>(args)...);
    lock.lock();
    state.*field = std::move(cb);
  } else {
    std::optional<R> answer;
    if (cb) answer = cb(std::forward<Args>(args)...);
    lock.lock();
    state.*field = std::move(cb);
    return answer;
  }
}

// Top-left window bounds relative to the window's screen; 1536 x 1095 at (0, 0) without one.
ScreenBounds window_bounds_on_screen(const apple::NSWindow* window);
// The screen's "NSScreenNumber", or none.
std::optional<uint32_t> screen_display_id(const apple::NSScreen* screen);

// Stops frame pacing: a Metal link is dropped (and a held drawable released), a CoreVideo
// subscription ends. Called without the lock.
void stop_frame_pacing(MacWindowState& state);

// Hands one input event to the event callback; answers whether it was handled.
bool send_input_event(const StateRef& state, const kiln::PlatformInput& event);

}  // namespace window

// One native window as the framework sees it. Main thread.
class MacWindow final : public kiln::PlatformWindow {
 public:
  explicit MacWindow(window::StateRef state);
  ~MacWindow() override;

  const window::StateRef& state() const { return state_; }
  apple::NSWindow* native_window() const;

  // Queries.
  kiln::Bounds bounds() const override;
  bool is_maximized() const override;
  kiln::WindowBounds window_bounds() const override;
  kiln::Size content_size() const override;
  float scale_factor() const override;
  kiln::WindowAppearance appearance() const override;
  std::shared_ptr<kiln::PlatformDisplay> display() const override;
  kiln::Point mouse_position() const override;
  kiln::Modifiers modifiers() const override;
  bool capslock() const override;
  bool is_active() const override;
  kiln::WindowVisibility visibility() const override;
  kiln::WindowBackgroundAppearance background_appearance() const override;
  bool is_fullscreen() const override;
  bool is_simple_fullscreen() const override;
  std::string get_title() const override;
  std::optional<std::vector<kiln::TabEntry>> tabbed_windows() const override;
  bool tab_bar_visible() const override;
  std::optional<std::vector<uint8_t>> native_window_state() const override;
  kiln::NativeWindowHandle window_handle() const override;

  // Commands.
  void resize(kiln::Size content_size) override;
  void set_input_handler(std::unique_ptr<kiln::InputHandler> handler) override;
  std::unique_ptr<kiln::InputHandler> take_input_handler() override;
  kiln::Answer<size_t> prompt(kiln::PromptLevel level, std::string message,
                              std::optional<std::string> detail,
                              std::vector<kiln::PromptButton> buttons) override;
  void activate() override;
  void request_attention() override;
  void set_title(std::string title) override;
  void set_background_appearance(kiln::WindowBackgroundAppearance appearance) override;
  void minimize() override;
  void zoom() override;
  void toggle_fullscreen() override;
  void draw(std::shared_ptr<const kiln::Scene> scene) override;
  void schedule_frame() override;
  std::function<void()> frame_waker() override;
  void set_edited(bool edited) override;
  void set_document_path(std::optional<std::filesystem::path> path) override;
  void toggle_simple_fullscreen() override;
  void set_traffic_light_position(kiln::Point position) override;
  void show_character_palette() override;
  void titlebar_double_click(bool may_zoom, bool may_minimize) override;
  void merge_all_windows() override;
  void move_tab_to_new_window() override;
  void toggle_window_tab_overview() override;
  void set_tabbing_identifier(std::optional<std::string> identifier) override;
  void restore_native_window_state(const std::vector<uint8_t>& state) override;
  void start_window_move() override;
  bool start_external_drag(std::vector<std::pair<std::filesystem::path, bool>> paths) override;
  void update_ime_position(kiln::Bounds caret) override;
  void play_system_bell() override;

  // Callback registrations.
  void on_request_frame(std::function<void(kiln::RequestFrameOptions)> cb) override;
  void on_input(std::function<kiln::DispatchEventResult(const kiln::PlatformInput&)> cb) override;
  void on_active_status_change(std::function<void(bool)> cb) override;
  void on_visibility_change(std::function<void(kiln::WindowVisibility)> cb) override;
  void on_resize(std::function<void(kiln::Size, float)> cb) override;
  void on_moved(std::function<void()> cb) override;
  void on_display_changed(std::function<void()> cb) override;
  void on_should_close(std::function<bool()> cb) override;
  void on_close(std::function<void()> cb) override;
  void on_appearance_changed(std::function<void()> cb) override;
  void on_move_tab_to_new_window(std::function<void()> cb) override;
  void on_merge_all_windows(std::function<void()> cb) override;
  void on_select_next_tab(std::function<void()> cb) override;
  void on_select_previous_tab(std::function<void()> cb) override;
  void on_toggle_tab_bar(std::function<void()> cb) override;

 private:
  window::StateRef state_;
};

namespace window {
using kiln_macos::MacWindow;

// Opens a native window for the framework: the KilnWindow or KilnPanel, its KilnView, the
// state, tracking area, level, tabbing, showing and focus. An anchored popup answers
// PopupNotSupportedError's message. Main thread ("macOS windows require the main thread").
base::Result<std::unique_ptr<kiln::PlatformWindow>> open_window(
    std::shared_ptr<platform::MacPlatformState> platform, kiln::WindowId id,
    kiln::WindowOptions options);

// The framework id of a KilnWindow or KilnPanel.
kiln::WindowId window_id_of(apple::NSWindow* window);
// Stores the window's cursor style; a change makes AppKit reset the view's cursor rectangles.
void set_cursor_style(apple::NSWindow* window, kiln::CursorStyle style);

}  // namespace window
}  // namespace kiln_macos
