/*
 * Tests the bridge from a window's element tree to AppKit's accessibility queries, from two sides.
 * One fixture feeds hand-made trees to an adapter on a content view and checks children, focus,
 * hit tests and posted notifications. The other runs a small framework window and checks the tree
 * built from its elements and the updates sent after a frame. In both, a tree is asked for at the
 * first client query, and updates before that query are dropped. Posted notifications and the tree
 * provider live outside the fixtures, so set-up and tear-down reset them.
 */
#include "kiln_macos/accessibility.h"

#include <gtest/gtest.h>

#include "apple/control.h"
#include "base/async.h"
#include "kiln/div.h"
#include "kiln/test/test_app.h"

namespace kiln_macos::accessibility {
namespace {

using namespace apple;
using a11y::Node;
using a11y::NodeId;
using a11y::Role;
using a11y::TreeUpdate;
using Posted = a11y::control::Posted;

// Children are named by id, so a parent can stand before them in an update's node list.
Node node(NodeId id, Role role, std::string name, CGRect bounds, std::vector<NodeId> children = {},
          bool focusable = false) {
  Node n;
  n.id = id;
  n.role = role;
  n.name = std::move(name);
  n.bounds = bounds;
  n.children = std::move(children);
  n.focusable = focusable;
  return n;
}

// A window (1) holding a call button (2, focusable) and a label (3); focus on the button.
TreeUpdate window_tree(Role root_role = Role::window, std::string root_name = "Fenla") {
  TreeUpdate u;
  // Bounds are content points with a top-left origin: the button covers x 10 to 90 and the label x
  // 100 to 180, both y 10 to 40. The hit tests below pick their points from these ranges.
  u.nodes = {node(1, root_role, std::move(root_name), CGRectMake(0, 0, 400, 300), {2, 3}),
             node(2, Role::button, "Join", CGRectMake(10, 10, 80, 30), {}, true),
             node(3, Role::static_text, "Alice", CGRectMake(100, 10, 80, 30))};
  u.root = 1;
  u.focus = 2;
  return u;
}

// Gives 0 when the object is not an adapter element, as for a plain view. The ids of window_tree
// start at 1, so 0 matches none of them.
NodeId node_of(const Ref<NSObject>& object) {
  auto* e = cast<a11y::Element>(object.get());
  return e ? e->node_id() : 0;
}
std::vector<NodeId> nodes_of(const std::vector<Ref<NSObject>>& objects) {
  std::vector<NodeId> out;
  for (const auto& o : objects) out.push_back(node_of(o));
  return out;
}

class Accessibility : public ::testing::Test {
 protected:
  // The last argument of setenv is 0, so a value already in the environment stays. Notifications
  // are cleared here because one posted by an earlier test would upset the exact counts below.
  Accessibility() {
    ::setenv("SIM_APPLE_HEADLESS", "1", 0);
    control::reset_all();
    a11y::control::clear_posted_notifications();
    window = make<NSWindow>();
    // Titled (it can become key); content at (100, 100) in AppKit's global space, 400 x 300.
    window->initWithContentRect_styleMask_backing_defer_screen(
        NSMakeRect(100, 100, 400, 300), 15, NSBackingStoreBuffered, false, nullptr);
    // The inner view fills the content view, so a plain answer names inner while an adapter's
    // answer is an element. The tests tell the two paths apart by this.
    view = KilnAccessibleContentView::create(NSMakeRect(0, 0, 400, 300));
    window->setContentView(view.get());
    inner = make<NSView>(NSMakeRect(0, 0, 400, 300));
    view->addSubview(inner.get());
  }
  // The window closes first, and the run loop then turns so that work queued by closing is done
  // before the reset.
  ~Accessibility() override {
    window->close();
    control::run_until_idle();
    a11y::control::clear_posted_notifications();
    control::reset_all();
  }

  // A screen point from a point of the content (top-left origin, y down).
  NSPoint screen(double x, double y) const { return NSMakePoint(100 + x, 100 + 300 - y); }

  // The closure is kept and runs at a later query, so locals it captures by reference must still
  // be alive then.
  void init(std::function<std::optional<TreeUpdate>()> activation) {
    a11y_init(WeakRef<KilnAccessibleContentView>(view.get()), std::move(activation));
  }

  // Declared first, so it is built before the window and views and destroyed after them.
  base::async::clock::PauseGuard paused_;
  Ref<NSWindow> window;
  Ref<KilnAccessibleContentView> view;
  Ref<NSView> inner;
};

TEST_F(Accessibility, WithoutAnAdapterTheViewAnswersAsAPlainView) {
  EXPECT_EQ(view->accessibilityChildren(), view_accessibility_children(view.get()));
  ASSERT_EQ(view->accessibilityChildren().size(), 1u);
  EXPECT_EQ(view->accessibilityChildren()[0].get(), inner.get());
  EXPECT_EQ(view->accessibilityFocusedUIElement().get(), view.get());
  // The content point (50, 50) becomes (150, 350) in global space: 100 + 50 across and 100 + 300 -
  // 50 up.
  EXPECT_EQ(view->accessibilityHitTest(screen(50, 50)).get(), inner.get());
  // Updates without an adapter are dropped quietly.
  apply_tree_update(WeakRef<KilnAccessibleContentView>(view.get()), window_tree());
  EXPECT_TRUE(a11y::control::posted_notifications().empty());
}

TEST_F(Accessibility, ChildrenFocusAndHitTestGoThroughTheAdapter) {
  int activations = 0;
  init([&]() -> std::optional<TreeUpdate> {
    ++activations;
    return window_tree();
  });
  EXPECT_EQ(activations, 0);  // lazily, on the first query
  // The root passes the filter: it is the only child.
  EXPECT_EQ(nodes_of(view->accessibilityChildren()), (std::vector<NodeId>{1}));
  EXPECT_EQ(activations, 1);
  // The same element object each time.
  EXPECT_EQ(view->accessibilityChildren()[0], view->accessibilityChildren()[0]);
  EXPECT_EQ(node_of(view->accessibilityFocusedUIElement()), 2u);
  // Content point (20, 20) is sent as (120, 380) and must be turned back to land in the button.
  // Point (150, 25) falls in the label in the same way.
  EXPECT_EQ(node_of(view->accessibilityHitTest(screen(20, 20))), 2u);
  EXPECT_EQ(node_of(view->accessibilityHitTest(screen(150, 25))), 3u);
  // Outside every node but the root: the root.
  EXPECT_EQ(node_of(view->accessibilityHitTest(screen(300, 200))), 1u);
  // This point becomes (1000, -500), outside the window altogether, and the answer is still the
  // root, not null.
  EXPECT_EQ(node_of(view->accessibilityHitTest(screen(900, 900))), 1u);
  // The queries have ended their hold on the adapter; one left behind would turn later queries
  // into plain-view answers.
  EXPECT_FALSE(view->in_use());
}

TEST_F(Accessibility, AHiddenRootListsItsVisibleDescendantsAndUnfocusableFocusIsNil) {
  auto tree = window_tree(Role::generic, "");  // a nameless layout node: filtered out
  // Index 1 is the node with id 2. The tree's focus still names it, so the focused element is null
  // because the node cannot take focus, not because focus is missing.
  tree.nodes[1].focusable = false;
  init([tree] { return std::optional<TreeUpdate>(tree); });
  EXPECT_EQ(nodes_of(view->accessibilityChildren()), (std::vector<NodeId>{2, 3}));
  EXPECT_FALSE(view->accessibilityFocusedUIElement());
}

TEST_F(Accessibility, ANestedQueryWhileTheAdapterIsBusyFallsBackToTheView) {
  std::vector<Ref<NSObject>> nested;
  // The outer query holds the adapter while this closure runs. The inner query finds it in use and
  // answers with the plain subviews instead of entering the closure again.
  init([&]() -> std::optional<TreeUpdate> {
    // AppKit asking again while the first answer is built.
    nested = view->accessibilityChildren();
    EXPECT_TRUE(view->in_use());
    return window_tree();
  });
  EXPECT_EQ(nodes_of(view->accessibilityChildren()), (std::vector<NodeId>{1}));
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].get(), inner.get());
}

TEST_F(Accessibility, AViewOutsideAWindowHitTestsAsAPlainView) {
  init([] { return std::optional<TreeUpdate>(window_tree()); });
  auto lone = KilnAccessibleContentView::create(NSMakeRect(0, 0, 50, 50));
  install_adapter(
      lone.get(), [] { return std::optional<TreeUpdate>(window_tree()); }, false);
  // The view has an adapter but no window to convert the screen point through, so it answers with
  // itself, not with an element.
  EXPECT_EQ(lone->accessibilityHitTest(NSMakePoint(10, 10)).get(), lone.get());
}

TEST_F(Accessibility, UpdatesBeforeAnyClientAreDroppedAndTheFirstTreeAnnouncesFocus) {
  window->makeKeyAndOrderFront(nullptr);
  WeakRef<KilnAccessibleContentView> weak(view.get());
  int activations = 0;
  init([&]() -> std::optional<TreeUpdate> {
    ++activations;
    return std::nullopt;  // nothing ready yet
  });
  apply_tree_update(weak, window_tree());  // no client has asked: dropped
  EXPECT_TRUE(a11y::control::posted_notifications().empty());
  EXPECT_EQ(activations, 0);

  // A client asks: the framework has no tree yet, so a placeholder answers.
  EXPECT_EQ(view->accessibilityChildren().size(), 1u);
  EXPECT_EQ(activations, 1);
  // The next update becomes the whole tree; focus is announced, after the borrow ended.
  apply_tree_update(weak, window_tree());
  EXPECT_EQ(nodes_of(view->accessibilityChildren()), (std::vector<NodeId>{1}));
  auto posted = a11y::control::posted_notifications();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].notification, a11y::NSAccessibilityFocusedUIElementChangedNotification);
  EXPECT_EQ(posted[0].node, 2u);

  // An active tree posts what changed, in the library's order; a removed node is named by the
  // view itself.
  a11y::control::clear_posted_notifications();
  // Node 3 is gone from the root's children and node 2 has a new name. That gives three posts:
  // destroyed for 3, layout changed for 1, title changed for 2. Root and focus are not set here,
  // and no focus change is posted.
  TreeUpdate change;
  change.nodes = {node(1, Role::window, "Fenla", CGRectMake(0, 0, 400, 300), {2}),
                  node(2, Role::button, "Leave", CGRectMake(10, 10, 80, 30), {}, true)};
  apply_tree_update(weak, change);
  posted = a11y::control::posted_notifications();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].notification, a11y::NSAccessibilityUIElementDestroyedNotification);
  EXPECT_EQ(posted[0].object, view.get());
  // The object is filled in from the result, so the comparison rests on the notification and the
  // node id.
  EXPECT_EQ(posted[1],
            (Posted{a11y::NSAccessibilityLayoutChangedNotification, 1, posted[1].object}));
  EXPECT_EQ(posted[2],
            (Posted{a11y::NSAccessibilityTitleChangedNotification, 2, posted[2].object}));
}

TEST_F(Accessibility, UpdatesAfterTheViewIsGoneOrItsAdapterRemovedAreDropped) {
  init([] { return std::optional<TreeUpdate>(window_tree()); });
  // This query activates the adapter. Without it the later update would be dropped for want of a
  // client, and the test would not reach the removed-view case.
  view->accessibilityChildren();
  WeakRef<KilnAccessibleContentView> weak(view.get());
  remove_adapter(view.get());
  EXPECT_FALSE(view->has_adapter());
  EXPECT_EQ(view->accessibilityChildren().size(), 1u);  // the plain view's subview again
  EXPECT_EQ(view->accessibilityChildren()[0].get(), inner.get());

  init([] { return std::optional<TreeUpdate>(window_tree()); });
  view->accessibilityChildren();
  // The window and the fixture both hold the view, so both must let go before the weak reference
  // expires. After that, an update and a new init must both do nothing.
  window->setContentView(nullptr);
  view.reset();
  EXPECT_TRUE(weak.expired());
  apply_tree_update(weak, window_tree());
  a11y_init(weak, [] { return std::optional<TreeUpdate>(); });
  EXPECT_TRUE(a11y::control::posted_notifications().empty());
}

TEST_F(Accessibility, TheClassIsRegisteredOnceUnderItsName) {
  Class cls = objc_getClass("KilnAccessibleContentView");
  ASSERT_TRUE(cls);
  // Registering again hands back the existing class, so callers need not check whether it was done
  // before.
  EXPECT_EQ(register_accessible_content_view(), cls);
  EXPECT_TRUE(view->isKindOfClass(NSView::class_object()));
  EXPECT_EQ(view->class_(), cls);
  EXPECT_TRUE(view->respondsToSelector(sel_registerName("accessibilityHitTest:")));
}

// A call window: a clickable "Join", a focusable name field, and a label nobody can act on.
struct CallPanel {
  // Held by the panel, not made in render, so the handle is the same in each frame and a test can
  // focus it from outside.
  kiln::FocusHandle name_focus = kiln::FocusHandle::create();
  std::string button = "Join";
  kiln::AnyElement render(kiln::Window&, kiln::Context<CallPanel>&) {
    using kiln::div;
    using kiln::px;
    // The column stacks the label at y 0 to 20, the button at 20 to 50 and the field at 50 to 80.
    // The label has neither a click handler nor a focus handle, so it gets no node.
    return div()
        .id("panel")
        .size_full()
        .flex_col()
        .child(div().id("label").h(px(20)).child("Alice"))
        .child(div().id("join").h(px(30)).on_click([](auto&, auto&, auto&) {}).child(button))
        .child(div().id("name").h(px(30)).track_focus(name_focus).child("Your name"));
  }
};

// Opens a real framework window on the test app and installs the provider that attached views get
// their trees from.
class KilnTrees : public ::testing::Test {
 protected:
  KilnTrees() {
    control::reset_all();
    a11y::control::clear_posted_notifications();
    auto options = kiln::test::TestApp::default_options({400, 300});
    options.titlebar = kiln::TitlebarOptions{.title = "Call"};
    auto w = t.open_window<CallPanel>(
        [this](kiln::Window&, kiln::App& app) {
          // Runs while the window opens; keeping the entity lets tests change the panel's state
          // later.
          panel = app.new_entity(CallPanel{});
          return panel;
        },
        options);
    EXPECT_TRUE(w.ok());
    id = w->id();
    set_tree_provider(tree_provider_for(t.shared()));
  }
  // The body runs before the members are destroyed, so the provider built from the app is unset
  // while the app still exists.
  ~KilnTrees() override {
    set_tree_provider(nullptr);
    a11y::control::clear_posted_notifications();
  }

  // Declared before the panel entity, so the app outlives it.
  kiln::test::TestApp t{"kiln_macos_a11y"};
  kiln::Entity<CallPanel> panel;
  kiln::WindowId id;
};

std::vector<std::pair<Role, std::string>> roles_and_names(const TreeUpdate& u) {
  std::vector<std::pair<Role, std::string>> out;
  for (const auto& n : u.nodes) out.emplace_back(n.role, n.name);
  return out;
}

TEST_F(KilnTrees, TheTreeHoldsTheWindowAndItsClickableAndFocusableElements) {
  kiln::Window* w = t->window(id);
  ASSERT_TRUE(w);
  TreeUpdate tree = tree_from_window(*w);
  EXPECT_EQ(roles_and_names(tree),
            (std::vector<std::pair<Role, std::string>>{
                {Role::window, "Call"}, {Role::button, "Join"}, {Role::text_field, "Your name"}}));
  ASSERT_EQ(tree.root, NodeId(1));
  // Ids below the root are read from the tree because their values are not fixed; what matters is
  // that the root lists them in element order.
  EXPECT_EQ(tree.nodes[0].children, (std::vector<NodeId>{tree.nodes[1].id, tree.nodes[2].id}));
  EXPECT_EQ(tree.nodes[0].bounds, CGRectMake(0, 0, 400, 300));
  EXPECT_EQ(tree.nodes[1].bounds.origin.y, 20);
  EXPECT_FALSE(tree.focus);

  // Focus follows the element; ids stay from frame to frame.
  panel.update(t.app(), [&](CallPanel& p, kiln::Context<CallPanel>&) { w->focus(p.name_focus); });
  // Lets the focus change be drawn before the tree is built again.
  t.run_until_parked();
  TreeUpdate again = tree_from_window(*w);
  EXPECT_EQ(again.focus, tree.nodes[2].id);
  EXPECT_EQ(again.nodes[1].id, tree.nodes[1].id);
}

TEST_F(KilnTrees, TheFirstClientQueryBringsTheTreeAndLaterFramesSendUpdates) {
  auto view = KilnAccessibleContentView::create(NSMakeRect(0, 0, 400, 300));
  WeakRef<KilnAccessibleContentView> weak(view.get());
  attach_window(weak, id);
  // Frames before any client asked send nothing.
  frame_drawn(weak, id);
  EXPECT_TRUE(a11y::control::posted_notifications().empty());

  auto children = view->accessibilityChildren();
  ASSERT_EQ(children.size(), 1u);
  auto* root = cast<a11y::Element>(children[0].get());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->accessibilityLabel(), "Call");

  // Changing the string alone does not ask for a redraw; notify does, and run_until_parked then
  // carries it out before frame_drawn compares trees.
  panel.update(t.app(), [](CallPanel& p, kiln::Context<CallPanel>& cx) {
    p.button = "Leave";
    cx.notify();
  });
  t.run_until_parked();
  frame_drawn(weak, id);
  auto posted = a11y::control::posted_notifications();
  // The new tree differs from the last one in the button's name alone, so a single title change is
  // posted and nothing for layout or focus.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].notification, a11y::NSAccessibilityTitleChangedNotification);
  auto* button = cast<a11y::Element>(posted[0].object);
  ASSERT_TRUE(button);
  EXPECT_EQ(button->accessibilityLabel(), "Leave");
  EXPECT_EQ(button->accessibilityRole(), "AXButton");
}

}  // namespace
}  // namespace kiln_macos::accessibility
