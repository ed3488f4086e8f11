// kiln frame costs: a window of a 40-row list (5 elements a row, with text) laid out and
// painted into a Scene, and that Scene rasterised by Cairo at scale 1 and 2.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiln/layout.h"
#include "kiln/render_cairo.h"
#include "kiln/scene.h"
#include "kiln/text.h"

namespace {

using namespace kiln;

// Times one synthetic list frame built straight on the layout engine: layout plus paint, then
// Cairo alone. row() requests boxes children first, because a parent needs its children's ids, and
// add() keeps a Leaf for each so that paint() can find its style, text and children.
// compute_layout() must run between the two, as paint() reads the resolved bounds. Both benchmarks
// share one text system, and the second builds its Scene once and reuses it.
constexpr Pixels kRem = 16;
constexpr Size kWindow{480, 1720};
constexpr int kRows = 40;

const char kIcon[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" )"
    R"(stroke="currentColor" stroke-width="2"><circle cx="12" cy="12" r="8"/></svg>)";

// One frame of the list window built straight on the layout engine and the scene.
class ListFrame {
 public:
  explicit ListFrame(TextSystem& text) : text_(text) {}

  Scene build() {
    // Emptied together, because leaf_of_ maps engine ids to positions in leaves_. The vector keeps
    // its capacity, so later frames append without growing it.
    engine_.clear();
    leaves_.clear();
    leaf_of_.clear();
    std::vector<LayoutId> rows;
    for (int i = 0; i < kRows; ++i) rows.push_back(row(i));
    Style root;
    root.flex_direction = FlexDirection::Column;
    root.padding = Edges<Length>::all(8);
    root.gap_y = 2;
    LayoutId id = engine_.request_layout(root, rows);
    engine_.compute_layout(id, kWindow, kRem);

    Scene scene;
    // The root was requested from the engine without add(), so paint() has no Leaf for it. Its
    // background is painted by hand, before the rows, so that they land on top.
    Style window_bg;
    window_bg.background = Background(rgb(0x141519));
    paint_box(scene, engine_.layout_bounds(id), window_bg, 1);
    for (LayoutId r : rows) paint(scene, r);
    text_.end_frame();
    return scene;
  }

 private:
  // Parents before children, as elements paint.
  void paint(Scene& scene, LayoutId id) {
    // The id must have gone through add(): operator[] would quietly give an unknown id index 0 and
    // paint the first leaf in its place. The reference stays valid during the recursion because
    // painting adds no leaves.
    const Leaf& leaf = leaves_[leaf_of_[id]];
    {
      Bounds b = engine_.layout_bounds(leaf.id);
      paint_box(scene, b, leaf.style, 1);
      if (!leaf.text.empty()) {
        // compute_layout() only measured the text; it is laid out again here at the width the box
        // really got, which is what the ellipsis has to fit.
        TextLayout l = text_.layout(leaf.text, leaf.text_style, b.size.width, kRem);
        paint_text(scene, l, b, leaf.text_style, 1);
      }
      if (!leaf.icon.empty()) {
        scene.insert(MonochromeSprite{b, {}, leaf.icon, rgb(0x9BA1AC)});
      }
    }
    for (LayoutId c : leaf.children) paint(scene, c);
  }

  struct Leaf {
    LayoutId id;
    Style style;
    std::string text;
    TextStyle text_style;
    std::string icon;
    std::vector<LayoutId> children;
  };

  LayoutId text_leaf(const std::string& s, const TextStyle& ts, Style style = {}) {
    LayoutId id = engine_.request_measured_layout(style, text_.measure_fn(s, ts, kRem));
    add({id, style, s, ts, {}, {}});
    return id;
  }
  LayoutId box(const Style& s, std::vector<LayoutId> children) {
    LayoutId id = engine_.request_layout(s, children);
    // The engine call comes first, since the children are moved from here.
    add({id, s, {}, {}, {}, std::move(children)});
    return id;
  }
  void add(Leaf leaf) {
    // The size before the push is the index the new leaf gets. Children come before parents: row 0
    // fills indices 0 to 11, with "AB" at 0, its avatar at 1 and the row itself at 11.
    leaf_of_[leaf.id] = leaves_.size();
    leaves_.push_back(std::move(leaf));
  }

  LayoutId row(int i) {
    TextStyle base;
    base.color = rgb(0xF2F3F5);
    base.font_size = 13;

    // Avatar: a gradient disc with initials.
    Style avatar;
    avatar.width = avatar.height = 26;
    avatar.flex_shrink = 0;
    avatar.corner_radii = Corners<>::all(9999);
    avatar.align_items = Align::Center;
    avatar.justify_content = Justify::Center;
    // The hue moves with the row: row 10 runs from 0.25 to 0.33. The literal 40 matches kRows and
    // has to change with it to keep the spread.
    avatar.background =
        linear_gradient(135, linear_color_stop(hsla(i / 40.0f, 0.55f, 0.52f, 1), 0),
                        linear_color_stop(hsla(i / 40.0f + 0.08f, 0.6f, 0.38f, 1), 1));
    TextStyle initials = base;
    initials.font_size = 10;
    initials.font_weight = FontWeight::semibold();
    initials.color = white();
    LayoutId av = box(avatar, {text_leaf("AB", initials)});

    // Two-line label.
    TextStyle title = base;
    title.font_weight = FontWeight::semibold();
    title.white_space = WhiteSpace::Nowrap;
    title.text_overflow = TextOverflow::Ellipsis;
    // Copied from title, so it also gets Nowrap and Ellipsis.
    TextStyle subtitle = title;
    subtitle.font_weight = FontWeight::normal();
    subtitle.font_size = 12;
    subtitle.color = rgb(0x9BA1AC);
    Style label;
    label.flex_direction = FlexDirection::Column;
    label.flex_grow = 1;
    // A zero basis with grow 1 gives the label what its unshrinkable siblings leave. In a row
    // filling the 480 px window that is 480 - 32 padding - 48 gaps - 26 avatar - 6 dot = 368, less
    // the chip and button. The zero min_width lets it go below its text's width, so the ellipsis
    // can act.
    label.flex_basis = relative(0);
    label.min_width = 0;
    LayoutId lb =
        box(label, {text_leaf("Room number " + std::to_string(i) + " with a longer name", title),
                    text_leaf("Last call 2 hours ago · 4 people", subtitle)});

    // Count chip: icon and number.
    Style chip;
    chip.height = 20;
    chip.padding = Edges<Length>::xy(6, 0);
    chip.gap_x = 4;
    chip.align_items = Align::Center;
    chip.flex_shrink = 0;
    chip.corner_radii = Corners<>::all(6);
    chip.background = Background(rgb(0x3FD07A).fade(38 / 255.0f));
    Style icon;
    icon.width = icon.height = 11;
    icon.flex_shrink = 0;
    LayoutId ic = engine_.request_layout(icon, {});
    // box() has no icon parameter, so this leaf is requested and added by hand.
    add({ic, icon, {}, {}, "icons/circle.svg", {}});
    TextStyle count = base;
    count.font_size = 11;
    count.color = rgb(0x3FD07A);
    LayoutId ch = box(chip, {ic, text_leaf(std::to_string(i * 3), count)});

    // Button.
    Style button;
    button.height = 24;
    button.padding = Edges<Length>::xy(9, 0);
    button.align_items = Align::Center;
    button.flex_shrink = 0;
    button.corner_radii = Corners<>::all(7);
    button.background = Background(rgb(0x4F8CFF));
    TextStyle btext = base;
    btext.font_size = 12;
    btext.font_weight = FontWeight::semibold();
    btext.color = white();
    btext.white_space = WhiteSpace::Nowrap;
    LayoutId bt = box(button, {text_leaf("Join", btext)});

    // Divider dot.
    Style dot;
    dot.width = dot.height = 6;
    dot.flex_shrink = 0;
    dot.corner_radii = Corners<>::all(3);
    dot.background = Background(rgb(0x676D78));
    LayoutId dt = box(dot, {});

    Style row;
    row.align_items = Align::Center;
    row.padding = Edges<Length>::all(8);
    row.gap_x = 12;
    row.corner_radii = Corners<>::all(9);
    if (i % 7 == 0) row.background = Background(white().fade(0.09f));
    return box(row, {av, lb, ch, dt, bt});
  }

  TextSystem& text_;
  LayoutEngine engine_;
  std::vector<Leaf> leaves_;
  std::unordered_map<LayoutId, size_t> leaf_of_;
};

PangoTextSystem& text_system() {
  static PangoTextSystem system;
  return system;
}

// Layout and paint of the whole frame with warm text caches.
void BM_ListFrameLayoutAndPaint(benchmark::State& state) {
  ListFrame frame(text_system());
  frame.build();
  size_t primitives = 0;
  for (auto _ : state) {
    Scene scene = frame.build();
    primitives = scene.size();
    benchmark::DoNotOptimize(scene);
  }
  state.counters["primitives"] = static_cast<double>(primitives);
}
BENCHMARK(BM_ListFrameLayoutAndPaint)->Unit(benchmark::kMicrosecond);

// The same frame rasterised by Cairo; the argument is the window's scale.
void BM_ListFrameRasterise(benchmark::State& state) {
  ListFrame frame(text_system());
  Scene scene = frame.build();
  auto assets = std::make_shared<MemoryAssetSource>();
  assets->insert("icons/circle.svg", kIcon);
  CairoRenderer renderer(assets);
  float scale = static_cast<float>(state.range(0));
  // Rendered once outside the timing so that one-off work is done before the loop; the snapshot
  // uses this image.
  RenderImage first = renderer.render(scene, kWindow, scale);
  // KILN_BENCH_SNAPSHOT=<folder> keeps the frame as PNG for a look.
  if (const char* dir = std::getenv("KILN_BENCH_SNAPSHOT")) {
    (void)write_png(
        first, std::string(dir) + "/kiln_bench_list@" + std::to_string(state.range(0)) + ".png");
  }
  for (auto _ : state) {
    RenderImage image = renderer.render(scene, kWindow, scale);
    benchmark::DoNotOptimize(image.pixels.data());
  }
  // 480 × 1720 is 0.83 megapixels at scale 1 and 3.30 at scale 2, as the scale counts on both
  // axes.
  state.counters["megapixels"] = kWindow.width * kWindow.height * scale * scale / 1e6;
}
BENCHMARK(BM_ListFrameRasterise)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
