/*
 * Shows a call's transcript in a floating window with a status line, a menu and a knob for
 * resizing. The window holds the call weakly but the transcript strongly, so the rows can still be
 * drawn and copied once the call is gone. Clicks go to small methods that change local state or
 * ask the call to act, then request a redraw. A canvas laid over the window watches the pointer,
 * and through it `set_hovered`, `drag_resize` and `end_resize` are driven. It sees the resizing
 * state as of the last `render`, so a change of that state must be followed by a redraw.
 */
#include "fenla_desktop/transcript/transcript_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "fenla_desktop/call/views.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/shell/placement.h"
#include "kiln/canvas.h"

namespace fenla_desktop::transcript {

using kiln::div;
using kiln::Div;
using kiln::px;
using kiln::rgb;

namespace {

// Used both to place the knob in `render` and to turn a pointer position into a size in
// `drag_resize`, so the two stay in agreement.
constexpr float kKnob = 28;
// Given when the window opens and again at each resize, so the rounding is the same at both.
constexpr double kCornerRadius = 16;

// The press stops here: a button or the menu never starts a window move.
auto stop_press() {
  // Without this the press would go on to the root element, whose own handler calls
  // `start_window_move`.
  return [](const kiln::MouseDownEvent&, kiln::Window&, kiln::App& app) {
    app.stop_propagation();
  };
}

// What the hint says while no line has been said.
std::string hint_text(const call::Call& c) {
  // Must come first, since the lines below read through the optional.
  if (!c.transcriber) return "No transcript. Start one with Transcribe.";
  if (c.transcriber->mine) return "Listening. What anyone says shows up here.";
  return fmt::format("{}'s Mac transcribes this call. Their transcript will show up here.",
                     first_word(c.transcriber->name));
}

// Events do not count, so the hint stays up while the list holds only entries such as "Ann
// joined".
bool has_said_line(const Transcript& t) {
  return std::any_of(t.lines().begin(), t.lines().end(), [](const Line& l) {
    return std::holds_alternative<SaidLine>(l.body);
  });
}

}  // namespace

// `list_` is built from `transcript_`, and members are initialised in the order the class declares
// them, so `transcript_` must be declared before `list_`. The status is read here as well, so the
// first draw has it without waiting for the call to change.
TranscriptWindow::TranscriptWindow(kiln::Entity<call::Call> call,
                                   kiln::Context<TranscriptWindow>& cx)
    : status_(call.read(cx.app(), [](const call::Call& c, kiln::App&) {
        return call::transcription_status(c);
      })),
      call_(call.downgrade()),
      transcript_(call.read(cx.app()).transcript),
      list_(follow_list(transcript_, cx.app())) {
  // The observation compares the status text instead of redrawing outright, so a change of the
  // call that leaves the text alone costs no redraw from here.
  call_observation_ = cx.observe(call, [](TranscriptWindow& w, const kiln::Entity<call::Call>&,
                                         kiln::Context<TranscriptWindow>& cx) {
    w.follow_status(cx);
  });
  // New lines draw the window again; the list itself re-measures only the splice.
  transcript_observation_ = cx.observe(
      transcript_, [](TranscriptWindow&, const kiln::Entity<Transcript>&,
                      kiln::Context<TranscriptWindow>& cx) { cx.notify(); });
}

base::Result<call::WindowRef> TranscriptWindow::open(const kiln::Entity<call::Call>& call,
                                                     kiln::App& app) {
  auto handle = app.open_window<TranscriptWindow>(
      call::transcript_options(call::primary_visible(app)), [&](kiln::Window&, kiln::App& a) {
        return a.new_entity_with<TranscriptWindow>(
            [&](kiln::Context<TranscriptWindow>& cx) { return TranscriptWindow(call, cx); });
      });
  // Turns the typed window handle into a plain window id and carries an error over unchanged, so
  // `floating` receives the failure as well as the success.
  base::Result<call::WindowRef> opened =
      handle.ok() ? base::Result<call::WindowRef>(handle->window_id())
                  : base::Result<call::WindowRef>(handle.error());
  return call::floating(std::move(opened), app, kCornerRadius);
}

void TranscriptWindow::follow_status(kiln::Context<TranscriptWindow>& cx) {
  auto status = call_.read(cx.app(), [](const call::Call& c, kiln::App&) {
    return call::transcription_status(c);
  });
  // When the call is gone the last status stays on show.
  if (!status.ok() || *status == status_) return;
  status_ = std::move(*status);
  cx.notify();
}

void TranscriptWindow::toggle_menu(kiln::Context<TranscriptWindow>& cx) {
  menu_open_ = !menu_open_;
  cx.notify();
}

void TranscriptWindow::close(kiln::Context<TranscriptWindow>& cx) {
  (void)call_.update(cx.app(), [](call::Call& c, kiln::Context<call::Call>& ccx) {
    // Only tells the call that its panel is closed; nothing here removes the window or stops the
    // transcriber.
    c.set_panel_open(false, ccx);
  });
  cx.notify();
}

void TranscriptWindow::copy_transcript(kiln::Context<TranscriptWindow>& cx) {
  // The text is put together inside the read and returned as a string of its own, so the clipboard
  // step does not depend on the transcript any more.
  auto text = transcript_.read(cx.app(), [](const Transcript& t, kiln::App&) {
    return transcript_text(t);
  });
  cx.app().platform().write_to_clipboard(kiln::ClipboardItem::text(std::move(text)));
  menu_open_ = false;
  cx.notify();
}

void copy_transcript(TranscriptWindow& window, kiln::Context<TranscriptWindow>& cx) {
  window.copy_transcript(cx);
}

void TranscriptWindow::hand_over(const std::string& identity,
                                 kiln::Context<TranscriptWindow>& cx) {
  // The menu closes first, whether or not the call is still there to be asked.
  menu_open_ = false;
  (void)call_.update(cx.app(), [&](call::Call& c, kiln::Context<call::Call>& ccx) {
    c.ask_to_transcribe(identity, ccx);
  });
  cx.notify();
}

void TranscriptWindow::stop_for_everyone(kiln::Context<TranscriptWindow>& cx) {
  // Closed before the call is updated, as in `hand_over`, so the menu does not stay open if the
  // call is gone.
  menu_open_ = false;
  (void)call_.update(cx.app(), [](call::Call& c, kiln::Context<call::Call>& ccx) {
    c.stop_transcript_for_everyone(ccx);
  });
  cx.notify();
}

void TranscriptWindow::set_hovered(bool hovered, kiln::Context<TranscriptWindow>& cx) {
  // Each mouse move over the window ends up here, so without this check each would cause a redraw.
  if (hovered_ == hovered) return;
  hovered_ = hovered;
  cx.notify();
}

void TranscriptWindow::start_resize(kiln::Context<TranscriptWindow>& cx) {
  // The redraw that follows is what arms the drag: the pointer watcher copies `resizing_` while
  // rendering, and the copy it holds now still says false.
  resizing_ = true;
  cx.notify();
}

void TranscriptWindow::drag_resize(kiln::Point position, bool left_held, kiln::Window& window,
                                   kiln::Context<TranscriptWindow>& cx) {
  // A move without the left button means the release was not seen here, for example because it
  // happened outside the window. The drag ends then, instead of sticking to the pointer.
  if (!left_held) {
    end_resize(cx);
    return;
  }
  // The pointer holds the knob by its centre, 14 px inside the corner.
  const float width = std::clamp(position.x + kKnob / 2, kMinWindowWidth, kMaxWindowWidth);
  // Half the knob is added back to get from its centre to the window's corner: a pointer at y 486
  // asks for a height of 500, which is then held within the limits.
  const float height = std::clamp(position.y + kKnob / 2, kMinWindowHeight, kMaxWindowHeight);
  // Compared after clamping, so pulling further past a limit does no work. Both sides must be
  // nearly unchanged to skip; a change in one is enough to resize.
  if (std::abs(width - size_.width) < 0.5f && std::abs(height - size_.height) < 0.5f) return;
  // `render` places the knob from `size_`, so it has to be updated together with the real window.
  size_ = {width, height};
  // The top left corner stays fixed, so the pointer's position, measured from there, can serve
  // directly as the next size.
  platform::resize_window(window, platform::Anchor::top_left(), width, height, cx.app(),
                          kCornerRadius);
  cx.notify();
}

void TranscriptWindow::end_resize(kiln::Context<TranscriptWindow>& cx) {
  // A drag can be ended twice, by a move without the button and then by the release; the second
  // does nothing.
  if (!resizing_) return;
  resizing_ = false;
  cx.notify();
}

kiln::AnyElement TranscriptWindow::render(kiln::Window&, kiln::Context<TranscriptWindow>& cx) {
  struct CallFacts {
    std::string hint;
    bool mine = false;
    bool known = false;
    std::vector<std::pair<std::string, std::string>> choices;  // identity, name
  };
  // What the call has to say is copied into a plain record, so the elements below can be built
  // without reaching into the call again.
  auto facts = call_.read(cx.app(), [](const call::Call& c, kiln::App& app) {
    CallFacts f{hint_text(c), c.transcriber && c.transcriber->mine, c.transcriber.has_value(), {}};
    // Only the Mac that transcribes has the transcript to hand over, so on the others the list
    // stays empty and the menu shows no such rows.
    if (f.mine)
      for (auto& [identity, name, model] : c.transcriber_choices(app))
        f.choices.emplace_back(identity, name);
    return f;
  });
  // With the call gone the defaults apply: a blank hint, and a menu with only the copy button.
  const CallFacts call_facts = facts.ok() ? std::move(*facts) : CallFacts{};
  const bool said = transcript_.read(cx.app(), [](const Transcript& t, kiln::App&) {
    return has_said_line(t);
  });

  // The title column may shrink to zero width, so a long status is cut with an ellipsis and does
  // not push the two buttons out of the row.
  auto header =
      div()
          .flex()
          .flex_row()
          .flex_none()
          .items_center()
          .h(px(46))
          .pl(px(14))
          .pr(px(8))
          .gap(px(8))
          .border_b(1)
          .border_color(rgb(0xFFFFFF).with_alpha(0.08f))
          .child(ui::icon(ui::Icon::Captions, ui::palette::kMuted, 15))
          .child(div()
                     .flex()
                     .flex_col()
                     .flex_1()
                     .min_w(px(0))
                     .child(div()
                                .text_size(px(13))
                                .font_weight(kiln::FontWeight::semibold())
                                .child("Transcript"))
                     .child(div()
                                .id("transcript-status")
                                .text_size(px(11))
                                .text_color(ui::palette::kMuted)
                                .whitespace_nowrap()
                                .text_ellipsis()
                                .overflow_hidden()
                                .child(status_)))
          .child(ui::icon_button("transcript-menu", ui::Icon::Ellipsis, 26)
                     .tooltip(ui::tooltip("More"))
                     .on_mouse_down(kiln::MouseButton::Left, stop_press())
                     .on_click(cx.listener([](TranscriptWindow& w, const kiln::ClickEvent&,
                                              kiln::Window&, kiln::Context<TranscriptWindow>& cx) {
                       w.toggle_menu(cx);
                     })))
          .child(ui::icon_button("transcript-close", ui::Icon::X, 26)
                     .tooltip(ui::tooltip("Close. The transcript goes on."))
                     .on_mouse_down(kiln::MouseButton::Left, stop_press())
                     .on_click(cx.listener([](TranscriptWindow& w, const kiln::ClickEvent&,
                                              kiln::Window&, kiln::Context<TranscriptWindow>& cx) {
                       w.close(cx);
                     })));

  // The zero minimum height lets this part shrink to the space left under the header, so a long
  // transcript scrolls inside it.
  auto body = div()
                  .flex()
                  .flex_col()
                  .flex_1()
                  .min_h(px(0))
                  .pl(px(12))
                  .pr(px(12))
                  .pb(px(10))
                  .child(list(list_.state, transcript_).size_full());

  // Hover follows the pointer over the whole window; while resizing, moves and releases anywhere
  // in the window drive the drag.
  auto me = cx.weak_entity();
  // A copy for the handler below, good until the next draw registers a new one.
  const bool resizing = resizing_;
  // The canvas draws nothing itself. It is stretched over the whole root further down, so its
  // `bounds` are those of the window.
  auto watcher = kiln::canvas(nullptr, [me, resizing](kiln::Bounds bounds, kiln::Window& window,
                                                     kiln::App&) {
    window.on_mouse_event([me, bounds, resizing](const kiln::PlatformInput& input,
                                                 kiln::DispatchPhase phase, kiln::Window& window,
                                                 kiln::App& app) {
      // Listeners are called in more than one phase; acting in one of them handles each event
      // once.
      if (phase != kiln::DispatchPhase::Bubble) return;
      (void)me.update(app, [&](TranscriptWindow& w, kiln::Context<TranscriptWindow>& cx) {
        if (const auto* move = std::get_if<kiln::MouseMoveEvent>(&input)) {
          w.set_hovered(bounds.contains(move->position), cx);
          if (resizing)
            w.drag_resize(move->position, move->pressed_button == kiln::MouseButton::Left,
                          window, cx);
        } else if (std::holds_alternative<kiln::MouseExitEvent>(input)) {
          w.set_hovered(false, cx);
        } else if (const auto* up = std::get_if<kiln::MouseUpEvent>(&input)) {
          // Releasing another button leaves the drag going.
          if (resizing && up->button == kiln::MouseButton::Left) w.end_resize(cx);
        }
      });
    });
  });

  // A left press that no child has stopped moves the window, so a new control that should not drag
  // it needs `stop_press`. The menu and the knob are added after the watcher and so lie above it.
  auto root = div()
                  .id("transcript-window")
                  .size_full()
                  .flex()
                  .flex_col()
                  .bg(rgb(0x141414).with_alpha(0.78f))
                  .text_color(ui::palette::kText)
                  .on_mouse_down(kiln::MouseButton::Left,
                                 [](const kiln::MouseDownEvent&, kiln::Window& window,
                                    kiln::App&) { window.start_window_move(); })
                  .child(std::move(header))
                  .child(std::move(body))
                  .child(std::move(watcher).absolute().inset(px(0)));

  // Laid over the list rather than placed in it, so the hint takes no room from event rows.
  if (!said) {
    root = std::move(root).child(div()
                                     .absolute()
                                     .left(px(0))
                                     .right(px(0))
                                     .bottom(px(24))
                                     .padding_x(px(24))
                                     .text_center()
                                     .text_size(px(12))
                                     .text_color(ui::palette::kFaint)
                                     .child(call_facts.hint));
  }

  if (menu_open_) {
    // The press is stopped on the menu as a whole, so the gaps between its buttons do not start a
    // window move either.
    auto menu =
        div()
            .id("transcript-menu-list")
            .absolute()
            .top(px(42))
            .right(px(8))
            .flex()
            .flex_col()
            .p(px(6))
            .gap(px(4))
            .rounded(10)
            .bg(rgb(0x1B1D23))
            .border(1)
            .border_color(rgb(0xFFFFFF).with_alpha(0.1f))
            .shadow({kiln::BoxShadow{rgb(0x000000).with_alpha(0.1f), {0, 10}, 15, -3},
                     kiln::BoxShadow{rgb(0x000000).with_alpha(0.1f), {0, 4}, 6, -4}})
            .on_mouse_down(kiln::MouseButton::Left, stop_press())
            .child(ui::button("copy-transcript", "Copy transcript", ui::Icon::Copy,
                              ui::ButtonKind::Secondary, true)
                       .on_click(cx.listener([](TranscriptWindow& w, const kiln::ClickEvent&,
                                                kiln::Window&,
                                                kiln::Context<TranscriptWindow>& cx) {
                         // The namespace is needed: inside the class the bare name would find the
                         // member function, which takes only the context.
                         transcript::copy_transcript(w, cx);
                       })));
    for (size_t i = 0; i < call_facts.choices.size(); ++i) {
      const auto& [identity, name] = call_facts.choices[i];
      // The index goes into the row's id, which keeps the rows distinct even when two people share
      // a first name.
      menu = std::move(menu).child(
          ui::row_button_formatted("hand-over", i,
                                   fmt::format("Hand over to {}", first_word(name)),
                                   ui::Icon::Captions, true)
              // Copied by name: clang 14, which the fuzzing build uses, cannot capture a binding.
              .on_click(cx.listener([identity = identity](TranscriptWindow& w,
                                                          const kiln::ClickEvent&, kiln::Window&,
                                                          kiln::Context<TranscriptWindow>& cx) {
                w.hand_over(identity, cx);
              })));
    }
    // Offered whoever is transcribing, not just to the one whose Mac does it, but not when nobody
    // is.
    if (call_facts.known) {
      menu = std::move(menu).child(
          ui::button("stop-transcript", "Stop for everyone", ui::Icon::X, ui::ButtonKind::Danger,
                     true)
              .on_click(cx.listener([](TranscriptWindow& w, const kiln::ClickEvent&,
                                       kiln::Window&, kiln::Context<TranscriptWindow>& cx) {
                w.stop_for_everyone(cx);
              })));
    }
    root = std::move(root).child(std::move(menu));
  }

  // A fast drag can carry the pointer out of the window and clear `hovered_`; the second condition
  // keeps the knob in place until the drag ends.
  if (hovered_ || resizing_) {
    root = std::move(root).child(
        div()
            .id("resize-knob")
            .absolute()
            .left(px(size_.width - kKnob))
            .top(px(size_.height - kKnob))
            .size(px(kKnob))
            .flex()
            .items_center()
            .justify_center()
            .rounded(9999)
            .bg(rgb(0x1D2027))
            .border(1)
            .border_color(rgb(0xFFFFFF).with_alpha(0.7f))
            .cursor(kiln::CursorStyle::ResizeUpLeftDownRight)
            .child(ui::icon(ui::Icon::MoveDiagonal2, rgb(0xFFFFFF).with_alpha(0.95f), 14))
            .on_mouse_down(kiln::MouseButton::Left,
                           [me](const kiln::MouseDownEvent&, kiln::Window&, kiln::App& app) {
                             // Otherwise the same press would also start moving the window,
                             // through the root's handler.
                             app.stop_propagation();
                             (void)me.update(app, [](TranscriptWindow& w,
                                                     kiln::Context<TranscriptWindow>& cx) {
                               w.start_resize(cx);
                             });
                           }));
  }
  return kiln::AnyElement(std::move(root));
}

}  // namespace fenla_desktop::transcript
