// list(): a vertical list over many items of which only those in view (plus an overdraw margin)
// are rendered. Item heights are measured once and kept until a splice replaces the items or
// the width changes. With follow-tail on, a list scrolled to its end stays there as items are
// added. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kiln/div.h"
#include "kiln/element.h"

namespace kiln {

enum class ListAlignment { Top, Bottom };

// A scroll position: an item and how far into it the view's top edge is.
struct ListOffset {
  size_t item_ix = 0;
  Pixels offset_in_item = 0;
  bool operator==(const ListOffset&) const = default;
};

// The scroll state of one list. Copies share it.
class ListState {
 public:
  ListState(size_t item_count, ListAlignment alignment, Pixels overdraw);
  size_t item_count() const;
  // Starts afresh with `count` items, none measured.
  void reset(size_t count);
  // Replaces items [start, end) by `count` new ones; only those are measured again.
  void splice(size_t start, size_t end, size_t count);
  // Puts item `offset.item_ix` at the top (past the last item: the end of the list).
  void scroll_to(ListOffset offset);
  ListOffset logical_scroll_top() const;
  // Keeps a list that shows its end at its end as items are added.
  void set_follow_tail(bool follow);
  bool is_following_tail() const;
  // How many item renders were measurements (a render whose height was not known).
  size_t measured_items() const;

 private:
  friend class List;
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

using RenderItem = std::function<AnyElement(size_t ix, Window& window, App& app)>;

class List final : public Element, public Styled<List> {
 public:
  List(ListState state, RenderItem render) : state_(std::move(state)), render_(std::move(render)) {}
  List(List&&) = default;
  List& operator=(List&&) = default;

  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;

 private:
  friend class Styled<List>;
  Style style_;
  ListState state_;
  RenderItem render_;
  std::vector<AnyElement> items_;  // rendered this frame, in order
  HitboxId hitbox_ = 0;
};

inline List list(ListState state, RenderItem render) {
  return List(std::move(state), std::move(render));
}

}  // namespace kiln
