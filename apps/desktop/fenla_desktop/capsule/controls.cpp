/*
 * Turns the capsule's input into changes to the call, the card and the window. The free functions
 * run inside an update of the call; the Capsule listeners run inside one of the capsule and reach
 * the call through `call.read` or `call.update`. A press on a face is parked in `pressed`: a later
 * move turns it into a drag, or the click uses it up. A press on the microphone may start a hold,
 * and `hold_consumed` tells the click that follows whether it still counts.
 */
#include "fenla_desktop/capsule/controls.h"

#include <cmath>

#include "fenla_desktop/call/shell_access.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/capsule/drag.h"
#include "fenla_desktop/capsule/timers.h"

namespace fenla_desktop::capsule {

void toggle_mic(call::Call& c, kiln::Context<call::Call>& cx) { c.toggle_mic(cx); }

void toggle_camera(call::Call& c, kiln::Context<call::Call>& cx) { c.toggle_camera(cx); }

void toggle_recording(call::Call& c, kiln::Context<call::Call>& cx) {
  if (c.recording && c.recording->path) {
    c.recording_starting = false;
    c.engine->stop_recording();
    cx.notify();
    return;
  }
  c.start_recording(call::RecordRequest{}, cx);
}

void record_choice(bool screen, call::Call& c, kiln::Context<call::Call>& cx) {
  if (!screen) {
    c.start_recording(call::RecordRequest{}, cx);
    return;
  }
  if (!c.recording && !c.recording_starting && c.phase == call::Phase::connected)
    c.open_share_picker(true, cx);
}

void open_call_window(call::Call& c, kiln::Context<call::Call>& cx) { c.set_regular(true, cx); }

void open_home(kiln::App& app) {
  app.defer([](kiln::App& a) {
    if (auto shell = call::shell_entity(a))
      shell->update(a, [](Shell& s, kiln::Context<Shell>& scx) { s.show_main_window(scx); });
  });
}

// `mic_on` stays false during a hold and `mic_held` alone marks it, so a repeated start returns at
// once instead of enabling the engine again.
void start_hold_to_talk(call::Call& c, kiln::Context<call::Call>& cx) {
  if (c.rejoining != 0 || c.mic_on || c.mic_held) return;
  c.mic_held = true;
  c.muted_hint_at.reset();
  c.engine->set_mic_enabled(true);
  cx.notify();
}

void end_hold_to_talk(call::Call& c, kiln::Context<call::Call>& cx) {
  // Without this, a release with no hold behind it would switch off a microphone that was opened
  // with the toggle.
  if (!c.mic_held) return;
  c.mic_held = false;
  c.hold_key_down = false;
  c.engine->set_mic_enabled(false);
  cx.notify();
}

// The first window whose key carries the identity wins, in the container's order. Its id is copied
// into the deferred call, which looks the window up again because it may have closed by then.
void raise_screen_window(const call::Call& c, const std::string& identity, kiln::App& app) {
  std::optional<call::WindowRef> found;
  for (const auto& [key, window] : c.windows.screen_windows)
    if (key.first == identity) {
      found = window;
      break;
    }
  if (!found) return;
  app.defer([id = *found](kiln::App& a) {
    if (auto* w = a.window(id); w && !w->removed()) w->activate_window();
  });
}

// `apply_menu_choice` switches on positions in this list, so inserting or moving an entry means
// renumbering its cases. The two untitled entries take up positions 3 and 7.
std::vector<platform::MenuEntry> menu_entries(const call::Call& c) {
  using E = platform::MenuEntry;
  const bool sharing = c.sharing.has_value();
  return {E{c.mic_on ? "Mute" : "Unmute", false},
          E{"Camera", c.camera != call::CameraState::off},
          E{"Share Screen", sharing},
          E{std::nullopt, false},
          E{"Copy Invite Link", false},
          E{"Open Call Window", false},
          E{"Open Home", false},
          E{std::nullopt, false},
          E{"Leave Call", false}};
}

void apply_menu_choice(int64_t index, call::Call& c, kiln::Context<call::Call>& cx) {
  // The menu is modal: the call can end while it shows, and its pick must not reach the engine.
  if (c.phase == call::Phase::ended) return;
  switch (index) {
    case 0:
      toggle_mic(c, cx);
      break;
    case 1:
      toggle_camera(c, cx);
      break;
    case 2:
      // Looks at the sharing state of this moment, which may differ from the one the menu was
      // built with.
      if (c.sharing)
        c.engine->stop_screen_share();
      else
        c.open_share_picker(false, cx);
      break;
    case 4:
      c.copy_invite_link(cx);
      break;
    case 5:
      open_call_window(c, cx);
      break;
    case 6:
      open_home(cx.app());
      break;
    case 8:
      c.leave_now(cx);
      break;
    default:
      break;
  }
}

// ---- the capsule's listeners

void Capsule::press_root(const kiln::MouseDownEvent& e, kiln::Window& window,
                         kiln::Context<Capsule>& cx) {
  if (card) open_card(std::nullopt, cx);
  if (e.click_count >= 2 && !tucked) {
    (void)call.update(
        cx.app(), [](call::Call& c, kiln::Context<call::Call>& ccx) { open_call_window(c, ccx); });
    return;
  }
  start_drag(window, cx);
}

void Capsule::move_root(const kiln::MouseMoveEvent& e, kiln::Window& window,
                        kiln::Context<Capsule>& cx) {
  if (!pressed) return;
  if (e.pressed_button != kiln::MouseButton::Left) {
    pressed.reset();
    return;
  }
  // The distance is straight-line and must exceed 4: 3 across and 2 down is about 3.6 and still a
  // click, 3 and 3 is about 4.2 and a drag. Clearing `pressed` makes a click after the drag do
  // nothing in `click_face`.
  if (std::hypot(e.position.x - pressed->x, e.position.y - pressed->y) > kFaceSlop) {
    pressed.reset();
    start_drag(window, cx);
  }
}

void Capsule::context_menu(kiln::Context<Capsule>& cx) {
  open_card(std::nullopt, cx);
  auto entries =
      call.read(cx.app(), [](const call::Call& c, kiln::App&) { return menu_entries(c); });
  if (!entries.ok()) return;
  auto [tx, rx] = platform::pick_channel();
  // The menu is modal on the main thread: it runs on a later turn, the answer comes back here.
  cx.app()
      .spawn([entries = std::move(*entries),
              tx = std::move(tx)](kiln::AsyncApp) mutable -> base::async::Task<void> {
        platform::show_menu(std::move(entries), std::move(tx));
        co_return;
      })
      .detach();
  menu_task = await_menu_choice(std::move(rx), cx);
}

// The bar comes out of its tab and the same press drags it on, to another edge or anywhere.
void Capsule::press_tab(kiln::Window& window, kiln::Context<Capsule>& cx) {
  untuck(cx);
  start_drag(window, cx);
}

void Capsule::press_face(const kiln::MouseDownEvent& e, kiln::Context<Capsule>& cx) {
  pressed = Vec2{e.position.x, e.position.y};
  // Keeps the press from `press_root`, which would close the card and start a drag at once.
  cx.stop_propagation();
}

void Capsule::click_face(const std::string& identity, kiln::Context<Capsule>& cx) {
  if (!pressed) return;
  pressed.reset();
  toggle_member_video(identity, cx);
}

void Capsule::hover_face(const std::string& identity, bool hovered, kiln::Context<Capsule>& cx) {
  const auto key = CardKey::member(identity);
  if (hovered) {
    // A card of another kind blocks the hover, but an open member card doesn't stop the next
    // member's from being scheduled.
    if (card && card->kind != CardKey::Kind::Member) return;
    hover_task = open_card_after_hover(key, cx);
    return;
  }
  hover_task.reset();
  if (card == key) open_card(std::nullopt, cx);
}

void Capsule::press_mic(kiln::Context<Capsule>& cx) {
  // A flag left from an earlier press whose click never came would swallow the next click.
  hold_consumed = false;
  if (!call::hold_to_talk_setting(cx.app())) return;
  auto mic_on = call.read(cx.app(), [](const call::Call& c, kiln::App&) { return c.mic_on; });
  if (!mic_on.ok() || *mic_on) return;
  hold_task = hold_to_talk_task(cx);
}

void Capsule::click_mic(kiln::Context<Capsule>& cx) {
  if (hold_consumed) {
    hold_consumed = false;
    return;
  }
  // Drops a hold still waiting to begin, so it can't open the microphone after this click has
  // toggled it.
  hold_task.reset();
  (void)call.update(cx.app(),
                    [](call::Call& c, kiln::Context<call::Call>& ccx) { toggle_mic(c, ccx); });
}

}  // namespace fenla_desktop::capsule
