/*
 * Runs the capsule's timed work as coroutines on the app's timers. Each task waits on a timer or a
 * channel, then enters the capsule through `me.update`; when that fails the loops stop. State that
 * must outlast a wait lives in the coroutine, like the card watch's `outside`, or in the capsule,
 * like the hold flags. install_window_side sets up the release hook, the seconds tick and the
 * screen watch together.
 */
#include "fenla_desktop/capsule/timers.h"

#include "fenla_desktop/call/shell_access.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/capsule/controls.h"
#include "fenla_desktop/capsule/drag.h"

namespace fenla_desktop::capsule {

namespace {

constexpr std::chrono::milliseconds kMemberCardLinger{250};
constexpr std::chrono::seconds kSectionLinger{5};

bool pointer_inside(apple::NSWindow* window) {
  // A pointer exactly on the window's border counts as inside.
  const auto f = window->frame();
  const Pt p = pointer_now();
  return f.origin.x <= p.x && p.x <= f.origin.x + f.size.width && f.origin.y <= p.y &&
         p.y <= f.origin.y + f.size.height;
}

// One look of the card watch inside the capsule; whether the watch is over.
bool card_watch_tick(Capsule& c, std::chrono::milliseconds& outside, kiln::Context<Capsule>& cx) {
  // The card has already been closed some other way, so there is nothing left to watch.
  if (!c.card) return true;
  // Without a window to compare with the pointer counts as inside.
  const bool inside = !c.window || pointer_inside(c.window.get());
  if (!card_watch_closes(outside, inside, c.card->kind == CardKey::Kind::Member, buttons_down()))
    return false;
  c.hover_task.reset();
  c.card.reset();
  cx.notify();
  return true;
}

bool hold_still_wanted(kiln::AsyncApp& cx) {
  auto r = cx.update([](kiln::App& app) { return call::hold_to_talk_setting(app); });
  // A failed read counts as the setting being off, which ends a running hold.
  return r.ok() && *r;
}

}  // namespace

bool card_watch_closes(std::chrono::milliseconds& outside, bool inside, bool member_card,
                       bool buttons_down) {
  if (inside) {
    // A look inside starts the count afresh, so only an unbroken absence adds up to the limit.
    outside = {};
    return false;
  }
  outside += kCardWatchTick;
  // At 60 ms a look, four make 240 ms and the fifth, at 300 ms, closes a member card. Buttons make
  // no difference to it.
  if (member_card) return outside >= kMemberCardLinger;
  // The cast drops the fraction: 83 looks are 4980 ms and read as 4 s, and the 84th, at 5040 ms,
  // closes the card. A button held down outside closes it without that wait.
  return std::chrono::duration_cast<std::chrono::seconds>(outside) >= kSectionLinger ||
         buttons_down;
}

call::UiTask hold_to_talk_task(kiln::Context<Capsule>& cx) {
  return cx.spawn([](kiln::WeakEntity<Capsule> me, kiln::AsyncApp cx) -> base::async::Task<void> {
    // A press becomes a hold when the left button is still down at the seventh look.
    for (auto held = kHoldCheck;; held += kHoldCheck) {
      co_await cx.timer(kHoldCheck);
      // A release before then ends the task with neither hold flag set.
      if (!left_button_down()) co_return;
      if (held >= kHoldAfter) break;
    }
    auto started = me.update(cx, [](Capsule& c, kiln::Context<Capsule>& ccx) {
      auto held =
          c.call.read(ccx.app(), [](const call::Call& k, kiln::App&) { return k.mic_held; });
      // When the mic is already held or the call cannot be read, the task stops here, so it does
      // not end a hold it did not start.
      if (!held.ok() || *held) return false;
      c.hold_consumed = true;
      c.hold_open = true;
      (void)c.call.update(ccx.app(), [](call::Call& k, kiln::Context<call::Call>& kcx) {
        start_hold_to_talk(k, kcx);
      });
      return true;
    });
    if (!started.ok() || !*started) co_return;
    while (left_button_down() && hold_still_wanted(cx)) co_await cx.timer(kHoldCheck);
    // Both a release and the setting being turned off lead here, so the hold is ended either way.
    auto released = me.update(cx, [](Capsule& c, kiln::Context<Capsule>& ccx) {
      c.hold_open = false;
      (void)c.call.update(ccx.app(), [](call::Call& k, kiln::Context<call::Call>& kcx) {
        end_hold_to_talk(k, kcx);
      });
    });
    if (!released.ok()) co_return;
    // `hold_consumed` outlasts `hold_open` by 150 ms, so code that runs just after the release can
    // still tell that the press was a hold.
    co_await cx.timer(kHoldLinger);
    (void)me.update(cx, [](Capsule& c, kiln::Context<Capsule>&) { c.hold_consumed = false; });
  });
}

call::UiTask open_card_after_hover(CardKey key, kiln::Context<Capsule>& cx) {
  return cx.spawn([key = std::move(key)](kiln::WeakEntity<Capsule> me,
                                         kiln::AsyncApp cx) -> base::async::Task<void> {
    co_await cx.timer(kHoverDelay);
    (void)me.update(cx, [&](Capsule& c, kiln::Context<Capsule>& ccx) { c.open_card(key, ccx); });
  });
}

call::UiTask watch_card(kiln::Context<Capsule>& cx) {
  return cx.spawn([](kiln::WeakEntity<Capsule> me, kiln::AsyncApp cx) -> base::async::Task<void> {
    std::chrono::milliseconds outside{};
    for (;;) {
      co_await cx.timer(kCardWatchTick);
      auto done = me.update(cx, [&](Capsule& c, kiln::Context<Capsule>& ccx) {
        return card_watch_tick(c, outside, ccx);
      });
      if (!done.ok()) co_return;
      if (*done) break;
    }
    // The slot holds this task: emptying it aborts nothing more, the task ends here.
    (void)me.update(cx, [](Capsule& c, kiln::Context<Capsule>&) { c.card_watch.reset(); });
  });
}

call::UiTask await_menu_choice(platform::PickReceiver answer, kiln::Context<Capsule>& cx) {
  return cx.spawn([answer = std::make_shared<platform::PickReceiver>(std::move(answer))](
                      kiln::WeakEntity<Capsule> me, kiln::AsyncApp cx) -> base::async::Task<void> {
    auto pick = co_await answer->recv();
    if (!pick) co_return;  // dismissed: the channel closed
    const int64_t index = *pick;
    (void)me.update(cx, [index](Capsule& c, kiln::Context<Capsule>& ccx) {
      (void)c.call.update(ccx.app(), [index](call::Call& k, kiln::Context<call::Call>& kcx) {
        apply_menu_choice(index, k, kcx);
      });
    });
  });
}

call::UiTask tick_seconds(kiln::Context<Capsule>& cx) {
  return cx.spawn([](kiln::WeakEntity<Capsule> me, kiln::AsyncApp cx) -> base::async::Task<void> {
    for (;;) {
      co_await cx.timer(std::chrono::seconds(1));
      auto alive = me.update(cx, [](Capsule& c, kiln::Context<Capsule>& ccx) {
        // Seats follow who was active lately, so time alone can change them.
        const auto seats = c.seats;
        const auto followed = c.followed;
        c.update_seats(ccx.app());
        const bool changed = seats != c.seats || followed != c.followed;
        // These three cards are redrawn every second even when the seats and the followed person
        // stay the same; the other kinds wait for a change.
        const bool live = c.card && (c.card->kind == CardKey::Kind::Menu ||
                                     c.card->kind == CardKey::Kind::Member ||
                                     c.card->kind == CardKey::Kind::Recording);
        if (changed || live) ccx.notify();
      });
      if (!alive.ok()) co_return;
    }
  });
}

void Capsule::spawn_card_watch(kiln::Context<Capsule>& cx) { card_watch = watch_card(cx); }

void Capsule::install_window_side(kiln::Context<Capsule>& cx) {
  cx.on_release([](Capsule& c, kiln::App& app) { c.release(app); }).detach();
  tick_task = tick_seconds(cx);
  watch_screens(cx);
}

void Capsule::watch_screens(kiln::Context<Capsule>& cx) {
  auto [changed, heard] = base::async::mpsc::unbounded<bool>();
  // The block only sends into the channel; the capsule itself is touched by the task below, not
  // from inside the notification.
  screens_observer =
      apple::NSNotificationCenter::defaultCenter()->addObserverForName_object_queue_usingBlock(
          apple::NSApplicationDidChangeScreenParametersNotification, nullptr, nullptr,
          [changed](apple::NSNotification*) { changed.send(true); });
  screens_task =
      cx.spawn([heard = std::make_shared<base::async::mpsc::Receiver<bool>>(std::move(heard))](
                   kiln::WeakEntity<Capsule> me, kiln::AsyncApp cx) -> base::async::Task<void> {
        while (co_await heard->recv()) {
          // One look covers every change heard meanwhile.
          while (heard->try_recv().has_value()) continue;
          // Three notices heard together lead to one call here. Because the draining comes first,
          // a change that arrives later wakes the loop again.
          auto alive = me.update(
              cx, [](Capsule& c, kiln::Context<Capsule>& ccx) { c.screens_changed(ccx); });
          if (!alive.ok()) co_return;
        }
      });
}

}  // namespace fenla_desktop::capsule
