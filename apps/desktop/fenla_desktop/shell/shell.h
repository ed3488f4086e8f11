// The interface's root object: the local store, the launch options, the account, the Home and
// sign-in bookkeeping, the current call and the pending save. One per process, reached through
// the GlobalShell global.
//
// Threads: main thread only (an entity of the app; every operation runs inside its update).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "fenla_desktop/shell/start.h"
#include "fenla_desktop/store/store.h"
#include "kiln/app.h"

namespace fenla_desktop {

namespace call {
class Call;
}  // namespace call

// Where a call goes: the room, its name as shown, and whether it is a one-time link.
struct JoinTarget {
  std::string room_id;
  std::string room_name;
  bool one_time = false;
  bool operator==(const JoinTarget&) const = default;
};

// The signed-in account as the server describes it.
struct Principal {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> email;
  bool operator==(const Principal&) const = default;
};

// The sign-in window is wanted; `room` is opened once signed in.
struct SignInRequest {
  std::optional<std::string> room;
};

// The notices the Shell shows.
inline constexpr const char* kSignInBeforeSaving = "Sign in before saving a room.";
inline constexpr const char* kSessionExpired = "Your session expired. Sign in to continue.";

// How long save_soon waits.
inline constexpr auto kSaveDelay = std::chrono::milliseconds(600);

class Shell {
 public:
  Shell(store::Store store, auth::Session session)
      : store(std::move(store)), session(std::move(session)) {}

  store::Store store;
  std::string notice;
  auth::Session session;
  std::vector<kiln::Entity<call::Call>> leaving_calls;
  std::optional<Principal> account;
  std::optional<std::string> pending_link;
  std::optional<SignInRequest> sign_in;
  uint64_t sign_in_requests = 0;
  uint64_t quick_call_request = 0;
  bool quick_call_busy = false;
  uint64_t account_request = 0;  // rooms-list requests issued (account loads and reloads)
  uint64_t account_applied = 0;  // the rooms-list request whose answer was applied last
  uint64_t live_requests = 0;    // live-room requests issued
  uint64_t name_changes = 0;     // names sent to the server; an account load older than one
                                 // must not bring the previous name back
  std::optional<kiln::Task<base::async::Unit>> pending_save;
  std::map<std::string, uint64_t> room_numbers;
  std::optional<kiln::Entity<call::Call>> call;
  std::optional<kiln::Entity<call::Call>> second_call;
  std::optional<kiln::WindowId> home_window;
  bool home_opening = false;
  bool name_needed = false;
  bool quitting = false;  // no Home window opens any more

  // Saves the store 0.6 s from now; a newer request replaces this one.
  void save_soon(kiln::Context<Shell>& cx);
  // Quits when no window is left, no call is held and Home is not being opened.
  static void quit_if_windowless(kiln::App& app);
  // The first window after launch: a call in the "--room" room, else Home, else sign-in.
  void open_first_window(bool sign_in_first, kiln::Context<Shell>& cx);
  void forget_home_window(kiln::WindowId window);
  void remember_home_window(std::optional<kiln::WindowId> window);
  // Withdraws the sign-in request (the sign-in window closed or could not open).
  void cancel_sign_in(kiln::Context<Shell>& cx);
  // Asks for the sign-in window (no room), unless a quick call is being created.
  void request_sign_in(kiln::Context<Shell>& cx);

  // Keeps a quick-call room as a saved room (Home's "Keep as room").
  void keep_room(std::string room_id, std::string name, kiln::Context<Shell>& cx);
  // Applies the answer of the keep task started by keep_room.
  void finish_keep_room(std::optional<std::string> token, const std::string& room_id,
                        const std::string& name, base::Result<store::SavedRoom> result,
                        kiln::Context<Shell>& cx);
  void call_again(std::string room_id, std::string room_name, bool one_time,
                  kiln::Context<Shell>& cx);

  // When `token` is the current one: forgets the session, the account and the rooms, saves and
  // shows kSessionExpired. True when it acted.
  bool session_expired(const std::optional<std::string>& token, kiln::Context<Shell>& cx);
  // For a 401 answer to a request sent with `token`: ends the session when that token is the
  // current one and asks for sign-in. True for every 401, false for any other error.
  bool check_unauthorized(const base::Error& error, const std::optional<std::string>& token,
                          kiln::Context<Shell>& cx);
  // A call's join refused with 401 for `token`: the session ends and sign-in opens `room` after.
  void call_refused(const std::optional<std::string>& token, std::string room,
                    kiln::Context<Shell>& cx);
  // Installs a verified sign-in: the token in the Keychain, the account, the rooms' owner, then
  // the name step, the waiting link or Home. "Sign-in cancelled" when no sign-in is wanted any
  // more; "Cannot save session in Keychain: {}" leaves everything as it was.
  base::Result<void> finish_sign_in(Principal principal, std::string token,
                                    kiln::Context<Shell>& cx);
  // Forgets the session (Keychain items, account, rooms), asks for sign-in, closes Home and tells
  // the server.
  void sign_out(kiln::Context<Shell>& cx);
  // Loads the account and its rooms together (with a token), or forgets them and saves.
  void refresh_account(kiln::Context<Shell>& cx);
  // Who is in which room's call, for a signed-in account.
  void refresh_live(kiln::Context<Shell>& cx);
  // The home window's tick: live rooms every tick, the rooms list every 15th.
  void poll(uint32_t tick, kiln::Context<Shell>& cx);
  // The display name, trimmed: kept locally while signed out, sent to the server while signed
  // in. With `first_run` the sign-in then goes on to the waiting link or Home.
  void set_name(std::string name, bool first_run, kiln::Context<Shell>& cx);
  // A call in `room_id`, unless one runs already.
  void open_call_link(const std::string& room_id, kiln::Context<Shell>& cx);
  // Opens Home after the update, unless it is open, opening, or the app is quitting.
  void open_home(kiln::Context<Shell>& cx);
  // Brings Home (or the "Your name" window) up; nothing while signed out without "--name".
  void show_main_window(kiln::Context<Shell>& cx);
  // Makes a direct room on the server and starts a one-time call in it (or asks for sign-in).
  void quick_call(kiln::Context<Shell>& cx);
  // A call in the saved room `room_id`; nothing when no saved room has it.
  void join_room(const std::string& room_id, kiln::Context<Shell>& cx);
  void join_saved_room(const std::string& room_id, kiln::Context<Shell>& cx);
  // Shows the current principal's hidden rooms again and reloads the account.
  void restore_hidden_rooms(kiln::Context<Shell>& cx);
  // A room's new name: only the bookmark for somebody else's bookmarked room, else asked of the
  // server and applied once it accepted.
  void save_room_name(const std::string& room_id, std::string name, kiln::Context<Shell>& cx);
  // Asks for sign-in, `room` to be opened after it.
  void ask_sign_in(std::optional<std::string> room, kiln::Context<Shell>& cx);
  // The server accepted an owner's changes to room `room_id`.
  void room_saved(const std::string& room_id, store::SavedRoom room, kiln::Context<Shell>& cx);

  // The call side: starts a call (or asks for sign-in first), ends one, leaves them all at quit.
  void start_call(JoinTarget target, kiln::Context<Shell>& cx);
  void finish_call(store::HistoryItem item, kiln::Context<Shell>& cx);
  // Blocks Home, writes a pending save at once and leaves every call; the engines' closings.
  std::vector<base::async::Task<void>> leave_calls_for_quit(kiln::Context<Shell>& cx);

  // ---- pokes and the call on hold (call/pokes.cpp, call/away.cpp)
  // The largest time of a poke-over seen per room.
  std::map<std::string, uint64_t> poke_over_at;
  void relay_poke(std::string room, std::string room_name, std::string from, uint64_t at,
                  kiln::Context<Shell>& cx);
  void relay_poke_over(std::string room, uint64_t at, kiln::Context<Shell>& cx);
  // Moves the user to another room, holding the current call when it can be held.
  void switch_to_room(JoinTarget target, kiln::Context<Shell>& cx);
  void leave_call_on_hold(kiln::Context<Shell>& cx);
  // Tells the current call the name of the call on hold.
  void refresh_held_call_name(kiln::Context<Shell>& cx);
  // ---- Rooms: what the room access window and the room settings editor change (rooms/).
  // Lists `room` in the store (Store::put_room) and saves.
  void store_room(store::SavedRoom room, kiln::Context<Shell>& cx);
  // Removes `room_id` from the rooms list and from every account's bookmarks and hidden rooms,
  // voids the rooms lists under way, and saves.
  void forget_room(const std::string& room_id, kiln::Context<Shell>& cx);
};

// The app's global handle on the Shell.
struct GlobalShell {
  kiln::Entity<Shell> shell;
};

// The Shell; fatal before launch has set it.
kiln::Entity<Shell> shell(kiln::App& app);

// Brings up the main window through the Shell (fenla::ShowHome, reopen).
void show_home(kiln::App& app);

namespace menus {
// The window commands behind fenla::Minimize and fenla::Zoom; a closed window logs a warning.
void minimize_window(kiln::App& app, kiln::WindowId window);
void zoom_window(kiln::App& app, kiln::WindowId window);
// Shows or hides "Call Window" in the "Window" menu.
void show_call_window_item(bool visible);
}  // namespace menus

}  // namespace fenla_desktop
