/*
 * Keeps an accessibility tree in step with updates and answers client queries from it. An update
 * is merged into a copy of the nodes, checked, pruned to what the root reaches and compared with
 * the old nodes to derive events; a refused update leaves the tree as it was. The adapter owns the
 * tree and a cache of elements. Elements hold an id and a lookup into the adapter rather than node
 * data, so they must be detached when their node or the adapter goes. Queries activate the adapter
 * first, which guarantees that a tree exists, if just a placeholder.
 */
#include "apple/accessibility_tree.h"

#include <fmt/format.h>

#include <ostream>
#include <set>

namespace apple::accessibility {

// Both group and generic answer AXGroup below, as does list_item, so the text cannot be turned
// back into a Role.
APPLE_DEFINE_CLASS(Element, NSObject, "accessibilityRole", "accessibilityLabel",
                   "accessibilityFrame", "accessibilityChildren")

const char* role_name(Role role) {
  switch (role) {
    case Role::window: return "AXWindow";
    case Role::group: return "AXGroup";
    case Role::generic: return "AXGroup";
    case Role::button: return "AXButton";
    case Role::check_box: return "AXCheckBox";
    case Role::static_text: return "AXStaticText";
    case Role::text_field: return "AXTextField";
    case Role::image: return "AXImage";
    case Role::link: return "AXLink";
    case Role::list: return "AXList";
    case Role::list_item: return "AXGroup";
    case Role::scroll_view: return "AXScrollArea";
    case Role::menu: return "AXMenu";
    case Role::menu_item: return "AXMenuItem";
    case Role::unknown: break;
  }
  return "AXUnknown";
}

void PrintTo(const Event& e, std::ostream* out) { *out << e.notification << " " << e.node; }

// ---------------------------------------------------------------------------------------------

base::Result<void> Tree::check(const std::map<NodeId, Node>& nodes, NodeId root) {
  // The root is checked by itself so that the error names it as the root, not as a missing child.
  if (!nodes.count(root)) return base::Error(fmt::format("root node {} is not in the tree", root));
  // Every node reachable from the root once: a child named twice or a cycle is refused.
  std::set<NodeId> seen;
  std::vector<NodeId> stack{root};
  while (!stack.empty()) {
    NodeId id = stack.back();
    stack.pop_back();
    // With root 1 and children {2, 2}, both copies of 2 are pushed and the second one popped fails
    // to insert. A cycle ends the same way, which is also what makes this loop finite.
    if (!seen.insert(id).second) {
      return base::Error(fmt::format("node {} appears twice in the tree", id));
    }
    auto it = nodes.find(id);
    if (it == nodes.end()) return base::Error(fmt::format("child node {} is not in the tree", id));
    for (NodeId c : it->second.children) stack.push_back(c);
  }
  return {};
}

// Builds from nothing: when two entries share an id the later one wins, since both are assigned to
// the same map slot. Unlike apply, there is no earlier root to fall back on, so an update without
// one is an error.
base::Result<Tree> Tree::build(const TreeUpdate& update) {
  if (!update.root) return base::Error("a tree needs its root");
  Tree t;
  for (auto& n : update.nodes) t.nodes_[n.id] = n;
  t.root_ = *update.root;
  // The walk below depends on this check. It keeps no guard against cycles, and its operator[]
  // would silently insert an empty node for an unknown child.
  auto ok = check(t.nodes_, t.root_);
  if (!ok) return std::move(ok).error();
  // Nodes the update carried that hang nowhere are not part of the tree.
  std::set<NodeId> reachable;
  std::vector<NodeId> stack{t.root_};
  while (!stack.empty()) {
    NodeId id = stack.back();
    stack.pop_back();
    reachable.insert(id);
    for (NodeId c : t.nodes_[id].children) stack.push_back(c);
  }
  std::erase_if(t.nodes_, [&](const auto& kv) { return !reachable.count(kv.first); });
  // A focus that names a node outside the pruned tree is ignored and does not fail the build.
  if (update.focus && t.nodes_.count(*update.focus)) t.focus_ = update.focus;
  return t;
}

base::Result<std::vector<Event>> Tree::apply(const TreeUpdate& update) {
  // All work is done on this copy and the members are assigned at the very end, so the early error
  // return needs no undo.
  std::map<NodeId, Node> next = nodes_;
  // An entry replaces the whole node, children included; fields are not merged. An update of a
  // name must therefore repeat the node's child list.
  for (auto& n : update.nodes) next[n.id] = n;
  NodeId root = update.root.value_or(root_);
  auto ok = check(next, root);
  if (!ok) return std::move(ok).error();
  // Drop what is no longer reachable.
  std::set<NodeId> reachable;
  std::vector<NodeId> stack{root};
  while (!stack.empty()) {
    NodeId id = stack.back();
    stack.pop_back();
    reachable.insert(id);
    for (NodeId c : next[id].children) stack.push_back(c);
  }
  std::erase_if(next, [&](const auto& kv) { return !reachable.count(kv.first); });

  std::vector<Event> events;
  // If node 1 had children {2, 3} and now names just 2, node 3 was pruned above and is reported
  // destroyed here. Node 1 then gets a layout change in the next loop, because its child list
  // differs.
  for (auto& [id, old] : nodes_) {
    if (!next.count(id)) events.push_back({NSAccessibilityUIElementDestroyedNotification, id});
  }
  for (auto& [id, n] : next) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) {
      events.push_back({NSAccessibilityCreatedNotification, id});
      // A new node has no old state to compare with, so it gets the created event alone.
      continue;
    }
    const Node& old = it->second;
    // The three comparisons are independent: one node can yield title, value and layout events
    // together, in that order.
    if (old.name != n.name) events.push_back({NSAccessibilityTitleChangedNotification, id});
    if (old.value != n.value) events.push_back({NSAccessibilityValueChangedNotification, id});
    if (old.bounds != n.bounds || old.children != n.children) {
      events.push_back({NSAccessibilityLayoutChangedNotification, id});
    }
  }
  // No focus in the update means that focus stays where it was, not that it is cleared.
  std::optional<NodeId> focus = update.focus ? update.focus : focus_;
  // Focus on a node that has left the tree becomes empty. No focus event follows, as there is no
  // node to name in it.
  if (focus && !next.count(*focus)) focus.reset();
  if (focus && focus != focus_) {
    events.push_back({NSAccessibilityFocusedUIElementChangedNotification, *focus});
  }
  nodes_ = std::move(next);
  root_ = root;
  focus_ = focus;
  return events;
}

// The pointer aims into the map. A successful apply replaces the map's contents, so do not keep
// the pointer across updates.
const Node* Tree::node(NodeId id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

FilterResult common_filter(const Node& node) {
  // Hidden is tested first: a hidden generic node without a name must take its subtree with it
  // instead of passing its children up.
  if (node.hidden) return FilterResult::exclude_subtree;
  if (node.role == Role::generic && node.name.empty()) return FilterResult::exclude_node;
  return FilterResult::include;
}

bool is_focusable(const Node& node) { return node.focusable && !node.hidden; }

// If the children are an unnamed generic node holding {4, 5}, then button 3, the answer is {4, 5,
// 3}: the recursion splices the inner list in at the excluded node's own position, so order is
// kept.
std::vector<NodeId> filtered_children(const Tree& tree, NodeId id) {
  std::vector<NodeId> out;
  const Node* n = tree.node(id);
  if (!n) return out;
  for (NodeId c : n->children) {
    const Node* child = tree.node(c);
    if (!child) continue;
    switch (common_filter(*child)) {
      case FilterResult::include:
        out.push_back(c);
        break;
      case FilterResult::exclude_node: {
        auto inner = filtered_children(tree, c);
        out.insert(out.end(), inner.begin(), inner.end());
        break;
      }
      case FilterResult::exclude_subtree:
        break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

std::string Element::accessibilityRole() const {
  // Looked up on each call, so an element held by a client follows updates and falls back to
  // AXUnknown once it is detached.
  const Node* n = node();
  return n ? role_name(n->role) : "AXUnknown";
}

std::string Element::accessibilityLabel() const {
  const Node* n = node();
  return n ? n->name : "";
}

Adapter::Adapter(ActivationHandler activation, ToLocal to_local, bool view_focused)
    : activation_(std::move(activation)), to_local_(std::move(to_local)),
      view_focused_(view_focused) {}

Adapter::~Adapter() {
  // Clients may hold elements longer than the adapter lives, and each lookup captures the
  // adapter's address. Detaching leaves them answering as if the node were gone.
  for (auto& [id, e] : cache_) e->detach();
}

void Adapter::activate() {
  // Both outcomes below leave the inactive state, so a later call does not ask the handler again.
  if (state_ != State::inactive) return;
  std::optional<TreeUpdate> initial = activation_ ? activation_() : std::nullopt;
  if (initial) {
    if (auto t = Tree::build(*initial)) {
      tree_ = std::move(*t);
      state_ = State::active;
      return;
    }
  }
  // Nothing ready: answer from a placeholder until the first update arrives.
  Node placeholder;
  placeholder.role = Role::window;
  // Cannot fail: the single node is its own root and has no children. Its id is the default 0.
  tree_ = *Tree::build(TreeUpdate{{placeholder}, placeholder.id, std::nullopt});
  state_ = State::waiting_for_tree;
}

std::vector<Event> Adapter::update_if_active(const TreeUpdate& update) {
  switch (state_) {
    case State::inactive:
      return {};
    case State::waiting_for_tree: {
      auto t = Tree::build(update);
      // An update that is no whole tree, for example one without a root, is dropped, and the
      // adapter goes on waiting with its placeholder.
      if (!t) return {};
      tree_ = std::move(*t);
      state_ = State::active;
      // Runs after the tree is replaced, since it tests the cached ids against the new one. The
      // placeholder's element is detached here unless the new tree also has a node with its id.
      forget_missing();
      if (tree_->focus() && view_focused_) {
        return {{NSAccessibilityFocusedUIElementChangedNotification, *tree_->focus()}};
      }
      return {};
    }
    case State::active: {
      auto events = tree_->apply(update);
      if (!events) return {};
      forget_missing();
      return std::move(*events);
    }
  }
  return {};
}

std::vector<Event> Adapter::update_view_focus_state(bool focused) {
  if (focused == view_focused_) return {};
  // Recorded in every state: the first whole tree, arriving later, reads it to decide whether to
  // announce focus.
  view_focused_ = focused;
  if (!focused || state_ != State::active || !tree_->focus()) return {};
  const Node* node = tree_->node(*tree_->focus());
  if (!node || !is_focusable(*node)) return {};
  return {{NSAccessibilityFocusedUIElementChangedNotification, node->id}};
}

void Adapter::forget_missing() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (!tree_->node(it->first)) {
      // Detached before erasing, because a client may still hold a reference to this element.
      it->second->detach();
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

const Tree& Adapter::tree() {
  activate();
  return *tree_;
}

Ref<Element> Adapter::element(NodeId id) {
  activate();
  if (!tree_->node(id)) return {};
  auto it = cache_.find(id);
  if (it != cache_.end()) return it->second;
  // The lookup captures the id and not a node pointer, which would dangle after the next update.
  // Caching gives clients the same object for a node as long as it stays in the tree.
  auto e = make<Element>(id, [this, id] { return tree_ ? tree_->node(id) : nullptr; });
  cache_.emplace(id, e);
  return e;
}

std::vector<Ref<Element>> Adapter::children() {
  const Tree& t = tree();
  std::vector<Ref<Element>> out;
  const Node* root = t.node(t.root());
  // An admitted root is the view's single child. An unnamed generic root gives way to its filtered
  // children instead.
  if (root && common_filter(*root) == FilterResult::include) {
    out.push_back(element(t.root()));
    return out;
  }
  for (NodeId id : filtered_children(t, t.root())) out.push_back(element(id));
  return out;
}

Ref<Element> Adapter::focused() {
  const Tree& t = tree();
  if (!t.focus()) return {};
  const Node* n = t.node(*t.focus());
  if (!n || !is_focusable(*n)) return {};
  return element(n->id);
}

// Bounds are all in the root's space, so the point is passed down unchanged. Children are asked
// even when the point lies outside this node's bounds, so a child that sticks out of its parent
// can still be hit.
std::optional<NodeId> Adapter::hit(NodeId id, CGPoint p) const {
  const Node* n = tree_->node(id);
  if (!n || n->hidden) return std::nullopt;
  // Later children are drawn over earlier ones: ask them first.
  for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
    if (auto h = hit(*it, p)) return h;
  }
  if (CGRectContainsPoint(n->bounds, p) && common_filter(*n) == FilterResult::include) return id;
  return std::nullopt;
}

Ref<Element> Adapter::hit_test(CGPoint screen) {
  activate();
  // Without a converter the screen point is taken as already local; a converter that answers none
  // ends the query with null.
  auto local = to_local_ ? to_local_(screen) : std::optional<CGPoint>(screen);
  if (!local) return {};
  auto id = hit(tree_->root(), *local);
  return element(id.value_or(tree_->root()));
}

namespace {
std::vector<control::Posted>& posted() {
  // Allocated once and not freed, so it stays usable while static objects are destroyed.
  static auto* p = new std::vector<control::Posted>();
  return *p;
}
}  // namespace

void post_notification(NSObject* element, std::string_view notification) {
  // The cast gives null for other kinds of object, which are then recorded under node 0. The name
  // is copied, so the caller's text need not outlive the call.
  auto* e = cast<Element>(element);
  posted().push_back({std::string(notification), e ? e->node_id() : 0, element});
}

namespace control {
std::vector<Posted> posted_notifications() { return posted(); }
void clear_posted_notifications() { posted().clear(); }
}  // namespace control

}  // namespace apple::accessibility
