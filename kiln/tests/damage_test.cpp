// Drawing only what changed: the damage between two scenes, and a frame drawn over the one
// before it at that damage alone comes out as the same pixels as the frame drawn whole.
#include "kiln/damage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiln/render_cairo.h"
#include "kiln/scene.h"
#include "kiln/text.h"

namespace kiln {
namespace {

constexpr Size kWindow{320, 200};

// A frame of one flat grey, biplanar full range, planes exactly as large as they claim.
std::shared_ptr<const PixelBuffer> grey_frame(uint32_t width, uint32_t height, uint8_t y) {
  auto f = std::make_shared<PixelBuffer>();
  f->format = PixelBuffer::Format::Nv12FullRange;
  f->width = width;
  f->height = height;
  f->strides[0] = width;
  f->strides[1] = 2 * ((width + 1) / 2);
  f->planes[0].assign(size_t(width) * height, y);
  f->planes[1].assign(size_t(f->strides[1]) * ((height + 1) / 2), 128);
  return f;
}

Quad quad(Bounds b, Rgba fill, ContentMask mask = {}, Pixels radius = 0) {
  Quad q;
  q.bounds = b;
  q.background = Background(fill);
  q.content_mask = mask;
  q.corner_radii = Corners<Pixels>::all(radius);
  return q;
}

PangoTextSystem& text_system() {
  static PangoTextSystem system;
  return system;
}

TextPrimitive label(std::string_view text, Point at, Rgba color) {
  TextRun run;
  run.len = text.size();
  run.color = color;
  return TextPrimitive{at, 18, text_system().shape_line(text, 13, std::span(&run, 1)), {}, 1};
}

// A call window in miniature: a background, a tile with rounded corners at fractional bounds, a
// video picture in three bands (the middle one and two corner strips), a translucent name pill
// and its text over the picture, a speaking ring, a shadowed button beside the tile.
struct Look {
  uint8_t video = 60;
  Rgba pill = rgba(0x00000099);
  std::string name = "Alice";
  bool ring = false;
  Point button{250, 150};
  bool hover = false;
};

std::shared_ptr<Scene> call_scene(const Look& look) {
  auto scene = std::make_shared<Scene>();
  scene->insert(quad({{0, 0}, kWindow}, rgb(0x141519)));
  const Bounds tile{{20.4f, 20.6f}, {200.3f, 140.2f}};
  scene->insert(quad(tile, rgb(0x2a2b30), {}, 12));
  // One buffer per picture, as a feed hands the same frame to every repaint until the next.
  static std::map<uint8_t, std::shared_ptr<const PixelBuffer>> frames;
  auto& frame = frames[look.video];
  if (!frame) frame = grey_frame(64, 36, look.video);
  // Wider than the tile: cut at its sides.
  const Bounds picture{{10.2f, 20.6f}, {220.7f, 140.2f}};
  auto band = [&](float top, float bottom, float inset) {
    scene->insert(SurfacePrimitive{
        picture, ContentMask{Bounds{{tile.left() + inset, top}, {tile.size.width - 2 * inset,
                                                                  bottom - top}}},
        frame});
  };
  band(33, 148, 0);
  band(23, 33, 3.5f);
  band(148, 158, 3.5f);
  if (look.ring) {
    Quad ring;
    ring.bounds = tile;
    ring.border_color = rgb(0x3ddc84);
    ring.border_widths = Edges<Pixels>::all(2);
    ring.corner_radii = Corners<Pixels>::all(12);
    scene->insert(ring);
  }
  scene->insert(quad({{28.5f, 130}, {70, 22}}, look.pill, {}, 11));
  scene->insert(label(look.name, {36, 132}, rgb(0xffffff)));
  Shadow shadow;
  shadow.bounds = {look.button, {40, 30}};
  shadow.color = rgba(0x00000080);
  shadow.blur_radius = 6;
  scene->insert(shadow);
  scene->insert(quad({look.button, {40, 30}}, look.hover ? rgb(0x5a5b60) : rgb(0x3a3b40), {}, 6));
  return scene;
}

// Pixels of a frame drawn whole, and of the same frame drawn over `before` at the damage only.
struct Drawn {
  RenderImage whole, partial;
  Damage damage{0, 0};
};

Drawn draw_both(const Scene& before, const Scene& after, float scale) {
  CairoRenderer renderer;
  Drawn d;
  d.whole = renderer.render(after, kWindow, scale);
  d.partial = renderer.render(before, kWindow, scale);
  d.damage = scene_damage(before, after, scale, int32_t(d.whole.width), int32_t(d.whole.height));
  renderer.render_into(after, scale, d.partial.pixels.data(), d.partial.width, d.partial.height,
                       d.partial.stride, &d.damage);
  return d;
}

TEST(Damage, AFrameDrawnAtItsDamageMatchesTheFrameDrawnWhole) {
  struct Case {
    const char* name;
    std::function<void(Look&)> change;
    // Largest share of the window the damage may cover.
    double max_share;
  };
  const Case cases[] = {
      {"a new video frame", [](Look& l) { l.video = 200; }, 0.5},
      {"the pill over the picture fades", [](Look& l) { l.pill = rgba(0x00000040); }, 0.1},
      {"the name changes", [](Look& l) { l.name = "Alice B."; }, 0.1},
      {"the speaking ring appears", [](Look& l) { l.ring = true; }, 0.5},
      {"the button and its shadow move", [](Look& l) { l.button = {240, 120}; }, 0.2},
      {"the button is hovered", [](Look& l) { l.hover = true; }, 0.1},
      {"nothing changes", [](Look&) {}, 0},
  };
  for (float scale : {1.0f, 2.0f}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale));
      Look look;
      auto before = call_scene(look);
      c.change(look);
      auto after = call_scene(look);
      Drawn d = draw_both(*before, *after, scale);
      ASSERT_EQ(d.whole.pixels.size(), d.partial.pixels.size());
      // Cairo rounds an antialiased edge under two clips (the damage's and the mask's) one
      // level apart at most from the same edge under one: no more than that anywhere.
      int worst = 0;
      for (size_t i = 0; i < d.whole.pixels.size(); ++i) {
        worst = std::max(worst, std::abs(int(d.whole.pixels[i]) - int(d.partial.pixels[i])));
      }
      EXPECT_LE(worst, 1);
      const double share =
          double(d.damage.area()) / (double(d.whole.width) * double(d.whole.height));
      EXPECT_LE(share, c.max_share);
    }
  }
}

TEST(Damage, OnlyWhatDiffersIsDamaged) {
  Look look;
  auto before = call_scene(look);
  // The same look painted again: lines shaped anew that are equal.
  auto again = call_scene(look);
  EXPECT_TRUE(scene_damage(*before, *again, 1, 320, 200).empty());

  look.video = 90;
  auto next = call_scene(look);
  // A new video frame: the picture's bands, nothing outside the tile.
  Damage d = scene_damage(*before, *next, 1, 320, 200);
  ASSERT_FALSE(d.empty());
  for (const PixelRect& r : d.rects()) {
    EXPECT_GE(r.x, 19);
    EXPECT_LE(r.right(), 222);
    EXPECT_GE(r.y, 19);
    EXPECT_LE(r.bottom(), 162);
  }
}

TEST(Damage, RectanglesMergeStayInTheFrameAndAreCapped) {
  Damage d(100, 100);
  d.add({-20, -20, 30, 30});  // cut to the frame
  EXPECT_EQ(d.rects()[0], (PixelRect{0, 0, 10, 10}));
  d.add({5, 5, 10, 10});  // overlapping: merged
  ASSERT_EQ(d.rects().size(), 1u);
  EXPECT_EQ(d.rects()[0], (PixelRect{0, 0, 15, 15}));
  for (int i = 0; i < 6; ++i) d.add({20 + i * 12, 80, 5, 5});
  EXPECT_LE(d.rects().size(), Damage::kMaxRects);
  int64_t sum = 0;
  for (const PixelRect& r : d.rects()) {
    sum += r.area();
    EXPECT_GE(r.x, 0);
    EXPECT_LE(r.right(), 100);
  }
  EXPECT_EQ(sum, d.area());
  d.add({200, 200, 5, 5});  // outside: nothing
  EXPECT_FALSE(d.covers_all());
  d.add({0, 0, 100, 100});
  EXPECT_TRUE(d.covers_all());
  ASSERT_EQ(d.rects().size(), 1u);

  // An unbounded mask or absurd bounds stay in the frame.
  EXPECT_EQ(to_pixels(ContentMask{}.bounds, 2, 50, 40), (PixelRect{-1, -1, 52, 42}));
  EXPECT_TRUE(to_pixels(Bounds{{10, 10}, {0, 5}}, 1, 50, 40).empty());
}

}  // namespace
}  // namespace kiln
