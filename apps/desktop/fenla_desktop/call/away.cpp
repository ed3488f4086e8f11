// Stepping away from a call into another room, holding it, and coming back to it.
#include <fmt/format.h>

#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/internal.h"

namespace fenla_desktop::call {
namespace {
// Wait between two looks of watch_call_on_hold, used only while the engine reports that it is
// reconnecting.
constexpr Duration kHoldWatchPeriod = std::chrono::seconds(2);
}  // namespace

// With `hold` the engine stays connected and what this Mac sends is switched off; mic and camera
// are remembered for come_back. A call that isn't connected, is already away or has no other
// members stays as it is.
void Call::step_away(bool hold, kiln::Context<Call>& cx) {
  if (!hold) {
    leave(true, cx);
    return;
  }
  if (phase != Phase::connected || away || members.empty()) return;
  log().info("stepping away room={}", room_id);
  away = true;
  screens_before_away.clear();
  for (const auto& s : screens) screens_before_away.insert(s.read(cx.app()).key());
  // A microphone open only through the hold key doesn't count: with mic_on and mic_held both true
  // this gives false, so come_back won't open it with no key down.
  mic_before_away = mic_on && !mic_held;
  // Read before the camera is set to off below; a camera still starting counts as on.
  camera_before_away = camera != CameraState::off;
  mic_held = false;
  hold_key_down = false;
  if (hold_started_at) hold_spent = true;
  muted_hint_at.reset();
  poke_invite.reset();
  poke_invite_task.reset();
  engine->set_mic_enabled(false);
  if (camera != CameraState::off) {
    engine->stop_camera();
    camera = CameraState::off;
    me.update(cx.app(), [](Member& m, kiln::Context<Member>& mcx) {
      m.camera.reset();
      mcx.notify();
    });
  }
  engine->stop_screen_share();
  drop_own_screen_video(cx);
  if (auto window = std::exchange(windows.call_window, std::nullopt))
    close_window_later(*window, cx.app());
  // Only a recording with a path is this Mac's own; somebody else's goes on. One still starting
  // has no entry yet, so its flag is checked too.
  if (recording_starting || (recording && recording->path)) {
    engine->stop_recording();
    cx.notify();
  }
  recording_starting = false;
  // The engine is told to stop when it transcribes here or is starting to (null entry). An entry
  // with a model only waits for its download, so dropping it is enough.
  if ((transcriber && transcriber->mine) || (transcript_start && *transcript_start == nullptr))
    engine->stop_transcribing();
  else if (transcript_start && *transcript_start != nullptr)
    transcript_start.reset();
  transcribe_on_connect = false;
  accepted_ask.reset();
  decline_ask(cx);
  engine->set_can_transcribe(std::nullopt);
  engine->set_away(true);
  record_event(me.read(cx.app()).name, store::CallEventKind::stepped_away, cx);
  cx.notify();
  schedule_plan(cx);
}

// Restores the microphone and camera noted by step_away; the screen share, recording and
// transcription it stopped are not restarted.
void Call::come_back(kiln::Context<Call>& cx) {
  if (!away || phase == Phase::ended) return;
  log().info("back in the call room={}", room_id);
  away = false;
  hold_watch.reset();
  engine->set_away(false);
  engine->set_mic_enabled(mic_before_away);
  // step_away left the camera off, so a toggle is the way back on, and it is skipped for a user
  // who had no camera running.
  if (camera_before_away) toggle_camera(cx);
  mic_before_away = false;
  camera_before_away = false;
  cx.defer([](Call& c, kiln::Context<Call>& cx) { c.update_can_transcribe(cx); });
  record_event(me.read(cx.app()).name, store::CallEventKind::came_back, cx);
  show_flash(*this, Toast{fmt::format("Back in {}", room_name), std::nullopt, 0}, cx);
  cx.notify();
  schedule_plan(cx);
}

// Leaves a held call once nobody else is in it. Storing the new task drops, and so cancels, an
// earlier watch.
void Call::watch_call_on_hold(kiln::Context<Call>& cx) {
  if (!away || !members.empty() || phase == Phase::ended) return;
  hold_watch = cx.spawn([](kiln::WeakEntity<Call> me, kiln::AsyncApp cx) -> base::async::Task<void> {
    for (;;) {
      // 0: the watch is over; 1: wait and look again; 2: leave.
      auto step = me.update(cx, [](Call& c, kiln::Context<Call>&) -> int {
        // Asked anew each round, since the user may return or somebody may join during the wait.
        // The first look comes without a wait: reconnecting at 0 s and 2 s but not at 4 s, with
        // nobody there, the call is left at 4 s.
        if (!c.away || !c.members.empty() || c.phase == Phase::ended) return 0;
        return c.engine && c.engine->reconnecting() ? 1 : 2;
      });
      if (!step.ok() || *step == 0) co_return;
      if (*step == 2) {
        (void)me.update(cx, [](Call& c, kiln::Context<Call>& ccx) {
          // The task is the watch itself: leaving must not drop it under its own feet.
          auto self = std::exchange(c.hold_watch, std::nullopt);
          c.leave(true, ccx);
          if (self) self->detach();
        });
        co_return;
      }
      co_await cx.timer(kHoldWatchPeriod);
    }
  });
}

}  // namespace fenla_desktop::call

namespace fenla_desktop {

// Copies the held call's room name into the current call, or clears it when none is held. Run it
// after second_call or call changes; an unchanged name causes no redraw.
void Shell::refresh_held_call_name(kiln::Context<Shell>& cx) {
  if (!call) return;
  std::optional<std::string> held;
  if (second_call) held = second_call->read(cx.app()).room_name;
  call->update(cx.app(), [&](call::Call& c, kiln::Context<call::Call>& ccx) {
    if (c.held_call_name == held) return;
    c.held_call_name = held;
    ccx.notify();
  });
}

// Keeps at most one call on hold beside the current one. In A with B held, going to B swaps the
// two; going to C leaves A for good, because B already has the hold place.
void Shell::switch_to_room(JoinTarget target, kiln::Context<Shell>& cx) {
  auto& app = cx.app();
  if (!session.token) return;
  if (!call) {
    start_call(std::move(target), cx);
    return;
  }
  if (call->read(app).room_id == target.room_id) return;
  if (second_call && second_call->read(app).phase == call::Phase::ended) {
    leaving_calls.push_back(*std::exchange(second_call, std::nullopt));
    refresh_held_call_name(cx);
  }
  // Taken out before `hold` is worked out: this frees the hold place, so the current call can move
  // into it.
  std::optional<kiln::Entity<call::Call>> resumed;
  if (second_call && second_call->read(app).room_id == target.room_id)
    resumed = std::exchange(second_call, std::nullopt);
  const auto& current = call->read(app);
  // The same conditions under which step_away really holds; if they drifted apart, second_call
  // could keep a call that never stepped away.
  const bool hold = current.phase == call::Phase::connected && !current.away &&
                    !current.members.empty() && !second_call;
  const bool regular = current.regular;
  auto old = *std::exchange(call, std::nullopt);
  old.update(app, [&](call::Call& c, kiln::Context<call::Call>& ccx) { c.step_away(hold, ccx); });
  if (hold)
    second_call = old;
  else
    leaving_calls.push_back(old);
  if (resumed) {
    call = resumed;
    resumed->update(app, [](call::Call& c, kiln::Context<call::Call>& ccx) { c.come_back(ccx); });
    // Only now, as the name is written into whichever call is current.
    refresh_held_call_name(cx);
    cx.notify();
    return;
  }
  start_call(std::move(target), cx);
  if (call)
    call->update(app, [&](call::Call& c, kiln::Context<call::Call>& ccx) {
      // A fresh call takes over the window mode of the one just left; a resumed call keeps its
      // own.
      c.set_regular(regular, ccx);
    });
  cx.notify();
}

void Shell::leave_call_on_hold(kiln::Context<Shell>& cx) {
  auto held = std::exchange(second_call, std::nullopt);
  if (!held) return;
  held->update(cx.app(), [](call::Call& c, kiln::Context<call::Call>& ccx) { c.leave(true, ccx); });
  // Keeps a handle to the call after second_call has let go of it.
  leaving_calls.push_back(*held);
  refresh_held_call_name(cx);
  cx.notify();
}

}  // namespace fenla_desktop
