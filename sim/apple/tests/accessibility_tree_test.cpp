/*
 * Exercises an accessibility tree that is patched by partial updates, and the adapter that serves
 * it to a client on demand. The tree tests apply updates directly and compare the notifications
 * that come back, while the adapter tests go through children, focus, element lookup and hit
 * testing. The adapter stays inactive until its first query, which calls an activation callback;
 * if that yields no tree, a placeholder answers until an update brings one. Most scenarios start
 * from the same six-node sample, and the expected ids refer to it.
 */
#include "apple/accessibility_tree.h"

#include <gtest/gtest.h>

namespace apple::accessibility {
namespace {

// The parameters leave out focusable and hidden, so those keep the defaults of Node and a test
// that needs them sets them afterwards.
Node node(NodeId id, Role role, std::string name, CGRect bounds, std::vector<NodeId> children = {}) {
  Node n;
  n.id = id;
  n.role = role;
  n.name = std::move(name);
  n.bounds = bounds;
  n.children = std::move(children);
  return n;
}

// window 1 > generic 2 > (button 3, text 4), hidden group 5 > button 6
TreeUpdate sample() {
  TreeUpdate u;
  u.nodes = {node(1, Role::window, "Room", CGRectMake(0, 0, 400, 300), {2, 5}),
             node(2, Role::generic, "", CGRectMake(0, 0, 400, 100), {3, 4}),
             node(3, Role::button, "Mute", CGRectMake(10, 10, 50, 20)),
             node(4, Role::static_text, "Alice", CGRectMake(70, 10, 50, 20)),
             node(5, Role::group, "Hidden", CGRectMake(0, 100, 400, 100), {6}),
             node(6, Role::button, "Leave", CGRectMake(10, 110, 50, 20))};
  // The indexes are positions in the list, one less than the node ids: nodes[2] is id 3 and
  // nodes[4] is id 5.
  u.nodes[2].focusable = true;  // the button
  u.nodes[4].hidden = true;
  u.root = 1;
  u.focus = 3;
  return u;
}

TEST(AccessibilityTree, BrokenUpdatesAreRefusedAndChangeNothing) {
  auto tree = Tree::build(sample());
  ASSERT_TRUE(tree);
  // All rows run against one tree, so the name and size checks after each refusal also show that
  // the next row still starts from the sample.
  struct Row {
    const char* name;
    TreeUpdate update;
  };
  // The first row gives node 4 a child 99 that does not exist. The second makes 1 a child of 4 and
  // so closes the loop 1, 2, 4, 1. Both also rename node 4 to Bob, so a half-applied update would
  // show up in its name.
  Row rows[] = {
      {"unknown child", {{node(4, Role::static_text, "Bob", CGRectZero, {99})}, {}, {}}},
      {"cycle", {{node(4, Role::static_text, "Bob", CGRectZero, {1})}, {}, {}}},
      {"unknown root", {{}, NodeId(42), {}}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(tree->apply(row.update));
    EXPECT_EQ(tree->node(4)->name, "Alice");
    EXPECT_EQ(tree->size(), 6u);
  }
  // A first build has no earlier root to keep, so leaving the root out is refused here, while
  // apply accepts it.
  EXPECT_FALSE(Tree::build(TreeUpdate{{node(1, Role::window, "", CGRectZero)}, {}, {}}));
}

TEST(AccessibilityTree, UpdatesProduceTheirNotificationsInOrder) {
  auto tree = *Tree::build(sample());
  TreeUpdate u;
  auto renamed = node(4, Role::static_text, "Alice (speaking)", CGRectMake(70, 10, 50, 20));
  auto button = node(3, Role::button, "Mute", CGRectMake(10, 10, 50, 20));
  button.focusable = true;
  // Node 2 loses the text and gains a new button 7; node 5's subtree is dropped from the root.
  u.nodes = {node(1, Role::window, "Room", CGRectMake(0, 0, 400, 300), {2}),
             node(2, Role::generic, "", CGRectMake(0, 0, 400, 100), {3, 7}),
             node(7, Role::button, "Share", CGRectMake(130, 10, 50, 20)), renamed};
  u.nodes.back().id = 4;
  // The focus may name a node that the same update introduces. Node 7 was not marked focusable,
  // yet the tree reports the move.
  u.focus = 7;
  auto events = tree.apply(u);
  ASSERT_TRUE(events);
  // Removals come first in id order, then layout changes of the parents whose child lists differ,
  // then creations, then focus. Node 6 is destroyed although the update does not mention it,
  // because its parent 5 went.
  EXPECT_EQ(*events, (std::vector<Event>{
                         {NSAccessibilityUIElementDestroyedNotification, 4},
                         {NSAccessibilityUIElementDestroyedNotification, 5},
                         {NSAccessibilityUIElementDestroyedNotification, 6},
                         {NSAccessibilityLayoutChangedNotification, 1},
                         {NSAccessibilityLayoutChangedNotification, 2},
                         {NSAccessibilityCreatedNotification, 7},
                         {NSAccessibilityFocusedUIElementChangedNotification, 7},
                     }));
  // Node 4 was renamed in the same update but is no longer in the tree.
  EXPECT_EQ(tree.node(4), nullptr);
}

TEST(AccessibilityTree, FilterFlattensGenericNodesAndSkipsHiddenSubtrees) {
  auto tree = *Tree::build(sample());
  // Generic node 2 is replaced by its children 3 and 4, and hidden group 5 takes button 6 out with
  // it.
  EXPECT_EQ(filtered_children(tree, 1), (std::vector<NodeId>{3, 4}));
}

struct AdapterFixture : ::testing::Test {
  int activations = 0;
  std::optional<TreeUpdate> ready;
  bool view_alive = true;
  // Both callbacks read the fixture's fields when they are called, so a test can change ready or
  // view_alive after construction. The last argument says that the view starts with focus.
  Adapter adapter{[this] {
                    ++activations;
                    return ready;
                  },
                  [this](CGPoint p) -> std::optional<CGPoint> {
                    if (!view_alive) return std::nullopt;
                    return CGPointMake(p.x - 100, p.y - 100);  // the view sits at (100, 100)
                  },
                  true};
};

TEST_F(AdapterFixture, UpdatesBeforeAnyClientAreDroppedAndTheFirstQueryActivates) {
  EXPECT_TRUE(adapter.update_if_active(sample()).empty());
  EXPECT_EQ(adapter.state(), Adapter::State::inactive);
  EXPECT_EQ(activations, 0);
  // No tree ready: a placeholder answers until the first update becomes the whole tree.
  auto placeholder = adapter.children();
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(adapter.state(), Adapter::State::waiting_for_tree);
  ASSERT_EQ(placeholder.size(), 1u);
  EXPECT_EQ(placeholder[0]->accessibilityRole(), "AXWindow");
  // The first tree is announced by its focus alone, with no creation notices for its six nodes.
  EXPECT_EQ(adapter.update_if_active(sample()),
            (std::vector<Event>{{NSAccessibilityFocusedUIElementChangedNotification, 3}}));
  EXPECT_EQ(adapter.state(), Adapter::State::active);
  // The placeholder's element went with it; the real root answers now.
  EXPECT_EQ(placeholder[0]->node(), nullptr);
  auto children = adapter.children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]->accessibilityLabel(), "Room");
  EXPECT_EQ(activations, 1);
}

TEST_F(AdapterFixture, ChildrenFocusAndHitTestAnswerThroughTheFilterAndCache) {
  // This has to be set before the first query, since that query activates the adapter.
  ready = sample();
  auto children = adapter.children();
  ASSERT_EQ(children.size(), 1u);  // the root is kept: it alone is listed
  EXPECT_EQ(children[0]->node_id(), 1u);
  EXPECT_EQ(adapter.element(1), children[0]);  // made once, reused

  auto f = adapter.focused();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->accessibilityLabel(), "Mute");

  struct Row {
    const char* name;
    CGPoint screen;
    NodeId expected;
  };
  // Subtracting 100 turns (115, 115) into (15, 15), inside the button, and (175, 115) into (75,
  // 15), inside the text. (115, 215) becomes (15, 115), which lies in button 6 but under a hidden
  // group.
  const Row rows[] = {
      {"button", CGPointMake(115, 115), 3},
      {"text", CGPointMake(175, 115), 4},
      {"generic area gives the root", CGPointMake(300, 150), 1},
      {"hidden subtree gives the root", CGPointMake(115, 215), 1},
      {"outside everything gives the root", CGPointMake(5000, 5000), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = adapter.hit_test(row.screen);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->node_id(), row.expected);
  }
  // Without a converted point there is no answer, not even the root.
  view_alive = false;
  EXPECT_FALSE(adapter.hit_test(CGPointMake(115, 115)));
}

TEST_F(AdapterFixture, HiddenRootListsItsVisibleDescendantsAndUnfocusableFocusIsNil) {
  auto u = sample();
  // A nameless generic root is filtered out like node 2, so the listing descends to 3 and 4.
  u.nodes[0].role = Role::generic;
  u.nodes[0].name = "";
  u.focus = 4;  // static text cannot take focus
  ready = u;
  std::vector<NodeId> ids;
  for (auto& e : adapter.children()) ids.push_back(e->node_id());
  EXPECT_EQ(ids, (std::vector<NodeId>{3, 4}));
  EXPECT_FALSE(adapter.focused());
}

TEST_F(AdapterFixture, ElementsOfRemovedNodesLetGo) {
  ready = sample();
  auto text = adapter.element(4);
  ASSERT_TRUE(text);
  TreeUpdate u;
  // Resending node 2 without 4 among its children is what removes 4; the test's own reference
  // keeps the element usable afterwards.
  u.nodes = {node(2, Role::generic, "", CGRectMake(0, 0, 400, 100), {3})};
  adapter.update_if_active(u);
  EXPECT_EQ(text->node(), nullptr);
  EXPECT_EQ(text->accessibilityRole(), "AXUnknown");
  EXPECT_FALSE(adapter.element(4));
}

}  // namespace
}  // namespace apple::accessibility

namespace apple::accessibility {
namespace {

// The view's focus follows its window's key status: gaining it names the focused node once the
// adapter is active and the node can take focus; losing it, or no change, says nothing.
TEST(AdapterFocus, GainingTheViewsFocusAnnouncesTheFocusedNode) {
  struct Row {
    const char* name;
    bool active;       // a client has asked
    bool focusable;    // the focused node can take focus
    bool start;        // the view's focus before
    bool now;          // and after
    std::vector<Event> want;
  };
  const Row rows[] = {
      {"gained", true, true, false, true,
       {{NSAccessibilityFocusedUIElementChangedNotification, 7}}},
      {"lost", true, true, true, false, {}},
      {"unchanged", true, true, true, true, {}},
      {"no client yet", false, true, false, true, {}},
      {"the focused node cannot take focus", true, false, false, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Node root{.id = 1, .role = Role::window, .children = {7}};
    Node field{.id = 7, .role = Role::text_field, .name = "Name", .focusable = row.focusable};
    Adapter adapter([&] { return std::optional<TreeUpdate>(TreeUpdate{{root, field}, 1, 7}); },
                    nullptr, row.start);
    // This stands for the client's first query; without it the adapter stays inactive and reports
    // nothing.
    if (row.active) (void)adapter.tree();
    EXPECT_EQ(adapter.update_view_focus_state(row.now), row.want);
    // The new focus state is stored even when no event results.
    EXPECT_EQ(adapter.view_focused(), row.now);
  }
}

}  // namespace
}  // namespace apple::accessibility
