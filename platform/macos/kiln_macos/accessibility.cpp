/*
 * Answers accessibility queries on a window's content view from an adapter, and feeds that adapter
 * with trees built from painted frames. A query takes the in-use flag through Borrow and asks the
 * adapter; with the slot empty or the flag already set, plain view answers stand in. Changes go
 * through change_adapter, which collects notifications under the flag and posts them after
 * clearing it. On the supply side, a process-wide provider turns a window id into a tree:
 * attach_window connects it for activation, and frame_drawn pushes later trees while the adapter
 * is not inactive.
 */
#include "kiln_macos/accessibility.h"

#include <set>

#include "base/log.h"
#include "kiln/app.h"
#include "kiln/window.h"
#include "kiln_macos/dispatcher.h"

namespace kiln_macos::accessibility {

using apple::NSObject;
using apple::Ref;

// The in-use guard of a view's adapter slot: taken for one query or update at a time.
class Borrow {
 public:
  explicit Borrow(KilnAccessibleContentView* view) : view_(view) { view_->in_use_ = true; }
  // Clears the flag without counting, so guards must not nest: an inner one would release the view
  // while the outer still works. That is why callers test in_use_ before making one.
  ~Borrow() { view_->in_use_ = false; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  // Not retained; the view must outlive the guard.
  KilnAccessibleContentView* view_;
};

namespace {

const base::log::Logger& log() {
  static const base::log::Logger logger = base::log::get("kiln_macos::window");
  return logger;
}

std::vector<Ref<NSObject>> objects(const std::vector<Ref<a11y::Element>>& elements) {
  return {elements.begin(), elements.end()};
}

}  // namespace

KilnAccessibleContentView::KilnAccessibleContentView() = default;
KilnAccessibleContentView::KilnAccessibleContentView(apple::NSRect frame) : apple::NSView(frame) {}

apple::Class KilnAccessibleContentView::class_object() {
  return register_accessible_content_view();
}

apple::Class register_accessible_content_view() {
  // A second class of the name (from anywhere) is fatal in the registry.
  static apple::Class cls = apple::detail::define_class(
      "KilnAccessibleContentView", apple::NSView::class_object(),
      {"dealloc", "accessibilityChildren", "accessibilityFocusedUIElement",
       "accessibilityHitTest:"},
      [] { return static_cast<NSObject*>(new KilnAccessibleContentView()); });
  return cls;
}

Ref<KilnAccessibleContentView> KilnAccessibleContentView::create(apple::NSRect frame) {
  register_accessible_content_view();
  return apple::make<KilnAccessibleContentView>(frame);
}

std::vector<Ref<NSObject>> KilnAccessibleContentView::accessibilityChildren() {
  if (in_use_ || !adapter_) return view_accessibility_children(this);
  // The guard lives until the returned vector has been built, so a query that re-enters meanwhile
  // gets the plain view's answer.
  Borrow borrow(this);
  return objects(adapter_->children());
}

Ref<NSObject> KilnAccessibleContentView::accessibilityFocusedUIElement() {
  if (in_use_ || !adapter_) return view_accessibility_focused(this);
  Borrow borrow(this);
  return adapter_->focused();
}

Ref<NSObject> KilnAccessibleContentView::accessibilityHitTest(apple::NSPoint point) {
  // Without a window the screen point cannot be converted, so the adapter is not asked.
  if (!window() || in_use_ || !adapter_) return view_accessibility_hit_test(this, point);
  Borrow borrow(this);
  return adapter_->hit_test(point);
}

std::optional<apple::CGPoint> KilnAccessibleContentView::to_local(apple::CGPoint screen) const {
  apple::NSWindow* w = window();
  if (!w) return std::nullopt;
  apple::NSRect frame = w->frame();
  apple::NSPoint in_window{screen.x - frame.origin.x, screen.y - frame.origin.y};
  // A null source view means window coordinates. With the window's origin at (100, 200), screen
  // point (150, 260) is (50, 60) in the window; for a view 400 high that fills it, the flip below
  // gives (50, 340).
  apple::NSPoint in_view = convertPoint_fromView(in_window, nullptr);
  return apple::CGPoint{in_view.x, bounds().size.height - in_view.y};
}

std::vector<Ref<NSObject>> view_accessibility_children(apple::NSView* view) {
  std::vector<Ref<NSObject>> out;
  for (const auto& v : view->subviews()) {
    if (!v->isHidden()) out.emplace_back(v.get());
  }
  return out;
}

Ref<NSObject> view_accessibility_focused(apple::NSView* view) { return Ref<NSObject>(view); }

Ref<NSObject> view_accessibility_hit_test(apple::NSView* view, apple::NSPoint point) {
  apple::NSWindow* w = view->window();
  if (!w) return Ref<NSObject>(view);
  apple::NSRect frame = w->frame();
  apple::NSPoint in_window{point.x - frame.origin.x, point.y - frame.origin.y};
  apple::NSView* parent = view->superview();
  // hitTest expects a point in the superview's space, not the view's own, hence the conversion
  // through the parent.
  apple::NSPoint in_parent = parent ? parent->convertPoint_fromView(in_window, nullptr) : in_window;
  apple::NSView* hit = view->hitTest(in_parent);
  return Ref<NSObject>(hit ? hit : view);
}

void install_adapter(KilnAccessibleContentView* view, a11y::Adapter::ActivationHandler activation,
                     bool view_focused) {
  if (view->in_use_) {
    // Asked from inside one of the view's own answers: the adapter in use must stay.
    log().warn("accessibility adapter replaced while in use; keeping the current one");
    return;
  }
  // Weak because the view owns the adapter and the adapter keeps this closure; a strong reference
  // would be a cycle that keeps the view alive.
  apple::WeakRef<KilnAccessibleContentView> weak(view);
  auto to_local = [weak](apple::CGPoint screen) -> std::optional<apple::CGPoint> {
    auto v = weak.lock();
    if (!v) return std::nullopt;
    return v->to_local(screen);
  };
  // Assigning destroys the previous adapter, which the in-use check above makes sure is not in the
  // middle of a call.
  view->adapter_ =
      std::make_unique<a11y::Adapter>(std::move(activation), std::move(to_local), view_focused);
}

void a11y_init(const apple::WeakRef<KilnAccessibleContentView>& weak,
               a11y::Adapter::ActivationHandler activation) {
  auto view = weak.lock();
  if (!view) return;
  apple::NSWindow* w = view->window();
  bool focused = w && w->isKeyWindow();
  require_main_thread("macOS windows require the main thread");
  install_adapter(view.get(), std::move(activation), focused);
}

void remove_adapter(KilnAccessibleContentView* view) {
  // A busy adapter stays in place, since resetting it would destroy the object whose method is
  // still running.
  if (!view || view->in_use_) return;
  view->adapter_.reset();
}

void KilnAccessibleContentView::change_adapter(
    const apple::WeakRef<KilnAccessibleContentView>& weak,
    const std::function<std::vector<a11y::Event>(a11y::Adapter&)>& change) {
  auto view = weak.lock();
  if (!view || view->in_use_ || !view->adapter_) return;
  // Holds references to the elements, so they survive until posted even if a client's query
  // changes the tree in between.
  std::vector<std::pair<std::string_view, Ref<NSObject>>> to_post;
  {
    Borrow borrow(view.get());
    for (const a11y::Event& e : change(*view->adapter_)) {
      // Looked up after the change has been applied, and still under the guard because it reads
      // the adapter.
      Ref<NSObject> element = view->adapter_->element(e.node);
      // A node that left the tree has no element any more: the view stands for it.
      to_post.emplace_back(e.notification, element ? element : Ref<NSObject>(view.get()));
    }
  }
  // Lets go of this function's strong reference before client code can run; the entries to post
  // keep what they need.
  view.reset();
  for (auto& [name, element] : to_post) apple::NSAccessibilityPostNotification(element.get(), name);
}

void apply_tree_update(const apple::WeakRef<KilnAccessibleContentView>& weak,
                       const a11y::TreeUpdate& update) {
  KilnAccessibleContentView::change_adapter(
      weak, [&](a11y::Adapter& a) { return a.update_if_active(update); });
}

void view_focus_changed(const apple::WeakRef<KilnAccessibleContentView>& weak, bool focused) {
  KilnAccessibleContentView::change_adapter(
      weak, [&](a11y::Adapter& a) { return a.update_view_focus_state(focused); });
}

// ---------------------------------------------------------------------------------------------
// kiln's side

namespace {

TreeProvider& provider() {
  // Never deleted, so the provider has no destructor run at process exit.
  static auto* p = new TreeProvider();
  return *p;
}

// Stable across frames, so updates compare node by node; never the root's 1.
a11y::NodeId node_id_for(const std::string& path) {
  // The top bit puts the id at 2^63 or above, out of reach of the root's small number.
  return (std::hash<std::string>{}(path) | (a11y::NodeId(1) << 63));
}

}  // namespace

// Walks the element list once, building nodes and the root's child ids in the same order. The tree
// is flat: the elements are direct children of the root, whatever their nesting in the window.
a11y::TreeUpdate tree_from_window(kiln::Window& window) {
  a11y::TreeUpdate update;
  a11y::Node root;
  root.id = 1;
  root.role = a11y::Role::window;
  root.name = window.platform_window().get_title();
  const auto& texts = window.painted_texts();
  std::optional<kiln::FocusId> focused = window.focused();
  std::set<a11y::NodeId> seen;
  std::vector<a11y::Node> children;
  for (const kiln::ElementInfo& info : window.element_infos()) {
    bool clickable = info.hitbox != 0;
    bool focusable = info.focus.has_value();
    if (!clickable && !focusable) continue;
    a11y::Node n;
    n.id = node_id_for(info.path);
    // Two elements with the same path, or paths whose hashes collide, would share an id; the first
    // one wins and the rest are left out.
    if (!seen.insert(n.id).second) continue;
    // kiln's focusable elements are its text inputs; other interactive ones act as buttons.
    n.role = focusable ? a11y::Role::text_field : a11y::Role::button;
    n.focusable = focusable;
    // The range is half open and clipped to the painted texts: with begin 3, end 6 and five texts,
    // indices 3 and 4 are joined by a space.
    for (size_t i = info.text_begin; i < info.text_end && i < texts.size(); ++i) {
      if (!n.name.empty()) n.name += ' ';
      n.name += texts[i].text;
    }
    n.bounds = apple::CGRectMake(info.bounds.origin.x, info.bounds.origin.y, info.bounds.size.width,
                                 info.bounds.size.height);
    // The test for a set focus matters: two empty optionals compare equal, so without it a merely
    // clickable element would count as focused when nothing is.
    if (focused && info.focus == focused) update.focus = n.id;
    root.children.push_back(n.id);
    children.push_back(std::move(n));
  }
  kiln::Size size = window.platform_window().content_size();
  root.bounds = apple::CGRectMake(0, 0, size.width, size.height);
  // The root moves in after the loop has finished adding to its child list, and comes first in the
  // update.
  update.nodes.push_back(std::move(root));
  for (auto& n : children) update.nodes.push_back(std::move(n));
  update.root = 1;
  return update;
}

void set_tree_provider(TreeProvider p) { provider() = std::move(p); }

TreeProvider tree_provider_for(std::weak_ptr<kiln::App> app) {
  // Locks the App anew for each request, so the provider does not keep it alive. A window that has
  // drawn no frame yet gives no tree.
  return [app](kiln::WindowId id) -> std::optional<a11y::TreeUpdate> {
    auto a = app.lock();
    if (!a) return std::nullopt;
    kiln::Window* w = a->window(id);
    if (!w || w->frame_count() == 0) return std::nullopt;
    return tree_from_window(*w);
  };
}

void attach_window(const apple::WeakRef<KilnAccessibleContentView>& view, kiln::WindowId id) {
  // Reads the provider when asked rather than now, so one set after the window opened is still
  // used.
  a11y_init(view, [id]() -> std::optional<a11y::TreeUpdate> {
    // Runs inside the adapter's borrow: it hands the tree back instead of sending an update.
    return provider() ? provider()(id) : std::nullopt;
  });
}

void frame_drawn(const apple::WeakRef<KilnAccessibleContentView>& weak, kiln::WindowId id) {
  {
    auto view = weak.lock();
    if (!view || !view->adapter_ || view->in_use_ ||
        view->adapter_->state() == a11y::Adapter::State::inactive) {
      return;
    }
  }
  if (!provider()) return;
  if (auto tree = provider()(id)) apply_tree_update(weak, *tree);
}

}  // namespace kiln_macos::accessibility
