// kiln's platform on AppKit: the application (run, quit, restart, activation, windowing), its
// menus and callbacks, displays and windows, and the desktop services (URLs, panels, clipboard,
// credentials, cursor, idle sleep).
//
// Thread: main thread. The state record is reached from AppKit callbacks too (the application
// delegate), so it sits behind one mutex; no lock is held while a kiln callback or AppKit code
// that can call back runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "kiln/asset.h"
#include "kiln/executor.h"
#include "kiln/platform.h"
#include "kiln_macos/keyboard.h"
#include "kiln_macos/pasteboard.h"
#include "kiln_macos/system_notifications.h"

namespace kiln_macos::platform {

// Every window's renderer borrows its instance buffers from one pool.
inline constexpr std::size_t kInstanceBufferSize = 2'097'152;

// Thread: any; its own mutex.
class InstanceBufferPool {
 public:
  explicit InstanceBufferPool(std::size_t buffer_size = kInstanceBufferSize)
      : buffer_size_(buffer_size) {}
  // A buffer of buffer_size() bytes: a returned one when there is one, else a new one.
  std::vector<std::uint8_t> acquire();
  void release(std::vector<std::uint8_t> buffer);
  std::size_t buffer_size() const { return buffer_size_; }
  std::size_t idle() const;

 private:
  std::size_t buffer_size_;
  mutable std::mutex m_;
  std::vector<std::vector<std::uint8_t>> idle_;
};

// A notification-centre observer that goes with this object.
class Subscription {
 public:
  Subscription() = default;
  Subscription(apple::NSNotificationCenter* center, apple::Ref<apple::NSObject> token)
      : center_(center), token_(std::move(token)) {}
  Subscription(Subscription&& o) noexcept
      : center_(std::exchange(o.center_, nullptr)), token_(std::move(o.token_)) {}
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription() { reset(); }
  void reset();

 private:
  apple::NSNotificationCenter* center_ = nullptr;
  apple::Ref<apple::NSObject> token_;
};

// The platform's record. Fields are read and written with `mutex` held.
struct MacPlatformState {
  mutable std::mutex mutex;

  // Made once by MacPlatform::create, never replaced.
  std::shared_ptr<kiln::Dispatcher> dispatcher;
  std::shared_ptr<kiln::TextSystem> text_system;
  std::shared_ptr<kiln::BackgroundExecutor> background;
  std::shared_ptr<kiln::ForegroundExecutor> foreground;
  std::shared_ptr<InstanceBufferPool> instance_buffers;
  std::optional<pasteboard::Pasteboard> general_pasteboard;
  std::optional<pasteboard::Pasteboard> find_pasteboard;
  std::shared_ptr<std::atomic<bool>> cursor_visible;
  // Where windows opened from now on find their SVG icons; none: icons draw nothing.
  std::shared_ptr<const kiln::AssetSource> assets;

  // Replaced when the keyboard layout changes.
  std::shared_ptr<const keyboard::MacKeyboardMapper> keyboard_mapper;

  // System notifications: set up on first use.
  system_notifications::NotificationState notifications;

  // Application callbacks; each slot holds one.
  std::function<void()> reopen;
  std::function<void()> keyboard_layout_changed;
  std::function<void()> displays_changed;
  std::function<void()> system_sleep;
  std::function<void()> system_wake;
  std::function<void()> quit;
  std::function<void(const kiln::Action&)> app_menu_action;
  std::function<bool(const kiln::Action&)> validate_app_menu_command;
  std::function<void()> will_open_app_menu;
  std::function<void(std::vector<std::string>)> open_urls;
  // Run once, when the application has finished launching.
  std::function<void()> finished_launching;
  Subscription thermal_subscription;
  Subscription power_subscription;

  // Menus: the actions items refer to by tag, the last menu bar given, the Dock menu.
  std::vector<kiln::ActionPtr> menu_actions;
  std::optional<std::vector<kiln::Menu>> menus;
  apple::Ref<apple::NSMenu> dock_menu;

  bool headless = false;
  std::uint8_t activation_policy = 0;  // 0 regular, 1 accessory
  bool running = false;                // inside run's application loop
  bool sleep_wake_observers_installed = false;
};

// The one platform of the process. Every operation runs on the main thread.
class MacPlatform final : public kiln::Platform {
 public:
  // Stops the program with "Mac platform not created on main thread" off the main thread.
  static std::shared_ptr<MacPlatform> create(bool headless);
  ~MacPlatform() override;

  const std::shared_ptr<MacPlatformState>& state() const { return state_; }

  std::shared_ptr<kiln::Dispatcher> dispatcher() override;
  std::shared_ptr<kiln::TextSystem> text_system() override;

  void run(std::function<void()> on_launched) override;
  // The documents SVG paints are read from, for every window opened afterwards.
  void set_asset_source(std::shared_ptr<const kiln::AssetSource> assets);
  void quit() override;
  void set_initial_windowing(kiln::WindowingMode mode) override;
  base::Result<void> request_windowing(kiln::WindowingMode mode) override;
  void restart(std::optional<std::filesystem::path> binary, std::vector<std::string> args) override;
  void activate(bool ignoring_other_apps) override;
  void set_activation_policy(std::uint8_t policy) override;
  void hide() override;
  void hide_other_apps() override;
  void unhide_other_apps() override;
  bool graphical_environment() const override;
  base::Result<std::filesystem::path> app_path() const override;
  base::Result<std::filesystem::path> path_for_auxiliary_executable(
      const std::string& name) const override;
  kiln::ThermalState thermal_state() const override;
  bool power_mode() const override;

  std::vector<std::shared_ptr<kiln::PlatformDisplay>> displays() override;
  std::shared_ptr<kiln::PlatformDisplay> primary_display() override;
  std::optional<kiln::WindowId> active_window() override;
  std::vector<kiln::WindowId> window_stack() override;
  base::Result<std::unique_ptr<kiln::PlatformWindow>> open_window(
      kiln::WindowId id, kiln::WindowOptions options) override;
  kiln::WindowAppearance window_appearance() const override;
  void set_window_appearance(kiln::AppearanceChoice choice) override;

  void open_url(const std::string& url) override;
  kiln::Answer<base::Result<void>> register_url_scheme(const std::string& scheme) override;
  kiln::PathsAnswer prompt_for_paths(kiln::PathPromptOptions options) override;
  kiln::PathAnswer prompt_for_new_path(const std::filesystem::path& directory,
                                       std::optional<std::string> suggested_name) override;
  void reveal_path(const std::filesystem::path& path) override;
  void open_with_system(const std::filesystem::path& path) override;
  void add_recent_document(const std::filesystem::path& path) override;
  void set_cursor_style(kiln::CursorStyle style) override;
  void hide_cursor_until_mouse_moves() override;
  bool is_cursor_visible() const override;
  bool should_auto_hide_scrollbars() const override;
  kiln::IdleSleepGuard prevent_idle_sleep(const std::string& reason) override;

  std::optional<kiln::ClipboardItem> read_from_clipboard() override;
  void write_to_clipboard(const kiln::ClipboardItem& item) override;
  std::optional<kiln::ClipboardItem> read_from_find_pasteboard() override;
  void write_to_find_pasteboard(const kiln::ClipboardItem& item) override;

  kiln::Answer<base::Result<std::optional<kiln::Credentials>>> read_credentials(
      const std::string& url) override;
  kiln::Answer<base::Result<void>> write_credentials(const std::string& url,
                                                     const std::string& username,
                                                     std::vector<std::uint8_t> password) override;
  kiln::Answer<base::Result<bool>> write_credentials_if_not_exists(
      const std::string& url, const std::string& username,
      std::vector<std::uint8_t> password) override;
  kiln::Answer<base::Result<void>> delete_credentials(const std::string& url) override;

  void set_menus(std::vector<kiln::Menu> menus, const kiln::Keymap& keymap) override;
  std::optional<std::vector<kiln::Menu>> get_menus() const override;
  void set_dock_menu(std::vector<kiln::MenuItem> items, const kiln::Keymap& keymap) override;

  void show_system_notification(kiln::SystemNotification notification) override;
  void dismiss_system_notification(const std::string& identifier) override;
  void on_system_notification_response(
      std::function<void(kiln::SystemNotificationResponse)> cb) override;

  kiln::KeyboardLayout keyboard_layout() const override;
  std::shared_ptr<const kiln::PlatformKeyboardMapper> keyboard_mapper() const override;

  void on_quit(std::function<void()> cb) override;
  void on_reopen(std::function<void()> cb) override;
  void on_open_urls(std::function<void(std::vector<std::string>)> cb) override;
  void on_displays_changed(std::function<void()> cb) override;
  void on_system_sleep(std::function<void()> cb) override;
  void on_system_wake(std::function<void()> cb) override;
  void on_keyboard_layout_change(std::function<void()> cb) override;
  void on_thermal_state_change(std::function<void()> cb) override;
  void on_power_mode_change(std::function<void()> cb) override;
  void on_app_menu_action(std::function<void(const kiln::Action&)> cb) override;
  void on_will_open_app_menu(std::function<void()> cb) override;
  void on_validate_app_menu_command(std::function<bool(const kiln::Action&)> cb) override;

 private:
  explicit MacPlatform(std::shared_ptr<MacPlatformState> state) : state_(std::move(state)) {}
  std::shared_ptr<MacPlatformState> state_;
};

// Installs the delegate's sleep and wake observers once, when the application has a delegate.
void ensure_sleep_wake_observers(MacPlatformState& state);

// The 284-byte script restart runs as `/bin/bash -c SCRIPT <pid> <path> [args...]`.
extern const std::string_view kRestartScript;

namespace testing {
// Replaces how restart starts its command (argv, argv[0] the program); null: posix_spawn.
void set_restart_spawner(std::function<base::Result<void>(const std::vector<std::string>&)> f);
}  // namespace testing

// ---------------------------------------------------------------------------------------------
// Completion pieces of the panels, prompts and the URL-scheme registration.

// The text of each URL; one whose text is not UTF-8 is logged and skipped.
std::vector<std::string> open_url_strings(const std::vector<apple::NSURL>& urls);

// "Failed to register: {}" with the error's description, or success.
base::Result<void> url_scheme_registered(const std::optional<apple::NSError>& error);

// The open panel's answer: with OK (1) the paths of its file URLs that fit in 1,024 bytes
// (possibly none); otherwise nothing.
std::optional<std::vector<std::filesystem::path>> open_panel_done(
    apple::NSModalResponse response, const std::vector<apple::NSURL>& urls);

// The save panel's answer: with OK (1) and a file URL that fits, its path, with a doubled last
// extension ("notes.md.md") taken off on macOS 15 and later unless a file of that name exists.
std::optional<std::filesystem::path> save_panel_done(apple::NSModalResponse response,
                                                     const std::optional<apple::NSURL>& url);

// A prompt's answer: the clicked button's tag, or none for a negative response (the system
// ended the sheet), which the caller treats as no answer.
std::optional<std::size_t> prompt_answered(apple::NSModalResponse response);

}  // namespace kiln_macos::platform
