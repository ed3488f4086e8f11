// The home window: the sidebar of rooms and past calls, and one page on the right (a room, a
// past call, or nothing), with the room settings editor laid over it when open.
//
// Threads: main thread only (an entity of the app; its two tasks run on the foreground executor
// and hold only a weak handle).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenla_desktop/home/helpers.h"
#include "fenla_desktop/room_settings/icon.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln/app.h"
#include "kiln/list.h"
#include "kiln/window.h"

namespace fenla_desktop::call {
class Call;
}
namespace fenla_desktop::room_settings {
class RoomSettings;
}

namespace fenla_desktop::home {

class Playback;

inline constexpr auto kAccountTick = std::chrono::seconds(20);
inline constexpr auto kLiveCallRefresh = std::chrono::seconds(10);
inline constexpr float kHomeWidth = 960;
inline constexpr float kHomeHeight = 640;

enum class PageKind : uint8_t { room, call };

// The page shown on the right. A call page keeps its call's key, so that it finds the same call
// again when newer calls come in front of it.
struct Page {
  PageKind kind = PageKind::room;
  std::string room_id;
  std::size_t index = 0;
  std::optional<std::uint64_t> call_key;
  bool operator==(const Page&) const = default;
};

// The user's current call as the sidebar and the room page show it.
struct LiveCall {
  bool started = false;
  std::uint64_t minutes = 0;
  std::string room_id;
  std::string room_name;
  std::vector<std::string> names;  // the user's own first
  std::optional<kiln::Entity<call::Call>> call;
  bool window_mode = false;

  static LiveCall from_call(const kiln::Entity<call::Call>& call, kiln::App& app);
  bool operator==(const LiveCall& o) const;
};

// A call's key: its end time when known, else its start.
std::uint64_t call_key(const store::HistoryItem& item);

// Which call's transcript a kept list state is for, and how many items it had.
struct TranscriptListKey {
  std::string room_id;
  std::size_t index = 0;
  std::uint64_t call = 0;
  std::size_t items = 0;
  friend bool operator==(const TranscriptListKey&, const TranscriptListKey&) = default;
};

class Home {
 public:
  Home(kiln::Entity<Shell> shell, kiln::Context<Home>& cx);
  ~Home();
  Home(Home&&) noexcept;
  Home& operator=(Home&&) noexcept;

  // Opens the Home window and tells the Shell (remember_home_window); quits if no window is left.
  static void open(kiln::App& app);

  // The hiding of a room (the room page's second remove click), as a Shell update.
  static void hide_room(Shell& shell, const std::string& room_id, kiln::Context<Shell>& cx);

  kiln::Entity<Shell> shell;
  std::optional<Page> selection;
  uint8_t list_tab = 0;    // 0 Rooms, 1 History
  uint8_t room_tab = 0;    // 0 History, 1 Files
  uint8_t detail_tab = 0;  // 0 Transcript, 1 Summary, 2 Recordings
  bool account_open = false;
  bool window_active = true;
  std::optional<std::string> remove_armed;
  std::optional<std::string> settings_room;
  std::optional<kiln::Entity<room_settings::RoomSettings>> room_settings;
  kiln::Subscription room_settings_subscription;
  std::unique_ptr<Playback> playback;
  // The open call page's transcript list: its scroll place and measured line heights.
  std::optional<kiln::ListState> transcript_list;
  TranscriptListKey transcript_list_key;
  std::optional<LiveCall> live_call;
  kiln::Subscription live_call_observation;
  std::optional<kiln::Task<base::async::Unit>> live_call_task;
  room_settings::IconCache icons;
  std::optional<std::string> session_seen;
  std::optional<std::string> principal_seen;
  std::optional<kiln::Task<base::async::Unit>> tick_task;
  std::uint64_t ticks = 0;  // account ticks run so far
  std::vector<kiln::Subscription> subscriptions;

  // Selection.
  void open_page(const std::string& room_id, PageKind kind, std::size_t index,
                 kiln::Context<Home>& cx);
  void clear_selection(const std::string& room_id, kiln::Context<Home>& cx);
  void select_latest_call(kiln::Context<Home>& cx);
  void select_room(const std::string& room_id, kiln::Window& window, kiln::Context<Home>& cx);
  void open_room_settings(const std::string& room_id, kiln::Window& window,
                          kiln::Context<Home>& cx);
  void drop_room_settings();
  void drop_playback();

  // Following the shell and the call.
  void shell_changed(kiln::Context<Home>& cx);
  void reload_account(bool active, kiln::Context<Home>& cx);
  void set_live_call(std::optional<kiln::Entity<call::Call>> call, kiln::Context<Home>& cx);
  void refresh_live_call(kiln::Context<Home>& cx);
  void account_tick(std::uint64_t tick, kiln::Context<Home>& cx);

  kiln::AnyElement render(kiln::Window& window, kiln::Context<Home>& cx);
};

// Runs `fn` on the Home view of every open Home window, after the current update.
void in_every_home(kiln::App& app,
                   std::function<void(Home&, kiln::Window&, kiln::Context<Home>&)> fn);

// After a call: every Home window shows the newest call, brought forward when `activate`.
void show_latest_call(kiln::App& app, bool activate);

// Brings the call's own window up: forward when it has one, else by switching its window on.
void show_call_window(kiln::App& app);

}  // namespace fenla_desktop::home

namespace fenla_desktop::rooms {
// Every Home window shows room `room_id`'s page, with the Rooms list.
void open_room_in_home(kiln::App& app, std::string room_id);
// Every Home window lets go of room `room_id` (its page, its settings editor).
void close_room_in_home(kiln::App& app, std::string room_id);
}  // namespace fenla_desktop::rooms
