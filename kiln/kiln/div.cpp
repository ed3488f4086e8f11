/*
 * Turns a styled box with children into layout nodes, hit areas, paint operations and event
 * listeners. The passes must run in order: request_layout stores the layout id that prepaint needs
 * to measure scrolled content, and prepaint stores the hitbox and scroll state that paint uses.
 * The object describes one frame, so a pending click, a scroll offset or a tooltip wait lives in
 * window element state and needs an id. Listeners hold copies or shared state, never a pointer to
 * the Div. The builder methods consume the Div and return it by move.
 */
#include "kiln/div.h"

#include <algorithm>

#include "base/log.h"

namespace kiln {

using namespace std::chrono_literals;

// A field the patch leaves unset keeps the style's value. None of these fields changes the size of
// the box, which is why a patch can still be applied in paint, after layout.
void StylePatch::apply_to(Style& s) const {
  if (background_) s.background = background_;
  if (border_color_) s.border_color = border_color_;
  if (text_color_) s.text.color = text_color_;
  if (opacity_) s.opacity = opacity_;
  if (cursor_) s.cursor = cursor_;
}

namespace {

// Kept between frames by id path.
struct ClickState {
  // Set by a left press over the element; `down` has meaning only while this is true.
  bool pending = false;
  MouseDownEvent down;
};
struct TooltipState {
  std::optional<Task<base::async::Unit>> timer;
  std::optional<AnyView> view;  // while shown
  // Where the pointer was at the last move before the tooltip appeared.
  Point anchor;
};

template <class E>
const E* as(const PlatformInput& input) {
  // Null when the input holds another event type, so callers can test and use it in one step.
  return std::get_if<E>(&input);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Builders

Div Div::on_click(std::function<void(const ClickEvent&, Window&, App&)> fn) && {
  on_click_ = std::move(fn);
  return std::move(*this);
}

// A listener for events of type E in `phase`, optionally for one button only.
template <class E, class F>
MouseListener listen(DispatchPhase want, std::optional<MouseButton> button, F fn) {
  return [want, button, fn = std::move(fn)](const PlatformInput& in, DispatchPhase phase, Window& w,
                                            App& app) {
    auto* e = as<E>(in);
    if (!e || phase != want) return;
    // Compiled only for event types with a button member, so the other types can share this
    // template.
    if constexpr (requires { e->button; }) {
      if (button && e->button != *button) return;
    }
    fn(*e, w, app);
  };
}

Div Div::on_mouse_down(MouseButton b,
                       std::function<void(const MouseDownEvent&, Window&, App&)> fn) && {
  mouse_.push_back(listen<MouseDownEvent>(DispatchPhase::Bubble, b, std::move(fn)));
  return std::move(*this);
}

Div Div::on_mouse_up(MouseButton b, std::function<void(const MouseUpEvent&, Window&, App&)> fn) && {
  mouse_.push_back(listen<MouseUpEvent>(DispatchPhase::Bubble, b, std::move(fn)));
  return std::move(*this);
}

Div Div::on_mouse_up_out(MouseButton b,
                         std::function<void(const MouseUpEvent&, Window&, App&)> fn) && {
  // Uses the capture phase, unlike the other mouse builders, so it hears the release before the
  // bubble listeners do. The listener's index in mouse_ is its mark, so entries must only be
  // appended, never reordered or removed.
  mouse_.push_back(listen<MouseUpEvent>(DispatchPhase::Capture, b, std::move(fn)));
  // Marked as an outside listener: paint wraps it with the test that the pointer is elsewhere.
  out_listeners_.insert(mouse_.size() - 1);
  return std::move(*this);
}

Div Div::on_mouse_move(std::function<void(const MouseMoveEvent&, Window&, App&)> fn) && {
  mouse_.push_back(listen<MouseMoveEvent>(DispatchPhase::Bubble, std::nullopt, std::move(fn)));
  return std::move(*this);
}

Div Div::on_scroll_wheel(std::function<void(const ScrollWheelEvent&, Window&, App&)> fn) && {
  mouse_.push_back(listen<ScrollWheelEvent>(DispatchPhase::Bubble, std::nullopt, std::move(fn)));
  return std::move(*this);
}

Div Div::on_pinch(std::function<void(const PinchEvent&, Window&, App&)> fn) && {
  mouse_.push_back(listen<PinchEvent>(DispatchPhase::Bubble, std::nullopt, std::move(fn)));
  return std::move(*this);
}

Div Div::hover(StylePatchFn fn) && {
  hover_ = std::move(fn);
  return std::move(*this);
}

Div Div::on_hover(HoverListener fn) && {
  on_hover_ = std::move(fn);
  return std::move(*this);
}

Div Div::group(std::string name) && {
  group_ = std::move(name);
  return std::move(*this);
}

Div Div::group_hover(std::string group, StylePatchFn fn) && {
  group_hover_ = {std::move(group), std::move(fn)};
  return std::move(*this);
}

Div Div::tooltip(std::function<AnyView(Window&, App&)> build) && {
  tooltip_ = std::move(build);
  return std::move(*this);
}

Div Div::key_context(std::string_view context) && {
  // A context that does not parse is logged and dropped; the element is still built, without a new
  // key context.
  auto parsed = KeyContext::parse(context);
  if (parsed.ok()) {
    key_context_ = std::move(*parsed);
  } else {
    base::log::get("kiln::div")
        .error("bad key context \"{}\": {}", context, parsed.error().to_string());
  }
  return std::move(*this);
}

Div Div::track_focus(const FocusHandle& handle) && {
  focus_ = handle;
  return std::move(*this);
}

bool Div::needs_hitbox() const {
  // paint registers listeners only when there is a hitbox, so a new pointer feature must be added
  // to this list or it will never hear an event. group_hover_ is absent because it tests the
  // group's hitbox, and actions_ because they go through the dispatch node.
  return !mouse_.empty() || on_click_ || hover_ || on_hover_ || group_ || tooltip_ || focus_ || occlude_ ||
         style_.cursor || style_.overflow_y == Overflow::Scroll ||
         style_.overflow_x == Overflow::Scroll;
}

// ---------------------------------------------------------------------------------------------
// Frame

LayoutId Div::request_layout(Window& window, App& app) {
  std::vector<LayoutId> ids;
  ids.reserve(children_.size());
  // Children are laid out under this element's text style, and before the element itself, because
  // its own layout node takes their ids.
  window.with_text_style(style_.text, [&] {
    for (auto& c : children_) ids.push_back(c.request_layout(window, app));
  });
  layout_id_ = window.layout_engine().request_layout(style_, ids);
  return layout_id_;
}

void Div::prepaint(Bounds bounds, Window& window, App& app) {
  // paint returns early in the same way, so a hidden element gets neither a hitbox nor listeners.
  if (style_.display == Display::None) return;
  if (needs_hitbox()) {
    hitbox_ = window.insert_hitbox(bounds, occlude_, style_.cursor);
  }
  bool scrolls = style_.overflow_y == Overflow::Scroll;
  Point scroll;
  // The offset must survive to the next frame, so a box without an id does not scroll.
  if (scrolls && id_) {
    auto state = window.element_state<DivScrollState>();
    Size content = window.layout_engine().content_size(layout_id_);
    // Content 500 high in a box 200 high can scroll by 300. If it shrinks to 400, max drops to 200
    // and the clamp below pulls a stored offset of 300 back to 200.
    state->max = std::max<Pixels>(0, content.height - bounds.size.height);
    state->offset = std::clamp(state->offset, 0.0f, state->max);
    // Negative because scrolling down moves the children up.
    scroll.y = -state->offset;
    // Left empty otherwise, and then register_listeners adds no wheel listener.
    scroll_ = state;
  }
  auto children = [&] {
    window.with_element_offset(scroll, [&] {
      for (auto& c : children_) c.prepaint(window, app);
    });
  };
  // paint makes the same test, so both passes run the children under the same mask.
  if (style_.clips_x() || style_.clips_y()) {
    window.with_content_mask(bounds, children);
  } else {
    children();
  }
}

void Div::paint(Bounds bounds, Window& window, App& app) {
  if (style_.display == Display::None) return;
  // Hover patches go to a copy, so style_ stays as declared and can be compared with the result
  // below.
  Style s = style_;
  if (hover_ && window.is_hovered(hitbox_)) hover_(StylePatch{}).apply_to(s);
  if (group_hover_) {
    // The name is matched to the hitbox that a grouping Div passes to with_group around its
    // children; with no such group the patch is skipped. It is applied after the plain hover
    // patch, so it wins where both set a field.
    auto g = window.group_hitbox(group_hover_->first);
    if (g && window.is_hovered(*g)) group_hover_->second(StylePatch{}).apply_to(s);
  }
  // prepaint inserted the hitbox with the declared cursor, before any hover patch was applied.
  if (hitbox_ && s.cursor != style_.cursor) window.set_hitbox_cursor(hitbox_, s.cursor);
  // Decided once so that begin and end stay paired. The node is open while the children paint, so
  // their nodes nest inside it.
  bool node = key_context_ || focus_ || !actions_.empty();
  if (node) {
    window.begin_dispatch_node(key_context_,
                               focus_ ? std::optional<FocusId>(focus_->id()) : std::nullopt);
    for (auto& a : actions_) {
      auto fn = a.fn;
      bool capture = a.capture;
      window.on_action(a.type,
                       [fn, capture](const Action& act, DispatchPhase phase, Window& w, App& app) {
                         // The listener is called in both phases and runs the handler only in the
                         // one it was registered for.
                         if ((phase == DispatchPhase::Capture) == capture) fn(act, w, app);
                       });
    }
  }

  // Before the children's: the bubble phase runs listeners innermost first.
  if (hitbox_) register_listeners(window);

  window.with_opacity(s.opacity, [&] {
    size_t info = 0;
    if (id_) {
      // The window still has the inherited text style here, since with_text_style comes later, so
      // this element's own text settings are added by hand.
      TextStyle ts = window.text_style();
      ts.refine(s.text, window.rem_size());
      info = window.begin_element_info(
          {.id = *id_,
           .bounds = bounds,
           .background = s.background,
           .text_color = ts.color.fade(window.opacity()),
           .opacity = window.opacity(),
           .cursor = s.cursor,
           .hitbox = hitbox_,
           .focus = focus_ ? std::optional<FocusId>(focus_->id()) : std::nullopt});
    }
    // Order is depth: shadows first, then the box, then the children on top.
    if (!s.box_shadows.empty()) window.paint_shadows(bounds, s.corner_radii, s.box_shadows);
    // A box with no visible fill and no border adds no quad to the scene.
    bool fill = s.background && !s.background->is_transparent();
    if (fill || s.has_border()) {
      Quad q;
      q.bounds = bounds;
      q.background = s.background.value_or(Background());
      q.border_color = s.border_color.value_or(transparent_black());
      q.border_widths = s.border_widths;
      q.corner_radii = s.corner_radii;
      q.border_style = s.border_style;
      window.paint_quad(std::move(q));
    }
    window.with_text_style(s.text, [&] {
      auto children = [&] {
        for (auto& c : children_) c.paint(window, app);
      };
      auto grouped = [&] {
        if (group_) {
          window.with_group(*group_, hitbox_, children);
        } else {
          children();
        }
      };
      if (s.clips_x() || s.clips_y()) {
        window.with_content_mask(bounds, grouped);
      } else {
        grouped();
      }
    });
    // `info` is valid only if an id opened it above, hence the same test.
    if (id_) window.end_element_info(info);
  });

  if (node) window.end_dispatch_node();
}

void Div::register_listeners(Window& window) {
  HitboxId hb = hitbox_;
  for (size_t i = 0; i < mouse_.size(); ++i) {
    auto l = mouse_[i];
    // Looks up the index that on_mouse_up_out recorded.
    if (out_listeners_.count(i)) {
      window.on_mouse_event(
          [hb, l](const PlatformInput& in, DispatchPhase phase, Window& w, App& app) {
            if (!w.is_hovered(hb)) l(in, phase, w, app);
          });
    } else {
      window.on_mouse_event(
          [hb, l](const PlatformInput& in, DispatchPhase phase, Window& w, App& app) {
            // Moves reach every listener (leaving is news too); the rest only over the element.
            if (std::holds_alternative<MouseMoveEvent>(in) || w.is_hovered(hb))
              l(in, phase, w, app);
          });
    }
  }

  if (on_click_ && !id_) {
    // Clicks span two events, so their state needs a place that outlives the frame.
    static const bool warned = [] {
      base::log::get("kiln::div").warn("on_click on an element without an id is ignored");
      return true;
    }();
    (void)warned;
  }
  if (on_hover_ && !id_) {
    static const bool warned = [] {
      base::log::get("kiln::div").warn("on_hover on an element without an id is ignored");
      return true;
    }();
    (void)warned;
  }
  if (on_hover_ && id_) window.on_hover(hb, window.element_state<HoverState>(), on_hover_);

  if (on_click_ && id_) {
    auto state = window.element_state<ClickState>();
    auto fn = on_click_;
    // The shared state links two separate events. A left press over the element sets pending, and
    // the release over it fires the callback. A release elsewhere clears pending in the capture
    // phase, before the bubble phase could take it for a click.
    window.on_mouse_event([hb, state, fn](const PlatformInput& in, DispatchPhase phase, Window& w,
                                          App& app) {
      if (auto* d = as<MouseDownEvent>(in)) {
        if (phase == DispatchPhase::Bubble && d->button == MouseButton::Left && w.is_hovered(hb)) {
          state->pending = true;
          state->down = *d;
        }
      } else if (auto* u = as<MouseUpEvent>(in)) {
        if (u->button != MouseButton::Left) return;
        // A release elsewhere ends the press; only one over the element clicks.
        if (phase == DispatchPhase::Capture && !w.is_hovered(hb)) state->pending = false;
        // No hover test is needed: pending survives the capture phase only if the pointer is over
        // the element.
        if (phase == DispatchPhase::Bubble && state->pending) {
          // Cleared before the callback, so one press cannot click twice even if the callback
          // causes more events.
          state->pending = false;
          fn(ClickEvent{state->down, *u}, w, app);
        }
      }
    });
  }

  if (focus_) {
    FocusHandle handle = *focus_;
    window.on_mouse_event(
        [hb, handle](const PlatformInput& in, DispatchPhase phase, Window& w, App&) {
          // Bubbling starts at the innermost element, so in nested focusable boxes the inner one
          // takes the focus and focus_taken holds the outer ones back.
          if (as<MouseDownEvent>(in) && phase == DispatchPhase::Bubble && w.is_hovered(hb) &&
              !w.focus_taken()) {
            w.focus(handle);
          }
        });
  }

  if (scroll_) {
    auto state = scroll_;
    window.on_mouse_event(
        [hb, state](const PlatformInput& in, DispatchPhase phase, Window& w, App& app) {
          auto* e = as<ScrollWheelEvent>(in);
          if (!e || phase != DispatchPhase::Bubble || !w.is_hovered(hb)) return;
          // The line height turns wheel steps given in lines into pixels.
          Point d = e->delta.to_pixels(w.line_height());
          // A delta of -30 moves an offset of 50 to 80, within 0..max. When the content fits, max
          // is 0: nothing moves and the event goes on to an outer scroller.
          Pixels next = std::clamp(state->offset - d.y, 0.0f, state->max);
          if (next != state->offset) {
            state->offset = next;
            w.refresh();
          }
          // The innermost scroller takes the wheel, even at its end.
          if (state->max > 0) app.stop_propagation();
        });
  }

  if (tooltip_ && id_) {
    auto state = window.element_state<TooltipState>();
    // Asked for again at every paint while the view is kept; once the view is reset, the next
    // paint no longer requests it.
    if (state->view) window.request_tooltip(*state->view, state->anchor);
    App* app_ptr = &window.app();
    // The window is remembered by id, because it may be closed before the wait is over.
    WindowId wid = window.id();
    auto build = tooltip_;
    window.on_mouse_event([hb, state, app_ptr, wid, build](const PlatformInput& in,
                                                           DispatchPhase phase, Window& w, App&) {
      // Acting in one phase only means a single restart for each move.
      if (phase != DispatchPhase::Capture) return;
      if (!as<MouseMoveEvent>(in) && !as<MouseExitEvent>(in) && !as<MouseDownEvent>(in)) return;
      bool over = as<MouseMoveEvent>(in) && w.is_hovered(hb);
      // Moving off the element, leaving the window or pressing a button drops the wait and hides a
      // shown tooltip.
      if (!over) {
        state->timer.reset();
        if (state->view) {
          state->view.reset();
          w.refresh();
        }
        return;
      }
      // Once shown, the tooltip stays at its anchor while the pointer moves within the element.
      if (state->view) return;
      // Every move restarts the wait: the tooltip needs the pointer at rest.
      std::weak_ptr<TooltipState> weak = state;
      Point at = w.mouse_position();
      // The state owns this task, so the task holds the state weakly; a shared pointer would make
      // a cycle. Everything is passed as parameters, which are copied into the coroutine's frame.
      // Captures would die with the temporary lambda while the coroutine still sleeps.
      state->timer = app_ptr->foreground_executor().spawn(
          [](std::weak_ptr<TooltipState> weak, App* app, WindowId wid, Point at,
             std::function<AnyView(Window&, App&)> build) -> base::async::Task<void> {
            co_await base::async::sleep(500ms);
            // The element state or the window may have gone during the sleep, so both are looked
            // up again before use.
            auto s = weak.lock();
            Window* win = app->window(wid);
            if (!s || !win) co_return;
            s->view = app->update([&](App& a) { return build(*win, a); });
            s->anchor = at;
            win->refresh();
            // This resumes from a timer, not from an event, so it asks for the drawing itself. The
            // paint that follows finds the view and requests the tooltip.
            app->draw_dirty_windows();
          }(weak, app_ptr, wid, at, build));
    });
  }
}

}  // namespace kiln
