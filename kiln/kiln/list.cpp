#include "kiln/list.h"

#include <algorithm>

#include "kiln/window.h"

namespace kiln {

struct ListState::Inner {
  std::vector<std::optional<Pixels>> heights;
  ListAlignment alignment;
  Pixels overdraw;
  ListOffset top;
  bool follow_tail = false;
  bool at_end = false;        // showing the end: follow-tail keeps it there
  Pixels pending_scroll = 0;  // wheel movement not yet applied (applied at the next frame)
  Pixels width = -1;          // the width heights were measured at
  size_t measured = 0;
};

ListState::ListState(size_t item_count, ListAlignment alignment, Pixels overdraw)
    : inner_(std::make_shared<Inner>()) {
  inner_->heights.resize(item_count);
  inner_->alignment = alignment;
  inner_->overdraw = overdraw;
  inner_->at_end = alignment == ListAlignment::Bottom;
}

size_t ListState::item_count() const { return inner_->heights.size(); }

void ListState::reset(size_t count) {
  inner_->heights.assign(count, std::nullopt);
  inner_->top = {};
  inner_->pending_scroll = 0;
}

void ListState::splice(size_t start, size_t end, size_t count) {
  auto& h = inner_->heights;
  start = std::min(start, h.size());
  end = std::clamp(end, start, h.size());
  h.erase(h.begin() + long(start), h.begin() + long(end));
  h.insert(h.begin() + long(start), count, std::nullopt);
  // Keep the same item at the top when the change lies above it.
  auto& top = inner_->top;
  if (top.item_ix >= end) {
    top.item_ix = top.item_ix - (end - start) + count;
  } else if (top.item_ix >= start) {
    top = {start, 0};
  }
}

void ListState::scroll_to(ListOffset offset) {
  inner_->pending_scroll = 0;
  if (offset.item_ix >= inner_->heights.size()) {
    inner_->at_end = true;
    inner_->top = {inner_->heights.size(), 0};
    return;
  }
  inner_->at_end = false;
  inner_->top = offset;
}

ListOffset ListState::logical_scroll_top() const { return inner_->top; }

void ListState::set_follow_tail(bool follow) { inner_->follow_tail = follow; }

bool ListState::is_following_tail() const { return inner_->follow_tail && inner_->at_end; }

size_t ListState::measured_items() const { return inner_->measured; }

// ---------------------------------------------------------------------------------------------

LayoutId List::request_layout(Window& window, App&) {
  return window.layout_engine().request_layout(style_, {});
}

void List::prepaint(Bounds bounds, Window& window, App& app) {
  auto& s = *state_.inner_;
  size_t n = s.heights.size();
  Pixels view_h = bounds.size.height;
  if (s.width != bounds.size.width) {
    std::fill(s.heights.begin(), s.heights.end(), std::nullopt);
    s.width = bounds.size.width;
  }
  hitbox_ = window.insert_hitbox(bounds, false);

  // Items rendered this frame, by index: a measurement's render is reused for painting.
  std::vector<std::pair<size_t, AnyElement>> rendered;
  auto height = [&](size_t ix) -> Pixels {
    if (s.heights[ix]) return *s.heights[ix];
    AnyElement e = render_(ix, window, app);
    Pixels h = e.layout_as_root({bounds.size.width, 1e6f}, window, app, true).height;
    s.heights[ix] = h;
    ++s.measured;
    rendered.emplace_back(ix, std::move(e));
    return h;
  };

  // Where the view's top edge lies: an item and an offset into it.
  size_t top_ix = std::min(s.top.item_ix, n);
  Pixels top_off = s.top.offset_in_item;
  if (s.follow_tail && s.at_end) {
    top_ix = n;
    top_off = 0;
  }
  top_off -= s.pending_scroll;  // a wheel down (negative delta) moves the view down
  s.pending_scroll = 0;
  while (top_off < 0 && top_ix > 0) top_off += height(--top_ix);
  if (top_off < 0) top_off = 0;
  while (top_ix < n && top_off >= height(top_ix)) top_off -= height(top_ix++);
  // Never past the end: the last item's bottom stays at the view's bottom (or the list starts
  // at the top when it is shorter than the view).
  Pixels below = -top_off;
  for (size_t i = top_ix; i < n && below < view_h; ++i) below += height(i);
  if (below < view_h) {
    Pixels missing = view_h - below;
    while (missing > 0 && (top_off > 0 || top_ix > 0)) {
      if (top_off >= missing) {
        top_off -= missing;
        missing = 0;
      } else {
        missing -= top_off;
        if (top_ix == 0) {
          top_off = 0;
          break;
        }
        top_off = height(--top_ix);
      }
    }
    s.at_end = true;
  } else {
    s.at_end = false;
  }
  if (top_ix < n && top_off >= height(top_ix)) {
    top_off -= height(top_ix);
    ++top_ix;
  }
  s.top = {top_ix, top_off};

  // Items from the overdraw above the view to the overdraw below it.
  size_t first = top_ix;
  Pixels above = top_off;
  while (first > 0 && above < s.overdraw) above += height(--first);
  Pixels y = bounds.origin.y - top_off;
  for (size_t i = first; i < top_ix; ++i) y -= height(i);
  items_.clear();
  window.with_content_mask(bounds, [&] {
    for (size_t i = first; i < n && y < bounds.bottom() + s.overdraw; ++i) {
      Pixels h = height(i);
      AnyElement e;
      auto it =
          std::find_if(rendered.begin(), rendered.end(), [&](auto& r) { return r.first == i; });
      if (it != rendered.end()) {
        e = std::move(it->second);
      } else {
        e = render_(i, window, app);
        e.layout_as_root({bounds.size.width, 1e6f}, window, app, true);
      }
      e.prepaint_at({bounds.origin.x, y}, window, app);
      items_.push_back(std::move(e));
      y += h;
    }
  });
}

void List::paint(Bounds bounds, Window& window, App& app) {
  window.with_content_mask(bounds, [&] {
    for (auto& e : items_) e.paint(window, app);
  });
  auto inner = state_.inner_;
  HitboxId hb = hitbox_;
  window.on_mouse_event(
      [inner, hb](const PlatformInput& in, DispatchPhase phase, Window& w, App& app) {
        auto* e = std::get_if<ScrollWheelEvent>(&in);
        if (!e || phase != DispatchPhase::Bubble || !w.is_hovered(hb)) return;
        Point d = e->delta.to_pixels(w.line_height());
        if (d.y == 0) return;
        inner->pending_scroll += d.y;
        if (d.y > 0) inner->at_end = false;  // scrolling up leaves the tail
        w.refresh();
        app.stop_propagation();
      });
}

}  // namespace kiln
