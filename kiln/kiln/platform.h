// The abstract platform kiln drives: the application-wide services (Platform), one native
// window (PlatformWindow), a display (PlatformDisplay), the keyboard mapper and the main-thread
// dispatcher, with the plain types exchanged across that boundary. Back ends: the headless
// kiln::test::TestPlatform and the macOS one. Every operation runs on the main thread unless
// it says otherwise.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/window_frame.h"
#include "kiln/geometry.h"
#include "kiln/keystroke.h"
#include "kiln/menu.h"
#include "kiln/style.h"

namespace kiln {

class Keymap;
class Scene;
class TextSystem;

// ---------------------------------------------------------------------------------------------
// Identifiers and plain values

// The framework's identifier of one window, handed to the platform at open_window and reported
// back by active_window and window_stack.
struct WindowId {
  uint64_t value = 0;
  friend bool operator==(WindowId, WindowId) = default;
  friend auto operator<=>(WindowId, WindowId) = default;
};

using DisplayId = uint32_t;

enum class WindowAppearance : uint8_t { Light = 0, VibrantLight = 1, Dark = 2, VibrantDark = 3 };
// set_window_appearance also takes "follow the system".
enum class AppearanceChoice : uint8_t {
  Light = 0,
  VibrantLight = 1,
  Dark = 2,
  VibrantDark = 3,
  System = 4
};
enum class WindowBackgroundAppearance : uint8_t { Opaque = 0, Transparent = 1, Blurred = 2 };
enum class WindowVisibility : uint8_t { Visible = 0, Hidden = 1 };
enum class ThermalState : uint8_t { Nominal = 0, Fair = 1, Serious = 2, Critical = 3 };
enum class WindowingMode : uint8_t { Windowed, Headless };

enum class ImageFormat : uint8_t {
  Png = 0,
  Jpeg = 1,
  Webp = 2,
  Gif = 3,
  Svg = 4,
  Bmp = 5,
  Tiff = 6,
  Ico = 7,
  Pbm = 8
};

// Encoded image bytes of a known format; `id` is derived from the bytes, so equal bytes give
// equal ids.
struct Image {
  ImageFormat format = ImageFormat::Png;
  std::vector<uint8_t> bytes;
  uint64_t id = 0;

  static Image from_bytes(ImageFormat format, std::vector<uint8_t> bytes);
  bool operator==(const Image&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Clipboard

struct ClipboardString {
  std::string text;
  std::optional<std::string> metadata;  // framework-defined text that rides along
  bool operator==(const ClipboardString&) const = default;
};
struct ExternalPaths {
  std::vector<std::filesystem::path> paths;
  bool operator==(const ExternalPaths&) const = default;
};
using ClipboardEntry = std::variant<ClipboardString, Image, ExternalPaths>;

// What is copied and pasted: text with optional metadata, an image, or file paths.
struct ClipboardItem {
  std::vector<ClipboardEntry> entries;

  static ClipboardItem text(std::string text, std::optional<std::string> metadata = std::nullopt);
  static ClipboardItem image(Image image);
  // The texts of all text entries joined, or none when there is no text entry.
  std::optional<std::string> text() const;
  // The metadata of the first text entry that has some.
  std::optional<std::string> metadata() const;
  bool operator==(const ClipboardItem&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Prompts, paths, notifications, credentials

enum class PromptLevel : uint8_t { Info = 0, Warning = 1, Critical = 2 };

struct PromptButton {
  enum class Kind : uint8_t { Ok, Cancel, Other };
  std::string label;
  Kind kind = Kind::Other;

  static PromptButton ok(std::string label) { return {std::move(label), Kind::Ok}; }
  static PromptButton cancel(std::string label) { return {std::move(label), Kind::Cancel}; }
  static PromptButton other(std::string label) { return {std::move(label), Kind::Other}; }
  bool is_cancel() const { return kind == Kind::Cancel; }
  bool operator==(const PromptButton&) const = default;
};

struct PathPromptOptions {
  bool files = true;
  bool directories = false;
  bool multiple = false;
  std::optional<std::string> prompt;  // the confirm button's title
  bool operator==(const PathPromptOptions&) const = default;
};

struct NotificationAction {
  std::string identifier;
  std::string title;
  bool operator==(const NotificationAction&) const = default;
};
struct SystemNotification {
  std::string identifier;
  std::string title;
  std::string body;
  std::vector<NotificationAction> actions;
  bool operator==(const SystemNotification&) const = default;
};
struct SystemNotificationResponse {
  std::string identifier;
  std::optional<std::string> action_identifier;  // none: the notification itself was clicked
  bool operator==(const SystemNotificationResponse&) const = default;
};

struct Credentials {
  std::string username;
  std::vector<uint8_t> password;
  bool operator==(const Credentials&) const = default;
};

struct KeyboardLayout {
  std::string id;
  std::string name;
};

// One-shot answers: the receiver yields the value, or nothing when the answer will never come
// (the sender was dropped, e.g. the window closed before its prompt was shown).
template <class T>
using Answer = base::async::oneshot::Receiver<T>;
// An answer that is there at once.
template <class T>
Answer<T> answered(T value) {
  auto [tx, rx] = base::async::oneshot::channel<T>();
  std::move(tx).send(std::move(value));
  return std::move(rx);
}

// Paths chosen in a panel: an error, nothing (cancelled) or the paths.
using PathsAnswer = Answer<base::Result<std::optional<std::vector<std::filesystem::path>>>>;
using PathAnswer = Answer<base::Result<std::optional<std::filesystem::path>>>;

// Keeps the system awake while alive.
class IdleSleepGuard {
 public:
  IdleSleepGuard() = default;
  explicit IdleSleepGuard(std::function<void()> release) : release_(std::move(release)) {}
  IdleSleepGuard(IdleSleepGuard&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  IdleSleepGuard& operator=(IdleSleepGuard&& o) noexcept;
  ~IdleSleepGuard();

 private:
  std::function<void()> release_;
};

// ---------------------------------------------------------------------------------------------
// Input events

enum class MouseButton : uint8_t { Left, Right, Middle, NavigateBack, NavigateForward };
enum class TouchPhase : uint8_t { Started, Moved, Ended };

struct KeyDownEvent {
  Keystroke keystroke;
  bool is_held = false;
  bool prefer_character_input = false;  // the framework's second key-down flag
  bool operator==(const KeyDownEvent&) const = default;
};
struct KeyUpEvent {
  Keystroke keystroke;
  bool operator==(const KeyUpEvent&) const = default;
};
struct ModifiersChangedEvent {
  Modifiers modifiers;
  bool capslock = false;
  bool operator==(const ModifiersChangedEvent&) const = default;
};
struct MouseDownEvent {
  MouseButton button = MouseButton::Left;
  Point position;
  Modifiers modifiers;
  int click_count = 1;
  bool first_mouse = false;
  bool operator==(const MouseDownEvent&) const = default;
};
struct MouseUpEvent {
  MouseButton button = MouseButton::Left;
  Point position;
  Modifiers modifiers;
  int click_count = 1;
  bool operator==(const MouseUpEvent&) const = default;
};
struct MouseMoveEvent {
  Point position;
  std::optional<MouseButton> pressed_button;
  Modifiers modifiers;
  bool operator==(const MouseMoveEvent&) const = default;
};
struct MouseExitEvent {
  Point position;
  std::optional<MouseButton> pressed_button;
  Modifiers modifiers;
  bool operator==(const MouseExitEvent&) const = default;
};
// A scroll amount in pixels (precise devices) or in lines (classic wheels).
struct ScrollDelta {
  enum class Unit : uint8_t { Pixels, Lines };
  Unit unit = Unit::Pixels;
  Point delta;
  static ScrollDelta pixels(Point d) { return {Unit::Pixels, d}; }
  static ScrollDelta lines(Point d) { return {Unit::Lines, d}; }
  // The amount in pixels, a line counting `line_height`.
  Point to_pixels(Pixels line_height) const {
    return unit == Unit::Pixels ? delta : delta * line_height;
  }
  bool operator==(const ScrollDelta&) const = default;
};
struct ScrollWheelEvent {
  Point position;
  ScrollDelta delta;
  Modifiers modifiers;
  TouchPhase touch_phase = TouchPhase::Moved;
  bool operator==(const ScrollWheelEvent&) const = default;
};
struct PinchEvent {
  Point position;
  float delta = 0;
  Modifiers modifiers;
  TouchPhase phase = TouchPhase::Moved;
  bool operator==(const PinchEvent&) const = default;
};
struct PressureEvent {
  Point position;
  float pressure = 0;
  uint8_t stage = 0;  // 0, 1 normal click, 2 force click
  Modifiers modifiers;
  bool operator==(const PressureEvent&) const = default;
};
// Files dragged in: entered (with the paths), pending as the pointer moves, submit on the drop,
// exited; and the end of a drag this window started.
struct FileDropEvent {
  enum class Kind : uint8_t { Entered, Pending, Submit, Exited, SourceDragEnded };
  Kind kind = Kind::Entered;
  Point position;
  std::vector<std::filesystem::path> paths;  // only with Entered
  bool operator==(const FileDropEvent&) const = default;
};

using PlatformInput = std::variant<KeyDownEvent, KeyUpEvent, ModifiersChangedEvent, MouseDownEvent,
                                   MouseUpEvent, MouseMoveEvent, MouseExitEvent, ScrollWheelEvent,
                                   PinchEvent, PressureEvent, FileDropEvent>;

// What an input callback answers: whether the event was handled (so it should not propagate to
// the system, e.g. the input method) and whether the default action is still allowed.
struct DispatchEventResult {
  bool propagate = true;
  bool default_prevented = false;
};

// ---------------------------------------------------------------------------------------------
// Text input

// A range in UTF-16 code units.
struct Utf16Range {
  size_t start = 0;
  size_t end = 0;
  size_t length() const { return end > start ? end - start : 0; }
  // Ordered and inside a text of `len` units: what reaches a view from the platform, whatever
  // the platform sent.
  Utf16Range clamped(size_t len) const {
    size_t a = start < len ? start : len, b = end < len ? end : len;
    return a <= b ? Utf16Range{a, b} : Utf16Range{b, a};
  }
  bool operator==(const Utf16Range&) const = default;
};
struct Utf16Selection {
  Utf16Range range;
  bool reversed = false;
  bool operator==(const Utf16Selection&) const = default;
};

// The focused element's text operations, registered with the window for one frame. All ranges
// are UTF-16 code units; the element clamps what it is given to its text.
class InputHandler {
 public:
  virtual ~InputHandler() = default;
  virtual std::optional<Utf16Selection> selected_text_range(bool ignore_disabled_input) = 0;
  virtual std::optional<Utf16Range> marked_text_range() = 0;
  // The text of `range`; `adjusted` receives the range the text really covers.
  virtual std::optional<std::string> text_for_range(Utf16Range range,
                                                    std::optional<Utf16Range>& adjusted) = 0;
  virtual void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text) = 0;
  virtual void replace_and_mark_text_in_range(std::optional<Utf16Range> range,
                                              std::string_view text,
                                              std::optional<Utf16Range> new_selected_range) = 0;
  virtual void unmark_text() = 0;
  // Window-relative bounds of the range's first line.
  virtual std::optional<Bounds> bounds_for_range(Utf16Range range) = 0;
  virtual std::optional<size_t> character_index_for_point(Point point) = 0;
  virtual bool accepts_text_input() { return true; }
  virtual bool prefers_ime_for_printable_keys() { return false; }
  // Whether holding a key shows the accent menu instead of repeating it.
  virtual bool apple_press_and_hold_enabled() { return true; }
};

// ---------------------------------------------------------------------------------------------
// Windows

enum class WindowKind : uint8_t { Normal, PopUp, TitledPopUp, Floating, Dialog, AnchoredPopup };

struct WindowBounds {
  enum class Kind : uint8_t { Windowed = 0, Maximized = 1, Fullscreen = 2 };
  Kind kind = Kind::Windowed;
  Bounds bounds;  // the bounds, or those to restore to
  static WindowBounds windowed(Bounds b) { return {Kind::Windowed, b}; }
  static WindowBounds maximized(Bounds b) { return {Kind::Maximized, b}; }
  static WindowBounds fullscreen(Bounds b) { return {Kind::Fullscreen, b}; }
  bool operator==(const WindowBounds&) const = default;
};

struct TitlebarOptions {
  std::optional<std::string> title;
  bool appears_transparent = false;
  std::optional<Point> traffic_light_position;
  bool operator==(const TitlebarOptions&) const = default;
};

struct WindowOptions {
  WindowKind kind = WindowKind::Normal;
  // Origin from the chosen display's top-left corner; none: the display's default rectangle.
  std::optional<WindowBounds> window_bounds;
  std::optional<TitlebarOptions> titlebar = TitlebarOptions{};
  bool focus = true;
  bool show = true;
  std::optional<DisplayId> display_id;
  bool is_movable = true;
  bool is_resizable = true;
  bool is_minimizable = true;
  std::optional<Size> window_min_size;
  std::optional<std::string> tabbing_identifier;
  bool display_p3 = false;
  bool titlebar_opaque = false;  // the title-bar area moves the window
  bool view_moves_window = false;
  WindowBackgroundAppearance window_background = WindowBackgroundAppearance::Opaque;
};

// How a window opened with `options` is framed: titled or not, resizable, the title bar above its
// content, its minimum content size. Both back ends build their windows from it.
base::window_frame::Style frame_style(const WindowOptions& options);

struct RequestFrameOptions {
  bool require_presentation = false;
  bool force_render = false;
};

class PlatformDisplay {
 public:
  virtual ~PlatformDisplay() = default;
  virtual DisplayId id() const = 0;
  virtual base::Result<std::array<uint8_t, 16>> uuid() const = 0;
  // Origin (0, 0) and the display's size.
  virtual Bounds bounds() const = 0;
  // The part not covered by the menu bar and the Dock, from the display's top-left corner.
  virtual Bounds visible_bounds() const = 0;
  virtual std::optional<std::chrono::nanoseconds> refresh_interval() const = 0;
  // Centred, at most 1536 x 1095.
  virtual Bounds default_bounds() const;
};

// What a window's handle query answers: an AppKit handle carries the window's native view
// (an NSView); back ends without one answer None.
struct NativeWindowHandle {
  enum class Kind : uint8_t { None, AppKit };
  Kind kind = Kind::None;
  void* ns_view = nullptr;
};

// A tab of a native tab group: its window, the view that draws it, its title, and when the
// entry was made (steady clock).
struct TabEntry {
  WindowId id;
  NativeWindowHandle handle;
  std::string title;
  std::chrono::steady_clock::time_point timestamp;
};

// One native window. Callbacks registered here replace the one registered before; the back end
// never holds its own lock while it calls them, so they may call back into the window.
class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;

  // Queries.
  virtual Bounds bounds() const = 0;
  virtual bool is_maximized() const = 0;
  virtual WindowBounds window_bounds() const = 0;
  virtual Size content_size() const = 0;
  virtual float scale_factor() const = 0;
  virtual WindowAppearance appearance() const = 0;
  virtual std::shared_ptr<PlatformDisplay> display() const = 0;
  virtual Point mouse_position() const = 0;
  virtual Modifiers modifiers() const = 0;
  virtual bool capslock() const = 0;
  virtual bool is_active() const = 0;
  virtual WindowVisibility visibility() const = 0;
  virtual WindowBackgroundAppearance background_appearance() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_simple_fullscreen() const = 0;
  virtual std::string get_title() const = 0;
  virtual std::optional<std::vector<TabEntry>> tabbed_windows() const = 0;
  virtual bool tab_bar_visible() const = 0;
  virtual std::optional<std::vector<uint8_t>> native_window_state() const = 0;
  // The window-handle query; never fails.
  virtual NativeWindowHandle window_handle() const { return {}; }

  // Commands.
  virtual void resize(Size content_size) = 0;
  virtual void set_input_handler(std::unique_ptr<InputHandler> handler) = 0;
  virtual std::unique_ptr<InputHandler> take_input_handler() = 0;
  // Answers the chosen button's index in `buttons`.
  virtual Answer<size_t> prompt(PromptLevel level, std::string message,
                                std::optional<std::string> detail,
                                std::vector<PromptButton> buttons) = 0;
  virtual void activate() = 0;
  virtual void request_attention() = 0;
  virtual void set_title(std::string title) = 0;
  virtual void set_background_appearance(WindowBackgroundAppearance appearance) = 0;
  virtual void minimize() = 0;
  virtual void zoom() = 0;
  virtual void toggle_fullscreen() = 0;
  virtual void draw(std::shared_ptr<const Scene> scene) = 0;
  virtual void schedule_frame() = 0;
  // A callable that asks for a frame as schedule_frame does, for as long as the window exists
  // (a no-op after); none where frames need no waking. Main thread only.
  virtual std::function<void()> frame_waker() = 0;
  virtual void set_edited(bool edited) = 0;
  virtual void set_document_path(std::optional<std::filesystem::path> path) = 0;
  virtual void toggle_simple_fullscreen() = 0;
  virtual void set_traffic_light_position(Point position) = 0;
  virtual void show_character_palette() = 0;
  virtual void titlebar_double_click(bool may_zoom, bool may_minimize) = 0;
  virtual void merge_all_windows() = 0;
  virtual void move_tab_to_new_window() = 0;
  virtual void toggle_window_tab_overview() = 0;
  virtual void set_tabbing_identifier(std::optional<std::string> identifier) = 0;
  virtual void restore_native_window_state(const std::vector<uint8_t>& state) = 0;
  virtual void start_window_move() = 0;
  // Whether a drag of the files out of the window began.
  virtual bool start_external_drag(std::vector<std::pair<std::filesystem::path, bool>> paths) = 0;
  virtual void update_ime_position(Bounds caret) = 0;
  virtual void play_system_bell() = 0;

  // Callback registrations.
  virtual void on_request_frame(std::function<void(RequestFrameOptions)> cb) = 0;
  virtual void on_input(std::function<DispatchEventResult(const PlatformInput&)> cb) = 0;
  virtual void on_active_status_change(std::function<void(bool)> cb) = 0;
  virtual void on_visibility_change(std::function<void(WindowVisibility)> cb) = 0;
  virtual void on_resize(std::function<void(Size, float)> cb) = 0;
  virtual void on_moved(std::function<void()> cb) = 0;
  virtual void on_display_changed(std::function<void()> cb) = 0;
  virtual void on_should_close(std::function<bool()> cb) = 0;
  // Called once, when the window has closed.
  virtual void on_close(std::function<void()> cb) = 0;
  virtual void on_appearance_changed(std::function<void()> cb) = 0;
  virtual void on_move_tab_to_new_window(std::function<void()> cb) = 0;
  virtual void on_merge_all_windows(std::function<void()> cb) = 0;
  virtual void on_select_next_tab(std::function<void()> cb) = 0;
  virtual void on_select_previous_tab(std::function<void()> cb) = 0;
  virtual void on_toggle_tab_bar(std::function<void()> cb) = 0;
};

// The anchored popup kind is refused by platforms that have no popups.
struct PopupNotSupportedError {
  std::string message() const { return "popups are not supported on this platform"; }
};

// ---------------------------------------------------------------------------------------------
// Keyboard mapper

// The UTF-8 form of one scalar value.
std::string encode_utf8(char32_t c);

// Turns a shortcut's key into what the current layout's key-equivalent table pairs with it.
class PlatformKeyboardMapper {
 public:
  virtual ~PlatformKeyboardMapper() = default;
  virtual Keystroke map_key_equivalent(Keystroke keystroke, bool use_key_equivalents) const = 0;
  virtual const std::map<char32_t, char32_t>* key_equivalents() const = 0;
};

// A mapper over an optional table: a key of exactly one character with an entry is replaced
// by the entry; everything else passes unchanged.
class KeyEquivalentMapper final : public PlatformKeyboardMapper {
 public:
  explicit KeyEquivalentMapper(std::optional<std::map<char32_t, char32_t>> table = std::nullopt)
      : table_(std::move(table)) {}
  Keystroke map_key_equivalent(Keystroke keystroke, bool use_key_equivalents) const override;
  const std::map<char32_t, char32_t>* key_equivalents() const override {
    return table_ ? &*table_ : nullptr;
  }

 private:
  std::optional<std::map<char32_t, char32_t>> table_;
};

// ---------------------------------------------------------------------------------------------
// Dispatcher

// The main-thread queue. post() may be called from any thread; the posted closures run on the
// main thread in order.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual bool is_main_thread() const = 0;
  virtual void post(std::function<void()> task) = 0;
};

// ---------------------------------------------------------------------------------------------
// Platform

class Platform {
 public:
  virtual ~Platform() = default;

  virtual std::shared_ptr<Dispatcher> dispatcher() = 0;
  virtual std::shared_ptr<TextSystem> text_system() = 0;

  // Application.
  // Calls `on_launched` once the application has finished launching; returns when it ends.
  virtual void run(std::function<void()> on_launched) = 0;
  // Termination happens on a later turn of the main queue; the quit callback runs then.
  virtual void quit() = 0;
  virtual void set_initial_windowing(WindowingMode mode) = 0;
  virtual base::Result<void> request_windowing(WindowingMode mode) = 0;
  virtual void restart(std::optional<std::filesystem::path> binary,
                       std::vector<std::string> args) = 0;
  virtual void activate(bool ignoring_other_apps) = 0;
  virtual void set_activation_policy(uint8_t policy) = 0;  // 0 regular, else accessory
  virtual void hide() = 0;
  virtual void hide_other_apps() = 0;
  virtual void unhide_other_apps() = 0;
  virtual bool graphical_environment() const = 0;
  virtual base::Result<std::filesystem::path> app_path() const = 0;
  virtual base::Result<std::filesystem::path> path_for_auxiliary_executable(
      const std::string& name) const = 0;
  virtual ThermalState thermal_state() const = 0;
  virtual bool power_mode() const = 0;  // Low Power Mode is on

  // Displays and windows.
  virtual std::vector<std::shared_ptr<PlatformDisplay>> displays() = 0;
  virtual std::shared_ptr<PlatformDisplay> primary_display() = 0;
  virtual std::optional<WindowId> active_window() = 0;
  virtual std::vector<WindowId> window_stack() = 0;  // front to back
  virtual base::Result<std::unique_ptr<PlatformWindow>> open_window(WindowId id,
                                                                    WindowOptions options) = 0;
  virtual WindowAppearance window_appearance() const = 0;
  virtual void set_window_appearance(AppearanceChoice choice) = 0;

  // Desktop integration.
  virtual void open_url(const std::string& url) = 0;
  virtual Answer<base::Result<void>> register_url_scheme(const std::string& scheme) = 0;
  virtual PathsAnswer prompt_for_paths(PathPromptOptions options) = 0;
  virtual PathAnswer prompt_for_new_path(const std::filesystem::path& directory,
                                         std::optional<std::string> suggested_name) = 0;
  virtual void reveal_path(const std::filesystem::path& path) = 0;
  virtual void open_with_system(const std::filesystem::path& path) = 0;
  virtual void add_recent_document(const std::filesystem::path& path) = 0;
  virtual void set_cursor_style(CursorStyle style) = 0;
  virtual void hide_cursor_until_mouse_moves() = 0;
  virtual bool is_cursor_visible() const = 0;
  virtual bool should_auto_hide_scrollbars() const = 0;
  virtual IdleSleepGuard prevent_idle_sleep(const std::string& reason) = 0;

  // Clipboard.
  virtual std::optional<ClipboardItem> read_from_clipboard() = 0;
  virtual void write_to_clipboard(const ClipboardItem& item) = 0;
  virtual std::optional<ClipboardItem> read_from_find_pasteboard() = 0;
  virtual void write_to_find_pasteboard(const ClipboardItem& item) = 0;

  // Credentials, one item per URL.
  virtual Answer<base::Result<std::optional<Credentials>>> read_credentials(
      const std::string& url) = 0;
  virtual Answer<base::Result<void>> write_credentials(const std::string& url,
                                                       const std::string& username,
                                                       std::vector<uint8_t> password) = 0;
  // True when it stored the item, false when one for the URL existed.
  virtual Answer<base::Result<bool>> write_credentials_if_not_exists(
      const std::string& url, const std::string& username, std::vector<uint8_t> password) = 0;
  virtual Answer<base::Result<void>> delete_credentials(const std::string& url) = 0;

  // Menus.
  virtual void set_menus(std::vector<Menu> menus, const Keymap& keymap) = 0;
  virtual std::optional<std::vector<Menu>> get_menus() const = 0;
  virtual void set_dock_menu(std::vector<MenuItem> items, const Keymap& keymap) = 0;

  // System notifications.
  virtual void show_system_notification(SystemNotification notification) = 0;
  virtual void dismiss_system_notification(const std::string& identifier) = 0;
  virtual void on_system_notification_response(
      std::function<void(SystemNotificationResponse)> cb) = 0;

  // Keyboard.
  virtual KeyboardLayout keyboard_layout() const = 0;
  virtual std::shared_ptr<const PlatformKeyboardMapper> keyboard_mapper() const = 0;

  // Application callbacks; each slot holds one, a new registration drops the old.
  virtual void on_quit(std::function<void()> cb) = 0;
  virtual void on_reopen(std::function<void()> cb) = 0;
  virtual void on_open_urls(std::function<void(std::vector<std::string>)> cb) = 0;
  virtual void on_displays_changed(std::function<void()> cb) = 0;
  virtual void on_system_sleep(std::function<void()> cb) = 0;
  virtual void on_system_wake(std::function<void()> cb) = 0;
  virtual void on_keyboard_layout_change(std::function<void()> cb) = 0;
  virtual void on_thermal_state_change(std::function<void()> cb) = 0;
  virtual void on_power_mode_change(std::function<void()> cb) = 0;
  // A menu item was chosen.
  virtual void on_app_menu_action(std::function<void(const Action&)> cb) = 0;
  virtual void on_will_open_app_menu(std::function<void()> cb) = 0;
  // Whether a menu item's action is enabled now.
  virtual void on_validate_app_menu_command(std::function<bool(const Action&)> cb) = 0;
};

}  // namespace kiln
