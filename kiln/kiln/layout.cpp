/*
 * Computes boxes for a tree of styled nodes with a flexbox algorithm modelled on CSS. Callers add
 * nodes, children before parents because a parent needs their ids, then solve from a root and read
 * the bounds back. The solver recurses in two modes: sizing passes answer "how big would this be"
 * and are cached per node, while the performing pass also places the children. Boxes are first
 * stored relative to their parent and shifted to root coordinates at the end. Sizes are border-box
 * sizes unless a name or comment says otherwise.
 */
#include "kiln/layout.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>

namespace kiln {
namespace {

using Opt = std::optional<Pixels>;
// Two values indexed by axis: 0 is x (width), 1 is y (height).
using Pair = std::array<Opt, 2>;
using AvailPair = std::array<AvailableSpace, 2>;

// These accessors let one algorithm serve rows and columns: it works with a main and a cross axis
// index and never names width or height directly until a box is built.
Pixels start_of(const Edges<Pixels>& e, int axis) { return axis == 0 ? e.left : e.top; }
Pixels end_of(const Edges<Pixels>& e, int axis) { return axis == 0 ? e.right : e.bottom; }
Pixels sum_of(const Edges<Pixels>& e, int axis) { return start_of(e, axis) + end_of(e, axis); }

const Length& size_of(const Style& s, int axis) { return axis == 0 ? s.width : s.height; }
const Length& min_of(const Style& s, int axis) { return axis == 0 ? s.min_width : s.min_height; }
const Length& max_of(const Style& s, int axis) { return axis == 0 ? s.max_width : s.max_height; }
bool clips(const Style& s, int axis) { return axis == 0 ? s.clips_x() : s.clips_y(); }

Pixels clamp_to(Pixels v, Opt lo, Opt hi) {
  // min wins over max, as in CSS.
  if (hi) v = std::min(v, *hi);
  // Applied second so that the minimum has the last word: 70 with a maximum of 60 and a minimum of
  // 80 first becomes 60, then 80.
  if (lo) v = std::max(v, *lo);
  return v;
}

AvailableSpace shrink_space(AvailableSpace s, Pixels by) {
  // The min-content and max-content questions carry no amount of room, so there is nothing to
  // subtract from.
  if (!s.is_definite()) return s;
  return AvailableSpace::definite(std::max<Pixels>(0, s.value - by));
}

// The value counts only for definite space; comparing it for the other kinds could miss cache hits
// for equal questions.
bool same_space(AvailableSpace a, AvailableSpace b) {
  return a.kind == b.kind && (a.kind != AvailableSpace::Kind::Definite || a.value == b.value);
}

}  // namespace

// One box of the tree. Its id is its index in the node vector, and children are held as ids, so
// growing the vector while the tree is built breaks no links.
struct LayoutEngine::Node {
  Style style;
  std::vector<LayoutId> children;
  // Sizes the content of a leaf. It is consulted only when the node has no children and at least
  // one of its two sizes is still open.
  MeasureFn measure;
  Bounds bounds;  // relative to the parent's border box until compute_layout ends
  // How far the content reaches, measured from the border box's origin. For a measured leaf it
  // equals the box; for a container it covers the children's margins and the end padding and
  // border, and may exceed the box.
  Size content;
  bool uses_percent = false;  // its own sizes, insets or edges depend on the parent's size

  // A sizing question in normalized form and its answer. Any new input that can change the result
  // of a sizing pass has to become part of this key.
  struct CacheEntry {
    Pair known;
    Pair parent;
    AvailPair avail;
    int content_axis;
    Size result;
  };
  std::vector<CacheEntry> cache;
};

// The state of one solve. It refers to the engine's nodes directly, and the code holds references
// to them across recursive calls, so the vector must not grow while a solve runs.
struct LayoutEngine::Solver {
  std::vector<Node>& nodes;
  Pixels rem;

  Edges<Pixels> resolve_edges(const Edges<Length>& e, Opt parent_width) const {
    // Percent padding and margin resolve against the containing block's width on all sides.
    auto r = [&](const Length& l) { return l.resolve(parent_width, rem).value_or(0); };
    return {r(e.top), r(e.right), r(e.bottom), r(e.left)};
  }

  Edges<Pixels> padding_border(const Style& s, Opt parent_width) const {
    Edges<Pixels> p = resolve_edges(s.padding, parent_width);
    return {p.top + s.border_widths.top, p.right + s.border_widths.right,
            p.bottom + s.border_widths.bottom, p.left + s.border_widths.left};
  }

  Opt min_size(const Style& s, int axis, const Pair& parent) const {
    return min_of(s, axis).resolve(parent[axis], rem);
  }
  Opt max_size(const Style& s, int axis, const Pair& parent) const {
    return max_of(s, axis).resolve(parent[axis], rem);
  }
  // The style's own border-box size on an axis, clamped, or nothing when it is content-sized.
  Opt styled_size(const Style& s, int axis, const Pair& parent, Pixels pb) const {
    Opt v = size_of(s, axis).resolve(parent[axis], rem);
    if (!v) return std::nullopt;
    Opt lo = min_size(s, axis, parent);
    // A border box cannot be smaller than its own padding and border: a width of 10 with 24 of
    // horizontal padding gives 24.
    return std::max(pb, clamp_to(*v, lo, max_size(s, axis, parent)));
  }

  // Border-box size of `id`. `known` sizes are imposed by the parent; `parent` is the
  // containing block's content size for percentages; `avail` is the room for the border box.
  // On `content_axis` (0 or 1) the node's own width or height is ignored: its content decides.
  Size compute(LayoutId id, Pair known, Pair parent, AvailPair avail, bool perform,
               int content_axis = -1) {
    Node& n = nodes[id];
    // Drop what cannot change the answer so that equal questions meet in the cache.
    const Style& st = n.style;
    // An auto size already resolves to nothing, so ignoring it asks the same question as not
    // ignoring it.
    if (content_axis >= 0 && size_of(st, content_axis).is_auto()) content_axis = -1;
    // Without percentages nothing in this node reads the parent's size. Dropping it lets a node
    // asked under different parent sizes share one cache entry; this relies on `percent_in` being
    // complete.
    if (!n.uses_percent) parent = {};
    Edges<Pixels> pb = padding_border(st, parent[0]);
    for (int a = 0; a < 2; ++a) {
      known[a] = own_size(st, a, known, parent, sum_of(pb, a), content_axis);
      // A settled size replaces whatever room was offered, which also makes more questions equal.
      if (known[a]) avail[a] = AvailableSpace::definite(*known[a]);
    }
    // The performing pass skips the cache because its purpose is the side effect: a stored size
    // would leave the children's bounds unwritten.
    if (!perform) {
      for (const auto& e : n.cache) {
        if (e.known == known && e.parent == parent && same_space(e.avail[0], avail[0]) &&
            same_space(e.avail[1], avail[1]) && e.content_axis == content_axis)
          return e.result;
      }
    }
    Size result = n.children.empty() && n.measure
                      ? compute_leaf(id, known, parent, avail, content_axis)
                      : compute_flex(id, known, parent, avail, perform, content_axis);
    if (!perform) {
      // The oldest entry goes first; the cap keeps the linear search above short.
      if (n.cache.size() >= 16) n.cache.erase(n.cache.begin());
      n.cache.push_back({known, parent, avail, content_axis, result});
    }
    return result;
  }

  Opt own_size(const Style& s, int axis, const Pair& known, const Pair& parent, Pixels pb,
               int content_axis) const {
    // An imposed size comes first, even on the content axis and without clamping, because the
    // parent has already applied the limits it wants.
    if (known[axis]) return known[axis];
    if (axis == content_axis) return std::nullopt;
    return styled_size(s, axis, parent, pb);
  }

  // Sizes a node whose content is measured by a callback. The callback deals in content-box sizes,
  // so padding and border are taken off before the call and added back after it.
  Size compute_leaf(LayoutId id, Pair known, Pair parent, AvailPair avail, int content_axis) {
    Node& n = nodes[id];
    const Style& s = n.style;
    Edges<Pixels> pb = padding_border(s, parent[0]);
    Pixels pbs[2] = {sum_of(pb, 0), sum_of(pb, 1)};
    Opt size[2];
    for (int a = 0; a < 2; ++a) size[a] = own_size(s, a, known, parent, pbs[a], content_axis);
    // With both sizes settled there is nothing to ask, so the pass that places a flex item does
    // not call the measure function again.
    if (!size[0] || !size[1]) {
      AvailableSpace inner[2];
      for (int a = 0; a < 2; ++a) {
        inner[a] =
            size[a] ? AvailableSpace::definite(*size[a] - pbs[a]) : shrink_space(avail[a], pbs[a]);
      }
      // A settled width is passed as known so that the content can answer with the height it needs
      // at that width, as wrapped text does.
      Opt kw = size[0] ? Opt(*size[0] - pbs[0]) : std::nullopt;
      Opt kh = size[1] ? Opt(*size[1] - pbs[1]) : std::nullopt;
      Size m = n.measure(kw, kh, inner[0], inner[1]);
      Pixels measured[2] = {m.width, m.height};
      for (int a = 0; a < 2; ++a) {
        if (size[a]) continue;
        // Limits are border-box values, so padding is added before clamping: measured 90 with 20
        // of padding and a maximum of 100 gives 100.
        size[a] = std::max(
            pbs[a], clamp_to(measured[a] + pbs[a], min_size(s, a, parent), max_size(s, a, parent)));
      }
    }
    n.content = {*size[0], *size[1]};
    return {*size[0], *size[1]};
  }

  // Working data for one in-flow child during a single compute_flex call. "Main" and "cross"
  // follow the container's direction; sizes exclude margins, which are kept apart and added
  // wherever room is counted.
  struct Item {
    LayoutId id;
    Edges<Pixels> margin;
    Pixels margin_main = 0, margin_cross = 0;
    // Size before flexing, from the flex basis, the style or the content, in that order.
    Pixels basis = 0;
    Pixels min_main = 0;
    Opt max_main;
    // The basis clamped to the limits, used to break lines and to choose between growing and
    // shrinking. In a min-content pass it is the item's smallest contribution instead.
    Pixels hypothetical = 0;
    // The main size being settled; final once resolve_flexible_lengths has run.
    Pixels target = 0;
    bool frozen = false;
    Pixels cross = 0;
    Align align = Align::Stretch;
    // The cross size is to be replaced by the line's, once that is known.
    bool stretched = false;
    Pixels main_pos = 0, cross_pos = 0;
  };

  // Solves one container in order: collect items, settle the main size, break lines, flex the
  // items, settle the cross size, then, when performing, place everything. The order matters
  // because each step reads sizes fixed by the one before; item heights in a row, for example,
  // depend on the flexed widths.
  Size compute_flex(LayoutId id, Pair known, Pair parent, AvailPair avail, bool perform,
                    int content_axis) {
    const Style& s = nodes[id].style;
    const int ma = s.flex_direction == FlexDirection::Row ? 0 : 1;  // main axis
    const int ca = 1 - ma;
    Edges<Pixels> pb = padding_border(s, parent[0]);
    Pixels pbs[2] = {sum_of(pb, 0), sum_of(pb, 1)};

    Opt size[2];
    for (int a = 0; a < 2; ++a) size[a] = own_size(s, a, known, parent, pbs[a], content_axis);
    Pair inner;
    AvailPair inner_avail;
    for (int a = 0; a < 2; ++a) {
      // Empty means that the content decides this axis; it is filled in below, after the items
      // have been measured.
      inner[a] = size[a] ? Opt(std::max<Pixels>(0, *size[a] - pbs[a])) : std::nullopt;
      inner_avail[a] =
          inner[a] ? AvailableSpace::definite(*inner[a]) : shrink_space(avail[a], pbs[a]);
    }
    // Gaps resolve against this container's own content box, not the parent's. On an axis that is
    // still open, a percentage gap has no base and counts as 0.
    Pixels gap_px[2] = {s.gap_x.resolve(inner[0], rem).value_or(0),
                        s.gap_y.resolve(inner[1], rem).value_or(0)};
    const Pixels gap = gap_px[ma];
    const Align align_items = s.align_items.value_or(Align::Stretch);

    std::vector<Item> items;
    std::vector<LayoutId> absolutes;
    for (LayoutId child : nodes[id].children) {
      const Style& cs = nodes[child].style;
      if (cs.display == Display::None) {
        // A hidden child takes no room and no gap. Clearing its subtree keeps boxes from an
        // earlier solve from surviving.
        hide(child);
        continue;
      }
      if (cs.position == Position::Absolute) {
        // Set aside until the container's size is final, since insets refer to it; these children
        // do not influence that size.
        absolutes.push_back(child);
        continue;
      }
      Item it;
      it.id = child;
      it.margin = resolve_edges(cs.margin, inner[0]);
      it.margin_main = sum_of(it.margin, ma);
      it.margin_cross = sum_of(it.margin, ca);
      it.align = cs.align_self.value_or(align_items);
      Edges<Pixels> cpb = padding_border(cs, inner[0]);
      Pixels cpb_main = sum_of(cpb, ma);

      // The cross size the item will be given, when it is already fixed.
      Opt cross_known = styled_size(cs, ca, inner, sum_of(cpb, ca));
      if (!cross_known && it.align == Align::Stretch && inner[ca]) {
        cross_known = clamp_to(std::max<Pixels>(0, *inner[ca] - it.margin_cross),
                               min_size(cs, ca, inner), max_size(cs, ca, inner));
      }
      AvailableSpace cross_avail = shrink_space(inner_avail[ca], it.margin_cross);
      // Asks the child for its main size at the cross size it will get. In a column this matters:
      // a text's height can only be found once its width is set.
      auto content_main = [&](AvailableSpace main_space, int content_axis = -1) {
        Pair k;
        k[ca] = cross_known;
        AvailPair av;
        av[ma] = main_space;
        av[ca] = cross_known ? AvailableSpace::definite(*cross_known) : cross_avail;
        Size r = compute(child, k, inner, av, false, content_axis);
        return ma == 0 ? r.width : r.height;
      };

      Opt styled_main = styled_size(cs, ma, inner, cpb_main);
      Opt basis = cs.flex_basis.resolve(inner[ma], rem);
      const bool min_content_pass = inner_avail[ma].kind == AvailableSpace::Kind::MinContent;
      // An explicit basis beats the styled size, and content is measured only when neither exists.
      if (basis) {
        it.basis = std::max(*basis, cpb_main);
      } else if (styled_main) {
        it.basis = *styled_main;
      } else {
        it.basis = content_main(min_content_pass ? AvailableSpace::min_content()
                                                 : AvailableSpace::max_content());
      }

      // CSS's automatic minimum: content-based unless the item clips its overflow.
      Opt min_main = min_size(cs, ma, inner);
      if (!min_main) {
        if (clips(cs, ma)) {
          min_main = cpb_main;
        } else {
          // Passing `ma` makes the child ignore its own main size; otherwise a fixed width would
          // simply come back as the content minimum.
          Pixels content_min = content_main(AvailableSpace::min_content(), ma);
          // The smaller of the two counts: width 200 with content 80 may shrink to 80, while width
          // 50 with the same content has a minimum of 50.
          min_main = styled_main ? std::min(content_min, *styled_main) : content_min;
        }
      }
      it.min_main = std::max(*min_main, cpb_main);
      it.max_main = max_size(cs, ma, inner);
      it.hypothetical = clamp_to(it.basis, it.min_main, it.max_main);
      // When the container itself is asked for its min-content size, each item counts with its
      // styled size or its minimum rather than its basis.
      if (min_content_pass) {
        it.hypothetical = styled_main ? *styled_main : it.min_main;
      }
      it.target = it.hypothetical;
      items.push_back(it);
    }

    const bool wrap = s.flex_wrap == FlexWrap::Wrap;
    const Pixels cross_gap = gap_px[ca];
    // The check for zero matters because `n - 1` would wrap around for an unsigned count.
    auto gaps_for = [&](size_t n) { return n ? gap * static_cast<Pixels>(n - 1) : 0; };
    // The container's own main size when its content decides it.
    if (!inner[ma]) {
      Pixels sum_hyp = gaps_for(items.size()), sum_min = sum_hyp, widest_min = 0;
      for (const auto& it : items) {
        sum_hyp += it.hypothetical + it.margin_main;
        sum_min += it.min_main + it.margin_main;
        widest_min = std::max(widest_min, it.min_main + it.margin_main);
      }
      // A wrapping container can go down to its widest item.
      if (wrap) sum_min = widest_min;
      Pixels content = sum_hyp;
      if (inner_avail[ma].is_definite()) {
        // Takes the room offered, but no more than the items want and no less than they need. With
        // 300 wanted and 80 needed, 200 of room gives 200, 400 gives 300 and 50 gives 80.
        content = std::min(sum_hyp, std::max(inner_avail[ma].value, sum_min));
      } else if (inner_avail[ma].kind == AvailableSpace::Kind::MinContent && wrap) {
        content = sum_min;
      }
      // The limits apply to the border box, so padding and border join the sum first and come off
      // again for `inner`.
      Pixels outer = clamp_to(content + pbs[ma], min_size(s, ma, parent), max_size(s, ma, parent));
      size[ma] = std::max(outer, pbs[ma]);
      inner[ma] = *size[ma] - pbs[ma];
    }

    // Lines: one, or as many as wrapping at the main size makes.
    struct Line {
      // A half-open range of item indexes.
      size_t begin, end;
      Pixels cross = 0;
      Pixels offset = 0;  // from the content box's cross start
    };
    std::vector<Line> lines;
    if (!wrap) {
      lines.push_back({0, items.size()});
    } else {
      size_t begin = 0;
      Pixels used = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        Pixels outer = items[i].hypothetical + items[i].margin_main;
        // A line takes at least one item, however wide, or the loop would emit empty lines. The
        // small tolerance keeps float rounding from breaking a line that fits exactly. With 100 of
        // room, a gap of 10 and three items of 40, two use 90 and the third would reach 140, so it
        // starts a new line.
        if (i > begin && used + gap + outer > *inner[ma] + 0.01f) {
          lines.push_back({begin, i});
          begin = i;
          used = 0;
        }
        used += (i > begin ? gap : 0) + outer;
      }
      // Added even when there are no items, so there is at least one line and `lines[0]` below
      // exists.
      lines.push_back({begin, items.size()});
    }
    for (const Line& line : lines) {
      std::span<Item> part(items.data() + line.begin, line.end - line.begin);
      // Gaps are taken out beforehand, because the flexing step counts only sizes and margins.
      resolve_flexible_lengths(part, *inner[ma] - gaps_for(part.size()));
    }

    // Cross sizes. A single line spans the container's cross size when that is known.
    const bool single = !wrap;
    // Must follow the flexing step: items without a fixed cross size are measured at their target
    // main size.
    for (auto& it : items) {
      const Style& cs = nodes[it.id].style;
      Edges<Pixels> cpb = padding_border(cs, inner[0]);
      Opt styled_cross = styled_size(cs, ca, inner, sum_of(cpb, ca));
      if (styled_cross) {
        it.cross = *styled_cross;
      } else if (it.align == Align::Stretch && inner[ca] && single) {
        it.cross =
            std::max(sum_of(cpb, ca), clamp_to(*inner[ca] - it.margin_cross,
                                               min_size(cs, ca, inner), max_size(cs, ca, inner)));
        it.stretched = true;
      } else {
        Pair k;
        k[ma] = it.target;
        AvailPair av;
        av[ma] = AvailableSpace::definite(it.target);
        av[ca] = shrink_space(inner_avail[ca], it.margin_cross);
        Size r = compute(it.id, k, inner, av, false);
        it.cross = ca == 0 ? r.width : r.height;
        it.stretched = it.align == Align::Stretch;  // stretched once the line's size is known
      }
    }
    Pixels lines_cross = 0;
    for (size_t l = 0; l < lines.size(); ++l) {
      Line& line = lines[l];
      for (size_t i = line.begin; i < line.end; ++i) {
        // The tallest outer size sets the line's cross size, so margins count as well.
        line.cross = std::max(line.cross, items[i].cross + items[i].margin_cross);
      }
      // The gap goes between lines, so the first one gets none: lines of 30 and 20 with a gap of
      // 10 start at 0 and 40 and take 60 in all.
      line.offset = lines_cross + (l ? cross_gap : 0);
      lines_cross = line.offset + line.cross;
    }
    if (!inner[ca]) {
      Pixels outer =
          clamp_to(lines_cross + pbs[ca], min_size(s, ca, parent), max_size(s, ca, parent));
      size[ca] = std::max(outer, pbs[ca]);
      inner[ca] = *size[ca] - pbs[ca];
    }
    // A single line fills the container, so centring and end alignment work against the full cross
    // size and not just the tallest item.
    if (single) lines[0].cross = *inner[ca];
    for (const Line& line : lines) {
      for (size_t i = line.begin; i < line.end; ++i) {
        Item& it = items[i];
        if (!it.stretched) continue;
        const Style& cs = nodes[it.id].style;
        // Margins come off the line's size first, and the item's own limits still apply, so a
        // stretched item can end up smaller or larger than its line.
        it.cross = clamp_to(std::max<Pixels>(0, line.cross - it.margin_cross),
                            min_size(cs, ca, inner), max_size(cs, ca, inner));
      }
    }

    Size result{*size[0], *size[1]};
    // Sizing passes stop here and leave the in-flow children's bounds untouched.
    if (!perform) return result;

    // Positions: along the main axis by justify, across by align within the line.
    for (const Line& line : lines) {
      size_t n = line.end - line.begin;
      Pixels used = gaps_for(n);
      for (size_t i = line.begin; i < line.end; ++i) used += items[i].target + items[i].margin_main;
      // Negative when the items overflow. Centre then moves the start back by half the excess and
      // End by all of it, while SpaceBetween leaves the items packed from the start.
      Pixels free = *inner[ma] - used;
      Pixels offset = 0, between = 0;
      switch (s.justify_content) {
        case Justify::Start:
          break;
        case Justify::Center:
          offset = free / 2;
          break;
        case Justify::End:
          offset = free;
          break;
        case Justify::SpaceBetween:
          // Three items with 60 left over get 30 extra between neighbours; a single item has no
          // neighbour and would divide by zero.
          if (free > 0 && n > 1) between = free / static_cast<Pixels>(n - 1);
          break;
      }
      Pixels cursor = start_of(pb, ma) + offset;
      for (size_t i = line.begin; i < line.end; ++i) {
        Item& it = items[i];
        it.main_pos = cursor + start_of(it.margin, ma);
        cursor += it.margin_main + it.target + gap + between;
        // What the line has left around this item; start-aligned and stretched items ignore it.
        Pixels room = line.cross - it.cross - it.margin_cross;
        Pixels cross_off = 0;
        if (it.align == Align::Center) cross_off = room / 2;
        if (it.align == Align::End) cross_off = room;
        it.cross_pos = start_of(pb, ca) + line.offset + start_of(it.margin, ca) + cross_off;
      }
    }

    Size content{0, 0};
    // Tracks the furthest right and bottom margin edges; the end padding and border are added
    // after all children are in.
    auto extend = [&](const Bounds& b, const Edges<Pixels>& m) {
      content.width = std::max(content.width, b.right() + m.right);
      content.height = std::max(content.height, b.bottom() + m.bottom);
    };
    for (auto& it : items) {
      Pair k;
      k[ma] = it.target;
      k[ca] = it.cross;
      AvailPair av = {AvailableSpace::definite(*k[0]), AvailableSpace::definite(*k[1])};
      // Both sizes are imposed now, so the child cannot choose others; this call exists to place
      // its descendants.
      compute(it.id, k, inner, av, true);
      Node& c = nodes[it.id];
      Point pos = ma == 0 ? Point{it.main_pos, it.cross_pos} : Point{it.cross_pos, it.main_pos};
      // The relative offset is added after placement, so it moves this box without shifting its
      // siblings, though the content extent follows the moved box.
      c.bounds = {pos + relative_offset(c.style, inner), {*k[0], *k[1]}};
      extend(c.bounds, it.margin);
    }

    // Absolutely positioned children, against the padding box.
    const Style& st = nodes[id].style;
    // Border box less borders: insets and percentages of these children count padding as part of
    // the area.
    Pixels pad_w = *size[0] - st.border_widths.left - st.border_widths.right;
    Pixels pad_h = *size[1] - st.border_widths.top - st.border_widths.bottom;
    Pair pad = {pad_w, pad_h};
    for (LayoutId child : absolutes) {
      const Style& cs = nodes[child].style;
      Edges<Pixels> m = resolve_edges(cs.margin, pad_w);
      Edges<Pixels> cpb = padding_border(cs, pad_w);
      Opt l = cs.inset.left.resolve(pad_w, rem), r = cs.inset.right.resolve(pad_w, rem);
      Opt t = cs.inset.top.resolve(pad_h, rem), b = cs.inset.bottom.resolve(pad_h, rem);
      Pair k = {styled_size(cs, 0, pad, sum_of(cpb, 0)), styled_size(cs, 1, pad, sum_of(cpb, 1))};
      // Two opposite insets fix an otherwise open size: 200 of room with left 10, right 20 and no
      // margins leaves 170. A styled size takes precedence.
      if (!k[0] && l && r) k[0] = std::max<Pixels>(0, pad_w - *l - *r - sum_of(m, 0));
      if (!k[1] && t && b) k[1] = std::max<Pixels>(0, pad_h - *t - *b - sum_of(m, 1));
      AvailPair av = {AvailableSpace::definite(std::max<Pixels>(0, pad_w - sum_of(m, 0))),
                      AvailableSpace::definite(std::max<Pixels>(0, pad_h - sum_of(m, 1)))};
      // A size still open comes from the content, with the other passed as known if it is settled.
      if (!k[0] || !k[1]) {
        Size sz = compute(child, k, pad, av, false);
        k = {sz.width, sz.height};
      }
      compute(child, k, pad, {AvailableSpace::definite(*k[0]), AvailableSpace::definite(*k[1])},
              true);
      // Left wins over right when both are given. With right alone the box is placed from the far
      // edge: 200 wide, border 1, right 10 and a box of 50 give x = 139. With neither it sits at
      // the start of the content box.
      Pixels x = l   ? st.border_widths.left + *l + m.left
                 : r ? *size[0] - st.border_widths.right - *r - m.right - *k[0]
                     : pb.left + m.left;
      Pixels y = t   ? st.border_widths.top + *t + m.top
                 : b ? *size[1] - st.border_widths.bottom - *b - m.bottom - *k[1]
                     : pb.top + m.top;
      nodes[child].bounds = {{x, y}, {*k[0], *k[1]}};
      extend(nodes[child].bounds, m);
    }
    // Child positions already include the start padding and border, so only the end side is added.
    nodes[id].content = {std::max(content.width + pb.right, pbs[0]),
                         std::max(content.height + pb.bottom, pbs[1])};
    return result;
  }

  Point relative_offset(const Style& cs, const Pair& inner) const {
    if (cs.position != Position::Relative) return {};
    Point p;
    // Left beats right and top beats bottom. The far-side insets push the box away from that side,
    // hence the minus sign.
    if (Opt l = cs.inset.left.resolve(inner[0], rem)) {
      p.x = *l;
    } else if (Opt r = cs.inset.right.resolve(inner[0], rem)) {
      p.x = -*r;
    }
    if (Opt t = cs.inset.top.resolve(inner[1], rem)) {
      p.y = *t;
    } else if (Opt b = cs.inset.bottom.resolve(inner[1], rem)) {
      p.y = -*b;
    }
    return p;
  }

  // Recursive because the solver never visits the children of a hidden node, so nothing else would
  // reset them.
  void hide(LayoutId id) {
    nodes[id].bounds = {};
    nodes[id].content = {};
    for (LayoutId c : nodes[id].children) hide(c);
  }

  // Grows or shrinks the items so their outer sizes fill `space`, freezing those that hit
  // their min or max, until every item is settled.
  void resolve_flexible_lengths(std::span<Item> items, Pixels space) {
    Pixels sum_hyp = 0;
    for (const auto& it : items) sum_hyp += it.hypothetical + it.margin_main;
    // The direction is chosen once from the clamped sizes and kept for all rounds, even if
    // freezing later changes the sign of the free space.
    const bool grow = sum_hyp < space;
    for (auto& it : items) {
      const Style& cs = nodes[it.id].style;
      float factor = grow ? cs.flex_grow : cs.flex_shrink;
      it.target = it.hypothetical;
      // Items with no factor stay put, as do those whose limit already works against the
      // direction: a basis of 200 cut to 150 by its maximum has nothing to gain from growing.
      it.frozen = factor == 0 || (grow && it.basis > it.hypothetical) ||
                  (!grow && it.basis < it.hypothetical);
    }
    // Each round with open items freezes at least one, so the extra round beyond the item count is
    // enough to find none left.
    for (size_t round = 0; round <= items.size(); ++round) {
      Pixels used = 0, factor_sum = 0, scaled_sum = 0;
      bool any = false;
      for (const auto& it : items) {
        const Style& cs = nodes[it.id].style;
        if (it.frozen) {
          used += it.target + it.margin_main;
        } else {
          any = true;
          // Open items count with their basis, not the target of the last round, so each round
          // shares out the space afresh.
          used += it.basis + it.margin_main;
          factor_sum += grow ? cs.flex_grow : cs.flex_shrink;
          scaled_sum += cs.flex_shrink * it.basis;
        }
      }
      if (!any) break;
      Pixels free = space - used;
      // A lone item with a grow factor of 0.5 takes 50 of 100 free, not all of it.
      if (factor_sum < 1) free *= factor_sum;  // small factors take only their share
      Pixels violation = 0;
      for (auto& it : items) {
        if (it.frozen) continue;
        const Style& cs = nodes[it.id].style;
        Pixels t = it.basis;
        if (grow && factor_sum > 0) {
          t += free * cs.flex_grow / factor_sum;
        } else if (!grow && scaled_sum > 0) {
          // Shrinking is weighted by size: bases of 200 and 100 with equal factors that are 60
          // over lose 40 and 20.
          t += free * (cs.flex_shrink * it.basis) / scaled_sum;
        }
        // Space 300, two items of 100 that grow equally, the first limited to 120: both reach 150,
        // the first is cut to 120 and frozen, and the next round gives the second 180.
        Pixels clamped = clamp_to(t, it.min_main, it.max_main);
        violation += clamped - t;
        it.target = clamped;
      }
      // Freeze by the sign of the total violation (all items when it is zero).
      for (auto& it : items) {
        if (it.frozen) continue;
        const Style& cs = nodes[it.id].style;
        // Repeats the sum above to see which way the clamp moved the item; the two formulas must
        // stay identical or items would freeze wrongly.
        Pixels unclamped = it.basis;
        if (grow && factor_sum > 0) unclamped += free * cs.flex_grow / factor_sum;
        if (!grow && scaled_sum > 0) unclamped += free * (cs.flex_shrink * it.basis) / scaled_sum;
        bool min_hit = it.target > unclamped;
        bool max_hit = it.target < unclamped;
        if (violation == 0 || (violation > 0 && min_hit) || (violation < 0 && max_hit)) {
          it.frozen = true;
        }
      }
    }
  }
};

LayoutEngine::LayoutEngine() = default;
// Defined here because destroying the node vector needs the complete Node type.
LayoutEngine::~LayoutEngine() = default;

// Ids given out before this no longer refer to their nodes; numbering starts again from 0.
void LayoutEngine::clear() { nodes_.clear(); }

namespace {

// Covers the lengths that are resolved against the parent. Gaps are absent because they use the
// node's own content box. A new length that depends on the parent has to be added here, or
// compute() would drop the parent's size and the percentage would resolve to nothing.
bool percent_in(const Style& s) {
  auto p = [](const Length& l) { return l.kind == Length::Kind::Percent; };
  auto edges = [&](const Edges<Length>& e) {
    return p(e.top) || p(e.right) || p(e.bottom) || p(e.left);
  };
  return p(s.width) || p(s.height) || p(s.min_width) || p(s.min_height) || p(s.max_width) ||
         p(s.max_height) || p(s.flex_basis) || edges(s.padding) || edges(s.margin) ||
         edges(s.inset);
}

}  // namespace

// The child ids must come from earlier calls on this engine, and a node should have one parent,
// since a box reached twice would be shifted twice at the end.
LayoutId LayoutEngine::request_layout(const Style& style, std::span<const LayoutId> children) {
  Node n;
  n.style = style;
  n.uses_percent = percent_in(style);
  n.children.assign(children.begin(), children.end());
  nodes_.push_back(std::move(n));
  return static_cast<LayoutId>(nodes_.size() - 1);
}

LayoutId LayoutEngine::request_measured_layout(const Style& style, MeasureFn measure) {
  Node n;
  n.style = style;
  n.uses_percent = percent_in(style);
  n.measure = std::move(measure);
  nodes_.push_back(std::move(n));
  return static_cast<LayoutId>(nodes_.size() - 1);
}

void LayoutEngine::compute_layout(LayoutId root, Size available, Pixels rem_size) {
  assert(std::this_thread::get_id() == owner_ && "kiln: layout used off its thread");
  assert(root < nodes_.size());
  // Entries from an earlier solve may rest on another rem size, which is not part of the cache
  // key.
  for (auto& n : nodes_) n.cache.clear();
  Solver solver{nodes_, rem_size};
  Pair parent = {available.width, available.height};
  const Style& s = nodes_[root].style;
  Edges<Pixels> pb = solver.padding_border(s, available.width);
  Pair known = {solver.styled_size(s, 0, parent, sum_of(pb, 0)),
                solver.styled_size(s, 1, parent, sum_of(pb, 1))};
  // A root without a size of its own fills the available space instead of shrinking to its
  // content.
  if (!known[0]) known[0] = available.width;
  if (!known[1]) known[1] = available.height;
  solver.compute(root, known, parent,
                 {AvailableSpace::definite(*known[0]), AvailableSpace::definite(*known[1])}, true);
  nodes_[root].bounds = {{}, {*known[0], *known[1]}};

  // Children were placed relative to their parents; make every box relative to the root.
  std::vector<std::pair<LayoutId, Point>> stack = {{root, Point{}}};
  while (!stack.empty()) {
    auto [id, parent_origin] = stack.back();
    stack.pop_back();
    Node& n = nodes_[id];
    n.bounds.origin += parent_origin;
    for (LayoutId c : n.children) stack.push_back({c, n.bounds.origin});
  }
}

// Meaningful after compute_layout; an id outside the vector makes `at` throw rather than read past
// the end.
Bounds LayoutEngine::layout_bounds(LayoutId id) const { return nodes_.at(id).bounds; }
Size LayoutEngine::content_size(LayoutId id) const { return nodes_.at(id).content; }
size_t LayoutEngine::node_count() const { return nodes_.size(); }

}  // namespace kiln
