/*
 * Shows one shared screen in a window of its own, with controls that hide themselves and a message
 * once the share has ended. `open` builds the view, subscribes it to the screen and the window,
 * and puts it in full screen. While the share runs, `controls_until` is the time the controls go,
 * moved ahead by the mouse and watched by one waiting task. After `share_ended` the same field
 * holds the time the message was first seen, and a polling task closes the window. Leaving a
 * running share goes through the call; leaving an ended one closes the window directly.
 */
#include "fenla_desktop/fullscreen/fullscreen.h"

#include <fmt/format.h>

#include "base/log.h"
#include "fenla_desktop/call/views.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/shell/actions.h"
#include "fenla_desktop/shell/placement.h"
#include "kiln/div.h"

namespace fenla_desktop::fullscreen {
namespace {

using kiln::div;
using kiln::px;

const base::log::Logger& log() {
  static const auto logger = base::log::get("fenla_desktop::fullscreen");
  return logger;
}

constexpr kiln::Hsla kText = kiln::hsla(0.6111f, 0.1304f, 0.9549f, 1.0f);
constexpr float kRem = 16;

}  // namespace

std::string ended_message(const call::Call* call, const std::string& sharer) {
  // A call that no longer exists counts as ended. This comes before `away`, so a call that is both
  // ended and away says it ended.
  if (!call || call->phase == call::Phase::ended) return "The call ended";
  // Stepping away closes the window too: nobody stopped sharing.
  if (call->away) return "This call is on hold";
  return fmt::format("{} stopped sharing", sharer);
}

void Fullscreen::mouse_moved(kiln::Context<Fullscreen>& cx) {
  // Once the share has ended, `controls_until` times the message; a move that pushed it ahead
  // would keep the window open longer.
  if (share_ended_) return;
  const auto now = base::async::clock::now();
  // Taken before the deadline moves, so that only the move that brings the controls back asks for
  // a new frame; the many that follow just extend the time.
  const bool showing = controls_until && now < *controls_until;
  controls_until = now + kControlsFor;
  if (!showing) cx.notify();
  schedule_hide_controls(cx);
}

void Fullscreen::schedule_hide_controls(kiln::Context<Fullscreen>& cx) {
  // One task serves any number of moves, because it reads the deadline again after each sleep.
  // With moves at 0 s and 2 s it wakes at 2.5 s, finds 2 s left, sleeps again and hides the
  // controls at 4.5 s.
  if (hiding) return;
  hiding = true;
  hide_task = cx.spawn([](kiln::WeakEntity<Fullscreen> me,
                          kiln::AsyncApp cx) -> base::async::Task<void> {
    for (;;) {
      auto left = me.update(cx, [](Fullscreen& f, kiln::Context<Fullscreen>&) -> call::Duration {
        if (!f.controls_until) return call::Duration::zero();
        const auto now = base::async::clock::now();
        return now < *f.controls_until ? *f.controls_until - now : call::Duration::zero();
      });
      // The view is gone, so there is nothing left to hide.
      if (!left.ok()) co_return;
      if (*left == call::Duration::zero()) break;
      co_await cx.timer(*left);
    }
    (void)me.update(cx, [](Fullscreen& f, kiln::Context<Fullscreen>& fcx) {
      // The share ended during the wait: `controls_until` now belongs to the closing count, and
      // clearing it here would start that count again.
      if (f.share_ended_) {
        f.hiding = false;
        return;
      }
      f.controls_until.reset();
      // Lets the next move start a new task; left set, the controls would come back once and then
      // never be timed again.
      f.hiding = false;
      fcx.notify();
    });
  });
}

void Fullscreen::exit(kiln::Window& window, kiln::Context<Fullscreen>& cx) {
  if (share_ended_) {
    // Not inside the event that asked: the window must outlive its own dispatch.
    call::close_window_later(window.id(), cx.app());
    return;
  }
  // Copies, since the deferred function runs after this method has returned and must not reach
  // back into the view.
  auto key_copy = key;
  auto weak = call;
  cx.app().defer([weak, key_copy](kiln::App& app) {
    (void)weak.update(app, [&](call::Call& c, kiln::Context<call::Call>& ccx) {
      c.exit_fullscreen(key_copy, ccx);
    });
  });
}

// Reacts to the change from full screen to windowed, not to being windowed: a window that has yet
// to enter full screen is left alone. `open` relies on this when it calls here before toggling.
void Fullscreen::follow_window_fullscreen(kiln::Window& window, kiln::Context<Fullscreen>& cx) {
  if (window.is_fullscreen()) {
    if (!entered_fullscreen) log().debug("screen share is fullscreen");
    entered_fullscreen = true;
  } else if (entered_fullscreen) {
    // Cleared before leaving, so a second notice of the same change does not ask to exit again.
    entered_fullscreen = false;
    exit(window, cx);
  }
}

void Fullscreen::share_ended(kiln::Window& window, kiln::Context<Fullscreen>& cx) {
  if (share_ended_) return;
  share_ended_ = true;
  // The controls' deadline may lie up to 2.5 s ahead; kept, it would be taken for the time the
  // message was first seen and delay the closing by as much.
  controls_until.reset();
  cx.notify();
  const auto id = window.id();
  // The task holds the window's id, not the window, and looks it up at each poll, so the user may
  // close it first.
  close_task = cx.spawn([id](kiln::WeakEntity<Fullscreen>,
                             kiln::AsyncApp cx) -> base::async::Task<void> {
    for (;;) {
      co_await cx.timer(kEndedPoll);
      auto seen = cx.update([id](kiln::App& app) {
        bool done = false;
        auto updated = kiln::WindowHandle<Fullscreen>(id).update(
            app, [&](Fullscreen& f, kiln::Window& w, kiln::Context<Fullscreen>&) {
              auto ns = platform::native_window(w);
              // Only unbroken visible time counts. A window seen for 1 s, then fully covered,
              // needs the whole 1.5 s again when it reappears.
              if (ns && !(ns->occlusionState() & apple::NSWindowOcclusionStateVisible)) {
                f.controls_until.reset();  // hidden: the count starts again
                return;
              }
              const auto now = base::async::clock::now();
              // The first poll that finds the window visible only starts the count. At 250 ms a
              // poll, closing takes about six more, so roughly 1.75 s after the share ended at the
              // soonest.
              if (!f.controls_until) f.controls_until = now;
              if (now - *f.controls_until < kEndedVisibleFor) return;
              log().debug("closing the fullscreen share that ended");
              w.remove_window();
              done = true;
            });
        // A failed update means the window has already gone, which ends the polling just as
        // closing it does.
        return updated.ok() ? done : true;
      });
      if (!seen.ok() || *seen) co_return;
    }
  });
}

kiln::AnyElement Fullscreen::render(kiln::Window& window, kiln::Context<Fullscreen>& cx) {
  // `open` sets the first deadline without starting a task, so the first render does it here;
  // `hiding` keeps later renders from adding more.
  if (controls_until && !hiding) schedule_hide_controls(cx);
  auto& app = cx.app();
  const auto& s = screen.read(app);
  auto me = cx.weak_entity();
  auto root =
      div()
          .id("fullscreen")
          .key_context("ScreenFullscreen")
          .track_focus(focus)
          .size_full()
          .position_relative()
          .overflow_hidden()
          .bg(kiln::rgb(0x000000))
          .on_action<fullscreen::Exit>([me](const fullscreen::Exit&, kiln::Window& w,
                                            kiln::App& app) {
            (void)me.update(app, [&](Fullscreen& f, kiln::Context<Fullscreen>& fcx) {
              f.exit(w, fcx);
            });
          })
          .on_mouse_move([me](const kiln::MouseMoveEvent&, kiln::Window&, kiln::App& app) {
            (void)me.update(app, [](Fullscreen& f, kiln::Context<Fullscreen>& fcx) {
              f.mouse_moved(fcx);
            });
          })
          .on_click([me](const kiln::ClickEvent& e, kiln::Window& w, kiln::App& app) {
            // A single click does nothing; only a double click (or more) on the picture leaves.
            if (e.click_count() <= 1) return;
            (void)me.update(app, [&](Fullscreen& f, kiln::Context<Fullscreen>& fcx) {
              f.exit(w, fcx);
            });
          });
  // Without a sink or a frame the root's black background is all that shows. `Contain` fits the
  // whole picture in, so a share of another shape has black bars.
  if (s.video.sink) {
    if (auto frame = video_mac::view_frame(*s.video.sink))
      root = std::move(root).child(div().absolute().inset(px(0)).child(
          ui::video_canvas(std::move(frame), ui::ObjectFit::Contain, 0, 0)));
  }
  if (share_ended_) {
    const call::Call* c = nullptr;
    // The call is read at each render rather than when the share ended, so the text follows its
    // present state; a call that is gone stays null and reads as ended.
    if (auto strong = call.upgrade()) c = &strong->read(app);
    root = std::move(root).child(
        div()
            .id("share-ended")
            .absolute()
            .inset(px(0))
            .flex()
            .items_center()
            .justify_center()
            .bg(kiln::rgb(0x000000).with_alpha(0.6f))
            .child(div()
                       .padding_y(px(0.5f * kRem))
                       .padding_x(px(kRem))
                       .rounded(0.5f * kRem)
                       .bg(kiln::rgb(0x000000).with_alpha(0.55f))
                       .text_color(kiln::Rgba(kText))
                       .child(ended_message(c, sharer))));
  } else if (controls_until && base::async::clock::now() < *controls_until) {
    // Nothing here removes the controls when time runs out: the hide task's notify brings the
    // frame in which this branch is skipped.
    root = std::move(root).child(
        div()
            .id("fullscreen-controls")
            .absolute()
            .top(px(0))
            .left(px(0))
            .right(px(0))
            .p(px(kRem))
            .flex()
            .flex_row()
            .items_center()
            .justify_between()
            .child(div()
                       .id("fullscreen-title")
                       .padding_y(px(0.25f * kRem))
                       .padding_x(px(0.75f * kRem))
                       .rounded(0.375f * kRem)
                       .bg(kiln::rgb(0x000000).with_alpha(0.55f))
                       .text_size(px(0.875f * kRem))
                       .text_color(kiln::Rgba(kText))
                       .child(fmt::format("{} · screen", sharer)))
            .child(div()
                       .id("exit-fullscreen")
                       .size(px(40))
                       .rounded(9999)
                       .flex()
                       .items_center()
                       .justify_center()
                       .bg(kiln::rgb(0x000000).with_alpha(0.55f))
                       .hover([](kiln::StylePatch p) {
                         return std::move(p).bg(kiln::Rgba(kiln::hsla(0, 0, 0.2f, 0.75f)));
                       })
                       .on_mouse_down(kiln::MouseButton::Left,
                                      [](const kiln::MouseDownEvent&, kiln::Window&,
                                         kiln::App& app) { app.stop_propagation(); })
                       .on_click([me](const kiln::ClickEvent&, kiln::Window& w, kiln::App& app) {
                         // Keeps the click from the root, whose own handler leaves on a double
                         // click, so one click is not handled twice.
                         app.stop_propagation();
                         (void)me.update(app, [&](Fullscreen& f, kiln::Context<Fullscreen>& fcx) {
                           f.exit(w, fcx);
                         });
                       })
                       .child(ui::icon(ui::Icon::Minimize2, kiln::rgb(0xFFFFFF), 18))));
  }
  (void)window;
  return kiln::AnyElement(std::move(root));
}

base::Result<call::WindowRef> Fullscreen::open(const kiln::Entity<call::Call>& call,
                                               const kiln::Entity<call::Screen>& screen,
                                               std::optional<kiln::DisplayId> display,
                                               kiln::App& app) {
  const auto& s = screen.read(app);
  auto key = s.key();
  std::shared_ptr<kiln::PlatformDisplay> d;
  if (display) d = app.find_display(*display);
  // The display asked for may have been unplugged; the primary one takes its place. With no
  // display at all `on` stays empty and the options get no bounds to fill.
  if (!d && !app.displays().empty()) d = app.primary_display();
  std::optional<std::pair<kiln::DisplayId, kiln::Bounds>> on;
  if (d) on = std::make_pair(d->id(), d->visible_bounds());
  Fullscreen view{call.downgrade(), screen, key, s.name};
  view.focus = kiln::FocusHandle::create();
  view.controls_until = base::async::clock::now() + kControlsFor;
  // A window that fails to open returns its error here, before any subscription or close handler
  // is set up.
  auto id = TRY(call::open_view(app, call::fullscreen_options(on, s.name), std::move(view)));
  (void)kiln::WindowHandle<Fullscreen>(id).update(
      app, [&](Fullscreen& f, kiln::Window& w, kiln::Context<Fullscreen>& fcx) {
        w.focus(f.focus);
        f.screen_subscription = fcx.observe(
            f.screen, [](Fullscreen&, kiln::Entity<call::Screen>, kiln::Context<Fullscreen>& c) {
              c.notify();
            });
        auto me = fcx.weak_entity();
        f.fullscreen_subscription = w.observe_fullscreen([me](kiln::Window& w, kiln::App& a) {
          (void)me.update(a, [&](Fullscreen& f, kiln::Context<Fullscreen>& fcx) {
            f.follow_window_fullscreen(w, fcx);
          });
        });
        // A platform that opened it in full screen has it there from the start; otherwise it
        // is put there now (windowed, its title bar's buttons would stand over the picture).
        f.follow_window_fullscreen(w, fcx);
        // Comes after the observer is in place, so the change to full screen is noticed and a
        // later return to a window counts as leaving.
        if (!w.is_fullscreen()) w.toggle_fullscreen();
      });
  if (auto* w = app.window(id)) {
    auto weak = call.downgrade();
    // Closing the window by its own means tells the call just as `exit` does, so the call does not
    // go on believing the share is in full screen. It holds the call weakly and lets the window
    // close even if the call is gone.
    w->on_should_close([weak, key](kiln::Window&, kiln::App& a) {
      (void)weak.update(
          a, [&](call::Call& c, kiln::Context<call::Call>& cx) { c.exit_fullscreen(key, cx); });
      return true;
    });
  }
  return id;
}

}  // namespace fenla_desktop::fullscreen
