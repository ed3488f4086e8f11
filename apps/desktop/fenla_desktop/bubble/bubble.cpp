/*
 * Draws one floating bubble, either a member's camera or the user's own shared screen, and passes
 * input on. render finds the member through the call or the capsule, observes it and builds the
 * elements for the bubble's kind. Presses, pinches, scrolling and dismissal go to the capsule with
 * the bubble's key, while stopping a share goes to the call. The observer asks for a redraw only
 * when shown_of gives something different from what was last drawn.
 */
#include "fenla_desktop/bubble/bubble.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/kit/ui.h"
#include "kiln/div.h"

namespace fenla_desktop::bubble {

// A camera bubble no wider than it is tall, within half a pixel, is a circle. A wider one has
// fully round ends up to a height of 180, then its radius moves linearly towards 26, reached at
// 250. At height 215 it is halfway: 107.5 + (26 - 107.5) * 0.5 = 66.75, rounded to 67.
float bubble_radius(const capsule::BubbleKey& key, float w, float h) {
  if (key.kind == capsule::BubbleKey::Kind::OwnScreen) return 14;
  if (w <= h + 0.5f) return h / 2;
  const float s = std::round(h);
  float r = s / 2;
  if (s > 180) r = std::round(r + (26 - r) * std::min((s - 180) / 70, 1.0f));
  return r;
}

// Top left corner of the 24-pixel dismiss button. Its centre lies on the diagonal of the top right
// corner, 17 inside the arc; the 12s step back from centre to corner. For w 100 and r 50, v is
// about 23.3, giving left 61.3 and top 14.7. A radius of 17 or less puts the centre at the arc's
// own centre.
std::pair<float, float> dismiss_position(float w, float r) {
  const float v = std::max(r - 17, 0.0f) * 0.70710677f;
  return {w - r + v - 12, r - v - 12};
}

std::string sharing_label(const std::optional<share_picker::SharePreset>& sharing) {
  if (!sharing) return "Starting to share…";
  return fmt::format("Sharing · {} fps · {}", sharing->fps, sharing->motion ? "motion" : "text");
}

// The values the picture depends on, built the same way by render and by its observer so that they
// can be compared. The sink's pointer and its frame count are both included, so a new frame or a
// replaced sink shows up as a difference.
Shown shown_of(const Bubble& bubble, const call::Member& member, kiln::App& app) {
  Shown s{member.name, member.muted, member.speaking};
  const bool own_screen = bubble.key.kind == capsule::BubbleKey::Kind::OwnScreen;
  const auto& feed = own_screen ? member.screen : member.camera;
  if (feed && feed->sink) {
    s.feed = feed->sink.get();
    s.frames = feed->sink->frames();
  }
  if (own_screen)
    if (auto c = bubble.call.upgrade()) s.label = sharing_label(c->read(app).sharing);
  return s;
}

void set_hovered(Bubble& bubble, bool hovered, kiln::Context<Bubble>& cx) {
  bubble.hovered = hovered;
  cx.notify();
}

void stop_share(Bubble& bubble, kiln::App& app) {
  if (auto c = bubble.call.upgrade())
    c->update(app, [](call::Call& c, kiln::Context<call::Call>& cx) {
      // Without a preset the label still reads "Starting to share…"; in that state the engine, if
      // there is one, is told directly to stop.
      if (c.sharing) c.stop_or_share(cx);
      else if (c.engine) c.engine->stop_screen_share();
    });
}

void send_to_capsule(Bubble& bubble, kiln::App& app) {
  auto key = bubble.key;
  (void)bubble.capsule.update(app, [&](capsule::Capsule& c, kiln::Context<capsule::Capsule>& cx) {
    c.bubble_dismissed(key, cx);
  });
}

// Runs for each redraw: find the member, renew the observer if it is a different one, record what
// is shown, then build the elements. The own-screen branch returns early, so the name pill,
// speaking ring and dismiss button belong to camera bubbles only.
kiln::AnyElement Bubble::render(kiln::Window& window, kiln::Context<Bubble>& cx) {
  auto& app = cx.app();
  const auto size = window.viewport_size();
  const float w = size.width, h = size.height;
  const float r = bubble_radius(key, w, h);

  // The member shown, watched so its changes redraw the bubble.
  std::optional<capsule::MemberRef> member;
  if (auto c = call.upgrade()) {
    // The user's own screen comes from the call's own member, but only while the capsule exists;
    // for other kinds the capsule looks the member up by key.
    if (key.kind == capsule::BubbleKey::Kind::OwnScreen) {
      if (capsule.upgrade()) member = c->read(app).me;
    } else if (auto cap = capsule.upgrade()) {
      member = cap->read(app).bubble_member(key, app);
    }
  }
  if (!member) {
    // The subscription is kept across redraws and replaced only when the member's entity changes.
    // With no member it is dropped, so a former member cannot cause redraws.
    watched.reset();
  } else if (!watched || watched->first != member->entity_id()) {
    watched.emplace(
        member->entity_id(),
        cx.observe(*member, [](Bubble& b, const capsule::MemberRef& m, kiln::Context<Bubble>& cx) {
          if (shown_of(b, m.read(cx.app()), cx.app()) != b.shown) cx.notify();
        }));
  }
  // Read before the frame is taken: a frame counted later draws again.
  if (member) shown = shown_of(*this, member->read(app), app);

  auto root = kiln::div()
                  .id("bubble")
                  .group("bubble")
                  .size_full()
                  .position_relative()
                  .overflow_hidden()
                  .rounded(r)
                  .text_color(kiln::rgb(0xFFFFFF))
                  .on_hover(cx.listener([](Bubble& b, bool hovered, kiln::Window&,
                                           kiln::Context<Bubble>& cx) { set_hovered(b, hovered, cx); }))
                  .on_mouse_down(kiln::MouseButton::Left,
                                 cx.listener([](Bubble& b, const kiln::MouseDownEvent& e,
                                                kiln::Window& w, kiln::Context<Bubble>& cx) {
                                   press(b, e.click_count, w, cx.app());
                                 }))
                  .on_pinch(cx.listener([](Bubble& b, const kiln::PinchEvent& e, kiln::Window&,
                                           kiln::Context<Bubble>& cx) {
                    // A pinch delta is relative: 0.1 scales by 1.1 and -0.1 by 0.9.
                    scale(b, 1 + e.delta, cx.app());
                  }))
                  .on_scroll_wheel(cx.listener([](Bubble& b, const kiln::ScrollWheelEvent& e,
                                                  kiln::Window&, kiln::Context<Bubble>& cx) {
                    // The exponential keeps the factor positive and makes equal scrolls in
                    // opposite directions cancel out: 40 pixels give about 1.105, and -40 give its
                    // inverse.
                    scale(b, std::exp(0.0025f * e.delta.to_pixels(16).y), cx.app());
                  }));
  // With no member there is only a dark box, but the hover, press and scale handlers set on root
  // still work.
  if (!member) return kiln::AnyElement(std::move(root).bg(kiln::rgb(0x0B0C0F)));

  const auto& m = member->read(app);
  if (key.kind == capsule::BubbleKey::Kind::OwnScreen) {
    std::optional<share_picker::SharePreset> sharing;
    if (auto c = call.upgrade()) sharing = c->read(app).sharing;
    auto stop = kiln::div()
                    .id("stop-share")
                    .absolute()
                    .top(kiln::px(8))
                    .right(kiln::px(8))
                    .h(kiln::px(22))
                    .padding_x(kiln::px(9))
                    .flex()
                    .items_center()
                    .justify_center()
                    .rounded(8)
                    .bg(kiln::rgb(0xE5484D))
                    .text_size(kiln::px(11))
                    .font_weight(kiln::FontWeight{700})
                    .cursor_pointer()
                    .hover([](kiln::StylePatch p) { return std::move(p).opacity(0.88f); })
                    .on_mouse_down(kiln::MouseButton::Left,
                                   [](const kiln::MouseDownEvent&, kiln::Window&, kiln::App& app) {
                                     // Keeps the press from reaching root, whose handler would
                                     // start moving the window instead of leaving the click to the
                                     // button.
                                     app.stop_propagation();
                                   })
                    .on_click(cx.listener([](Bubble& b, const kiln::ClickEvent&, kiln::Window&,
                                             kiln::Context<Bubble>& cx) { stop_share(b, cx.app()); }))
                    .child(std::string("Stop"));
    auto label = kiln::div()
                     .absolute()
                     .top(kiln::px(8))
                     .left(kiln::px(8))
                     .h(kiln::px(22))
                     .padding_x(kiln::px(8))
                     .gap(kiln::px(6))
                     .flex()
                     .flex_row()
                     .items_center()
                     .rounded(8)
                     .bg(kiln::rgb(0x000000).with_alpha(0.62f))
                     .text_size(kiln::px(11))
                     .font_weight(kiln::FontWeight::semibold())
                     .child(kiln::div().size(kiln::px(7)).rounded(3.5f).bg(kiln::rgb(0x4F8CFF)))
                     .child(sharing_label(sharing));
    auto picture = kiln::div().absolute().inset(kiln::px(0)).bg(kiln::rgb(0x000000));
    // Until there is a frame the black background stays visible behind the label and button.
    if (auto frame = m.screen ? m.screen->newest() : OwnedPixelBuffer())
      picture = std::move(picture).child(ui::video_canvas(std::move(frame), ui::ObjectFit::Cover, r, 0));
    return kiln::AnyElement(std::move(root)
                                .child(std::move(picture))
                                .child(std::move(label))
                                .child(std::move(stop)));
  }

  auto base = kiln::div()
                  .absolute()
                  .inset(kiln::px(0))
                  .flex()
                  .items_center()
                  .justify_center()
                  .bg(kiln::Background(ui::avatar_gradient(m.name)));
  // The newest camera frame covers the gradient; without one an avatar half the bubble's height
  // stands on it, 50 for a height of 100.
  if (auto frame = m.camera ? m.camera->newest() : OwnedPixelBuffer())
    base = std::move(base).child(ui::video_canvas(std::move(frame), ui::ObjectFit::Cover, r, 0));
  else
    base = std::move(base).child(ui::avatar(m.name, std::round(h * 0.5f)));
  root = std::move(root).child(std::move(base));
  // Smaller bubbles leave the name out. The pill's distance from the bottom grows with the bubble,
  // 8 at a height of 100.
  if (h >= 76) {
    auto pill = kiln::div()
                    .flex()
                    .flex_row()
                    .items_center()
                    .h(kiln::px(18))
                    .padding_x(kiln::px(7))
                    .gap(kiln::px(3))
                    .rounded(9)
                    .bg(kiln::rgb(0x000000).with_alpha(0.62f))
                    .text_size(kiln::px(10.5f))
                    .font_weight(kiln::FontWeight::semibold());
    if (m.muted) pill = std::move(pill).child(ui::icon(ui::Icon::MicOff, kiln::rgb(0xFF8A80), 9));
    pill = std::move(pill).child(m.is_me ? std::string("you") : call::first_name(m.name));
    root = std::move(root).child(kiln::div()
                                     .absolute()
                                     .left(kiln::px(0))
                                     .w_full()
                                     .bottom(kiln::px(std::round(h * 0.08f)))
                                     .flex()
                                     .justify_center()
                                     .child(std::move(pill)));
  }
  // The ring uses the bubble's own radius so that it follows the edge, and a muted member gets
  // none even while marked as speaking.
  if (m.speaking && !m.muted)
    root = std::move(root).child(
        ui::framed_box(kiln::rgb(0x3FD07A), r, 2.5f).absolute().inset(kiln::px(0)));
  if (hovered) {
    const auto [left, top] = dismiss_position(w, r);
    root = std::move(root).child(
        kiln::div()
            .id("dismiss")
            .absolute()
            .left(kiln::px(left))
            .top(kiln::px(top))
            .size(kiln::px(24))
            .rounded(12)
            .flex()
            .items_center()
            .justify_center()
            .bg(kiln::rgb(0x17181D))
            .hover([](kiln::StylePatch p) { return std::move(p).bg(kiln::rgb(0x2A2C35)); })
            .border(1)
            .border_color(kiln::rgb(0xFFFFFF).with_alpha(0.16f))
            .cursor_pointer()
            .child(ui::icon(ui::Icon::VideoOff, kiln::rgb(0xFFFFFF), 12))
            .on_mouse_down(kiln::MouseButton::Left,
                           [](const kiln::MouseDownEvent&, kiln::Window&, kiln::App& app) {
                             // As with the stop button, root must not see this press and begin a
                             // window move.
                             app.stop_propagation();
                           })
            .on_click(cx.listener([](Bubble& b, const kiln::ClickEvent&, kiln::Window&,
                                     kiln::Context<Bubble>& cx) { send_to_capsule(b, cx.app()); })));
  }
  return kiln::AnyElement(std::move(root));
}

// The first press of a double click arrives with count 1 and begins a move; the second arrives
// with count 2 and toggles the size without starting another.
void press(Bubble& bubble, int click_count, kiln::Window& window, kiln::App& app) {
  auto key = bubble.key;
  if (click_count >= 2) {
    (void)bubble.capsule.update(app, [&](capsule::Capsule& c, kiln::Context<capsule::Capsule>& cx) {
      c.toggle_bubble_size(key, cx);
    });
    return;
  }
  // The window system is asked to drag the window, and the capsule is then told which bubble is on
  // the move.
  window.start_window_move();
  (void)bubble.capsule.update(app, [&](capsule::Capsule& c, kiln::Context<capsule::Capsule>& cx) {
    c.start_bubble_move(key, cx);
  });
}

// The factor is relative to the current size, so 1 means no change; no limits are applied here
// before it goes to the capsule.
void scale(Bubble& bubble, float factor, kiln::App& app) {
  auto key = bubble.key;
  (void)bubble.capsule.update(app, [&](capsule::Capsule& c, kiln::Context<capsule::Capsule>& cx) {
    c.scale_bubble(key, factor, cx);
  });
}

}  // namespace fenla_desktop::bubble
