/*
 * Lets the user pick a display or window and hands the choice to a call, as a live share or a
 * recording. Opening the picker starts a listing whose updates move `sources` from Loading to a
 * ready list, a permission notice or a failure, and render draws whichever state holds. Clicks set
 * `selected` and `preset`, which go to the call on confirming. list_task and timeout_task hold the
 * work in progress, so they are let go of before a new listing starts or the picker closes;
 * otherwise old results could land in new state.
 */
#include "fenla_desktop/share_picker/share_picker.h"

#include <fmt/format.h>

#include "apple/event_source.h"
#include "base/channel.h"
#include "base/log.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/shell/actions.h"

namespace fenla_desktop::share_picker {
namespace {

using fenla_core::screen::SourceId;
using fenla_core::screen_mac::ShareSourceUpdate;
using kiln::div;
using kiln::px;

const base::log::Logger& log() {
  static const auto logger = base::log::get("fenla_desktop::share_picker");
  return logger;
}

constexpr kiln::Rgba kAccent = kiln::rgb(0x4F8CFF);
constexpr kiln::Rgba kChip = kiln::rgb(0x22242B);
constexpr kiln::Rgba kCard = kiln::rgb(0x141519);
constexpr kiln::Rgba kMuted = kiln::rgb(0x9BA1AC);
constexpr float kRem = 16;

// Holds a replacement for the system's screen capture request; request_access reads it anew on
// each call.
struct AccessSeam {
  AccessRequest request;
};

bool is_display(const SourceId& id) { return id.kind == fenla_core::screen::SourceId::Kind::Display; }

// The click handler holds a weak handle and its own copy of the id, since it outlives both this
// call and the `source` reference and must not keep the picker alive.
kiln::Div source_card(const fenla_core::screen_mac::ShareSource& source, bool selected,
                      kiln::WeakEntity<SharePicker> me) {
  const bool display = is_display(source.id);
  kiln::Div preview = div().w_full().h(px(110.25f)).flex().items_center().justify_center()
                          .overflow_hidden();
  // Thumbnails can arrive after the list, so a card may start with an icon and get its picture on
  // a later render. A thumbnail that holds no image is treated like a missing one.
  if (source.thumbnail && source.thumbnail->get()) {
    preview = std::move(preview).child(
        ui::video_canvas(video_mac::view_pixels(source.thumbnail->retained()),
                         ui::ObjectFit::Cover, 0, 0));
  } else {
    preview = std::move(preview).child(
        ui::icon(display ? ui::Icon::Monitor : ui::Icon::AppWindow, kMuted, 2 * kRem));
  }
  kiln::Div text = div().flex().flex_col().p(px(6)).child(div().truncate().child(source.name));
  if (source.app) text = std::move(text).child(div().truncate().text_color(kMuted).child(*source.app));
  const auto id = source.id;
  // The prefix keeps display 1 and window 1 apart, as the two kinds may share numbers. The
  // unselected border is transparent instead of absent, so a card keeps its size when selected.
  return div()
      .id(kiln::ElementId(display ? "display" : "window", size_t(source.id.id)))
      .w(px(208))
      .flex()
      .flex_col()
      .border(2)
      .border_color(selected ? kAccent : kiln::Rgba{0, 0, 0, 0})
      .bg(selected ? kChip : kCard)
      .rounded(8)
      .overflow_hidden()
      .cursor_pointer()
      .on_click([me, id](const kiln::ClickEvent& e, kiln::Window& w, kiln::App& app) {
        (void)me.update(app, [&](SharePicker& p, kiln::Context<SharePicker>& pcx) {
          p.choose(id, e.click_count(), w, pcx);
        });
      })
      .child(std::move(preview))
      .child(std::move(text));
}

kiln::Div wrapping_row(std::vector<kiln::AnyElement> cards) {
  auto row = div().flex().flex_row().gap(px(0.75f * kRem));
  row.style().flex_wrap = kiln::FlexWrap::Wrap;
  return std::move(row).children(std::move(cards));
}

kiln::Div section(const char* title, std::vector<kiln::AnyElement> cards) {
  return div()
      .flex()
      .flex_col()
      .gap(px(8))
      .child(div().text_color(kMuted).text_size(px(12)).child(std::string(title)))
      .child(wrapping_row(std::move(cards)));
}

}  // namespace

// A preset of 30 fps without motion reads "30 fps · text".
std::string preset_label(SharePreset preset) {
  return fmt::format("{} fps · {}", preset.fps, preset.motion ? "motion" : "text");
}

kiln::Div pill_button(kiln::ElementId id, std::string label, bool primary) {
  return div()
      .id(std::move(id))
      .padding_y(px(6))
      .padding_x(px(14))
      .rounded(9999)
      .bg(primary ? kAccent : kChip)
      .text_color(kiln::rgb(0xF2F3F5))
      .cursor_pointer()
      .child(std::move(label));
}

// An empty request is accepted and means the system's own.
void set_access_request(kiln::App& app, AccessRequest request) {
  app.set_global(AccessSeam{std::move(request)});
}

// Opens the picker window and records it on the call. The picker holds `call` weakly, so an open
// picker doesn't keep an ended call alive.
void SharePicker::open(const kiln::Entity<call::Call>& call, bool record, SharePreset preset,
                       kiln::App& app) {
  kiln::Bounds bounds{{0, 0}, {760, 580}};
  if (auto d = app.primary_display()) {
    const auto b = d->bounds();
    // Centres the window: on a 1440 by 900 display at the origin this gives (340, 160). The
    // display's own origin is added because it need not be at (0, 0).
    bounds.origin = {b.origin.x + (b.size.width - 760) / 2, b.origin.y + (b.size.height - 580) / 2};
  }
  kiln::WindowOptions o;
  o.kind = kiln::WindowKind::Normal;
  o.window_bounds = kiln::WindowBounds::windowed(bounds);
  o.titlebar =
      kiln::TitlebarOptions{record ? "Record your screen" : "Share your screen", false, std::nullopt};
  o.window_background = kiln::WindowBackgroundAppearance::Opaque;
  auto weak = call.downgrade();
  auto opened = app.open_window<SharePicker>(std::move(o), [&](kiln::Window&, kiln::App& a) {
    return a.new_entity_with<SharePicker>([&](kiln::Context<SharePicker>& pcx) {
      SharePicker p;
      p.preset = preset;
      p.focus_handle = kiln::FocusHandle::create();
      p.call = weak;
      p.record = record;
      // The tasks started here reach the picker through the entity handle from pcx, not the
      // address of p, so p can still be returned by value.
      p.load_sources(pcx);
      return p;
    });
  });
  std::optional<call::WindowRef> window;
  if (opened.ok()) {
    window = opened->window_id();
    (void)opened->update(app, [](SharePicker& p, kiln::Window& w, kiln::Context<SharePicker>&) {
      w.focus(p.focus_handle);
    });
  } else {
    log().warn("open share picker: {}", opened.error().to_string());
  }
  app.platform().activate(true);
  // Left empty when the window failed to open, so the call doesn't refer to a window that isn't
  // there.
  call.update(app, [&](call::Call& c, kiln::Context<call::Call>&) { c.share_picker = window; });
}

// Starts over from any state: both tasks, the selection and the old list go first, so late results
// of an earlier listing can't mix with this one.
void SharePicker::load_sources(kiln::Context<SharePicker>& cx) {
  list_task.reset();
  timeout_task.reset();
  selected.reset();
  sources = Loading{};
  // Stays empty when the call is gone or has no engine. The picker then remains in Loading until
  // time_out turns that into a failure, which offers a retry.
  std::optional<base::async::mpsc::Receiver<base::Result<ShareSourceUpdate>>> updates;
  if (auto c = call.upgrade()) {
    auto& engine = c->read(cx.app()).engine;
    if (engine) updates = engine->screen_sources(kThumbnailWidth);
  }
  timeout_task = cx.spawn([](kiln::WeakEntity<SharePicker> me,
                             kiln::AsyncApp cx) -> base::async::Task<void> {
    co_await cx.timer(kListingLimit);
    (void)me.update(cx, [](SharePicker& p, kiln::Context<SharePicker>& pcx) { p.time_out(pcx); });
  });
  if (updates) {
    auto rx = std::make_shared<base::async::mpsc::Receiver<base::Result<ShareSourceUpdate>>>(
        std::move(*updates));
    list_task = cx.spawn([rx](kiln::WeakEntity<SharePicker> me,
                              kiln::AsyncApp cx) -> base::async::Task<void> {
      for (;;) {
        auto next = co_await rx->recv();
        if (!next) co_return;
        auto applied = me.update(cx, [&](SharePicker& p, kiln::Context<SharePicker>& pcx) {
          p.apply(std::move(*next), pcx);
        });
        if (!applied.ok()) co_return;
      }
    });
  }
  cx.notify();
}

// Each update replaces or amends `sources`. A missing permission is kept apart from other errors,
// because it gets its own screen with a way to grant it.
void SharePicker::apply(base::Result<ShareSourceUpdate> update, kiln::Context<SharePicker>& cx) {
  if (!update.ok()) {
    if (update.error().is<fenla_core::screen_mac::NoPermission>()) {
      sources = PermissionNeeded{};
    } else {
      log().warn("screen share picker: {}", update.error().to_string());
      sources = Failed{update.error().to_string()};
    }
  } else if (auto* list = std::get_if<ShareSourceUpdate::Sources>(&update->v)) {
    selected.reset();
    // Selects the first source, so that confirming works at once. The id is read before the list
    // is moved into Ready; an empty list leaves nothing selected.
    if (!list->sources.empty()) selected = list->sources.front().id;
    sources = Ready{std::move(list->sources)};
  } else if (auto* thumb = std::get_if<ShareSourceUpdate::Thumbnail>(&update->v)) {
    // A thumbnail for an id not in the list, or one arriving when no list is shown, is dropped.
    if (auto* ready = std::get_if<Ready>(&sources)) {
      for (auto& s : ready->sources)
        if (s.id == thumb->id) {
          s.thumbnail = std::move(thumb->image);
          break;
        }
    }
  }
  // Any answer, an error included, stops the clock; later thumbnails have no time limit.
  timeout_task.reset();
  cx.notify();
}

// Does nothing once the listing has been answered. Dropping list_task keeps an answer that comes
// after the deadline from replacing the failure shown.
void SharePicker::time_out(kiln::Context<SharePicker>& cx) {
  if (!std::holds_alternative<Loading>(sources)) return;
  list_task.reset();
  sources = Failed{kTimedOut};
  log().warn("screen share picker timed out");
  cx.notify();
}

// Asks for permission on the background executor, as the request may block, and brings the answer
// back through a one-shot channel. If granted, a new listing starts; if refused, kPrivacyUrl is
// opened.
void SharePicker::request_access(kiln::Context<SharePicker>& cx) {
  AccessRequest ask = [] { return apple::CGRequestScreenCaptureAccess(); };
  if (auto* seam = cx.app().try_global<AccessSeam>(); seam && seam->request) ask = seam->request;
  auto [tx, rx] = base::async::oneshot::channel<bool>();
  // The request and sender are passed as parameters, not captured: the lambda is a temporary, and
  // a coroutine's captures die with it, while its parameters are moved into the coroutine's own
  // frame.
  cx.background_executor()
      .spawn([](AccessRequest ask, base::async::oneshot::Sender<bool> tx) -> base::async::Task<void> {
        tx.send(ask());
        co_return;
      }(std::move(ask), std::move(tx)))
      .detach();
  auto answer = std::make_shared<base::async::oneshot::Receiver<bool>>(std::move(rx));
  list_task = cx.spawn([answer](kiln::WeakEntity<SharePicker> me,
                                kiln::AsyncApp cx) -> base::async::Task<void> {
    auto granted = co_await std::move(*answer);
    // The sender went away without an answer: the permission screen stays as it is.
    if (!granted) co_return;
    (void)me.update(cx, [&](SharePicker& p, kiln::Context<SharePicker>& pcx) {
      if (*granted)
        p.load_sources(pcx);
      else
        pcx.app().platform().open_url(kPrivacyUrl);
    });
  });
}

// Tests for a ready list and a selection itself, since the dimmed button can still be clicked and
// the key action and double click come here directly too.
void SharePicker::confirm(kiln::Window& window, kiln::Context<SharePicker>& cx) {
  auto* ready = std::get_if<Ready>(&sources);
  if (!ready || !selected) return;
  list_task.reset();
  timeout_task.reset();
  const auto id = *selected;
  const auto chosen = preset;
  const bool recording = record;
  (void)call.update(cx.app(), [&](call::Call& c, kiln::Context<call::Call>& ccx) {
    // The call takes the kind as a number: 0 for a display, 1 for a window.
    const uint8_t kind = is_display(id) ? 0 : 1;
    if (!recording) {
      c.start_screen_share(kind, id.id, chosen, ccx);
    } else {
      // A recording request carries fps and motion as separate values, so the preset is stored on
      // the call here; start_screen_share is handed the preset whole.
      c.share_preset = chosen;
      c.start_recording(call::RecordRequest{kind, id.id, chosen.fps, uint8_t(chosen.motion)}, ccx);
    }
  });
  // Runs even when the call is gone and the update above did nothing, so the picker closes either
  // way.
  call::close_window_later(window.id(), cx.app());
}

void SharePicker::cancel(kiln::Window& window, kiln::Context<SharePicker>& cx) {
  list_task.reset();
  timeout_task.reset();
  call::close_window_later(window.id(), cx.app());
}

// The selection is set before confirm reads it, so a double click acts on the card that was
// clicked. A single click only selects and redraws.
void SharePicker::choose(SourceId id, int click_count, kiln::Window& window,
                         kiln::Context<SharePicker>& cx) {
  selected = id;
  if (click_count >= 2)
    confirm(window, cx);
  else
    cx.notify();
}

kiln::AnyElement SharePicker::render(kiln::Window&, kiln::Context<SharePicker>& cx) {
  auto me = cx.weak_entity();
  // Wraps a handler so that it reaches the picker through a weak handle and does nothing once the
  // picker is gone.
  auto on = [me](auto fn) {
    return [me, fn](const kiln::ClickEvent&, kiln::Window& w, kiln::App& app) {
      (void)me.update(app, [&](SharePicker& p, kiln::Context<SharePicker>& pcx) { fn(p, w, pcx); });
    };
  };
  // A column: its content takes the full width and scrolls rather than squeezes.
  kiln::Div area = div().id("sources").flex_1().min_h(px(0)).flex_col().overflow_y_scroll().p(px(16));
  if (std::holds_alternative<Loading>(sources)) {
    area = std::move(area).child(ui::message_area("Looking for screens and windows…"));
  } else if (std::holds_alternative<PermissionNeeded>(sources)) {
    area = std::move(area).child(
        div()
            .flex()
            .flex_col()
            .items_center()
            .gap(px(12))
            .child(ui::icon(ui::Icon::MonitorUp, kMuted, 2.5f * kRem))
            .child(div().font_weight(kiln::FontWeight::semibold())
                       .child("Fenla needs Screen Recording permission"))
            .child(div().text_color(kMuted).text_center().child(
                "Turn it on in System Settings → Privacy & Security → Screen & System Audio "
                "Recording, then restart Fenla (or the terminal it runs from). If it's on "
                "already, that's an older copy of Fenla: remove it with \u2212, then turn it on "
                "again."))
            .child(div()
                       .flex()
                       .flex_row()
                       .gap(px(8))
                       .child(pill_button("open-settings", "Open System Settings", true)
                                  .on_click(on([](SharePicker& p, kiln::Window&, auto& pcx) {
                                    p.request_access(pcx);
                                  })))
                       .child(pill_button("retry", "Try again", false)
                                  .on_click(on([](SharePicker& p, kiln::Window&, auto& pcx) {
                                    p.load_sources(pcx);
                                  })))));
  } else if (auto* failed = std::get_if<Failed>(&sources)) {
    area = std::move(area).child(
        div()
            .h(px(380))
            .flex()
            .flex_col()
            .items_center()
            .justify_center()
            .gap(px(12))
            .child(div().text_color(kMuted).child(
                fmt::format("Couldn't list screens: {}", failed->message)))
            .child(pill_button("retry", "Try again", false)
                       .on_click(on([](SharePicker& p, kiln::Window&, auto& pcx) {
                         p.load_sources(pcx);
                       }))));
  } else if (auto* ready = std::get_if<Ready>(&sources)) {
    if (ready->sources.empty()) {
      area = std::move(area).child(ui::message_area("Nothing to share."));
    } else {
      std::vector<kiln::AnyElement> screens, windows;
      for (const auto& s : ready->sources)
        (is_display(s.id) ? screens : windows)
            .push_back(source_card(s, selected && *selected == s.id, me));
      kiln::Div both = div().flex().flex_col().gap(px(16));
      if (!screens.empty()) both = std::move(both).child(section("SCREENS", std::move(screens)));
      if (!windows.empty()) both = std::move(both).child(section("WINDOWS", std::move(windows)));
      area = std::move(area).child(std::move(both));
    }
  }
  std::vector<kiln::AnyElement> chips;
  for (size_t i = 0; i < PRESETS.size(); ++i) {
    // Copied by value for the click handler. A click changes only what confirm will use; nothing
    // is sent to the call yet.
    const auto chip = PRESETS[i];
    chips.push_back(div()
                        .id(kiln::ElementId("preset", i))
                        .padding_y(px(5))
                        .padding_x(px(12))
                        .rounded(9999)
                        .bg(chip == preset ? kAccent : kChip)
                        .cursor_pointer()
                        .on_click(on([chip](SharePicker& p, kiln::Window&, auto& pcx) {
                          p.preset = chip;
                          pcx.notify();
                        }))
                        .child(preset_label(chip)));
  }
  const bool can_confirm = std::holds_alternative<Ready>(sources) && selected.has_value();
  // The key actions and the buttons end in the same cancel and confirm, so the two routes behave
  // alike.
  return kiln::AnyElement(
      div()
          .id("share-picker")
          .key_context("SharePicker")
          .track_focus(focus_handle)
          .size_full()
          .flex()
          .flex_col()
          .bg(kiln::rgb(0x0E0F12))
          .text_color(kiln::rgb(0xF2F3F5))
          .text_size(px(13))
          .on_action<share_picker::Cancel>(
              [me](const share_picker::Cancel&, kiln::Window& w, kiln::App& app) {
                (void)me.update(app, [&](SharePicker& p, auto& pcx) { p.cancel(w, pcx); });
              })
          .on_action<share_picker::Confirm>(
              [me](const share_picker::Confirm&, kiln::Window& w, kiln::App& app) {
                (void)me.update(app, [&](SharePicker& p, auto& pcx) { p.confirm(w, pcx); });
              })
          .child(div()
                     .h(px(40))
                     .flex_none()
                     .flex()
                     .items_center()
                     .padding_x(px(16))
                     .font_weight(kiln::FontWeight::semibold())
                     .child(record ? "Record your screen" : "Share your screen"))
          .child(std::move(area))
          .child(div().flex_none().flex().flex_row().gap(px(8)).padding_x(px(16)).padding_y(px(8))
                     .children(std::move(chips)))
          .child(div()
                     .flex_none()
                     .flex()
                     .flex_row()
                     .justify_end()
                     .gap(px(8))
                     .p(px(16))
                     .child(pill_button("cancel", "Cancel", false)
                                .on_click(on([](SharePicker& p, kiln::Window& w, auto& pcx) {
                                  p.cancel(w, pcx);
                                })))
                     .child(pill_button("share", record ? "Record" : "Share", true)
                                .opacity(can_confirm ? 1.0f : 0.4f)
                                .on_click(on([](SharePicker& p, kiln::Window& w, auto& pcx) {
                                  p.confirm(w, pcx);
                                })))));
}

}  // namespace fenla_desktop::share_picker
