// The headless platform for tests: everything in memory, driven by the test. Displays default
// to one 1920 x 1080 display at scale 2; windows keep the last Scene they were given; the
// clipboard, credentials, opened URLs, menus, cursor and notifications are recorded; prompts
// and path panels are answered by the test, ahead of time or when they are shown; open_window
// can be told to fail. Main thread only, except TestDispatcher::post.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiln/keymap.h"
#include "kiln/menu.h"
#include "kiln/platform.h"

namespace kiln::test {

// The main queue the driver pumps. Closures posted from any thread run, in order, when the
// main thread calls run_one() or run_until_empty().
class TestDispatcher final : public Dispatcher {
 public:
  // The constructing thread is the main thread.
  TestDispatcher();

  bool is_main_thread() const override;
  void post(std::function<void()> task) override;

  // Runs the oldest queued closure; false when there was none.
  bool run_one();
  // Runs closures until the queue is empty, those posted meanwhile included; answers how many.
  size_t run_until_empty();
  bool has_pending() const;
  // Called after every post, on the posting thread, so a waiting driver can wake up.
  void set_on_post(std::function<void()> wake);

 private:
  std::thread::id main_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> on_post_;
};

class TestDisplay final : public PlatformDisplay {
 public:
  TestDisplay(DisplayId id, Size size, float scale = 2.0f, std::optional<Bounds> visible = {});

  DisplayId id() const override { return id_; }
  base::Result<std::array<uint8_t, 16>> uuid() const override;
  Bounds bounds() const override { return {{0, 0}, size_}; }
  Bounds visible_bounds() const override { return visible_.value_or(bounds()); }
  std::optional<std::chrono::nanoseconds> refresh_interval() const override;
  float scale_factor() const { return scale_; }

 private:
  DisplayId id_;
  Size size_;
  float scale_;
  std::optional<Bounds> visible_;
};

struct PendingPrompt {
  PromptLevel level;
  std::string message;
  std::optional<std::string> detail;
  std::vector<PromptButton> buttons;
};

struct PendingPathPrompt {
  enum class Kind { Open, Save };
  Kind kind = Kind::Open;
  PathPromptOptions options;                  // Open
  std::filesystem::path directory;            // Save
  std::optional<std::string> suggested_name;  // Save
};

namespace detail {
struct PlatformState;
}

class TestPlatform;

// The platform side of one test window. The driver reads its state and feeds it input; the
// framework owns it through the PlatformWindow interface.
class TestPlatformWindow final : public PlatformWindow {
 public:
  ~TestPlatformWindow() override;

  // ---- the driver's side
  WindowId id() const { return id_; }
  const WindowOptions& options() const { return options_; }
  // The Scene of the last draw, none before the first.
  std::shared_ptr<const Scene> last_scene() const { return scene_; }
  size_t draw_count() const { return draw_count_; }
  bool frame_scheduled() const { return frame_scheduled_; }
  bool is_minimized() const { return minimized_; }
  bool is_edited() const { return edited_; }
  bool is_closed() const { return closed_; }
  const std::optional<std::filesystem::path>& document_path() const { return document_path_; }
  bool has_input_handler() const { return input_handler_ != nullptr; }

  // Hands an event to the framework's input callback; answers what it answered (propagate when
  // there is no callback).
  DispatchEventResult simulate_input(const PlatformInput& input);
  // A key press as the system delivers it: the bindings first; a key they leave unhandled that
  // types text (no control, command or function held) goes to the focused input handler.
  // Answers whether anything took it.
  bool simulate_keystroke(const Keystroke& keystroke, bool is_held = false);
  // Text from the input method, into the focused input handler; false without one.
  bool simulate_text_input(std::string_view text);
  // Calls `fn` with the input handler (taken out while it runs); false without one.
  bool with_input_handler(const std::function<void(InputHandler&)>& fn);
  // A frame is due: calls the frame callback and clears the scheduled mark.
  void simulate_request_frame(RequestFrameOptions options = {});
  // The user drags the window's lower-right corner until its content is `content_size`: the
  // top-left corner stays, and the window server's rules (minimum size, the screen) decide
  // what the window gets.
  void simulate_resize(Size content_size);
  void simulate_active_status_change(bool active);
  void simulate_appearance_change(WindowAppearance appearance);
  // The user drags the window's frame to `origin`, constrained as a real window is.
  void simulate_moved(Point origin);
  // The user asks to close: the should-close callback decides (yes without one); when it
  // agrees the window closes and the close callback runs once. Answers whether it closed.
  bool simulate_close_request();
  void set_mouse_position(Point position) { mouse_position_ = position; }
  void set_modifiers(Modifiers modifiers) { modifiers_ = modifiers; }

  // The prompts shown on this window that wait for an answer, oldest first.
  std::vector<PendingPrompt> pending_prompts() const;
  // Answers the oldest pending prompt with the button at `index`; false when none waits or the
  // index names no button.
  bool answer_prompt(size_t index);

  // ---- PlatformWindow
  // The frame, title bar included, on the display (the bounds to restore to in full screen).
  Bounds bounds() const override;
  bool is_maximized() const override;
  WindowBounds window_bounds() const override;
  Size content_size() const override;
  float scale_factor() const override { return scale_; }
  WindowAppearance appearance() const override { return appearance_; }
  std::shared_ptr<PlatformDisplay> display() const override { return display_; }
  Point mouse_position() const override { return mouse_position_; }
  Modifiers modifiers() const override { return modifiers_; }
  bool capslock() const override { return false; }
  bool is_active() const override;
  WindowVisibility visibility() const override;
  WindowBackgroundAppearance background_appearance() const override { return background_; }
  bool is_fullscreen() const override { return fullscreen_; }
  bool is_simple_fullscreen() const override { return simple_fullscreen_; }
  std::string get_title() const override { return title_; }
  std::optional<std::vector<TabEntry>> tabbed_windows() const override { return std::nullopt; }
  bool tab_bar_visible() const override { return false; }
  std::optional<std::vector<uint8_t>> native_window_state() const override;

  void resize(Size content_size) override;
  void set_input_handler(std::unique_ptr<InputHandler> handler) override;
  std::unique_ptr<InputHandler> take_input_handler() override;
  Answer<size_t> prompt(PromptLevel level, std::string message, std::optional<std::string> detail,
                        std::vector<PromptButton> buttons) override;
  void activate() override;
  void request_attention() override { ++attention_requests_; }
  void set_title(std::string title) override { title_ = std::move(title); }
  void set_background_appearance(WindowBackgroundAppearance appearance) override {
    background_ = appearance;
  }
  // Hides the window; the visibility callback hears of it on the main queue.
  void minimize() override;
  void zoom() override;
  void toggle_fullscreen() override;
  void draw(std::shared_ptr<const Scene> scene) override;
  void schedule_frame() override { frame_scheduled_ = true; }
  std::function<void()> frame_waker() override;
  void set_edited(bool edited) override { edited_ = edited; }
  void set_document_path(std::optional<std::filesystem::path> path) override {
    document_path_ = std::move(path);
  }
  void toggle_simple_fullscreen() override { simple_fullscreen_ = !simple_fullscreen_; }
  void set_traffic_light_position(Point position) override { traffic_lights_ = position; }
  void show_character_palette() override {}
  void titlebar_double_click(bool may_zoom, bool may_minimize) override;
  void merge_all_windows() override {}
  void move_tab_to_new_window() override {}
  void toggle_window_tab_overview() override {}
  void set_tabbing_identifier(std::optional<std::string> identifier) override {
    options_.tabbing_identifier = std::move(identifier);
  }
  void restore_native_window_state(const std::vector<uint8_t>& state) override;
  void start_window_move() override { ++window_moves_; }
  bool start_external_drag(std::vector<std::pair<std::filesystem::path, bool>> paths) override;
  void update_ime_position(Bounds caret) override { ime_position_ = caret; }
  void play_system_bell() override { ++bells_; }

  void on_request_frame(std::function<void(RequestFrameOptions)> cb) override {
    request_frame_cb_ = std::move(cb);
  }
  void on_input(std::function<DispatchEventResult(const PlatformInput&)> cb) override {
    input_cb_ = std::move(cb);
  }
  void on_active_status_change(std::function<void(bool)> cb) override {
    active_cb_ = std::move(cb);
  }
  void on_visibility_change(std::function<void(WindowVisibility)> cb) override {
    visibility_cb_ = std::move(cb);
  }
  void on_resize(std::function<void(Size, float)> cb) override { resize_cb_ = std::move(cb); }
  void on_moved(std::function<void()> cb) override { moved_cb_ = std::move(cb); }
  void on_display_changed(std::function<void()> cb) override { display_cb_ = std::move(cb); }
  void on_should_close(std::function<bool()> cb) override { should_close_cb_ = std::move(cb); }
  void on_close(std::function<void()> cb) override { close_cb_ = std::move(cb); }
  void on_appearance_changed(std::function<void()> cb) override { appearance_cb_ = std::move(cb); }
  void on_move_tab_to_new_window(std::function<void()>) override {}
  void on_merge_all_windows(std::function<void()>) override {}
  void on_select_next_tab(std::function<void()>) override {}
  void on_select_previous_tab(std::function<void()>) override {}
  void on_toggle_tab_bar(std::function<void()>) override {}

  size_t bell_count() const { return bells_; }
  size_t attention_requests() const { return attention_requests_; }
  size_t window_moves() const { return window_moves_; }
  std::optional<Point> traffic_light_position() const { return traffic_lights_; }
  std::optional<Bounds> ime_position() const { return ime_position_; }

 private:
  friend class TestPlatform;
  TestPlatformWindow(std::shared_ptr<detail::PlatformState> platform, WindowId id,
                     WindowOptions options, std::shared_ptr<TestDisplay> display);
  void close();
  void set_minimized(bool minimized);
  base::window_frame::Style frame_style() const;
  // Gives the window `frame`, as the window server's rules allow, and tells the framework of a
  // new size or origin.
  void place(Bounds frame);

  std::shared_ptr<detail::PlatformState> platform_;
  // Flipped when the window closes; deferred commands check it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  WindowId id_;
  WindowOptions options_;
  std::shared_ptr<TestDisplay> display_;
  Bounds frame_;                          // display coordinates, title bar included
  std::optional<Bounds> restore_bounds_;  // while zoomed or in full screen
  float scale_ = 2.0f;
  WindowAppearance appearance_ = WindowAppearance::Light;
  WindowBackgroundAppearance background_ = WindowBackgroundAppearance::Opaque;
  Point mouse_position_;
  Modifiers modifiers_;
  std::string title_;
  bool minimized_ = false, fullscreen_ = false, simple_fullscreen_ = false, edited_ = false;
  bool closed_ = false, frame_scheduled_ = false;
  std::optional<std::filesystem::path> document_path_;
  std::optional<Point> traffic_lights_;
  std::optional<Bounds> ime_position_;
  size_t bells_ = 0, attention_requests_ = 0, window_moves_ = 0, draw_count_ = 0;
  std::shared_ptr<const Scene> scene_;
  std::unique_ptr<InputHandler> input_handler_;
  struct Prompt {
    PendingPrompt shown;
    base::async::oneshot::Sender<size_t> answer;
  };
  std::deque<Prompt> prompts_;

  std::function<void(RequestFrameOptions)> request_frame_cb_;
  std::function<DispatchEventResult(const PlatformInput&)> input_cb_;
  std::function<void(bool)> active_cb_;
  std::function<void(WindowVisibility)> visibility_cb_;
  std::function<void(Size, float)> resize_cb_;
  std::function<void()> moved_cb_, display_cb_, close_cb_, appearance_cb_;
  std::function<bool()> should_close_cb_;
};

class TestPlatform final : public Platform {
 public:
  TestPlatform();
  ~TestPlatform() override;

  // ---- the driver's side
  std::shared_ptr<TestDispatcher> test_dispatcher() const;
  void set_text_system(std::shared_ptr<TextSystem> text_system);

  // Displays: the first is the primary one.
  void set_displays(std::vector<std::shared_ptr<TestDisplay>> displays);
  void simulate_displays_changed();

  // Open windows, in opening order; the front one is the active one.
  std::vector<TestPlatformWindow*> windows() const;
  TestPlatformWindow* window(WindowId id) const;

  // The next open_window calls fail with these errors, one each, in order.
  void fail_next_open_window(base::Error error);

  // Prompts and path panels.
  // Answers for prompts not yet shown: the next prompt gets the first, at once.
  void script_prompt_answer(size_t button_index);
  void script_path_answer(std::optional<std::vector<std::filesystem::path>> paths);
  std::vector<PendingPathPrompt> pending_path_prompts() const;
  // Answers the oldest pending path panel: nothing (cancelled) or the chosen paths. A save
  // panel takes the first path. False when none waits.
  bool answer_path_prompt(std::optional<std::vector<std::filesystem::path>> paths);

  // Recorded desktop calls.
  const std::vector<std::string>& opened_urls() const;
  const std::vector<std::filesystem::path>& revealed_paths() const;
  const std::vector<std::filesystem::path>& opened_with_system() const;
  const std::vector<std::filesystem::path>& recent_documents() const;
  const std::vector<std::string>& registered_url_schemes() const;
  std::optional<CursorStyle> cursor_style() const;
  size_t idle_sleep_guards() const;
  bool quit_requested() const;
  std::optional<std::pair<std::optional<std::filesystem::path>, std::vector<std::string>>>
  restart_request() const;

  // Credentials as stored, by URL.
  const std::map<std::string, Credentials>& credentials() const;

  // Menus.
  const std::vector<MenuItem>& dock_menu() const;
  // Chooses a menu item's action, as a click in the menu bar would.
  void simulate_menu_action(const Action& action);
  // Asks the framework whether the item's action is enabled (true without a callback).
  bool validate_menu_command(const Action& action);

  // Notifications shown and not dismissed, in showing order.
  std::vector<SystemNotification> notifications() const;
  void simulate_notification_response(SystemNotificationResponse response);

  void simulate_open_urls(std::vector<std::string> urls);
  void simulate_reopen();
  void set_keyboard_layout(KeyboardLayout layout,
                           std::optional<std::map<char32_t, char32_t>> key_equivalents);
  void set_thermal_state(ThermalState state);
  void set_power_mode(bool low_power);
  void set_system_appearance(WindowAppearance appearance);

  // ---- Platform
  std::shared_ptr<Dispatcher> dispatcher() override;
  std::shared_ptr<TextSystem> text_system() override;
  void run(std::function<void()> on_launched) override;
  void quit() override;
  void set_initial_windowing(WindowingMode mode) override;
  base::Result<void> request_windowing(WindowingMode mode) override;
  void restart(std::optional<std::filesystem::path> binary, std::vector<std::string> args) override;
  void activate(bool ignoring_other_apps) override;
  void set_activation_policy(uint8_t policy) override;
  void hide() override {}
  void hide_other_apps() override {}
  void unhide_other_apps() override {}
  bool graphical_environment() const override { return true; }
  base::Result<std::filesystem::path> app_path() const override;
  base::Result<std::filesystem::path> path_for_auxiliary_executable(
      const std::string& name) const override;
  ThermalState thermal_state() const override;
  bool power_mode() const override;

  std::vector<std::shared_ptr<PlatformDisplay>> displays() override;
  std::shared_ptr<PlatformDisplay> primary_display() override;
  std::optional<WindowId> active_window() override;
  std::vector<WindowId> window_stack() override;
  base::Result<std::unique_ptr<PlatformWindow>> open_window(WindowId id,
                                                            WindowOptions options) override;
  WindowAppearance window_appearance() const override;
  void set_window_appearance(AppearanceChoice choice) override;

  void open_url(const std::string& url) override;
  Answer<base::Result<void>> register_url_scheme(const std::string& scheme) override;
  PathsAnswer prompt_for_paths(PathPromptOptions options) override;
  PathAnswer prompt_for_new_path(const std::filesystem::path& directory,
                                 std::optional<std::string> suggested_name) override;
  void reveal_path(const std::filesystem::path& path) override;
  void open_with_system(const std::filesystem::path& path) override;
  void add_recent_document(const std::filesystem::path& path) override;
  void set_cursor_style(CursorStyle style) override;
  void hide_cursor_until_mouse_moves() override;
  bool is_cursor_visible() const override;
  bool should_auto_hide_scrollbars() const override { return true; }
  IdleSleepGuard prevent_idle_sleep(const std::string& reason) override;

  std::optional<ClipboardItem> read_from_clipboard() override;
  void write_to_clipboard(const ClipboardItem& item) override;
  std::optional<ClipboardItem> read_from_find_pasteboard() override;
  void write_to_find_pasteboard(const ClipboardItem& item) override;

  Answer<base::Result<std::optional<Credentials>>> read_credentials(
      const std::string& url) override;
  Answer<base::Result<void>> write_credentials(const std::string& url, const std::string& username,
                                               std::vector<uint8_t> password) override;
  Answer<base::Result<bool>> write_credentials_if_not_exists(
      const std::string& url, const std::string& username, std::vector<uint8_t> password) override;
  Answer<base::Result<void>> delete_credentials(const std::string& url) override;

  void set_menus(std::vector<Menu> menus, const Keymap& keymap) override;
  std::optional<std::vector<Menu>> get_menus() const override;
  void set_dock_menu(std::vector<MenuItem> items, const Keymap& keymap) override;

  void show_system_notification(SystemNotification notification) override;
  void dismiss_system_notification(const std::string& identifier) override;
  void on_system_notification_response(std::function<void(SystemNotificationResponse)> cb) override;

  KeyboardLayout keyboard_layout() const override;
  std::shared_ptr<const PlatformKeyboardMapper> keyboard_mapper() const override;

  void on_quit(std::function<void()> cb) override;
  void on_reopen(std::function<void()> cb) override;
  void on_open_urls(std::function<void(std::vector<std::string>)> cb) override;
  void on_displays_changed(std::function<void()> cb) override;
  void on_system_sleep(std::function<void()> cb) override;
  void on_system_wake(std::function<void()> cb) override;
  void on_keyboard_layout_change(std::function<void()> cb) override;
  void on_thermal_state_change(std::function<void()> cb) override;
  void on_power_mode_change(std::function<void()> cb) override;
  void on_app_menu_action(std::function<void(const Action&)> cb) override;
  void on_will_open_app_menu(std::function<void()> cb) override;
  void on_validate_app_menu_command(std::function<bool(const Action&)> cb) override;

 private:
  std::shared_ptr<detail::PlatformState> state_;
};

}  // namespace kiln::test
