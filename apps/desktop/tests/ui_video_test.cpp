/*
 * Checks how a video frame is fitted into a box, how rounded corners are made from clipped bands,
 * and how long a tile holds on to its pixel buffer. The geometry tests call the kit's functions
 * directly and collect the bands they report. The window tests then count painted surfaces, where
 * a 160 x 90 tile must give the same 17 as the geometry does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenla_desktop/kit/ui.h"
#include "ui_harness.h"

namespace fenla_desktop::ui {
namespace {

using kiln::Bounds;
using testing::open_harness;
using testing::primitives;

// One reported band: rect is where the whole frame is placed and mask is the part of it allowed to
// show.
struct Paint {
  Bounds mask, rect;
};

// Collects the bands in the order they are reported, which the indexed checks below rely on.
// Bounds are an origin and a size, so the default mask runs from -1e6 to 1e6 and clips none of the
// boxes used here.
std::vector<Paint> bands(Bounds box, kiln::Size frame, ObjectFit fit, float radius, float edge,
                         Bounds mask = {{-1e6f, -1e6f}, {2e6f, 2e6f}}) {
  std::vector<Paint> out;
  video_frame_bands(box, frame, fit, radius, edge, mask, [&](Bounds m, Bounds r) {
    out.push_back({m, r});
  });
  return out;
}

// The four numbers are edge positions, not sizes, in the order top, bottom, left, right.
void expect_band(const Paint& p, float top, float bottom, float left, float right) {
  EXPECT_NEAR(p.mask.top(), top, 1e-3);
  EXPECT_NEAR(p.mask.bottom(), bottom, 1e-3);
  EXPECT_NEAR(p.mask.left(), left, 1e-3);
  EXPECT_NEAR(p.mask.right(), right, 1e-3);
}

TEST(UiVideoTest, RoundedCornersAreBandsUnderTheFrame) {
  struct Row {
    const char* name;
    kiln::Size box;
    float radius, edge;
    size_t paints;
  };
  // Each count is one middle band plus an upper and a lower band for every step: 17 is 1 + 2 * 8
  // and 35 is 1 + 2 * 17. A box without area reports nothing, so the loop over its bands does not
  // run.
  for (const Row& row : std::vector<Row>{
           {"tile 160 x 90", {160, 90}, 14, 2, 17},
           // r = 10: six steps, but the last pair would run from 10.5 to 9.5 and is left out.
           {"narrow canvas caps the radius at 10", {20, 100}, 14, 2, 11},
           {"square corners paint once", {160, 90}, 0, 2, 1},
           {"the large face", {300, 300}, 66, 3, 35},
           {"no area", {0, 90}, 14, 2, 0}}) {
    SCOPED_TRACE(row.name);
    Bounds box{{0, 0}, row.box};
    auto p = bands(box, {1280, 720}, ObjectFit::Contain, row.radius, row.edge);
    EXPECT_EQ(p.size(), row.paints);
    for (const auto& b : p) {
      // Every band lies inside the canvas and paints the same fitted rectangle.
      EXPECT_GE(b.mask.left(), 0);
      EXPECT_LE(b.mask.right(), row.box.width + 1e-3);
      EXPECT_GE(b.mask.top(), -1e-3);
      EXPECT_LE(b.mask.bottom(), row.box.height + 1e-3);
      EXPECT_EQ(b.rect, fit_frame(box, {1280, 720}, ObjectFit::Contain));
    }
  }
  Bounds tile{{0, 0}, {160, 90}};
  auto p = bands(tile, {1280, 720}, ObjectFit::Contain, 14, 2);
  ASSERT_EQ(p.size(), 17u);
  // The middle band spans the full width between the corners, from 14 to 90 - 14 = 76.
  expect_band(p[0], 14, 76, 0, 160);
  // The first pair is inset 0.5 + 1 = 1.5. One unit in from its side, a circle of radius 14 starts
  // at 14 - sqrt(14 * 14 - 13 * 13) = 8.804, and the lower band mirrors it at 90 - 8.804 = 81.196.
  expect_band(p[1], 8.804f, 14, 1.5f, 158.5f);
  expect_band(p[2], 76, 81.196f, 1.5f, 158.5f);
  // The last pair is inset 0.5 + 14 = 14.5 and reaches the top and bottom edges of the tile.
  EXPECT_NEAR(p[15].mask.left(), 14.5f, 1e-3);
  EXPECT_NEAR(p[16].mask.right(), 160 - 14.5f, 1e-3);
  EXPECT_NEAR(p[15].mask.top(), 0, 1e-3);
  EXPECT_NEAR(p[16].mask.bottom(), 90, 1e-3);

  // A box away from the origin shows that the single mask keeps the box's offset.
  auto square = bands({{5, 6}, {160, 90}}, {1280, 720}, ObjectFit::Fill, 0, 2);
  ASSERT_EQ(square.size(), 1u);
  EXPECT_EQ(square[0].mask, (Bounds{{5, 6}, {160, 90}}));

  // An edge of 1.5 or less gives the smallest step: the first band is inset 0.5 + 0.5.
  auto thin = bands(tile, {1280, 720}, ObjectFit::Contain, 14, 1.5f);
  EXPECT_NEAR(thin[1].mask.left(), 1.0f, 1e-3);

  // A canvas no taller than its two corners gets one band across the middle first.
  auto flat = bands({{0, 0}, {100, 28}}, {1280, 720}, ObjectFit::Cover, 14, 2);
  ASSERT_FALSE(flat.empty());
  // Top plus bottom is twice the band's middle, so 28 means it is centred at 14 whatever its
  // height.
  EXPECT_NEAR(flat[0].mask.top() + flat[0].mask.bottom(), 28, 1e-3);
}

TEST(UiVideoTest, AnEnclosingMaskClipsEveryBand) {
  // Origin and size again: the clip covers y from 20 to 50.
  Bounds clip{{0, 20}, {160, 30}};
  auto p = bands({{0, 0}, {160, 90}}, {1280, 720}, ObjectFit::Cover, 14, 2, clip);
  // Clipping does not lower the count: a band wholly outside is still reported, with an empty
  // mask. The one from 8.804 to 14 is such a band.
  ASSERT_EQ(p.size(), 17u);
  for (const auto& b : p) {
    if (b.mask.is_empty()) continue;
    EXPECT_GE(b.mask.top(), 20);
    EXPECT_LE(b.mask.bottom(), 50);
  }
}

TEST(UiVideoTest, FitModesPlaceTheFrame) {
  struct Row {
    const char* name;
    Bounds box;
    kiln::Size frame;
    ObjectFit fit;
    Bounds want;
  };
  const Bounds square{{0, 0}, {160, 160}};
  // Contain scales by 160 / 1280 to 160 x 90 and centres it at (160 - 90) / 2 = 35. Cover scales
  // by 160 / 720 to a width of 284.4444, so the left edge is (160 - 284.4444) / 2 = -62.2222.
  std::vector<Row> rows = {
      {"contain", square, {1280, 720}, ObjectFit::Contain, {{0, 35}, {160, 90}}},
      {"cover", square, {1280, 720}, ObjectFit::Cover, {{-62.2222f, 0}, {284.4444f, 160}}},
      {"fill", square, {1280, 720}, ObjectFit::Fill, square},
      {"scale down of a small frame keeps its size",
       {{0, 0}, {160, 90}},
       {100, 50},
       ObjectFit::ScaleDown,
       {{30, 20}, {100, 50}}},
      {"scale down of a large frame contains it",
       square,
       {1280, 720},
       ObjectFit::ScaleDown,
       {{0, 35}, {160, 90}}},
      {"none sits at the top-left",
       {{7, 9}, {160, 90}},
       {1280, 720},
       ObjectFit::None,
       {{7, 9}, {1280, 720}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bounds got = fit_frame(row.box, row.frame, row.fit);
    EXPECT_NEAR(got.left(), row.want.left(), 1e-3);
    EXPECT_NEAR(got.top(), row.want.top(), 1e-3);
    EXPECT_NEAR(got.size.width, row.want.size.width, 1e-3);
    EXPECT_NEAR(got.size.height, row.want.size.height, 1e-3);
  }
}

TEST(UiVideoTest, AFrameWithoutPixelsPaintsNothing) {
  // A side of 0 leaves no ratio to scale by, so one empty side is enough for no bands at all.
  for (kiln::Size frame : {kiln::Size{0, 0}, kiln::Size{0, 720}, kiln::Size{1280, 0}}) {
    for (ObjectFit fit :
         {ObjectFit::Contain, ObjectFit::Cover, ObjectFit::ScaleDown, ObjectFit::Fill}) {
      SCOPED_TRACE(static_cast<int>(fit));
      EXPECT_TRUE(bands({{0, 0}, {160, 90}}, frame, fit, 14, 2).empty());
    }
  }
}

// Every byte is the same because the test only counts surfaces and references. The caller must
// release the returned reference.
PixelBufferRef test_buffer(uint32_t w, uint32_t h) {
  kiln::PixelBuffer px;
  px.width = w;
  px.height = h;
  px.strides[0] = w * 4;
  px.planes[0].assign(size_t(w) * h * 4, 0x80);
  return pixel_buffer_create(std::move(px));
}

TEST(UiVideoTest, TileHoldsOneReferenceAndEachSurfaceOneMore) {
  PixelBufferRef frame = test_buffer(64, 36);
  // The build function reads this flag by reference, so clearing it later removes the tile at the
  // next drawing.
  bool show = true;
  kiln::test::TestApp t("kit");
  auto w = open_harness(t, [&] {
    // size() sets both sides to 160 and h() then lowers the height to 90, so the order of the two
    // calls matters.
    auto box = kiln::div().id("box").size(kiln::px(160)).h(kiln::px(90));
    if (!show) return box;
    return std::move(box).child(
        video_tile("tile", OwnedPixelBuffer(pixel_buffer_retain(frame)), "Ada"));
  });
  // One surface is painted for each band of the rounded tile.
  EXPECT_EQ(primitives<kiln::SurfacePrimitive>(w).size(), 17u);
  EXPECT_EQ(w.get("tile").text, "Ada");
  EXPECT_GT(pixel_buffer_retain_count(frame), 1);
  show = false;
  // Changing a captured variable tells the window nothing, so a redraw is asked for and then run
  // to its end before counting.
  w.window().refresh();
  t.run_until_parked();
  EXPECT_TRUE(primitives<kiln::SurfacePrimitive>(w).empty());
  EXPECT_EQ(pixel_buffer_retain_count(frame), 1);  // back to the caller's own reference
  pixel_buffer_release(frame);
}

TEST(UiVideoTest, TileWithoutFrameShowsBoxFrameAndBadgeOnly) {
  kiln::test::TestApp t("kit");
  int clicks = 0;
  auto w = open_harness(t, [&] {
    return kiln::div()
        .size(kiln::px(160))
        .h(kiln::px(90))
        .child(video_tile("tile", OwnedPixelBuffer(), "Grace",
                          [&](const kiln::ClickEvent&, kiln::Window&, kiln::App&) { ++clicks; }));
  });
  EXPECT_TRUE(primitives<kiln::SurfacePrimitive>(w).empty());
  auto tile = w.get("tile");
  EXPECT_EQ(tile.background(), kiln::Background(palette::kVideoBackground));
  EXPECT_EQ(tile.text, "Grace");
  // The badge: 8 in from the bottom-left corner, 22 high.
  auto texts = w.window().painted_texts();
  ASSERT_EQ(texts.size(), 1u);
  // The first 8 is the badge's distance from the tile's edge, the second the space before the text
  // inside it.
  EXPECT_FLOAT_EQ(texts[0].bounds.left(), tile.bounds().left() + 8 + 8);
  // The click handler must work even when the tile has no frame to show.
  w.click("tile");
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace fenla_desktop::ui
