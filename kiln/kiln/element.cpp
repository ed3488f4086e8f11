#include "kiln/element.h"

#include "kiln/window.h"

namespace kiln {

AnyElement::AnyElement(std::string text) : e_(std::make_unique<TextElement>(std::move(text))) {}

LayoutId AnyElement::request_layout(Window& window, App& app) {
  layout_id_ =
      window.with_element_id(e_->element_id(), [&] { return e_->request_layout(window, app); });
  return layout_id_;
}

void AnyElement::prepaint(Window& window, App& app) {
  bounds_ = window.layout_engine().layout_bounds(layout_id_).offset(window.element_offset());
  window.with_element_id(e_->element_id(), [&] { e_->prepaint(bounds_, window, app); });
}

void AnyElement::prepaint_at(Point origin, Window& window, App& app) {
  Point root = window.layout_engine().layout_bounds(root_id_).origin;
  window.with_absolute_offset(origin - root, [&] { prepaint(window, app); });
}

void AnyElement::paint(Window& window, App& app) {
  window.with_element_id(e_->element_id(), [&] { e_->paint(bounds_, window, app); });
}

Size AnyElement::layout_as_root(Size available, Window& window, App& app, bool fill_width) {
  LayoutId child = request_layout(window, app);
  // A wrapper that gives the element its content height (and width, unless it fills).
  Style wrap;
  wrap.flex_direction = FlexDirection::Column;
  wrap.width = px(available.width);
  wrap.height = px(1e6f);
  wrap.align_items = fill_width ? Align::Stretch : Align::Start;
  LayoutId ids[] = {child};
  root_id_ = window.layout_engine().request_layout(wrap, ids);
  window.layout_engine().compute_layout(root_id_, available, window.rem_size());
  // Its margin box: a list item's top margin is space above it, not a reach into the item before.
  return window.layout_engine().content_size(root_id_);
}

// ---------------------------------------------------------------------------------------------
// Text

namespace {
struct TextState {
  TextStyle style;
};
}  // namespace

LayoutId TextElement::request_layout(Window& window, App&) {
  Style s;
  return window.layout_engine().request_measured_layout(
      s, window.text_system().measure_fn(text_, window.text_style(), window.rem_size()));
}

void TextElement::prepaint(Bounds, Window&, App&) {}

void TextElement::paint(Bounds bounds, Window& window, App&) {
  // Shaped at the final width with the style in force now (hover may have changed it).
  const TextStyle& style = window.text_style();
  TextLayout layout =
      window.text_system().layout(text_, style, bounds.size.width, window.rem_size());
  Pixels x = bounds.origin.x;
  if (style.text_align != TextAlign::Left && layout.size.width < bounds.size.width) {
    Pixels room = bounds.size.width - layout.size.width;
    x += style.text_align == TextAlign::Center ? room / 2 : room;
  }
  window.paint_text(layout, {x, bounds.origin.y}, style.color, text_);
}

}  // namespace kiln
