#include "kiln_macos/accessibility.h"

namespace kiln_macos::accessibility {

KilnAccessibleContentView::KilnAccessibleContentView() = default;
KilnAccessibleContentView::KilnAccessibleContentView(apple::NSRect frame) : apple::NSView(frame) {}

apple::Class KilnAccessibleContentView::class_object() { return register_accessible_content_view(); }

apple::Class register_accessible_content_view() {
  static apple::Class cls = apple::detail::define_class(
      "KilnAccessibleContentView", apple::NSView::class_object(),
      {"dealloc", "accessibilityChildren", "accessibilityFocusedUIElement", "accessibilityHitTest:"},
      [] { return static_cast<apple::NSObject*>(new KilnAccessibleContentView()); });
  return cls;
}

apple::Ref<KilnAccessibleContentView> KilnAccessibleContentView::create(apple::NSRect frame) {
  register_accessible_content_view();
  return apple::make<KilnAccessibleContentView>(frame);
}

std::vector<apple::Ref<apple::NSObject>> KilnAccessibleContentView::accessibilityChildren() {
  return view_accessibility_children(this);
}
apple::Ref<apple::NSObject> KilnAccessibleContentView::accessibilityFocusedUIElement() {
  return nullptr;
}
apple::Ref<apple::NSObject> KilnAccessibleContentView::accessibilityHitTest(apple::NSPoint p) {
  return view_accessibility_hit_test(this, p);
}

std::vector<apple::Ref<apple::NSObject>> view_accessibility_children(apple::NSView* view) {
  std::vector<apple::Ref<apple::NSObject>> out;
  for (const auto& v : view->subviews()) out.emplace_back(v.get());
  return out;
}
apple::Ref<apple::NSObject> view_accessibility_hit_test(apple::NSView* view, apple::NSPoint) {
  return apple::Ref<apple::NSObject>(view);
}

void install_adapter(KilnAccessibleContentView* view, a11y::Adapter::ActivationHandler activation,
                     bool view_focused) {
  view->adapter_ = std::make_unique<a11y::Adapter>(std::move(activation), nullptr, view_focused);
}
void apply_tree_update(const apple::WeakRef<KilnAccessibleContentView>&, const a11y::TreeUpdate&) {}

}  // namespace kiln_macos::accessibility
