/*
 * Builds the capsule's bar as one element tree from the capsule's state and a layout computed
 * beforehand. render_bar adds the seated faces, the invite seat when alone, the stack of the
 * others, a separator, the card toggles that apply and the call controls, in that order. Nothing
 * is stored here between renders: handlers reach the capsule through listeners and the call
 * through a weak handle, and their changes show when the bar is next built. Presses are part of
 * the contract: some buttons stop the mouse-down at themselves, while clickable faces and the mic
 * report press and click to the capsule separately.
 */
#include "fenla_desktop/capsule/bar.h"

#include <fmt/format.h>

#include <algorithm>

#include "fenla_desktop/capsule/controls.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/shell/shell.h"

namespace fenla_desktop::capsule {

namespace {
using ui::Icon;
using ui::ButtonTone;
namespace pal = ui::palette;

constexpr auto kMicNudge = std::chrono::milliseconds(2800);

// The negative offsets let the disc hang 2 over the avatar's corner, and absolute placement keeps
// it from taking room in the row. The parent has to be a positioned element. A radius of 7 on a
// size of 14 makes it round.
kiln::Div badge(kiln::Rgba background, Icon icon) {
  return kiln::div()
      .absolute()
      .right(kiln::px(-2))
      .bottom(kiln::px(-2))
      .size(kiln::px(14))
      .rounded(7)
      .flex()
      .items_center()
      .justify_center()
      .bg(background)
      .child(ui::icon(icon, kiln::rgb(0xFFFFFF), 8));
}

// Holds an element and stops the press there, so the capsule does not start a drag.
template <class D>
D swallow_press(D d) {
  // Only the left mouse-down is stopped. The click handlers that callers attach to the same
  // element still run.
  return std::move(d).on_mouse_down(kiln::MouseButton::Left,
                                    [](const kiln::MouseDownEvent&, kiln::Window&, kiln::App& app) {
                                      app.stop_propagation();
                                    });
}

// The element id follows the seat's index, but the handlers capture the member's identity, so an
// action goes to the member who was drawn and not to whoever holds that seat later.
kiln::Div face(Capsule& capsule, size_t index, const call::Member& m,
               const std::vector<std::string>& sharers, kiln::Context<Capsule>& cx) {
  auto f = kiln::div()
               .id(kiln::ElementId("face", index))
               .position_relative()
               .size(kiln::px(40))
               .flex_none()
               .child(ui::avatar(m.name, 40).when(m.away, [](kiln::Div d) {
                 return std::move(d).opacity(0.4f);
               }));
  // The ring needs a member who is neither muted nor away, even if the speaking flag is still set.
  // Its radius of 20 follows the 40 wide avatar.
  if (m.speaking && !m.muted && !m.away)
    f = std::move(f).child(ui::framed_box(kiln::rgb(0x3FD07A), 20, 2.5f).absolute().inset(kiln::px(0)));
  // Both badges use the same corner, so only one is drawn, and away wins over muted.
  if (m.away) f = std::move(f).child(away_badge());
  else if (m.muted) f = std::move(f).child(muted_badge());
  // Marks somebody else whose camera is on while their identity is in the dismissed set. It sits
  // at the bottom left, clear of the muted or away badge at the bottom right.
  if (!m.is_me && m.camera && capsule.dismissed.count(m.identity))
    f = std::move(f).child(kiln::div()
                               .absolute()
                               .bottom(kiln::px(-2))
                               .left(kiln::px(-2))
                               .size(kiln::px(16))
                               .rounded(8)
                               .flex()
                               .items_center()
                               .justify_center()
                               .bg(kiln::rgb(0x2C2F38))
                               .border(2)
                               .border_color(kiln::rgb(0x1D1F26))
                               .child(ui::icon(Icon::VideoOff, pal::kText, 8)));
  // The share badge lies on top of the face, so it swallows the press; otherwise the face's own
  // mouse-down handler would take it as a press on the face. It is offered only for other members
  // found among the sharers.
  if (!m.is_me && std::find(sharers.begin(), sharers.end(), m.identity) != sharers.end()) {
    auto weak = capsule.call;
    auto identity = m.identity;
    f = std::move(f).child(
        swallow_press(kiln::div()
                          .id(fmt::format("share-{}", m.identity))
                          .absolute()
                          .top(kiln::px(-4))
                          .right(kiln::px(-4))
                          .size(kiln::px(16))
                          .rounded(8)
                          .flex()
                          .items_center()
                          .justify_center()
                          .cursor_pointer()
                          .bg(kiln::rgb(0x4F8CFF))
                          .child(ui::icon(Icon::MonitorUp, kiln::rgb(0xFFFFFF), 10)))
            .on_click([weak, identity](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
              // A click that comes after the call is gone does nothing.
              if (auto c = weak.upgrade()) raise_screen_window(c->read(app), identity, app);
            }));
  }
  // Every face opens its member's card after a rest on it; only some take presses.
  f = std::move(f).on_hover(cx.listener([identity = m.identity](Capsule& c, bool hovered,
                                                                kiln::Window&,
                                                                kiln::Context<Capsule>& cx) {
    c.hover_face(identity, hovered, cx);
  }));
  // One's own face and faces with a camera take the whole gesture: press_face gets the mouse-down,
  // move_root the movement and click_face the click. The press is not swallowed here, unlike on
  // the buttons. Other faces get no press handler, so a press on them goes on to whatever lies
  // beneath.
  if (m.is_me || m.camera) {
    auto identity = m.identity;
    f = std::move(f)
            .cursor_pointer()
            .on_mouse_down(kiln::MouseButton::Left,
                           cx.listener([](Capsule& c, const kiln::MouseDownEvent& e, kiln::Window&,
                                          kiln::Context<Capsule>& cx) { c.press_face(e, cx); }))
            .on_click(cx.listener([identity](Capsule& c, const kiln::ClickEvent&, kiln::Window&,
                                             kiln::Context<Capsule>& cx) {
              c.click_face(identity, cx);
            }))
            .on_mouse_move(cx.listener([](Capsule& c, const kiln::MouseMoveEvent& e,
                                          kiln::Window& w, kiln::Context<Capsule>& cx) {
              c.move_root(e, w, cx);
            }));
  }
  return f;
}

// Needs at least one entry in l.others: n - 1 is unsigned and would wrap around at zero.
// render_bar checks for that before calling.
kiln::Div stack(const Capsule& capsule, const CapsuleLayout& l, bool vertical,
                kiln::Context<Capsule>& cx) {
  const size_t n = l.others.size();
  // How many avatars peek out from behind the front one: 0 for one member, 1 for two, 2 for three
  // or more.
  const size_t k = std::min<size_t>(n - 1, 2);
  const bool open = capsule.card == CardKey::of(CardKey::Kind::Quiet);
  auto s = swallow_press(kiln::div().id("stack"))
               .flex()
               .items_center()
               .flex_none()
               .rounded(22)
               .cursor_pointer()
               .bg(kiln::rgb(0xFFFFFF).with_alpha(open ? 0.12f : 0.06f))
               .on_click(cx.listener([](Capsule& c, const kiln::ClickEvent&, kiln::Window&,
                                        kiln::Context<Capsule>& cx) {
                 c.toggle_card(CardKey::Kind::Quiet, cx);
               }));
  if (vertical)
    s = std::move(s).flex_col().w(kiln::px(44)).pt(kiln::px(2)).pb(kiln::px(8)).mt(kiln::px(6)).gap(kiln::px(4));
  else
    s = std::move(s).flex_row().h(kiln::px(44)).pl(kiln::px(2)).pr(kiln::px(9)).ml(kiln::px(6)).gap(kiln::px(6));
  // The front avatar takes 40 and each one behind it shows 9 more, giving 40, 49 or 58. The same
  // length serves as width in a row and as height in a column.
  const float strip = 40 + 9 * float(k);
  auto avatars = kiln::div().position_relative().flex_none();
  avatars = vertical ? std::move(avatars).w(kiln::px(40)).h(kiln::px(strip))
                     : std::move(avatars).w(kiln::px(strip)).h(kiln::px(40));
  static constexpr float kOpacity[3] = {0.7f, 0.45f, 0.3f};
  // Goes from the back to the front so that the first member is painted last, on top. The test
  // happens before the decrement, so the unsigned index runs 2, 1, 0 and stops without wrapping.
  for (size_t i = std::min<size_t>(n, 3); i-- > 0;) {
    const auto& m = l.others[i].read(cx.app());
    // The opaque disc under each faded avatar keeps the one behind from showing through it.
    auto holder = kiln::div().absolute().size(kiln::px(40)).rounded(20).bg(kiln::rgb(0x1D1F26))
                      .child(ui::avatar(m.name, 40).opacity(kOpacity[i]));
    holder = vertical ? std::move(holder).top(kiln::px(9 * float(i))) : std::move(holder).left(kiln::px(9 * float(i)));
    // Only the front avatar gets a badge, with away before muted as on the faces.
    if (i == 0) {
      if (m.away) holder = std::move(holder).child(away_badge());
      else if (m.muted) holder = std::move(holder).child(muted_badge());
    }
    avatars = std::move(avatars).child(std::move(holder));
  }
  s = std::move(s).child(std::move(avatars));
  // Counts everybody but the front avatar, including those that peek out behind it: five members
  // draw three avatars and "+4".
  if (n >= 2) {
    auto count = kiln::div().flex().items_center().justify_center().flex_none()
                     .font_weight(kiln::FontWeight::semibold()).text_color(pal::kMuted)
                     .child(fmt::format("+{}", n - 1));
    count = vertical ? std::move(count).text_size(kiln::px(12)).h(kiln::px(16))
                     : std::move(count).text_size(kiln::px(13)).w(kiln::px(26)).ml(kiln::px(2));
    s = std::move(s).child(std::move(count));
  }
  return s;
}
}  // namespace

kiln::Div muted_badge() { return badge(kiln::rgb(0xE5484D), Icon::MicOff); }
kiln::Div away_badge() { return badge(kiln::rgb(0x4A4F5C), Icon::Moon); }

// The bar's length is set from bar_length and not from its children, most of which refuse to
// shrink. Changing a size, gap or padding here therefore needs bar_length to agree, or the content
// spills over or leaves a gap at the start, where justify_end puts any slack. The bubble drag also
// uses bar_length to work out where the bar is.
kiln::AnyElement render_bar(Capsule& capsule, const CapsuleLayout& l, kiln::Context<Capsule>& cx) {
  auto& app = cx.app();
  const bool vertical = capsule.column;
  const float length = bar_length(l, vertical);
  // Held for the whole function because the raw pointer c, taken below, points into this entity.
  auto entity = capsule.call.upgrade();
  auto bar = kiln::div()
                 .id("bar")
                 .flex()
                 .flex_none()
                 .items_center()
                 .justify_end()
                 .gap(kiln::px(6))
                 .rounded(26)
                 .bg(kiln::rgb(0x17181D))
                 .border(1)
                 .border_color(capsule.dock_hint ? kiln::rgb(0x4F8CFF)
                                                 : kiln::rgb(0xFFFFFF).with_alpha(0.09f));
  bar = vertical ? std::move(bar).flex_col().w(kiln::px(kBarThickness)).h(kiln::px(length)).padding_y(kiln::px(6))
                 : std::move(bar).flex_row().h(kiln::px(kBarThickness)).w(kiln::px(length)).padding_x(kiln::px(6));
  for (size_t i = 0; i < l.seated.size(); ++i)
    bar = std::move(bar).child(face(capsule, i, l.seated[i].read(app), l.sharers, cx));
  // Null once the call is gone. The bar is still drawn then, with the call's flags below read as
  // false, so the mic shows as off and nothing as shared.
  const call::Call* c = entity ? &entity->read(app) : nullptr;
  if (l.alone) {
    // The check mark stays for as long as the time is set. Its age is not tested here, unlike that
    // of the mic hint below.
    const bool copied = c && c->link_copied_at.has_value();
    auto weak = capsule.call;
    bar = std::move(bar).child(
        swallow_press(kiln::div().id("seat"))
            .size(kiln::px(40))
            .flex_none()
            .rounded(20)
            .border(1)
            .border_dashed()
            .border_color(kiln::rgb(0xFFFFFF).with_alpha(0.3f))
            .hover([](kiln::StylePatch p) { return std::move(p).border_color(kiln::rgb(0xFFFFFF).with_alpha(0.6f)); })
            .flex()
            .items_center()
            .justify_center()
            .cursor_pointer()
            .child(ui::icon(copied ? Icon::Check : Icon::Plus, pal::kMuted, 16))
            .on_click([weak](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
              // The weak handle is upgraded at click time, so the button does not keep the call
              // alive.
              if (auto e = weak.upgrade())
                e->update(app, [](call::Call& c, kiln::Context<call::Call>& cx) { c.copy_invite_link(cx); });
            }));
  }
  if (!l.others.empty()) bar = std::move(bar).child(stack(capsule, l, vertical, cx));
  {
    auto sep = kiln::div().flex_none().bg(kiln::rgb(0xFFFFFF).with_alpha(0.14f));
    sep = vertical ? std::move(sep).w(kiln::px(24)).h(kiln::px(1)).my(kiln::px(2))
                   : std::move(sep).w(kiln::px(1)).h(kiln::px(24)).mx(kiln::px(2));
    bar = std::move(bar).child(std::move(sep));
  }
  // The card toggles keep their press: closing the card under the press first would lose the click.
  auto toggle = [&](CardKey::Kind kind) {
    // The listener keeps kind by value and so outlives this render. The helper itself borrows cx
    // and must not be stored.
    return cx.listener([kind](Capsule& c, const kiln::ClickEvent&, kiln::Window&,
                              kiln::Context<Capsule>& cx) { c.toggle_card(kind, cx); });
  };
  if (l.recording)
    bar = std::move(bar).child(swallow_press(ui::round_button("recording", Icon::CircleDot, ButtonTone::Recording, 38))
                                   .on_click(toggle(CardKey::Kind::Recording)));
  if (l.transcript_on) {
    const bool open = capsule.card == CardKey::of(CardKey::Kind::Transcript);
    // Positioned so that the dot below is placed against the button's corner. The dot appears
    // while the call has a transcriber, whether or not the card is open.
    auto b = swallow_press(ui::round_button("captions", Icon::Captions, open ? ButtonTone::Selected : ButtonTone::Normal, 38))
                 .position_relative()
                 .on_click(toggle(CardKey::Kind::Transcript));
    if (c && c->transcriber)
      b = std::move(b).child(kiln::div().absolute().top(kiln::px(1)).right(kiln::px(1)).size(kiln::px(9))
                                 .rounded(4.5f).bg(kiln::rgb(0xFF6B61)).border(2).border_color(kiln::rgb(0x1D1F26)));
    bar = std::move(bar).child(std::move(b));
  }
  // The controls group: mic, more, share, leave.
  const bool mic_on = c && c->mic_on;
  const bool held = c && c->mic_held;
  const bool sharing = c && c->sharing.has_value();
  // The hint counts only while the mic is off and less than 2800 ms old: one set a second ago
  // shows, one set three seconds ago does not. The age is read at render time, so the ring goes
  // away only when something renders the bar again.
  const bool nudged = c && !mic_on && c->muted_hint_at &&
                      base::async::clock::now() - *c->muted_hint_at < kMicNudge;
  // Held is tested first, so a held mic looks live whatever mic_on says. The press is handled as
  // well as the click, since press_mic has to run at mouse-down, before it is known how the press
  // will end.
  auto mic = ui::round_button("mic", mic_on ? Icon::Mic : Icon::MicOff,
                              held ? ButtonTone::Live : (mic_on ? ButtonTone::Normal : ButtonTone::Off), 38)
                 .position_relative()
                 .on_mouse_down(kiln::MouseButton::Left,
                                cx.listener([](Capsule& c, const kiln::MouseDownEvent&, kiln::Window&,
                                               kiln::Context<Capsule>& cx) { c.press_mic(cx); }))
                 .on_click(cx.listener([](Capsule& c, const kiln::ClickEvent&, kiln::Window&,
                                          kiln::Context<Capsule>& cx) { c.click_mic(cx); }));
  // Left out while the mic is held, when the button already shows the live tone.
  if (nudged && !held) mic = std::move(mic).child(ui::framed_box(kiln::rgb(0x4F8CFF), 19, 2).absolute().inset(kiln::px(0)));
  auto weak = capsule.call;
  // Takes a plain function pointer, so the lambdas passed in cannot capture anything. The handler
  // copies the weak handle and the pointer, and does nothing once the call is gone.
  auto on_call = [weak](void (*fn)(call::Call&, kiln::Context<call::Call>&)) {
    return [weak, fn](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
      if (auto e = weak.upgrade()) e->update(app, [fn](call::Call& c, kiln::Context<call::Call>& cx) { fn(c, cx); });
    };
  };
  const bool menu_open = capsule.card == CardKey::of(CardKey::Kind::Menu);
  auto controls = kiln::div().flex().flex_none().gap(kiln::px(6));
  // Four buttons of 38 and three gaps of 6 make 152 + 18 = 170. Adding or resizing a button
  // changes this number.
  controls = vertical ? std::move(controls).flex_col().h(kiln::px(170)) : std::move(controls).flex_row().w(kiln::px(170));
  controls = std::move(controls)
                 .child(std::move(mic))
                 .child(swallow_press(ui::round_button("more", Icon::Ellipsis, menu_open ? ButtonTone::Selected : ButtonTone::Normal, 38))
                            .on_click(toggle(CardKey::Kind::Menu)))
                 .child(ui::round_button("share", sharing ? Icon::MonitorOff : Icon::MonitorUp,
                                         sharing ? ButtonTone::Active : ButtonTone::Normal, 38)
                            .on_click(on_call([](call::Call& c, kiln::Context<call::Call>& cx) { c.stop_or_share(cx); })))
                 .child(ui::round_button("leave", Icon::PhoneDown, ButtonTone::Danger, 38)
                            .on_click(on_call([](call::Call& c, kiln::Context<call::Call>& cx) { c.leave_now(cx); })));
  bar = std::move(bar).child(std::move(controls));
  return kiln::AnyElement(std::move(bar));
}

}  // namespace fenla_desktop::capsule
