// A window's accessibility: the content view class KilnAccessibleContentView answers the
// system's three questions (children, focused element, element at a point) through the
// accessibility library's adapter it holds, falling back to NSView's answers when it has none
// or is busy; the bridge installs the adapter and applies the framework's tree updates.
//
// Thread: main thread only, as AppKit's accessibility is.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "apple/accessibility_tree.h"
#include "apple/app_kit.h"
#include "kiln/platform.h"

namespace kiln {
class App;
class Window;
}  // namespace kiln

namespace kiln_macos::accessibility {

namespace a11y = apple::accessibility;

class KilnAccessibleContentView final : public apple::NSView {
 public:
  KilnAccessibleContentView();
  explicit KilnAccessibleContentView(apple::NSRect frame);
  static apple::Class class_object();
  apple::Class native_class() const override { return class_object(); }
  static apple::Ref<KilnAccessibleContentView> create(apple::NSRect frame);

  std::vector<apple::Ref<apple::NSObject>> accessibilityChildren();
  apple::Ref<apple::NSObject> accessibilityFocusedUIElement();
  // `point` in screen coordinates (AppKit's global space).
  apple::Ref<apple::NSObject> accessibilityHitTest(apple::NSPoint point);

  // The adapter slot. Empty until install_adapter.
  bool has_adapter() const { return adapter_ != nullptr; }
  bool in_use() const { return in_use_; }

 private:
  friend void install_adapter(KilnAccessibleContentView*, a11y::Adapter::ActivationHandler, bool);
  friend void remove_adapter(KilnAccessibleContentView*);
  friend void apply_tree_update(const apple::WeakRef<KilnAccessibleContentView>&,
                                const a11y::TreeUpdate&);
  friend void frame_drawn(const apple::WeakRef<KilnAccessibleContentView>&, kiln::WindowId);
  friend class Borrow;
  // Runs `change` on the adapter, then posts the notifications it answers once the adapter is
  // let go of (a client may ask the view again from a notification). Nothing when the view is
  // gone, busy or without an adapter.
  static void change_adapter(const apple::WeakRef<KilnAccessibleContentView>& weak,
                             const std::function<std::vector<a11y::Event>(a11y::Adapter&)>& change);
  friend void view_focus_changed(const apple::WeakRef<KilnAccessibleContentView>&, bool);
  // Screen point to the root's space (points from this view's top-left, y down).
  std::optional<apple::CGPoint> to_local(apple::CGPoint screen) const;
  std::unique_ptr<a11y::Adapter> adapter_;
  bool in_use_ = false;
};

// Registers the class once per process (later calls do nothing) and answers it.
apple::Class register_accessible_content_view();

// NSView's own answers, which the content view falls back to.
std::vector<apple::Ref<apple::NSObject>> view_accessibility_children(apple::NSView* view);
apple::Ref<apple::NSObject> view_accessibility_focused(apple::NSView* view);
apple::Ref<apple::NSObject> view_accessibility_hit_test(apple::NSView* view, apple::NSPoint point);

// Puts a new adapter in the view's slot (the window's accessibility initialisation): it
// activates on the first client query by asking `activation` for the initial tree.
void install_adapter(KilnAccessibleContentView* view, a11y::Adapter::ActivationHandler activation,
                     bool view_focused);
// The window's accessibility set-up: nothing when the view is gone; otherwise an adapter that
// remembers whether the view's window is key. Main thread (fatal elsewhere).
void a11y_init(const apple::WeakRef<KilnAccessibleContentView>& view,
               a11y::Adapter::ActivationHandler activation);
// Drops the view's adapter (window teardown); the view answers as a plain NSView again.
void remove_adapter(KilnAccessibleContentView* view);
// The view's window became key (true) or stopped being key: the adapter hears that the view's
// focus changed, and the notifications that causes are posted after letting go of it. Nothing
// when the view is gone or has no adapter.
void view_focus_changed(const apple::WeakRef<KilnAccessibleContentView>& view, bool focused);
// Applies a tree update: dropped when the view is gone, has no adapter, or the adapter is
// inactive; posts the notifications it causes after letting go of the adapter.
void apply_tree_update(const apple::WeakRef<KilnAccessibleContentView>& view,
                       const a11y::TreeUpdate& update);

// --- kiln's side: what a kiln window shows to accessibility clients.

// The window's tree as of its last frame: the window (node 1, named by its title) and, in paint
// order, each element with an id that is clickable (has a hitbox) or focusable, named by the
// texts painted inside it; the focused element, when it is one of them.
a11y::TreeUpdate tree_from_window(kiln::Window& window);

// Where trees come from: set once by the program (main thread); none until then.
using TreeProvider = std::function<std::optional<a11y::TreeUpdate>(kiln::WindowId)>;
void set_tree_provider(TreeProvider provider);
// The provider over an App's windows (nothing once the App is gone or the window closed).
TreeProvider tree_provider_for(std::weak_ptr<kiln::App> app);

// Window glue. At window opening: the adapter, whose first client query asks the provider.
void attach_window(const apple::WeakRef<KilnAccessibleContentView>& view, kiln::WindowId id);
// After each frame: once a client has asked, the window's new tree goes to the adapter.
void frame_drawn(const apple::WeakRef<KilnAccessibleContentView>& view, kiln::WindowId id);

}  // namespace kiln_macos::accessibility
