// The room access window: who may enter a room and how (kind, link, expiry, members,
// invitations), the owner's changes on the server, and during a call in the room the people who
// can be poked. Opened without a room it is the "New room" form.
//
// Threads: main thread only (an entity of the app); server requests are awaited in foreground
// tasks holding a weak handle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fenla_desktop/home/readers.h"
#include "fenla_desktop/kit/text_input.h"
#include "fenla_desktop/shell/start.h"
#include "fenla_desktop/store/store.h"
#include "kiln/app.h"
#include "kiln/window.h"

namespace fenla_desktop::call {
class Call;
}

namespace fenla_desktop::rooms {

// A destructive click waiting for its second click.
struct ConfirmAction {
  enum class Kind : uint8_t { RemoveMember, CloseRoom };
  Kind kind = Kind::CloseRoom;
  std::string member_id;
  bool operator==(const ConfirmAction&) const = default;
};

// The invitation created last: its link, its hash in the room's list, the typed address (none
// for a one-time link) and whether the server sent the e-mail.
struct CreatedInvitation {
  std::string url;
  std::optional<std::string> hash;
  std::optional<std::string> email;
  bool emailed = false;
  bool operator==(const CreatedInvitation&) const = default;
};

// One change asked of the server; `payload` is an invitation hash or a member id.
struct RoomAccessAction {
  enum class Kind : uint8_t {
    Refresh,
    Create,
    Keep,
    OneTimeLink,
    InviteByEmail,
    RevokeInvitation,
    RemoveMember,
    CloseRoom,
  };
  Kind kind = Kind::Refresh;
  std::string payload;
};

// What a finished action brings: new details, a message for the error line, an invitation.
struct AccessOutcome {
  std::optional<Detail> detail;
  std::optional<std::string> message;
  std::optional<CreatedInvitation> created;
};

class RoomAccess {
 public:
  // The view of a new window; loads the room's details at once when it has a room.
  static kiln::Entity<RoomAccess> create(std::optional<std::string> room, kiln::App& app);

  std::optional<Detail> detail;
  auth::Session snapshot;
  std::optional<std::string> room;
  store::RoomKind kind = store::RoomKind::private_;
  kiln::Entity<text_input::TextInput> name_input;
  kiln::Entity<text_input::TextInput> email_input;
  std::optional<std::string> error;
  std::optional<std::string> notice;
  bool pending = false;
  bool stale = false;
  bool closed = false;
  std::optional<ConfirmAction> confirm;
  std::optional<CreatedInvitation> created;
  std::map<std::string, std::string> links;  // invitation hash → link
  std::optional<std::string> copied;
  // The Shell's call while it is in this room, observed.
  std::optional<kiln::Entity<call::Call>> call;
  kiln::Subscription call_observation;
  std::optional<kiln::EntityId> people_call;
  uint8_t people_attempts = 0;
  bool people_loading = false;
  bool people_done = false;
  uint64_t people_generation = 0;
  uint64_t detail_epoch = 0;
  std::vector<kiln::Subscription> subscriptions;

  bool actions_enabled() const { return !pending && !stale && !closed; }
  bool can_create_rooms(kiln::App& app) const;
  bool is_owner(kiln::App& app) const;
  // "{link base}/?room={id}"; empty without a room.
  std::string room_link() const;

  void copy(std::string text, kiln::Context<RoomAccess>& cx);
  void choose_kind(store::RoomKind kind, kiln::Context<RoomAccess>& cx);
  void on_remove_click(const std::string& member_id, bool confirming,
                       kiln::Context<RoomAccess>& cx);
  void on_close_click(bool confirming, kiln::Context<RoomAccess>& cx);
  void cancel_confirm(kiln::Context<RoomAccess>& cx);
  void on_input(bool email, text_input::TextInputEvent event, kiln::Context<RoomAccess>& cx);
  // The account check, run on every change of the Shell.
  void refresh(kiln::Context<RoomAccess>& cx);
  void sync_call(kiln::Context<RoomAccess>& cx);
  // Reloads the people list once per connected call in the room (at most three tries).
  void load(kiln::Context<RoomAccess>& cx);
  void apply_people(std::optional<std::vector<Person>> result, kiln::EntityId call,
                    uint64_t generation, uint64_t epoch, kiln::Context<RoomAccess>& cx);

  void submit(RoomAccessAction action, kiln::Context<RoomAccess>& cx);
  void apply_outcome(const RoomAccessAction& action, base::Result<AccessOutcome> result,
                     kiln::Context<RoomAccess>& cx);
  // Closes this view's window after the current update.
  void close_window(kiln::App& app, kiln::EntityId self);

  kiln::AnyElement render(kiln::Window& window, kiln::Context<RoomAccess>& cx);
};

// "1-to-1 call", "Public room", "Private room".
std::string_view kind_label(store::RoomKind kind);
// What each kind of room lets people do, in one sentence.
std::string_view kind_description(store::RoomKind kind);

// What the user sees of an error: its outermost message.
std::string shown(const base::Error& error);

// Brings the window of `room` (none: a "New room" window) forward and refreshes it, or opens one.
void open_room_access(kiln::App& app, std::optional<std::string> room);

// The people of the details that are not in `call` (or are there but away).
struct AbsentPerson {
  std::string id;
  std::string name;
  bool away = false;
  std::optional<uint8_t> poke;  // call::PokeState
};
std::vector<AbsentPerson> absent_people(kiln::App& app, const Detail& detail,
                                        const call::Call& call);

}  // namespace fenla_desktop::rooms
