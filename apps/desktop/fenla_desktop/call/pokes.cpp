// Pokes: asking another member of the room to come, and being asked to come to another room.
#include <fmt/format.h>

#include "apple/event_source.h"
#include "base/json.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/internal.h"
#include "fenla_desktop/call/shell_access.h"
#include "fenla_desktop/shell/room_tasks.h"

namespace fenla_desktop::call {
namespace {

// How long an outcome stays on the member's button. The same mark blocks another poke, so this is
// also the pause before the next one.
constexpr Duration kPokeMarkLife = std::chrono::seconds(12);
constexpr Duration kInviteLife = std::chrono::seconds(600);

// A missing key, a value that is not a boolean and an answer that is not an object all count as
// false.
bool is_true(const base::json::Value& answer, const char* key) {
  if (!answer.is_object()) return false;
  auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

const char* state_name(std::optional<PokeState> s) {
  if (!s) return "none";
  switch (*s) {
    case PokeState::poking: return "sending";
    case PokeState::poked: return "reached";
    case PokeState::not_in_call: return "not_in_call";
  }
  return "none";
}

}  // namespace

// The entry in poked is both the button's label and the guard against double clicks: it is set
// before the request leaves and lasts until the answer removes it or the mark's time is up.
void Call::poke(const std::string& principal_id, const std::string& name,
                kiln::Context<Call>& cx) {
  if (phase != Phase::connected || away) return;
  if (poked.contains(principal_id)) return;
  poked[principal_id] = PokeState::poking;
  cx.notify();
  // The room id also arrives in poke messages from other people: one path segment, always.
  std::string path = fmt::format("/rooms/{}/poke", auth::path_segment(room_id));
  std::string short_name = first_name(name);
  base::json::Value body = base::json::Value::object();
  body["principal"] = principal_id;
  // One task per principal, so pokes to different people run side by side. Server, token and body
  // are captured by value and do not depend on the call while the request runs.
  poke_tasks[principal_id] = cx.spawn(
      [server = session.server, token = session.token, path = std::move(path),
       body = std::move(body), principal_id, short_name = std::move(short_name)](
          kiln::WeakEntity<Call> me, kiln::AsyncApp cx) mutable -> base::async::Task<void> {
        auto request = auth::api_request(server, token, path, std::move(body), "POST");
        base::Result<base::json::Value> answer = co_await std::move(request);
        auto kept = me.update(cx, [&](Call& c, kiln::Context<Call>& ccx) {
          return c.apply_poke_answer(principal_id, short_name, answer, ccx);
        });
        // No mark was left, or the call is gone, so there is nothing to expire.
        if (!kept.ok() || !*kept) co_return;
        co_await cx.timer(kPokeMarkLife);
        (void)me.update(cx, [&](Call& c, kiln::Context<Call>& ccx) {
          if (c.poked.erase(principal_id) != 0) ccx.notify();
        });
      });
}

// Returns true when a mark stays and the caller must let it expire. A failed request or someone
// already here clears the mark at once, so that person can be poked again right away.
bool Call::apply_poke_answer(const std::string& principal_id, const std::string& short_name,
                             const base::Result<base::json::Value>& answer,
                             kiln::Context<Call>& cx) {
  std::string text;
  uint8_t kind = 0;
  std::optional<PokeState> state;
  if (!answer.ok()) {
    text = fmt::format("Couldn't poke {}: {}", short_name, answer.error().to_string());
    kind = 1;
  } else if (is_true(*answer, "reached")) {
    state = PokeState::poked;
    text = fmt::format("{} is poked", short_name);
  } else if (is_true(*answer, "here")) {
    text = fmt::format("{} is in the call already", short_name);
  } else {
    state = PokeState::not_in_call;
    text = fmt::format("Can't reach {}: not in a call", short_name);
  }
  if (state)
    poked[principal_id] = *state;
  else
    poked.erase(principal_id);
  // Logged before the toast, which moves the text away.
  log().info("poke: {} principal={} state={}", text, principal_id, state_name(state));
  show_flash(*this, Toast{std::move(text), std::nullopt, kind}, cx);
  cx.notify();
  return state.has_value();
}

// Keeps a single invite, the newest. With one from 500 showing, another from 499 is dropped, an
// identical one is ignored, and a different one from 500 or later replaces it and starts a new
// timer.
void Call::receive_poke(PokeInvite invite, kiln::Context<Call>& cx) {
  if (phase == Phase::ended) return;
  if (poke_invite && (*poke_invite == invite || invite.at < poke_invite->at)) return;
  log().info("poked room={} from={}", invite.room_id, invite.from);
  if (auto* sound = apple::NSSound::soundNamed("Glass")) {
    sound->setVolume(0.6f);
    sound->play();
  }
  poke_invite = invite;
  cx.notify();
  poke_invite_task = cx.spawn([invite = std::move(invite)](
                                  kiln::WeakEntity<Call> me,
                                  kiln::AsyncApp cx) -> base::async::Task<void> {
    co_await cx.timer(kInviteLife);
    (void)me.update(cx, [&](Call& c, kiln::Context<Call>& ccx) {
      // The timer clears only the invite it was started for, not one that has since taken its
      // place.
      if (c.poke_invite != invite) return;
      c.poke_invite.reset();
      ccx.notify();
    });
  });
}

// An ending only clears invites up to its own time: one at 500 removes the invite from 500 but
// leaves one from 501, which belongs to a newer poke.
void Call::poke_over(const std::string& room, uint64_t at, kiln::Context<Call>& cx) {
  if (!poke_invite || poke_invite->room_id != room || at < poke_invite->at) return;
  poke_invite.reset();
  poke_invite_task.reset();
  log().info("the call you were poked into is over");
  cx.notify();
}

void Call::join_poked_room(kiln::Context<Call>& cx) {
  // Taken out first, so a second click finds no invite and does not switch rooms twice.
  auto invite = std::exchange(poke_invite, std::nullopt);
  if (!invite) return;
  poke_invite_task.reset();
  cx.notify();
  JoinTarget target{invite->room_id, invite->room_name, false};
  // The switch runs after this call's update is over; if the shell is gone by then, nothing
  // happens.
  cx.app().defer([target = std::move(target)](kiln::App& app) {
    auto s = shell_entity(app);
    if (!s) return;
    s->update(app, [&](Shell& shell, kiln::Context<Shell>& scx) {
      shell.switch_to_room(target, scx);
    });
  });
}

void Call::dismiss_poke(kiln::Context<Call>& cx) {
  if (!poke_invite) return;
  poke_invite.reset();
  poke_invite_task.reset();
  cx.notify();
}

}  // namespace fenla_desktop::call

namespace fenla_desktop {

// Passes a poke on to the current call unless it is for the room already open or its call is known
// to be over. With an ending seen at 900, a poke from 900 is dropped and one from 901 goes
// through.
void Shell::relay_poke(std::string room, std::string room_name, std::string from, uint64_t at,
                       kiln::Context<Shell>& cx) {
  if (!call) return;
  auto& app = cx.app();
  if (call->read(app).room_id == room) return;
  if (auto it = poke_over_at.find(room); it != poke_over_at.end() && it->second >= at) return;
  // An ended second call is moved away first, so that it does not count as a call to go back to
  // below.
  if (second_call && second_call->read(app).phase == call::Phase::ended) {
    leaving_calls.push_back(*std::exchange(second_call, std::nullopt));
    refresh_held_call_name(cx);
  }
  // Compared before room is moved into the invite on the next line.
  const bool back = second_call && second_call->read(app).room_id == room;
  call::PokeInvite invite{std::move(room), std::move(room_name), std::move(from), at, back};
  call->update(app, [&](call::Call& c, kiln::Context<call::Call>& ccx) {
    c.receive_poke(std::move(invite), ccx);
  });
}

void Shell::relay_poke_over(std::string room, uint64_t at, kiln::Context<Shell>& cx) {
  // Noted even without a call, so that a poke arriving after its ending is still dropped. A new
  // room starts at 0, and max() stops a late, older message from lowering the time.
  auto& seen = poke_over_at[room];
  seen = std::max(seen, at);
  if (!call) return;
  call->update(cx.app(), [&](call::Call& c, kiln::Context<call::Call>& ccx) {
    c.poke_over(room, at, ccx);
  });
}

}  // namespace fenla_desktop
