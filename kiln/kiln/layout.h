#pragma once
// Flexbox: row/column, optional wrapping into lines, grow/shrink/basis, min/max with CSS's automatic minimum
// size, gap, padding, margin, border, percentages, absolute insets, align and justify, and
// measured leaves (text, images, SVGs). The tree is rebuilt and laid out whole every frame.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "kiln/geometry.h"
#include "kiln/style.h"

namespace kiln {

// How much room a measured leaf may take along one axis.
struct AvailableSpace {
  enum class Kind : unsigned char { Definite, MinContent, MaxContent };
  Kind kind = Kind::MaxContent;
  Pixels value = 0;  // for Definite

  static constexpr AvailableSpace definite(Pixels v) { return {Kind::Definite, v}; }
  static constexpr AvailableSpace min_content() { return {Kind::MinContent, 0}; }
  static constexpr AvailableSpace max_content() { return {Kind::MaxContent, 0}; }
  constexpr bool is_definite() const { return kind == Kind::Definite; }
};

// Content size of a leaf. `known_*` are set when the solver has already fixed that size
// (a text measured at its final width); otherwise the leaf answers for the available space.
using MeasureFn =
    std::function<Size(std::optional<Pixels> known_width, std::optional<Pixels> known_height,
                       AvailableSpace available_width, AvailableSpace available_height)>;

using LayoutId = uint32_t;

// Lives on the window's thread; cleared at the start of each frame.
class LayoutEngine {
 public:
  LayoutEngine();
  ~LayoutEngine();
  LayoutEngine(const LayoutEngine&) = delete;
  LayoutEngine& operator=(const LayoutEngine&) = delete;

  // Forgets every node; ids from before are invalid afterwards.
  void clear();

  // A box with children (created before it, each used once).
  LayoutId request_layout(const Style& style, std::span<const LayoutId> children);
  // A leaf whose content size comes from `measure`.
  LayoutId request_measured_layout(const Style& style, MeasureFn measure);

  // Lays out the tree under `root` into `available` (the window's content size): the root
  // gets its own size if it sets one, else the whole available size.
  void compute_layout(LayoutId root, Size available, Pixels rem_size);

  // The border box of a node, relative to the root's origin, before any scrolling.
  Bounds layout_bounds(LayoutId id) const;
  // Extent of a node's children (margin boxes) plus its padding, measured from its border
  // box's top-left corner: what a scroll container scrolls over.
  Size content_size(LayoutId id) const;
  size_t node_count() const;

 private:
  struct Node;
  struct Solver;
  std::vector<Node> nodes_;
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace kiln
