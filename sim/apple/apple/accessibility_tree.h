// A small accessibility tree library: trees of nodes built and changed by updates, a filter that
// decides which nodes clients see, platform objects for nodes (made once, cached), and an adapter
// that activates lazily and works out the notifications each update needs.
//
// Threads: main thread only, as AppKit's accessibility is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "apple/core_graphics.h"
#include "base/error.h"

namespace apple::accessibility {

using NodeId = std::uint64_t;

enum class Role {
  unknown,
  window,
  group,
  generic,  // layout only: clients see its children in its place
  button,
  check_box,
  static_text,
  text_field,
  image,
  link,
  list,
  list_item,
  scroll_view,
  menu,
  menu_item,
};
// The system's role text ("AXButton", "AXStaticText", ...).
const char* role_name(Role role);

struct Node {
  NodeId id = 0;
  Role role = Role::unknown;
  std::string name;
  std::string value;
  CGRect bounds{};  // in the root's coordinate space (points, y down)
  std::vector<NodeId> children;
  bool hidden = false;
  bool focusable = false;
  bool operator==(const Node&) const = default;
};

// Changed and new nodes; the root when the tree's shape is (re)described; the focused node.
struct TreeUpdate {
  std::vector<Node> nodes;
  std::optional<NodeId> root;
  std::optional<NodeId> focus;
};

// What clients are told, with the system's names.
inline constexpr const char* NSAccessibilityFocusedUIElementChangedNotification =
    "AXFocusedUIElementChanged";
inline constexpr const char* NSAccessibilityCreatedNotification = "AXCreated";
inline constexpr const char* NSAccessibilityUIElementDestroyedNotification = "AXUIElementDestroyed";
inline constexpr const char* NSAccessibilityTitleChangedNotification = "AXTitleChanged";
inline constexpr const char* NSAccessibilityValueChangedNotification = "AXValueChanged";
inline constexpr const char* NSAccessibilityLayoutChangedNotification = "AXLayoutChanged";

struct Event {
  std::string_view notification;  // one of the names above
  NodeId node;
  bool operator==(const Event&) const = default;
};
void PrintTo(const Event& e, std::ostream* out);

class Tree {
 public:
  // A whole tree: needs a root, and every child named must be among the nodes.
  static base::Result<Tree> build(const TreeUpdate& update);
  // Applies an update; answers the events it causes, in order: destroyed, created, changed,
  // then focus. A broken update (unknown child, missing root) changes nothing.
  base::Result<std::vector<Event>> apply(const TreeUpdate& update);

  NodeId root() const { return root_; }
  std::optional<NodeId> focus() const { return focus_; }
  const Node* node(NodeId id) const;
  std::size_t size() const { return nodes_.size(); }

 private:
  static base::Result<void> check(const std::map<NodeId, Node>& nodes, NodeId root);
  std::map<NodeId, Node> nodes_;
  NodeId root_ = 0;
  std::optional<NodeId> focus_;
};

enum class FilterResult { include, exclude_node, exclude_subtree };
// Hidden nodes go with their subtree; generic nodes without a name give way to their children.
FilterResult common_filter(const Node& node);
bool is_focusable(const Node& node);
// The children clients see: kept children listed, excluded nodes replaced by their own filtered
// children, excluded subtrees skipped.
std::vector<NodeId> filtered_children(const Tree& tree, NodeId id);

// The platform object for one node, as handed to clients.
class Element : public NSObject {
  APPLE_CLASS(Element)
 public:
  Element(NodeId id, std::function<const Node*()> lookup) : id_(id), lookup_(std::move(lookup)) {}
  NodeId node_id() const { return id_; }
  // Null once the node left the tree.
  const Node* node() const { return lookup_ ? lookup_() : nullptr; }
  std::string accessibilityRole() const;
  std::string accessibilityLabel() const;
  void detach() { lookup_ = nullptr; }

 private:
  NodeId id_;
  std::function<const Node*()> lookup_;
};

class Adapter {
 public:
  enum class State { inactive, waiting_for_tree, active };
  // The framework's answer when a client first asks: the initial tree, when it has one ready.
  using ActivationHandler = std::function<std::optional<TreeUpdate>()>;
  // Screen point → the root's coordinate space; none when the view is gone.
  using ToLocal = std::function<std::optional<CGPoint>(CGPoint screen)>;

  Adapter(ActivationHandler activation, ToLocal to_local, bool view_focused);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  State state() const { return state_; }
  // An inactive adapter drops the update; one waiting takes it as its whole tree; an active one
  // applies it. Answers the notifications to post (after the caller lets go of the adapter).
  std::vector<Event> update_if_active(const TreeUpdate& update);
  // The view gained (true) or lost the keyboard focus (its window's key status). Gaining it,
  // an active adapter answers that focus moved to the tree's focused node when that node can
  // take focus; losing it, nothing is said.
  std::vector<Event> update_view_focus_state(bool focused);
  bool view_focused() const { return view_focused_; }

  // The queries activate the adapter first.
  const Tree& tree();
  std::vector<Ref<Element>> children();
  // Null when nothing is focused or the focused node cannot take focus.
  Ref<Element> focused();
  // The deepest node under the point that the filter admits, else the root; null when the view
  // is gone.
  Ref<Element> hit_test(CGPoint screen);
  // The platform object of a node, made on first use.
  Ref<Element> element(NodeId id);

 private:
  void activate();
  void forget_missing();
  std::optional<NodeId> hit(NodeId id, CGPoint p) const;
  ActivationHandler activation_;
  ToLocal to_local_;
  bool view_focused_;
  State state_ = State::inactive;
  std::optional<Tree> tree_;
  std::map<NodeId, Ref<Element>> cache_;
};

// Tells clients of a change (AppKit's NSAccessibilityPostNotification); recorded for tests.
// Main thread.
void post_notification(NSObject* element, std::string_view notification);

namespace control {
struct Posted {
  std::string notification;
  NodeId node;       // the element's node; 0 for an object that is no Element
  NSObject* object;  // not retained: compare only
  bool operator==(const Posted&) const = default;
};
std::vector<Posted> posted_notifications();
void clear_posted_notifications();
}  // namespace control

}  // namespace apple::accessibility

namespace apple {
inline void NSAccessibilityPostNotification(NSObject* element, std::string_view notification) {
  accessibility::post_notification(element, notification);
}
}  // namespace apple
