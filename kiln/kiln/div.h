// div(): the box element with the whole style vocabulary, children and interactivity, and the
// fluent style methods every element shares (Styled). Builders are move-only values, each
// method giving back the builder by value (so `d = std::move(d).child(x)` is safe):
// `div().flex().gap(px(6)).child("Label")`. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "kiln/element.h"
#include "kiln/focus.h"
#include "kiln/keymap.h"
#include "kiln/platform.h"
#include "kiln/style.h"
#include "kiln/window.h"

namespace kiln {

// Paint-time changes applied while an element (or its group) is hovered.
struct StylePatch {
  std::optional<Background> background_;
  std::optional<Rgba> border_color_;
  std::optional<Rgba> text_color_;
  std::optional<float> opacity_;
  std::optional<CursorStyle> cursor_;

  StylePatch bg(Background b) && {
    background_ = b;
    return std::move(*this);
  }
  StylePatch border_color(Rgba c) && {
    border_color_ = c;
    return std::move(*this);
  }
  StylePatch text_color(Rgba c) && {
    text_color_ = c;
    return std::move(*this);
  }
  StylePatch opacity(float o) && {
    opacity_ = o;
    return std::move(*this);
  }
  StylePatch cursor(CursorStyle c) && {
    cursor_ = c;
    return std::move(*this);
  }
  void apply_to(Style& s) const;
};
using StylePatchFn = std::function<StylePatch(StylePatch)>;

// The style methods, for any element type D that has `Style style_`.
template <class D>
class Styled {
 public:
  Style& style() { return static_cast<D*>(this)->style_; }

#define KILN_STYLE(name, args, body)          \
  D name args&& {                             \
    Style& s = style();                       \
    body;                                     \
    return std::move(static_cast<D&>(*this)); \
  }
  // Display and direction.
  KILN_STYLE(flex, (), s.display = Display::Flex)
  KILN_STYLE(hidden, (), s.display = Display::None)
  KILN_STYLE(flex_row, (), s.flex_direction = FlexDirection::Row)
  KILN_STYLE(flex_col, (), s.flex_direction = FlexDirection::Column)
  // Flex items.
  KILN_STYLE(flex_1, (), {
    s.flex_grow = 1;
    s.flex_shrink = 1;
    s.flex_basis = relative(0);
  })
  KILN_STYLE(flex_none, (), {
    s.flex_grow = 0;
    s.flex_shrink = 0;
  })
  KILN_STYLE(flex_grow, (float g = 1), s.flex_grow = g)
  KILN_STYLE(flex_shrink, (float v = 1), s.flex_shrink = v)
  KILN_STYLE(flex_shrink_0, (), s.flex_shrink = 0)
  KILN_STYLE(flex_basis, (Length l), s.flex_basis = l)
  KILN_STYLE(gap, (Length l), {
    s.gap_x = l;
    s.gap_y = l;
  })
  KILN_STYLE(gap_x, (Length l), s.gap_x = l)
  KILN_STYLE(gap_y, (Length l), s.gap_y = l)
  // Sizes.
  KILN_STYLE(w, (Length l), s.width = l)
  KILN_STYLE(h, (Length l), s.height = l)
  KILN_STYLE(size, (Length l), {
    s.width = l;
    s.height = l;
  })
  KILN_STYLE(size_full, (), {
    s.width = relative(1);
    s.height = relative(1);
  })
  KILN_STYLE(w_full, (), s.width = relative(1))
  KILN_STYLE(h_full, (), s.height = relative(1))
  KILN_STYLE(min_w, (Length l), s.min_width = l)
  KILN_STYLE(min_h, (Length l), s.min_height = l)
  KILN_STYLE(max_w, (Length l), s.max_width = l)
  KILN_STYLE(max_h, (Length l), s.max_height = l)
  // Spacing.
  KILN_STYLE(p, (Length l), s.padding = Edges<Length>::all(l))
  KILN_STYLE(padding_x, (Length l), {
    s.padding.left = l;
    s.padding.right = l;
  })
  KILN_STYLE(padding_y, (Length l), {
    s.padding.top = l;
    s.padding.bottom = l;
  })
  KILN_STYLE(pt, (Length l), s.padding.top = l)
  KILN_STYLE(pb, (Length l), s.padding.bottom = l)
  KILN_STYLE(pl, (Length l), s.padding.left = l)
  KILN_STYLE(pr, (Length l), s.padding.right = l)
  KILN_STYLE(m, (Length l), s.margin = Edges<Length>::all(l))
  KILN_STYLE(mx, (Length l), {
    s.margin.left = l;
    s.margin.right = l;
  })
  KILN_STYLE(my, (Length l), {
    s.margin.top = l;
    s.margin.bottom = l;
  })
  KILN_STYLE(mt, (Length l), s.margin.top = l)
  KILN_STYLE(mb, (Length l), s.margin.bottom = l)
  KILN_STYLE(ml, (Length l), s.margin.left = l)
  KILN_STYLE(mr, (Length l), s.margin.right = l)
  // Alignment.
  KILN_STYLE(items_start, (), s.align_items = Align::Start)
  KILN_STYLE(items_center, (), s.align_items = Align::Center)
  KILN_STYLE(items_end, (), s.align_items = Align::End)
  KILN_STYLE(items_stretch, (), s.align_items = Align::Stretch)
  KILN_STYLE(self_start, (), s.align_self = Align::Start)
  KILN_STYLE(self_center, (), s.align_self = Align::Center)
  KILN_STYLE(self_end, (), s.align_self = Align::End)
  KILN_STYLE(self_stretch, (), s.align_self = Align::Stretch)
  KILN_STYLE(justify_start, (), s.justify_content = Justify::Start)
  KILN_STYLE(justify_center, (), s.justify_content = Justify::Center)
  KILN_STYLE(justify_end, (), s.justify_content = Justify::End)
  KILN_STYLE(justify_between, (), s.justify_content = Justify::SpaceBetween)
  // Position.
  KILN_STYLE(position_relative, (), s.position = Position::Relative)
  KILN_STYLE(absolute, (), s.position = Position::Absolute)
  KILN_STYLE(inset, (Length l), s.inset = Edges<Length>::all(l))
  KILN_STYLE(top, (Length l), s.inset.top = l)
  KILN_STYLE(right, (Length l), s.inset.right = l)
  KILN_STYLE(bottom, (Length l), s.inset.bottom = l)
  KILN_STYLE(left, (Length l), s.inset.left = l)
  // Overflow.
  KILN_STYLE(overflow_hidden, (), {
    s.overflow_x = Overflow::Hidden;
    s.overflow_y = Overflow::Hidden;
  })
  KILN_STYLE(overflow_x_hidden, (), s.overflow_x = Overflow::Hidden)
  KILN_STYLE(overflow_y_hidden, (), s.overflow_y = Overflow::Hidden)
  KILN_STYLE(overflow_y_scroll, (), s.overflow_y = Overflow::Scroll)
  // Decoration.
  KILN_STYLE(rounded, (Pixels r), s.corner_radii = Corners<Pixels>::all(r))
  KILN_STYLE(rounded_corners, (Corners<Pixels> c), s.corner_radii = c)
  KILN_STYLE(rounded_t, (Pixels r), {
    s.corner_radii.top_left = r;
    s.corner_radii.top_right = r;
  })
  KILN_STYLE(rounded_b, (Pixels r), {
    s.corner_radii.bottom_left = r;
    s.corner_radii.bottom_right = r;
  })
  KILN_STYLE(border, (Pixels w), s.border_widths = Edges<Pixels>::all(w))
  KILN_STYLE(border_t, (Pixels w), s.border_widths.top = w)
  KILN_STYLE(border_b, (Pixels w), s.border_widths.bottom = w)
  KILN_STYLE(border_l, (Pixels w), s.border_widths.left = w)
  KILN_STYLE(border_r, (Pixels w), s.border_widths.right = w)
  KILN_STYLE(border_color, (Rgba c), s.border_color = c)
  KILN_STYLE(border_dashed, (), s.border_style = BorderStyle::Dashed)
  KILN_STYLE(bg, (Background b), s.background = b)
  KILN_STYLE(shadow, (std::vector<BoxShadow> v), s.box_shadows = std::move(v))
  KILN_STYLE(opacity, (float o), s.opacity = o)
  KILN_STYLE(cursor, (CursorStyle c), s.cursor = c)
  KILN_STYLE(cursor_pointer, (), s.cursor = CursorStyle::PointingHand)
  // Text.
  KILN_STYLE(text_color, (Rgba c), s.text.color = c)
  KILN_STYLE(text_size, (Length l), s.text.font_size = l)
  KILN_STYLE(font_weight, (FontWeight w), s.text.font_weight = w)
  KILN_STYLE(font_family, (std::string f), s.text.font_family = std::move(f))
  KILN_STYLE(italic, (), s.text.italic = true)
  KILN_STYLE(line_height, (Length l), s.text.line_height = l)
  KILN_STYLE(text_left, (), s.text.text_align = TextAlign::Left)
  KILN_STYLE(text_center, (), s.text.text_align = TextAlign::Center)
  KILN_STYLE(text_right, (), s.text.text_align = TextAlign::Right)
  KILN_STYLE(whitespace_nowrap, (), s.text.white_space = WhiteSpace::Nowrap)
  KILN_STYLE(text_ellipsis, (), s.text.text_overflow = TextOverflow::Ellipsis)
  KILN_STYLE(truncate, (), {
    s.overflow_x = Overflow::Hidden;
    s.text.white_space = WhiteSpace::Nowrap;
    s.text.text_overflow = TextOverflow::Ellipsis;
  })
  KILN_STYLE(underline, (), s.text.underline = true)
#undef KILN_STYLE

  // Applies `fn(D&&) -> D` when `cond` holds.
  template <class F>
  D when(bool cond, F&& fn) && {
    if (cond) take(fn(std::move(static_cast<D&>(*this))));
    return std::move(static_cast<D&>(*this));
  }
  // Applies `fn(D&&, const T&) -> D` when `value` holds something.
  template <class T, class F>
  D when_some(const std::optional<T>& value, F&& fn) && {
    if (value) take(fn(std::move(static_cast<D&>(*this)), *value));
    return std::move(static_cast<D&>(*this));
  }

 private:
  // Takes what a `when` function made of this builder.
  void take(D&& r) { static_cast<D&>(*this) = std::move(r); }

 public:
};

struct ClickEvent {
  MouseDownEvent down;
  MouseUpEvent up;
  int click_count() const { return up.click_count; }
};

// A scroll container's offset, kept between frames.
struct DivScrollState {
  Pixels offset = 0;
  Pixels max = 0;
};

class Div final : public Element, public Styled<Div> {
 public:
  Div() = default;
  Div(Div&&) = default;
  Div& operator=(Div&&) = default;

  // Children.
  template <IntoElement C>
  Div child(C&& c) && {
    children_.emplace_back(std::forward<C>(c));
    return std::move(*this);
  }
  // A view as a child: it renders where it sits, and its notify redraws this window.
  template <class V>
  Div child(const Entity<V>& view) && {
    children_.emplace_back(ViewElement(AnyView::from(view)));
    return std::move(*this);
  }
  Div child(AnyView view) && {
    children_.emplace_back(ViewElement(std::move(view)));
    return std::move(*this);
  }
  Div children(std::vector<AnyElement> cs) && {
    for (auto& c : cs) children_.push_back(std::move(c));
    return std::move(*this);
  }

  // Interactivity (most of it needs an id, so state can be kept between frames).
  Div id(ElementId id) && {
    id_ = std::move(id);
    return std::move(*this);
  }
  Div on_click(std::function<void(const ClickEvent&, Window&, App&)> fn) &&;
  Div on_mouse_down(MouseButton b, std::function<void(const MouseDownEvent&, Window&, App&)> fn) &&;
  Div on_mouse_up(MouseButton b, std::function<void(const MouseUpEvent&, Window&, App&)> fn) &&;
  // A button released anywhere but over this element.
  Div on_mouse_up_out(MouseButton b, std::function<void(const MouseUpEvent&, Window&, App&)> fn) &&;
  Div on_mouse_move(std::function<void(const MouseMoveEvent&, Window&, App&)> fn) &&;
  Div on_scroll_wheel(std::function<void(const ScrollWheelEvent&, Window&, App&)> fn) &&;
  Div on_pinch(std::function<void(const PinchEvent&, Window&, App&)> fn) &&;
  Div hover(StylePatchFn fn) &&;
  // `fn(hovered, ...)` when the pointer comes onto the element or leaves it (also by leaving the
  // window), or the element moves under or away from a still pointer. Needs an id.
  Div on_hover(HoverListener fn) &&;
  Div group(std::string name) &&;
  Div group_hover(std::string group, StylePatchFn fn) &&;
  // Shown after the pointer rests on the element for 500 ms, near the pointer; gone when the
  // pointer leaves the element. `build` makes the tooltip's view each time it is shown.
  Div tooltip(std::function<AnyView(Window&, App&)> build) &&;
  Div key_context(std::string_view context) &&;
  Div track_focus(const FocusHandle& handle) &&;
  // `fn(const A&, Window&, App&)` when A is dispatched through this element (bubble phase).
  template <class A, class F>
  Div on_action(F fn) && {
    actions_.push_back({std::type_index(typeid(A)), false,
                        [fn = std::move(fn)](const Action& a, Window& w, App& app) mutable {
                          fn(static_cast<const A&>(a), w, app);
                        }});
    return std::move(*this);
  }
  template <class A, class F>
  Div capture_action(F fn) && {
    actions_.push_back({std::type_index(typeid(A)), true,
                        [fn = std::move(fn)](const Action& a, Window& w, App& app) mutable {
                          fn(static_cast<const A&>(a), w, app);
                        }});
    return std::move(*this);
  }
  // Takes the pointer: nothing below this element is hovered or clicked through it.
  Div occlude() && {
    occlude_ = true;
    return std::move(*this);
  }

  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;
  const ElementId* element_id() const override { return id_ ? &*id_ : nullptr; }

 private:
  friend class Styled<Div>;
  struct ActionHandler {
    std::type_index type;
    bool capture;
    std::function<void(const Action&, Window&, App&)> fn;
  };
  bool needs_hitbox() const;
  void register_listeners(Window& window);

  Style style_;
  LayoutId layout_id_ = 0;
  std::shared_ptr<DivScrollState> scroll_;
  std::set<size_t> out_listeners_;
  std::vector<AnyElement> children_;
  std::optional<ElementId> id_;
  std::vector<MouseListener> mouse_;  // in the order given
  std::function<void(const ClickEvent&, Window&, App&)> on_click_;
  StylePatchFn hover_;
  HoverListener on_hover_;
  std::optional<std::string> group_;
  std::optional<std::pair<std::string, StylePatchFn>> group_hover_;
  std::function<AnyView(Window&, App&)> tooltip_;
  std::optional<KeyContext> key_context_;
  std::optional<FocusHandle> focus_;
  std::vector<ActionHandler> actions_;
  bool occlude_ = false;
  HitboxId hitbox_ = 0;
};

inline Div div() { return Div(); }

}  // namespace kiln
