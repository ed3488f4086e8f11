/*
 * Runs the window that creates a room or manages access to an existing one: invitations, members,
 * keeping and closing. Server actions go through submit, which lets one run at a time; run_action
 * sends the request and reloads the details, and apply_outcome stores the result and tells the
 * Shell, after which render draws it. Beside that, sync_call follows the Shell's call in this
 * room, and load and apply_people fetch the people list while it is connected. The session is
 * copied at creation; once the Shell's token differs from it, the view turns stale and refuses
 * further actions.
 */
#include "fenla_desktop/rooms/room_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/home/home.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/shell/room_tasks.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/store/url_parts.h"
#include "kiln/window.h"

namespace fenla_desktop::rooms {

namespace {

using kiln::px;
using kiln::relative;
using Kind = RoomAccessAction::Kind;
using Ui = ui::ButtonKind;

base::log::Logger log() { return base::log::get("fenla_desktop::rooms"); }

// The error text refresh sets when the view turns stale. It then stays in the status line, because
// submit, which would clear it, refuses a stale view.
constexpr const char* kAccountChanged = "Your account changed. Close and reopen this window.";
// How long a failed people read waits before it reports back. apply_people then calls load again,
// so this is the pause between tries: three failures in a row take about 6 seconds plus the
// requests themselves.
constexpr auto kPeopleRetry = std::chrono::seconds(2);

// Gives nullopt for a value that is not an object, a missing key and a member that is not a string
// alike, so a caller needs one check for an unusable field.
std::optional<std::string> string_at(const base::json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The action's request, the details reloaded after it, and what the window is to show.
base::async::Task<base::Result<AccessOutcome>> run_action(RoomAccessAction action,
                                                          std::string server,
                                                          std::optional<std::string> token,
                                                          std::string room_id, std::string name,
                                                          std::string email, store::RoomKind kind) {
  // Create has no room id to build a path from and needs no reload: the answer is the new room,
  // and its details start with no members, no invitations and an unset people list. That unset
  // list makes apply_outcome leave the people bookkeeping alone.
  if (action.kind == Kind::Create) {
    base::json::Value body = base::json::Value::object();
    body["name"] = name;
    body["kind"] = std::string(store::to_string(kind));
    auto request = auth::api_request(server, token, "/rooms", body, "POST");
    auto answer = co_await std::move(request);
    if (!answer.ok()) co_return std::move(answer).error();
    auto room = auth::read_room(*answer);
    if (!room.ok()) co_return std::move(room).error();
    co_return AccessOutcome{Detail{std::move(room).value(), {}, {}, std::nullopt}, std::nullopt,
                            std::nullopt};
  }
  const std::string base = "/rooms/" + auth::path_segment(room_id);
  std::optional<std::string> message;
  std::optional<CreatedInvitation> created;
  if (action.kind != Kind::Refresh) {
    // The defaults, DELETE on the room's own path, are already the request of CloseRoom, which
    // therefore takes the default case below. Revoking and removing change just the path; keeping
    // and inviting change the method too.
    std::string path = base, method = "DELETE";
    base::json::Value body = base::json::Value::object();
    switch (action.kind) {
      case Kind::Keep:
        path = base + "/keep";
        method = "POST";
        break;
      case Kind::OneTimeLink:
      case Kind::InviteByEmail:
        path = base + "/invites";
        method = "POST";
        body["kind"] = action.kind == Kind::OneTimeLink ? "guest" : "member";
        body["email"] = email;
        body["send"] = true;
        break;
      case Kind::RevokeInvitation:
        path = base + "/invites/" + auth::path_segment(action.payload);
        break;
      case Kind::RemoveMember:
        path = base + "/members/" + auth::path_segment(action.payload);
        break;
      default:
        break;
    }
    auto request = auth::api_request(server, token, path, body, method);
    base::Result<base::json::Value> answer = co_await std::move(request);
    const bool inviting = action.kind == Kind::OneTimeLink || action.kind == Kind::InviteByEmail;
    // A successful answer without a "url" string is turned into an error here, so it takes the
    // failure path below instead of showing an invitation nobody could copy.
    if (answer.ok() && inviting) {
      if (auto url = string_at(*answer, "url")) {
        CreatedInvitation c;
        c.url = *url;
        c.hash = string_at(*answer, "hash");
        if (auto it = answer->find("emailed"); it != answer->end() && it->is_boolean())
          c.emailed = it->get<bool>();
        // The address is recorded just for an email invitation. Its absence is how render tells a
        // one-time link from an emailed one, and why apply_outcome leaves the email field as it is
        // after a one-time link.
        if (action.kind == Kind::InviteByEmail) c.email = email;
        created = std::move(c);
      } else {
        answer = base::Error("Missing invitation link");
      }
    }
    if (!answer.ok()) {
      const base::Error& e = answer.error();
      // A 401 is passed on unchanged, because apply_outcome gives it to the Shell's
      // check_unauthorized. The last branch below rebuilds the error from its first message alone.
      if (auth::status_of(e) == 401) co_return e;
      // A failed removal does not end the action: its message is kept and the details are still
      // reloaded, so the window shows both the error and the list as the server now has it. If
      // that list marks the member revoked, the row offers "Disconnect again".
      if (action.kind == Kind::RemoveMember) {
        message = shown(e);
      } else if (action.kind == Kind::CloseRoom) {
        co_return AccessOutcome{std::nullopt, shown(e), std::nullopt};
      } else {
        co_return base::Error(shown(e));
      }
    } else if (action.kind == Kind::CloseRoom) {
      co_return AccessOutcome{};
    }
  }
  auto reload = auth::api_request(server, token, base, std::nullopt, "GET");
  auto answer = co_await std::move(reload);
  base::Result<Detail> detail =
      answer.ok() ? auth::read_detail(*answer) : base::Result<Detail>(answer.error());
  if (detail.ok()) co_return AccessOutcome{std::move(detail).value(), message, created};
  if (auth::status_of(detail.error()) == 401) co_return std::move(detail).error();
  // The invitation exists even though the reload failed, so its link is returned with a message
  // rather than lost in an error. apply_outcome then keeps the old details and still shows the new
  // invitation's card.
  if (created) {
    co_return AccessOutcome{
        std::nullopt,
        "Invitation created, but refreshing the list failed: " + shown(detail.error()), created};
  }
  co_return std::move(detail).error();
}

// Two absent tokens count as equal, so a view opened while signed out does not turn stale until
// someone signs in.
bool same_token(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

}  // namespace

// The switch names each kind without a default; the empty string after it is reached just by a
// value outside the enumerators. kind_description works the same way.
std::string_view kind_label(store::RoomKind kind) {
  switch (kind) {
    case store::RoomKind::direct:
      return "1-to-1 call";
    case store::RoomKind::public_:
      return "Public room";
    case store::RoomKind::private_:
      return "Private room";
  }
  return "";
}

std::string_view kind_description(store::RoomKind kind) {
  switch (kind) {
    case store::RoomKind::direct:
      return "You and the first person to join. The same guest can return.";
    case store::RoomKind::public_:
      return "Anyone with the room link can join.";
    case store::RoomKind::private_:
      return "Only invited members and guests can join.";
  }
  return "";
}

// Takes the first message of the error's chain for display and drops the rest. An empty chain
// gives an empty string.
std::string shown(const base::Error& error) {
  auto chain = error.chain();
  return chain.empty() ? std::string() : chain.front();
}

// Builds the view in two steps. The first sets the session copy, both inputs and the
// subscriptions; the second, an update of the finished entity, looks up the current call and
// starts the first Refresh, which reads those inputs and that session. Without a room there is
// nothing to load, and the view opens as the creation form.
kiln::Entity<RoomAccess> RoomAccess::create(std::optional<std::string> room, kiln::App& app) {
  auto entity = app.new_entity_with<RoomAccess>([&](kiln::Context<RoomAccess>& cx) {
    RoomAccess a;
    // This copy of the session is used for the requests and the room link for as long as the view
    // lives. refresh and apply_outcome compare its token with the Shell's to notice a change of
    // account.
    a.snapshot = shell(app).read(app).session;
    a.room = room;
    auto make_input = [&](const char* placeholder, size_t limit) {
      return app.new_entity_with<text_input::TextInput>(
          [&](kiln::Context<text_input::TextInput>& icx) {
            text_input::TextInput input("", placeholder, icx);
            input.max_chars = limit;
            return input;
          });
    };
    a.name_input = make_input("Room name", 64);
    a.email_input = make_input("Their email", 254);
    // One handler serves both fields; the captured flag tells on_input which of them sent the
    // event.
    for (bool email : {false, true}) {
      a.subscriptions.push_back(cx.template subscribe<text_input::TextInputEvent>(
          email ? a.email_input : a.name_input,
          [email](RoomAccess& me, kiln::Entity<text_input::TextInput>,
                  const text_input::TextInputEvent& event,
                  kiln::Context<RoomAccess>& cx) { me.on_input(email, event, cx); }));
    }
    // Any Shell change runs refresh, which covers both a new token and a call that started or
    // ended.
    a.subscriptions.push_back(
        cx.observe(shell(app), [](RoomAccess& me, kiln::Entity<Shell>,
                                  kiln::Context<RoomAccess>& cx) { me.refresh(cx); }));
    return a;
  });
  entity.update(app, [](RoomAccess& a, kiln::Context<RoomAccess>& cx) {
    a.sync_call(cx);
    if (a.room) a.submit({Kind::Refresh, {}}, cx);
  });
  return entity;
}

// Needs a token and either no account record in the Shell or one of kind "user". An account of
// another kind, such as a guest, is refused.
bool RoomAccess::can_create_rooms(kiln::App& app) const {
  const Shell& s = shell(app).read(app);
  return s.session.token && (!s.account || s.account->kind == "user");
}

// False until details are loaded, since the owner's id comes from them. submit therefore refuses
// owner actions in a view whose first Refresh failed, while Refresh itself stays possible.
bool RoomAccess::is_owner(kiln::App& app) const {
  if (!detail) return false;
  const Shell& s = shell(app).read(app);
  return s.account && s.account->kind == "user" && s.account->id == detail->room.owner;
}

std::string RoomAccess::room_link() const {
  if (!room) return {};
  return fenla_desktop::room_link(link_origin(snapshot), *room);
}

// The copied text itself is remembered, not which button was pressed. render compares it with each
// link it draws, so one button at a time reads "Copied", and copying another link moves the mark.
void RoomAccess::copy(std::string text, kiln::Context<RoomAccess>& cx) {
  if (stale) return;
  cx.app().platform().write_to_clipboard(kiln::ClipboardItem::text(text));
  copied = std::move(text);
  cx.notify();
}

void RoomAccess::choose_kind(store::RoomKind k, kiln::Context<RoomAccess>& cx) {
  // submit has already handed the chosen kind to the running request, so a change now would show a
  // kind other than the one being created.
  if (pending) return;
  kind = k;
  cx.notify();
}

// Removal takes two clicks: the first stores the member in confirm, and the next drawing passes
// confirming as true for that row. Since confirm holds a single action, asking about a second
// member or about closing the room replaces the first question.
void RoomAccess::on_remove_click(const std::string& member_id, bool confirming,
                                 kiln::Context<RoomAccess>& cx) {
  if (pending) return;
  if (confirming) {
    submit({Kind::RemoveMember, member_id}, cx);
    return;
  }
  // A member already marked revoked is submitted at once, because access is gone and the click
  // just repeats the disconnect. The mark is looked up in the current details, so without details,
  // or with an unknown id, the click asks for confirmation.
  bool revoked = false;
  if (detail) {
    for (const auto& m : detail->members) revoked = revoked || (m.id == member_id && m.revoked);
  }
  if (revoked) {
    submit({Kind::RemoveMember, member_id}, cx);
    return;
  }
  confirm = ConfirmAction{ConfirmAction::Kind::RemoveMember, member_id};
  cx.notify();
}

// The same two steps as on_remove_click: the first click arms confirm, the second submits. submit
// clears confirm, so after a failed close the button starts again from its first step.
void RoomAccess::on_close_click(bool confirming, kiln::Context<RoomAccess>& cx) {
  if (pending) return;
  if (confirming) {
    submit({Kind::CloseRoom, {}}, cx);
    return;
  }
  confirm = ConfirmAction{ConfirmAction::Kind::CloseRoom, {}};
  cx.notify();
}

void RoomAccess::cancel_confirm(kiln::Context<RoomAccess>& cx) {
  confirm.reset();
  cx.notify();
}

// Enter does what the button beside the field does: it invites from the email field and creates
// from the name field. submit makes its own checks, so a key press while the button is inactive is
// refused there.
void RoomAccess::on_input(bool email, text_input::TextInputEvent event,
                          kiln::Context<RoomAccess>& cx) {
  switch (event) {
    case text_input::TextInputEvent::Changed:
      cx.notify();
      break;
    case text_input::TextInputEvent::Submit:
      submit({email ? Kind::InviteByEmail : Kind::Create, {}}, cx);
      break;
    case text_input::TextInputEvent::Cancel:
      close_window(cx.app(), cx.entity_id());
      break;
  }
}

void RoomAccess::close_window(kiln::App& app, kiln::EntityId self) {
  // Once the event that asked for it has been dispatched: the window must outlive its dispatch.
  app.spawn([self](kiln::AsyncApp cx) -> base::async::Task<void> {
       (void)cx.update([&](kiln::App& app) {
         // The window is looked up by its view when the task runs, so one that has already gone by
         // then is simply not found.
         if (kiln::Window* w = app.window_showing(self)) w->remove_window();
       });
       co_return;
     })
      .detach();
}

// A changed token makes the view stale for good: nothing here sets the flag back. Details,
// invitation card, question and links belong to the former account and are dropped together, so
// that render has nothing of them left to show. sync_call comes before load, because load works on
// the call that sync_call picks.
void RoomAccess::refresh(kiln::Context<RoomAccess>& cx) {
  const Shell& s = shell(cx.app()).read(cx.app());
  if (!same_token(s.session.token, snapshot.token)) {
    stale = true;
    detail.reset();
    created.reset();
    confirm.reset();
    links.clear();
    error = kAccountChanged;
  }
  sync_call(cx);
  load(cx);
  cx.notify();
}

void RoomAccess::sync_call(kiln::Context<RoomAccess>& cx) {
  kiln::App& app = cx.app();
  const Shell& s = shell(app).read(app);
  std::optional<kiln::Entity<call::Call>> now;
  // The Shell's call counts just when it is in this view's room; a call in another room is treated
  // as no call.
  if (room && s.call && s.call->read(app).room_id == *room) now = s.call;
  // Returning when nothing changed keeps the present observation in place. Otherwise each Shell
  // change would subscribe to the same call anew.
  if (!now && !call) return;
  if (now && call && now->entity_id() == call->entity_id()) return;
  // The old observation is dropped before the call it belongs to is replaced, so a call that was
  // left no longer triggers load or a redraw.
  call_observation = kiln::Subscription();
  call.reset();
  if (!now) return;
  call = now;
  call_observation =
      cx.observe(*now, [](RoomAccess& me, kiln::Entity<call::Call>, kiln::Context<RoomAccess>& cx) {
        me.load(cx);
        cx.notify();
      });
}

// Fetches the people list for a connected call in this room, and can be called at any time: it
// returns when there is nothing to do. The counters belong to one call, identified by people_call.
// For that call it stops while a read runs, once one has succeeded, or after three attempts;
// another call starts the count from zero.
void RoomAccess::load(kiln::Context<RoomAccess>& cx) {
  kiln::App& app = cx.app();
  if (!room || !call || call->read(app).phase != call::Phase::connected) return;
  const kiln::EntityId c = call->entity_id();
  if (people_call == c) {
    if (people_loading || people_done || people_attempts > 2) return;
  } else {
    people_call = c;
    people_attempts = 0;
    people_loading = false;
    people_done = false;
  }
  // Checked after the counters were set for the new call, so a load refused during an action costs
  // no attempt. apply_outcome calls load again once the details are in.
  if (pending || stale || closed) return;
  people_loading = true;
  ++people_attempts;
  // Two marks travel with the request. The generation tells apply_people whether this is still the
  // latest read, and the epoch whether the details were replaced while it ran.
  const uint64_t generation = ++people_generation;
  cx.spawn([server = snapshot.server, token = snapshot.token, room_id = *room, c, generation,
            epoch = detail_epoch](kiln::WeakEntity<RoomAccess> me,
                                  kiln::AsyncApp cx) -> base::async::Task<void> {
      std::string path = "/rooms/" + auth::path_segment(room_id);
      auto request = auth::api_request(server, token, path, std::nullopt, "GET");
      auto answer = co_await std::move(request);
      std::optional<std::vector<Person>> people;
      bool failed = !answer.ok();
      if (!failed) {
        auto read = auth::read_detail(*answer);
        failed = !read.ok();
        if (read.ok()) people = std::move(read->people);
      }
      // The wait comes before the view hears of the failure, so people_loading stays true
      // meanwhile and other calls to load cannot start a read early.
      if (failed) co_await cx.timer(kPeopleRetry);
      (void)me.update(cx, [&](RoomAccess& a, kiln::Context<RoomAccess>& acx) {
        a.apply_people(std::move(people), c, generation, epoch, acx);
      });
    }).detach();
}

void RoomAccess::apply_people(std::optional<std::vector<Person>> result, kiln::EntityId c,
                              uint64_t generation, uint64_t epoch, kiln::Context<RoomAccess>& cx) {
  // An answer is ignored when the view has moved to another call or a later read was started. It
  // must leave people_loading alone then, as that flag belongs to the later read.
  if (people_call != c || people_generation != generation) return;
  people_loading = false;
  // An unchanged epoch means the details are the ones present when the read began, so the list may
  // be put into them. Reading is done only when there are details and a list; otherwise the
  // attempt counts as used.
  if (detail_epoch == epoch) {
    if (detail && result) {
      detail->people = std::move(result);
      people_done = true;
    }
  } else if (people_attempts > 0) {
    --people_attempts;
  }
  // Starts the next try if one is still due; load itself decides, from the flag and count just
  // updated.
  load(cx);
  cx.notify();
}

// The single entry for actions on the server. It refuses silently when another action runs, the
// view is stale or closed, or the user may not do this; an empty name or email sets an error
// instead. After that it sets pending, clears the old messages and the question, and starts
// run_action. apply_outcome ends the action.
void RoomAccess::submit(RoomAccessAction action, kiln::Context<RoomAccess>& cx) {
  if (pending || stale || closed) return;
  kiln::App& app = cx.app();
  if (action.kind == Kind::Refresh && !room) return;
  if (action.kind == Kind::Create && !can_create_rooms(app)) return;
  // The remaining kinds are the owner's. The check is here and not just in render, because dimmed
  // buttons still pass their clicks on.
  if (action.kind != Kind::Refresh && action.kind != Kind::Create && !is_owner(app)) return;
  std::string name = text_input::trimmed_text(name_input, app);
  std::string email = text_input::trimmed_text(email_input, app);
  if (action.kind == Kind::Create && name.empty()) {
    error = "Enter a room name.";
    cx.notify();
    return;
  }
  if (action.kind == Kind::InviteByEmail && email.empty()) {
    error = "Enter the email to send the invitation to.";
    cx.notify();
    return;
  }
  pending = true;
  error.reset();
  notice.reset();
  confirm.reset();
  cx.notify();
  // The task works on copies, so typing during the request does not alter it. It holds the view
  // weakly: when the window is closed meanwhile, the request runs on and its result is dropped.
  cx.spawn([action, server = snapshot.server, token = snapshot.token, room_id = room.value_or(""),
            name = std::move(name), email = std::move(email), k = kind](
               kiln::WeakEntity<RoomAccess> me, kiln::AsyncApp cx) -> base::async::Task<void> {
      auto task = run_action(action, server, token, room_id, name, email, k);
      auto result = co_await std::move(task);
      (void)me.update(cx, [&](RoomAccess& a, kiln::Context<RoomAccess>& acx) {
        a.apply_outcome(action, std::move(result), acx);
      });
    }).detach();
}

void RoomAccess::apply_outcome(const RoomAccessAction& action, base::Result<AccessOutcome> result,
                               kiln::Context<RoomAccess>& cx) {
  kiln::App& app = cx.app();
  auto shell_entity = shell(app);
  // A result for a former account must change neither this view nor the Shell's room list, so it
  // is dropped before anything is stored.
  if (stale || !same_token(shell_entity.read(app).session.token, snapshot.token)) return;
  pending = false;
  if (!result.ok()) {
    // The Shell is given the token the request was made with, not its current one. When it reports
    // a refusal, the view turns stale and takes no further action.
    const bool refused = shell_entity.update(app, [&](Shell& s, kiln::Context<Shell>& scx) {
      return s.check_unauthorized(result.error(), snapshot.token, scx);
    });
    if (refused) stale = true;
    error = shown(result.error());
    cx.notify();
    return;
  }
  AccessOutcome& outcome = *result;
  // A message can come with new details, as after a failed removal, or with a new invitation. It
  // is shown as an error and keeps the notice below from claiming success.
  error = outcome.message;
  if (!outcome.detail) {
    // No details and no message means success for CloseRoom alone. The room is then removed from
    // the Shell's list and closed in the home window, while its id stays set here, so render
    // reaches the "Room closed" text.
    if (!outcome.message && action.kind == Kind::CloseRoom) {
      closed = true;
      detail.reset();
      created.reset();
      if (room) {
        shell_entity.update(
            app, [&](Shell& s, kiln::Context<Shell>& scx) { s.forget_room(*room, scx); });
        close_room_in_home(app, *room);
      }
    }
  } else {
    Detail d = std::move(*outcome.detail);
    // Read before the id is stored: it is false just after Create, when the creation form becomes
    // the view of the new room and the home window is told to open it.
    const bool had_room = room.has_value();
    room = d.room.id;
    kind = d.room.kind;
    if (action.kind == Kind::Refresh || action.kind == Kind::Create)
      text_input::set_input_text(name_input, app, d.room.name);
    shell_entity.update(app,
                        [&](Shell& s, kiln::Context<Shell>& scx) { s.store_room(d.room, scx); });
    // Links are kept just for invitations the server still lists. When one was accepted, say hash
    // "a" is no longer among the invites, its link goes and so does the card if it shows that
    // invitation. A card without a hash cannot be matched and stays. An invitation made by this
    // action is stored further down, after this cleaning.
    std::set<std::string> hashes;
    for (const auto& i : d.invites) hashes.insert(i.hash);
    std::erase_if(links, [&](const auto& entry) { return !hashes.count(entry.first); });
    if (created && created->hash && !hashes.count(*created->hash)) created.reset();
    // Tells apply_people that a read begun before this point belongs to older details.
    ++detail_epoch;
    // The people list has three cases. Without one in the answer, the earlier list is carried
    // over. With one during a connected call, the list counts as that call's read, so load starts
    // no other. With one outside a connected call, people_call is cleared, so that a call
    // connecting later reads afresh and a read still under way is ignored.
    if (!d.people) {
      if (detail) d.people = detail->people;
    } else if (call && call->read(app).phase == call::Phase::connected) {
      if (people_call != call->entity_id()) {
        people_attempts = 0;
        people_loading = false;
      }
      people_call = call->entity_id();
      people_done = true;
    } else {
      if (people_call) {
        people_attempts = 0;
        people_loading = false;
      }
      people_call.reset();
      people_done = false;
    }
    detail = std::move(d);
    // Comes after the new details are stored, because apply_people can use a list only when there
    // are details to put it in.
    load(cx);
    if (!had_room) open_room_in_home(app, *room);
  }
  if (!outcome.message) {
    switch (action.kind) {
      case Kind::Refresh:
        notice = "Room access refreshed.";
        break;
      case Kind::Create:
        notice = "Room created.";
        break;
      case Kind::Keep:
        notice = "Room kept. Its link no longer expires.";
        break;
      case Kind::RevokeInvitation:
        notice = "Invitation revoked.";
        // Link and card are dropped here even if the reloaded list should still contain the hash,
        // which the cleaning above would have kept.
        links.erase(action.payload);
        if (created && created->hash == action.payload) created.reset();
        break;
      case Kind::RemoveMember:
        notice = "Access removed.";
        break;
      case Kind::CloseRoom:
        notice = "Room closed.";
        break;
      default:
        break;
    }
  }
  // The link is kept under its hash, so the row of that invitation in the list can offer it again
  // after another card replaces this one. Clearing copied makes the new card's button start as
  // "Copy link".
  if (outcome.created) {
    if (outcome.created->hash) links[*outcome.created->hash] = outcome.created->url;
    if (outcome.created->email) text_input::clear_input(email_input, app);
    created = std::move(outcome.created);
    copied.reset();
  }
  cx.notify();
}

// Brings forward the window already showing this room, with a Refresh unless an action runs there,
// or else opens a new one. Stale and closed views are passed over, since they can no longer act.
// An absent room matches a creation form still open; once that form has created its room it
// carries an id, and the next request gets a new form.
void open_room_access(kiln::App& app, std::optional<std::string> room) {
  for (kiln::WindowId id : app.windows()) {
    kiln::Window* w = app.window(id);
    if (!w || w->removed()) continue;
    // The pointer form of any_cast gives null for a window with another kind of root, so such
    // windows are skipped without an exception.
    auto* root = std::any_cast<kiln::Entity<RoomAccess>>(&w->root().handle);
    if (!root) continue;
    const RoomAccess& a = root->read(app);
    if (a.room != room || a.stale || a.closed) continue;
    w->activate_window();
    if (!a.pending) {
      root->update(app, [](RoomAccess& me, kiln::Context<RoomAccess>& cx) {
        me.submit({Kind::Refresh, {}}, cx);
      });
    }
    return;
  }
  app.defer([room = std::move(room)](kiln::App& app) {
    kiln::WindowOptions options;
    const kiln::Size size{540, 650};
    auto display = app.primary_display();
    options.window_bounds = kiln::WindowBounds::windowed(
        display ? kiln::Bounds::centered(display->bounds(), size) : kiln::Bounds{{0, 0}, size});
    options.titlebar = kiln::TitlebarOptions{.title = room ? "Room access" : "New room",
                                             .appears_transparent = true};
    // The strip under the transparent title bar moves the window, as a title bar does.
    options.titlebar_opaque = true;
    options.window_min_size = kiln::Size{460, 420};
    auto opened = app.open_window<RoomAccess>(options, [&](kiln::Window& w, kiln::App& app) {
      auto view = RoomAccess::create(room, app);
      // Just the creation form draws the name field, so only there does it take the focus.
      if (!room) text_input::focus_input(view.read(app).name_input, w, app);
      return view;
    });
    if (!opened.ok()) log().warn("open room access: {}", opened.error().to_string());
  });
}

// Lists the people with access who are not active in the call. A person can have several members
// in it: one that is not away makes them present, so with one away and one active they are left
// out. With away members alone they are listed as away, and with no member as neither. An unknown
// people list gives an empty result.
std::vector<AbsentPerson> absent_people(kiln::App& app, const Detail& detail, const call::Call& c) {
  std::vector<AbsentPerson> out;
  if (!detail.people) return out;
  auto members = c.all_members();
  for (const Person& p : *detail.people) {
    bool present = false, away = false;
    for (const auto& m : members) {
      const call::Member& member = m.read(app);
      if (call::principal_of(member.identity) != p.id) continue;
      if (member.away) {
        away = true;
      } else {
        present = true;
      }
    }
    if (present) continue;
    AbsentPerson a{p.id, p.name, away, std::nullopt};
    if (auto it = c.poked.find(p.id); it != c.poked.end())
      a.poke = static_cast<uint8_t>(it->second);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace fenla_desktop::rooms

namespace fenla_desktop::rooms {

namespace {

using kiln::Div;
using kiln::div;
using kiln::px;
using kiln::relative;

constexpr kiln::Rgba kWindowBackground = kiln::rgb(0x141519);
constexpr kiln::Rgba kFieldBackground = kiln::rgb(0x0F1013);
constexpr kiln::Rgba kLine = kiln::rgb(0x24262D);
constexpr float kDimmed = 0.45f;

// The zero minimum width lets the text shrink below its natural width in a row, so a long name or
// link is cut off instead of pushing the buttons out.
Div single_line(std::string text) {
  return div().whitespace_nowrap().overflow_hidden().min_w(px(0)).child(std::move(text));
}

// One line high wherever it stands; in a row, the caller lets it take the room left.
Div input_field(const kiln::Entity<text_input::TextInput>& input) {
  return div()
      .flex_none()
      .min_w(px(0))
      .h(px(36))
      .padding_x(px(11))
      .flex()
      .flex_row()
      .items_center()
      .rounded(8)
      .bg(kFieldBackground)
      .border(1)
      .border_color(kLine)
      .child(input);
}

// A list row: the name over a muted status line, then the row's buttons.
Div person_row(std::string name, std::string status) {
  return div().flex().flex_row().items_center().gap(px(10)).child(
      div()
          .flex()
          .flex_col()
          .flex_1()
          .min_w(px(0))
          .child(single_line(std::move(name)))
          .child(ui::muted_text_formatted(std::move(status))));
}

// A control drawn at 0.45 while actions are refused; its click still arrives and is refused.
Div dim_unless(Div d, bool enabled) {
  if (enabled) return d;
  return div().flex().flex_none().opacity(kDimmed).child(std::move(d));
}

}  // namespace

// Draws one of five contents, tested in this order: stale, closed, creation form, details missing,
// and the full room. The order matters, because a closed view still has its room id but no
// details, and would otherwise be reported as failed to load.
kiln::AnyElement RoomAccess::render(kiln::Window&, kiln::Context<RoomAccess>& cx) {
  kiln::App& app = cx.app();
  const bool enabled = actions_enabled();
  // Wraps a function as a click listener of this view; act builds on it for buttons that just
  // submit an action. Captured values are those of the frame in which the button was drawn.
  auto click = [&](auto fn) {
    return cx.listener([fn = std::move(fn)](RoomAccess& me, const kiln::ClickEvent&, kiln::Window&,
                                            kiln::Context<RoomAccess>& cx) { fn(me, cx); });
  };
  auto act = [&](Kind k, std::string payload = {}) {
    return click([k, payload](RoomAccess& me, kiln::Context<RoomAccess>& cx) {
      me.submit({k, payload}, cx);
    });
  };

  Div content = div().flex().flex_col().gap(px(14));
  if (stale) {
    content = std::move(content).child(
        ui::muted_text("Sign in to the intended account, then reopen Room access."));
  } else if (closed) {
    content = std::move(content)
                  .child(ui::title_text("Room closed"))
                  .child(ui::muted_text(
                      "The link no longer admits anyone. Your local call history is kept."));
  } else if (!room) {
    const bool can_create = can_create_rooms(app);
    content = std::move(content)
                  .child(ui::title_text("Create a room"))
                  .child(input_field(name_input))
                  .child(div()
                             .flex()
                             .flex_row()
                             .gap(px(8))
                             .child(ui::button("private", "Private room", ui::Icon::Users,
                                               kind == store::RoomKind::private_ ? Ui::Primary
                                                                                 : Ui::Secondary,
                                               false)
                                        .on_click(click([](RoomAccess& me, auto& cx) {
                                          me.choose_kind(store::RoomKind::private_, cx);
                                        })))
                             .child(ui::button("public", "Public room", ui::Icon::Users,
                                               kind == store::RoomKind::public_ ? Ui::Primary
                                                                                : Ui::Secondary,
                                               false)
                                        .on_click(click([](RoomAccess& me, auto& cx) {
                                          me.choose_kind(store::RoomKind::public_, cx);
                                        }))))
                  .child(ui::muted_text(kind_description(kind)));
    if (!can_create) {
      content =
          std::move(content)
              .child(ui::muted_text("Sign in with an account to create rooms."))
              .child(ui::button("signin", "Sign in", ui::Icon::LogIn, Ui::Secondary, false)
                         .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
                           shell(app).update(app, [](Shell& s, kiln::Context<Shell>& scx) {
                             s.request_sign_in(scx);
                           });
                         }));
    }
    const char* create_label = pending ? "Creating…" : "Create room";
    // Unlike the dimmed controls further down, this one has no click handler at all while creating
    // is not possible.
    Div create =
        enabled && can_create
            ? ui::button("create", create_label, ui::Icon::Plus, Ui::Primary, false)
                  .on_click(act(Kind::Create))
            : ui::inactive_button("create", create_label, ui::Icon::Plus, Ui::Primary, false)
                  .opacity(kDimmed);
    content = std::move(content).child(div().flex().flex_row().child(std::move(create)));
  } else if (!detail) {
    content = std::move(content).child(
        ui::muted_text(pending ? "Loading room…" : "Room details could not be loaded."));
  } else {
    const store::SavedRoom& r = detail->room;
    const bool owner = is_owner(app);
    const std::string link = room_link();
    content = std::move(content)
                  .child(ui::title_text_formatted(r.name))
                  .child(ui::muted_text_formatted(
                      fmt::format("{}. {}", kind_label(r.kind), kind_description(r.kind))))
                  .child(div()
                             .flex()
                             .flex_row()
                             .items_center()
                             .gap(px(8))
                             .child(single_line(link).flex_1().text_size(px(12)).text_color(
                                 ui::palette::kFaint))
                             .child(ui::button("room-link",
                                               copied == link ? "Copied" : "Copy room address",
                                               ui::Icon::Link, Ui::Secondary, true)
                                        .on_click(click([link](RoomAccess& me, auto& cx) {
                                          me.copy(link, cx);
                                        }))));
    if (r.expires) {
      // A negative time is shown as zero, so the day and time labels are not given a value below
      // it.
      const int64_t at = std::max<int64_t>(*r.expires, 0);
      content = std::move(content).child(ui::muted_text_formatted(
          fmt::format("Available until {} at {} if unused. Active calls stay open.",
                      store::day_label(at), store::time_of_day(at))));
      if (owner) {
        content = std::move(content).child(div().flex().flex_row().child(
            dim_unless(ui::button("keep-room", "Keep as room", ui::Icon::Plus, Ui::Secondary, true)
                           .on_click(act(Kind::Keep)),
                       enabled)));
      }
    }
    const bool is_private = r.kind == store::RoomKind::private_;
    if (is_private) {
      content = std::move(content).child(
          ui::muted_text("The room address is for people who already have access."));
    }
    if (call) {
      const call::Call& c = call->read(app);
      auto absent = absent_people(app, *detail, c);
      // Shown just to someone taking part: the call must be connected, the user not away in
      // another one, and at least one person absent.
      if (c.phase == call::Phase::connected && !c.away && !absent.empty()) {
        content = std::move(content)
                      .child(ui::title_text("Not in the call"))
                      .child(ui::muted_text(
                          "A poke reaches someone who is in another call: their Fenla chimes and "
                          "offers to bring them here."));
        for (size_t i = 0; i < absent.size(); ++i) {
          const AbsentPerson& p = absent[i];
          std::string status = p.away ? "Stepped away into another call" : "Can join this room";
          std::string label = "Poke";
          ui::Icon glyph = ui::Icon::BellRing;
          Ui button_kind = Ui::Primary;
          // With no poke yet, the defaults above stand. A poke under way changes the label but
          // keeps the status line; the two finished states replace both.
          if (p.poke) {
            button_kind = Ui::Secondary;
            switch (static_cast<call::PokeState>(*p.poke)) {
              case call::PokeState::poking:
                label = "Poking…";
                break;
              case call::PokeState::poked:
                label = "Poked";
                glyph = ui::Icon::Check;
                status = "Poked. They can join from the card by their call.";
                break;
              case call::PokeState::not_in_call:
                label = "Not reached";
                status =
                    "Not in a call now, so a poke can't reach them yet. Send them the room "
                    "address.";
                break;
            }
          }
          content = std::move(content).child(
              person_row(p.name, status)
                  .child(ui::row_button("poke", i, label, glyph, button_kind)
                             .on_click([call = *call, id = p.id, name = p.name](
                                           const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
                               call.update(app, [&](call::Call& c, kiln::Context<call::Call>& ccx) {
                                 c.poke(id, name, ccx);
                               });
                             })));
        }
      }
    }
    if (!owner) {
      if (is_private) {
        content = std::move(content).child(
            ui::muted_text("Ask the room owner to invite someone or change access."));
      }
    } else {
      // Builds the card of the newest invitation. It reads created without a check, so both uses
      // below test it first; they place the card under the control that made it, by whether it has
      // an email.
      auto card = [&]() -> Div {
        const CreatedInvitation& c = *created;
        const bool one_time = !c.email;
        Div header = div().flex().flex_row().items_center().gap(px(6));
        if (c.emailed)
          header = std::move(header).child(ui::icon(ui::Icon::Check, ui::palette::kLive, 14));
        header = std::move(header).child(ui::title_text_formatted(
            one_time    ? std::string("One-time link ready")
            : c.emailed ? fmt::format("Invitation sent to {}", *c.email)
                        : fmt::format("Invitation ready for {}", *c.email)));
        Div body =
            div()
                .flex()
                .flex_col()
                .p(px(12))
                .rounded(9)
                .bg(kFieldBackground)
                .gap(px(8))
                .child(std::move(header))
                .child(ui::muted_text(
                    one_time    ? "It lets in the first person who opens it. They sign in or "
                                  "make an account, then they're in until you remove them."
                    : c.emailed ? "If it doesn't arrive, copy the link and send it another way. It "
                                  "works once, and only for that email."
                                : "The email didn't go out. Copy the link and send it yourself; it "
                                  "works once, and only for that email."));
        if (one_time) {
          body = std::move(body).child(
              single_line(c.url).text_size(px(12)).text_color(ui::palette::kMuted));
        }
        const bool is_copied = copied == c.url;
        body = std::move(body).child(div().flex().flex_row().child(
            ui::button("copy-invitation", is_copied ? "Copied" : "Copy link",
                       is_copied ? ui::Icon::Check : ui::Icon::Copy,
                       c.email && c.emailed ? Ui::Secondary : Ui::Primary, c.emailed)
                .on_click(click([url = c.url](RoomAccess& me, auto& cx) { me.copy(url, cx); }))));
        return body;
      };
      if (is_private) {
        content = std::move(content)
                      .child(ui::title_text("Invite someone"))
                      .child(div()
                                 .flex()
                                 .flex_row()
                                 .gap(px(8))
                                 .child(input_field(email_input).flex_1())
                                 .child(dim_unless(ui::button("member-invite", "Send invitation",
                                                              ui::Icon::Mail, Ui::Primary, false)
                                                       .on_click(act(Kind::InviteByEmail)),
                                                   enabled)))
                      .child(ui::muted_text("Fenla emails them a link that works for that address "
                                            "only. Someone new makes their account with it."));
        if (created && created->email) content = std::move(content).child(card());
        content = std::move(content).child(
            div()
                .flex()
                .flex_col()
                .mt(px(4))
                .items_start()
                .gap(px(6))
                .child(dim_unless(ui::button("guest-link", "Create a one-time link", ui::Icon::Link,
                                             Ui::Secondary, true)
                                      .on_click(act(Kind::OneTimeLink)),
                                  enabled))
                .child(ui::muted_text("Or send a link yourself, in any messenger: it lets in the "
                                      "first person who opens it.")));
        if (created && !created->email) content = std::move(content).child(card());
      }
      if (!detail->members.empty()) {
        content = std::move(content).child(ui::title_text("People"));
        // Counts the drawn rows apart from the list position, because the owner's entry is skipped
        // and the button ids should still run without a gap.
        size_t row = 0;
        for (const Member& m : detail->members) {
          if (m.id == r.owner) continue;
          const bool confirming = confirm && confirm->kind == ConfirmAction::Kind::RemoveMember &&
                                  confirm->member_id == m.id;
          std::string label = m.revoked    ? "Disconnect again"
                              : confirming ? "Confirm removal"
                                           : "Remove";
          // For a revoked member the question is ignored in colour, label and click alike:
          // "Disconnect again" needs no confirmation, and on_remove_click submits it directly.
          Ui k = confirming && !m.revoked ? Ui::Danger : Ui::Secondary;
          content = std::move(content).child(
              person_row(m.name, fmt::format("{}{}", m.kind == "guest" ? "Guest" : "Member",
                                             m.revoked ? " · access removed" : ""))
                  .child(dim_unless(
                      ui::row_button("remove-member", row, label, std::nullopt, k)
                          .on_click(click([id = m.id, confirming = confirming && !m.revoked](
                                              RoomAccess& me, auto& cx) {
                            me.on_remove_click(id, confirming, cx);
                          })),
                      enabled)));
          ++row;
        }
      }
      if (!detail->invites.empty()) {
        content = std::move(content).child(ui::title_text("Not accepted yet"));
        for (size_t i = 0; i < detail->invites.size(); ++i) {
          const Invitation& inv = detail->invites[i];
          Div line =
              person_row(inv.email.value_or("One-time link"),
                         fmt::format("{} · expires {}",
                                     inv.email ? "Invited by email" : "For whoever opens it first",
                                     store::day_label(std::max<int64_t>(inv.expires, 0))));
          // The copy button needs the link, which apply_outcome stores when this view creates the
          // invitation. Other listed invitations can be revoked here but not copied.
          if (auto it = links.find(inv.hash); it != links.end()) {
            const bool is_copied = copied == it->second;
            line = std::move(line).child(
                ui::row_button("copy-invite", i, is_copied ? "Copied" : "Copy link",
                               is_copied ? ui::Icon::Check : ui::Icon::Copy, Ui::Secondary)
                    .on_click(
                        click([url = it->second](RoomAccess& me, auto& cx) { me.copy(url, cx); })));
          }
          line = std::move(line).child(
              dim_unless(ui::row_button("revoke-invite", i, "Revoke", std::nullopt, Ui::Secondary)
                             .on_click(act(Kind::RevokeInvitation, inv.hash)),
                         enabled));
          content = std::move(content).child(std::move(line));
        }
      }
      // Read once for the frame, so the label, the colour and the value given to on_close_click
      // agree: the click that closes the room is one on a button that said "Confirm".
      const bool confirming_close = confirm && confirm->kind == ConfirmAction::Kind::CloseRoom;
      content = std::move(content).child(
          div()
              .mt(px(12))
              .border_t(1)
              .border_color(kLine)
              .pt(px(14))
              .flex()
              .flex_col()
              .items_start()
              .gap(px(8))
              .child(dim_unless(
                  ui::button("close-room",
                             confirming_close ? "Confirm: close for everyone" : "Close room",
                             ui::Icon::Trash2, confirming_close ? Ui::Danger : Ui::Secondary, false)
                      .on_click(click([confirming_close](RoomAccess& me, auto& cx) {
                        me.on_close_click(confirming_close, cx);
                      })),
                  enabled))
              .child(ui::muted_text("Closes the room and disconnects everyone. Local history stays "
                                    "on this computer.")));
    }
  }

  // The empty 40-pixel strip at the top leaves room for the transparent title bar that
  // open_room_access asks for. The scrolling part takes the remaining height, and its zero minimum
  // height lets it shrink so that the status line and footer stay in view.
  Div root = div()
                 .size_full()
                 .bg(kWindowBackground)
                 .text_color(ui::palette::kText)
                 .text_size(px(13))
                 .flex()
                 .flex_col()
                 .child(div().h(px(40)).flex_none())
                 .child(div()
                            .id("room-access-scroll")
                            .flex_1()
                            .min_h(px(0))
                            .flex_col()
                            .overflow_y_scroll()
                            .pl(px(24))
                            .pr(px(24))
                            .pb(px(18))
                            // As tall as it needs and as wide as the window: it scrolls, never
                            // squeezes its rows.
                            .child(std::move(content).flex_none()));
  // One message at a time: an error goes before "Working…", and that before a notice. submit
  // clears error and notice when an action starts, so an old result does not cover the progress
  // text.
  std::optional<std::pair<std::string, kiln::Rgba>> status;
  if (error) {
    status = {*error, ui::palette::kDanger};
  } else if (pending) {
    status = {"Working…", ui::palette::kAccent};
  } else if (notice) {
    status = {*notice, ui::palette::kMuted};
  }
  if (status) {
    root = std::move(root).child(div()
                                     .id("room-access-status")
                                     .padding_y(px(10))
                                     .padding_x(px(24))
                                     .text_size(px(12))
                                     .text_color(status->second)
                                     .child(status->first));
  }
  Div footer =
      div().flex_none().border_t(1).border_color(kLine).p(px(16)).flex().flex_row().gap(px(8));
  // Refresh remains available when the details failed to load, as it needs just a room id; it is
  // the way to try again from that state.
  if (room && !stale && !closed) {
    footer = std::move(footer).child(
        dim_unless(ui::button("refresh", "Refresh", std::nullopt, Ui::Secondary, false)
                       .on_click(act(Kind::Refresh)),
                   enabled));
  }
  // One Cancel serves both questions, removal and closing, since confirm holds whichever was asked
  // last.
  if (confirm) {
    footer = std::move(footer).child(
        ui::button("cancel-confirm", "Cancel", std::nullopt, Ui::Secondary, false)
            .on_click(click([](RoomAccess& me, auto& cx) { me.cancel_confirm(cx); })));
  }
  footer = std::move(footer)
               .child(div().flex_1())
               .child(ui::button("done", "Done", std::nullopt, Ui::Secondary, false)
                          .on_click(click([](RoomAccess& me, auto& cx) {
                            me.close_window(cx.app(), cx.entity_id());
                          })));
  return kiln::AnyElement(std::move(root).child(std::move(footer)));
}

}  // namespace fenla_desktop::rooms
