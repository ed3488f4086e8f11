/*
 * Draws small scenes through the Cairo renderer and checks single pixels of the result. Box trees
 * go through Painter, which lays them out and turns them into a Scene; RenderTest::draw renders
 * that scene, writes a PNG into the snapshot folder and returns the image to be probed. The tests
 * of icons, masks, paths and pixel buffers insert primitives into a Scene directly and skip
 * layout. Probes are in device pixels, which are logical points times the scale, and colours get a
 * small tolerance where rounding can shift them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "kiln/layout.h"
#include "kiln/render_cairo.h"
#include "kiln/scene.h"
#include "kiln/text.h"

namespace kiln {
namespace {

// The same rem serves style refinement, measuring and layout, so text is painted at the size it
// was measured at.
constexpr Pixels kRenderRem = 16;

// A styled box with an optional text child: enough of an element tree to lay out and paint.
struct Box {
  Style style;
  std::string text;
  std::vector<Box> children;
};

// Lays a Box tree out and paints it the way elements do: opacity multiplies down the tree,
// text inherits its style, clipping boxes mask their children.
class Painter {
 public:
  explicit Painter(TextSystem& text) : text_(text) {}

  // Walks the tree twice: request registers each box with the engine, children before their
  // parent, and after compute_layout paint_node reads the bounds back. Both walks visit the boxes
  // in the same pre-order and next is the cursor that pairs them up, so the tree must not change
  // in between.
  Scene paint(const Box& root, Size window) {
    engine_.clear();
    nodes_.clear();
    TextStyle base;
    LayoutId id = request(root, base);
    engine_.compute_layout(id, window, kRenderRem);
    Scene scene;
    size_t next = 0;
    paint_node(scene, root, base, 1, ContentMask{}, next);
    return scene;
  }
  Bounds bounds_of_text(size_t n) const { return engine_.layout_bounds(text_ids_.at(n)); }

 private:
  // The layout ids of one box. The text id is set only when the box has a string, which gets a
  // measured leaf of its own.
  struct Node {
    LayoutId id;
    std::optional<LayoutId> text;
  };

  // The inherited style comes by value, so what a box refines reaches its own subtree and not its
  // siblings.
  LayoutId request(const Box& b, TextStyle inherited) {
    inherited.refine(b.style.text, kRenderRem);
    std::vector<LayoutId> kids;
    // The entry is reserved before the children are visited, which keeps nodes_ in pre-order
    // although the id is known only at the end. It is held as an index because the recursive calls
    // grow the vector and would invalidate a reference.
    size_t slot = nodes_.size();
    nodes_.push_back({});
    std::optional<LayoutId> text;
    if (!b.text.empty()) {
      text = engine_.request_measured_layout(Style{}, text_.measure_fn(b.text, inherited, kRenderRem));
      text_ids_.push_back(*text);
      // The text leaf goes in ahead of the child boxes, so layout places it first, and paint_node
      // paints it first as well.
      kids.push_back(*text);
    }
    for (const Box& c : b.children) kids.push_back(request(c, inherited));
    LayoutId id = engine_.request_layout(b.style, kids);
    nodes_[slot] = {id, text};
    return id;
  }

  void paint_node(Scene& scene, const Box& b, TextStyle inherited, float opacity, ContentMask mask,
                  size_t& next) {
    // The cursor is shared by the whole walk and moves on by one per box, so this is the entry
    // request stored for the same box.
    const Node node = nodes_[next++];
    // This has to repeat the refinement done in request, or the painted text would differ from the
    // measured text.
    inherited.refine(b.style.text, kRenderRem);
    opacity *= b.style.opacity.value_or(1);
    Bounds bounds = engine_.layout_bounds(node.id);
    paint_box(scene, bounds, b.style, opacity, mask);
    // The mask narrows only after the box itself is painted, so a clipping box keeps its own
    // border and shadow whole and cuts just its text and children. One clipping axis is enough to
    // apply the full bounds.
    if (b.style.clips_x() || b.style.clips_y()) mask = intersect(mask, {bounds});
    if (node.text) {
      Bounds tb = engine_.layout_bounds(*node.text);
      // The lines are broken again at the width the engine settled on, which may be narrower than
      // the text would like.
      TextLayout layout = text_.layout(b.text, inherited, tb.size.width, kRenderRem);
      paint_text(scene, layout, tb, inherited, opacity, mask);
    }
    for (const Box& c : b.children) paint_node(scene, c, inherited, opacity, mask, next);
  }

  TextSystem& text_;
  LayoutEngine engine_;
  std::vector<Node> nodes_;
  std::vector<LayoutId> text_ids_;
};

std::string snapshot_path(const std::string& name) {
  return std::string(KILN_SNAPSHOT_DIR) + "/render_" + name + ".png";
}

// Gives the largest difference among the four channels, in steps of 1/255. Rounding to bytes first
// keeps float noise out, so a distance of 0 means the same 8-bit colour.
int channel_distance(Rgba a, Rgba b) {
  auto byte = [](float v) { return static_cast<int>(std::lround(v * 255)); };
  return std::max({std::abs(byte(a.r) - byte(b.r)), std::abs(byte(a.g) - byte(b.g)),
                   std::abs(byte(a.b) - byte(b.b)), std::abs(byte(a.a) - byte(b.a))});
}

class RenderTest : public ::testing::Test {
 protected:
  // One text system serves the whole test program. Being a function static it outlives every
  // fixture, which matters because Painter keeps only a reference to it.
  static PangoTextSystem& text() {
    static PangoTextSystem system;
    return system;
  }
  // Uses an expectation and not an assertion for the PNG, since a fatal assertion needs a function
  // returning void; the image is returned even when the write fails.
  RenderImage draw(const Box& root, Size size, float scale, const std::string& snapshot) {
    Scene scene = painter_.paint(root, size);
    RenderImage image = renderer_.render(scene, size, scale);
    auto written = write_png(image, snapshot_path(snapshot));
    EXPECT_TRUE(written.ok()) << written.error().to_string();
    return image;
  }
  // The pixel under the logical point (x, y).
  static Rgba at(const RenderImage& image, float scale, Pixels x, Pixels y) {
    // The casts cut toward zero: at scale 2 the point (12, 22) reads device pixel (24, 44).
    return pixel_at(image, static_cast<uint32_t>(x * scale), static_cast<uint32_t>(y * scale));
  }

  // Members are initialised in the order they are declared, so the assets must stay above the
  // renderer that is built from them.
  std::shared_ptr<MemoryAssetSource> assets_ = std::make_shared<MemoryAssetSource>();
  CairoRenderer renderer_{assets_};
  Painter painter_{text()};
};

Box quit_overlay(bool dark) {
  Box b;
  b.style.width = relative(1);
  b.style.height = relative(1);
  b.style.align_items = Align::Center;
  b.style.justify_content = Justify::Center;
  // In the 72 point high window of the test a radius of 36 is half the height, so the short sides
  // become half circles and the corner pixels stay empty.
  b.style.corner_radii = Corners<>::all(36);
  b.style.background =
      dark ? Background(hsla(0, 0, 0.08f, 0.78f)) : Background(hsla(0, 0, 1, 0.92f));
  b.style.text.color = dark ? hsla(0, 0, 1, 1).to_rgba() : hsla(0, 0, 0, 1).to_rgba();
  b.style.text.font_size = px(26);
  b.style.text.font_weight = FontWeight::bold();
  // The hex escape ends at the Q because Q is not a hex digit; a letter from A to F there would be
  // read as part of it.
  b.text = "Hold \xE2\x8C\x98Q or press twice to quit";
  return b;
}

// At scale 2 the 452 by 72 window gives an image of 904 by 144 pixels, so (903, 143) is the last
// corner. The probes 30 points in from either side hit plain background at half height.
TEST_F(RenderTest, QuitOverlayInBothAppearances) {
  struct Row {
    const char* name;
    bool dark;
    Rgba background;
  };
  const Row rows[] = {{"quit_overlay_light", false, hsla(0, 0, 1, 0.92f)},
                      {"quit_overlay_dark", true, hsla(0, 0, 0.08f, 0.78f)}};
  const float scale = 2;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RenderImage image = draw(quit_overlay(row.dark), {452, 72}, scale, row.name);
    ASSERT_EQ(image.width, 904u);
    ASSERT_EQ(image.height, 144u);
    for (auto [x, y] : {std::pair{0, 0}, {903, 0}, {0, 143}, {903, 143}}) {
      EXPECT_EQ(pixel_at(image, x, y).a, 0) << "corner " << x << "," << y;
    }
    // Middle height, left of the text.
    EXPECT_LE(channel_distance(at(image, scale, 30, 36), row.background), 1);
    EXPECT_LE(channel_distance(at(image, scale, 452 - 30, 36), row.background), 1);

    Bounds tb = painter_.bounds_of_text(0);
    EXPECT_NEAR(tb.center().x, 226, 1);
    EXPECT_NEAR(tb.center().y, 36, 1);
    EXPECT_GT(tb.size.width, 300) << "26 px bold text";
    EXPECT_LT(tb.size.width, 452);

    // The ink lies inside the text box and is centred across within a pixel or two.
    int ink_left = INT32_MAX, ink_right = -1;
    for (uint32_t y = 0; y < image.height; ++y) {
      for (uint32_t x = 0; x < image.width; ++x) {
        // Text changes the colour; the rounded corners only thin the alpha.
        Rgba p = pixel_at(image, x, y);
        // The alpha test leaves out the thinned corner pixels. Setting both alphas to 1 then
        // compares colour alone, so the translucency of the background does not count as ink.
        if (p.a > 0.5f && channel_distance(p.with_alpha(1), row.background.with_alpha(1)) > 60) {
          ink_left = std::min<int>(ink_left, x);
          ink_right = std::max<int>(ink_right, x);
        }
      }
    }
    // Stops here when no pixel counted as ink, because the bounds would still hold their starting
    // values and the checks below would mean nothing.
    ASSERT_GE(ink_right, 0) << "no text drawn";
    // Both ends are inclusive, hence the + 1: ink from pixel 100 to 803 gives 904 / 2 / 2 = 226,
    // the middle of the window in points.
    EXPECT_NEAR((ink_left + ink_right + 1) / 2.0 / scale, 226, 2);
    EXPECT_GE(ink_left / scale, tb.left() - 1);
    EXPECT_LE((ink_right + 1) / scale, tb.right() + 1);
  }
}

// The avatar gradient of a room called "Blue Room": 135°, sRGB stops.
LinearGradient blue_room_gradient() {
  // Hues are fractions of a turn. The stops sit at 40° and, with 0.08 added, at about 69°, which
  // come out as 0xC89B41 and 0x8A9B27.
  float h = 40.0f / 360;
  return linear_gradient(135, linear_color_stop(hsla(h, 0.55f, 0.52f, 1), 0),
                         linear_color_stop(hsla(h + 0.08f, 0.60f, 0.38f, 1), 1));
}

TEST_F(RenderTest, GradientAt135DegreesRunsCornerToCorner) {
  Box square;
  square.style.width = 40;
  square.style.height = 40;
  square.style.background = blue_room_gradient();
  RenderImage image = draw(square, {40, 40}, 1, "gradient_square");
  // On a 40 point square at 135° a pixel centre lies (x + y) / 80 along the line. Pixel (0, 0) is
  // therefore at 1/80 and (39, 39) at 79/80, near enough to the stops for a tolerance of 2.
  EXPECT_LE(channel_distance(pixel_at(image, 0, 0), rgb(0xC89B41)), 2);
  EXPECT_LE(channel_distance(pixel_at(image, 39, 39), rgb(0x8A9B27)), 2);
  // The other diagonal sits half way.
  Rgba mid = blue_room_gradient().color_at(0.5f);
  // Here (39.5 + 0.5) / 80 is exactly one half, and the same holds for the mirrored pixel.
  EXPECT_LE(channel_distance(pixel_at(image, 39, 0), mid), 2);
  EXPECT_LE(channel_distance(pixel_at(image, 0, 39), mid), 2);

  Box disc = square;
  // A radius far larger than the box must come out as a circle: the corner pixel is clear while a
  // point inside still shows the gradient.
  disc.style.corner_radii = Corners<>::all(9999);
  disc.text = "BR";
  disc.style.align_items = Align::Center;
  disc.style.justify_content = Justify::Center;
  disc.style.text.color = white();
  disc.style.text.font_size = px(15);
  disc.style.text.font_weight = FontWeight::semibold();
  disc.style.text.line_height = px(40);
  RenderImage round = draw(disc, {40, 40}, 2, "gradient_disc");
  EXPECT_EQ(pixel_at(round, 0, 0).a, 0) << "outside the disc";
  // Device pixel (24, 24) is the logical point (12.25, 12.25), 30.6 % along the gradient line.
  EXPECT_LE(channel_distance(pixel_at(round, 24, 24), blue_room_gradient().color_at(0.30625f)), 2);
}

TEST_F(RenderTest, DashedBorderAlternatesAlongTheEdge) {
  Box seat;
  seat.style.width = 100;
  seat.style.height = 40;
  seat.style.border_widths = Edges<>::all(1);
  seat.style.border_color = white().fade(0.3f);
  seat.style.border_style = BorderStyle::Dashed;
  Box root;
  root.style.background = Background(rgb(0x141519));
  // The padding puts the seat at x 10 to 110 and y 10 to 50, so row 10 is its one pixel top
  // border.
  root.style.padding = Edges<Length>::all(10);
  root.children.push_back(seat);
  RenderImage image = draw(root, {120, 60}, 1, "dashed_border");
  int painted = 0, gaps = 0;
  // Samples 90 pixels of the top border, staying 5 away from each corner. White at 0.3 over the
  // background lifts red from 20 to about 90, well past the threshold of 20, so each pixel counts
  // clearly as dash or gap.
  for (uint32_t x = 15; x < 105; ++x) {
    (channel_distance(pixel_at(image, x, 10), rgb(0x141519)) > 20 ? painted : gaps)++;
  }
  EXPECT_GT(painted, 20);
  EXPECT_GT(gaps, 20);
  EXPECT_LE(channel_distance(pixel_at(image, 60, 30), rgb(0x141519)), 0) << "inside is empty";
  // Row 9 is the last one above the seat, so a border that spilled outwards would show here.
  EXPECT_LE(channel_distance(pixel_at(image, 60, 9), rgb(0x141519)), 0) << "outside too";

  // A dashed round seat, for the eye.
  seat.style.width = 40;
  seat.style.corner_radii = Corners<>::all(9999);
  root.children = {seat};
  draw(root, {60, 60}, 2, "dashed_seat");
}

TEST_F(RenderTest, SvgIconTakesTheGivenColour) {
  assets_->insert("icons/x.svg",
                  R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" )"
                  R"(viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" )"
                  R"(stroke-linecap="round" stroke-linejoin="round"><path d="M18 6 6 18"/>)"
                  R"(<path d="m6 6 12 12"/></svg>)");
  Scene scene;
  const Rgba red = rgb(0xE5484D);
  // At scale 2 this sprite covers device pixels 8 to 56 and its strokes cross at (32, 32). The
  // second covers 72 to 120 across, with its centre at 96.
  scene.insert(MonochromeSprite{{{4, 4}, {24, 24}}, {}, "icons/x.svg", red});
  scene.insert(MonochromeSprite{{{36, 4}, {24, 24}}, {}, "icons/x.svg", red.fade(0.5f)});
  scene.insert(MonochromeSprite{{{64, 4}, {12, 12}}, {}, "icons/missing.svg", red});
  RenderImage image = renderer_.render(scene, {80, 32}, 2);
  ASSERT_TRUE(write_png(image, snapshot_path("svg_icon")).ok());
  EXPECT_LE(channel_distance(pixel_at(image, 32, 32), red), 2) << "centre of the cross";
  EXPECT_EQ(pixel_at(image, 10, 32).a, 0) << "between the strokes";
  Rgba half = pixel_at(image, 96, 32);
  EXPECT_NEAR(half.a, 0.5f, 0.02f);
  // Both x sprites need a 48 pixel mask and differ only in colour, so they share one entry. The
  // missing file takes an entry too, at 24 pixels.
  EXPECT_EQ(renderer_.cached_svg_masks(), 2u) << "one size of x, one missing";
  renderer_.render(scene, {80, 32}, 2);
  EXPECT_EQ(renderer_.cached_svg_masks(), 2u) << "second frame reuses the masks";
  renderer_.render(scene, {80, 32}, 1);
  // At scale 1 the sprites need 24 and 12 pixel masks. Those join the two entries already held,
  // which makes four.
  EXPECT_EQ(renderer_.cached_svg_masks(), 4u) << "another pixel size is another mask";
}

// Assets with masks drawn ahead of time: a solid square for x.svg at 48 pixels (unlike the
// document, a cross), and at 30 pixels one of the wrong length, which must not be trusted.
class PrebuiltAssets : public MemoryAssetSource {
 public:
  // The spans point into solid_, so they are valid only while this object lives.
  std::optional<std::span<const uint8_t>> prebuilt_mask(std::string_view path, uint32_t width,
                                                        uint32_t height) const override {
    if (path != "icons/x.svg" || width != height) return std::nullopt;
    if (width == 48) return std::span<const uint8_t>(solid_);
    // A 30 by 30 mask needs 900 bytes, one per pixel, and this offers 30.
    if (width == 30) return std::span<const uint8_t>(solid_).first(30);
    return std::nullopt;
  }

 private:
  // One byte of full coverage for each of the 48 × 48 pixels.
  std::vector<uint8_t> solid_ = std::vector<uint8_t>(48 * 48, 0xFF);
};

TEST(Render, PrebuiltMasksAreUsedAndOtherSizesAreDrawnFromTheDocument) {
  auto assets = std::make_shared<PrebuiltAssets>();
  assets->insert("icons/x.svg",
                 R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" )"
                 R"(viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" )"
                 R"(stroke-linecap="round" stroke-linejoin="round"><path d="M18 6 6 18"/>)"
                 R"(<path d="m6 6 12 12"/></svg>)");
  CairoRenderer renderer(assets);
  const Rgba blue = rgb(0x3E63DD);
  struct Case {
    const char* name;
    Pixels points;
    float scale;
    bool solid;  // the prebuilt square, else the document's cross
  };
  // Points times scale gives the mask size asked for: 48 finds the solid square, 24 finds nothing,
  // and 30 finds the short span, after which the document has to be drawn.
  for (const Case& c : {Case{"prebuilt", 24, 2, true}, Case{"not prebuilt", 24, 1, false},
                        Case{"prebuilt of the wrong length", 15, 2, false}}) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.insert(MonochromeSprite{{{0, 0}, {c.points, c.points}}, {}, "icons/x.svg", blue});
    RenderImage image = renderer.render(scene, {c.points, c.points}, c.scale);
    // Takes fractions of the icon so that one probe fits all three sizes: (0.5, 0.2) is pixel (24,
    // 9) at 48 pixels and (15, 6) at 30.
    auto at = [&](float fx, float fy) {
      return pixel_at(image, static_cast<uint32_t>(fx * c.points * c.scale),
                      static_cast<uint32_t>(fy * c.points * c.scale));
    };
    EXPECT_LE(channel_distance(at(0.5f, 0.5f), blue), 2) << "centre, covered either way";
    if (c.solid) {
      EXPECT_LE(channel_distance(at(0.5f, 0.2f), blue), 2) << "between the cross's strokes";
    } else {
      EXPECT_EQ(at(0.5f, 0.2f).a, 0) << "between the cross's strokes";
    }
  }
}

// The card covers x 40 to 100 and y 40 to 80. Its shadow is moved down by 8, so before blurring it
// covers y 48 to 88.
TEST_F(RenderTest, ShadowFallsBelowAndFadesOut) {
  Box card;
  card.style.width = 60;
  card.style.height = 40;
  card.style.corner_radii = Corners<>::all(8);
  card.style.background = Background(white());
  card.style.box_shadows = {{black().fade(0.5f), {0, 8}, 16, 0}};
  Box root;
  root.style.padding = Edges<Length>::all(40);
  root.children.push_back(card);
  RenderImage image = draw(root, {140, 140}, 1, "shadow");
  EXPECT_EQ(pixel_at(image, 70, 60).to_u32(), 0xFFFFFFFFu) << "the card itself";
  // Both probes are 4 points off the card, but this one is still within the unblurred shadow while
  // the one above lies 12 points outside it, so it must be darker.
  float below = pixel_at(image, 70, 84).a;
  float above = pixel_at(image, 70, 36).a;
  EXPECT_GT(below, 0.15f);
  EXPECT_LT(below, 0.5f);
  EXPECT_GT(below, above) << "offset downwards";
  EXPECT_EQ(pixel_at(image, 2, 2).a, 0) << "gone far away";
  // Symmetric across.
  EXPECT_NEAR(pixel_at(image, 36, 70).a, pixel_at(image, 103, 70).a, 0.02f);
}

TEST_F(RenderTest, OpacityMultipliesDownTheTree) {
  Box button;
  button.style.height = 28;
  button.style.padding = Edges<Length>::xy(12, 0);
  button.style.align_items = Align::Center;
  button.style.corner_radii = Corners<>::all(8);
  button.style.background = Background(rgb(0x4F8CFF));
  button.style.text.color = white();
  button.style.text.font_size = px(12.5f);
  button.style.text.font_weight = FontWeight::semibold();
  button.style.opacity = 0.4f;
  button.text = "Start call";
  Box root;
  root.style.padding = Edges<Length>::all(8);
  root.style.align_items = Align::Start;
  root.children.push_back(button);
  RenderImage image = draw(root, {120, 44}, 2, "disabled_button");
  // Four points into the button is still inside its 12 point side padding, so this pixel shows
  // background without text.
  Rgba bg = at(image, 2, 12, 22);
  EXPECT_NEAR(bg.a, 0.4f, 0.01f);
  EXPECT_LE(channel_distance(bg.with_alpha(1), rgb(0x4F8CFF)), 2);
  float max_alpha = 0;
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x)
      max_alpha = std::max(max_alpha, pixel_at(image, x, y).a);
  // Each primitive is faded on its own: white text over the faded background composes to
  // 0.4 + 0.4 × 0.6; an unfaded text would reach 1.
  EXPECT_NEAR(max_alpha, 0.64f, 0.01f) << "the text is faded too";

  Box outer;
  outer.style.opacity = 0.5f;
  outer.style.align_items = Align::Start;
  outer.children.push_back(button);
  RenderImage nested = draw(outer, {120, 44}, 1, "nested_opacity");
  // Here the button starts at the origin, and its own 0.4 under the parent's 0.5 gives 0.4 × 0.5 =
  // 0.2.
  EXPECT_NEAR(pixel_at(nested, 4, 14).a, 0.2f, 0.01f);
}

TEST_F(RenderTest, ContentMaskClipsAndPathsFillEvenOdd) {
  Scene scene;
  Quad q;
  q.bounds = {{0, 0}, {40, 40}};
  q.background = Background(rgb(0xFF0000));
  // The mask keeps only x and y from 10 to 30, so (5, 5) is cut although the quad covers it, and
  // (20, 20) stays red.
  q.content_mask = {{{10, 10}, {20, 20}}};
  scene.insert(q);
  // Two nested squares filled even-odd leave a hole.
  PathPrimitive p;
  // Both squares run the same way round, so a nonzero winding rule would fill the inner one.
  // Even-odd counts two crossings at (70, 20) and leaves it empty.
  p.contours = {{{50, 0}, {90, 0}, {90, 40}, {50, 40}}, {{60, 10}, {80, 10}, {80, 30}, {60, 30}}};
  p.color = rgb(0x00FF00);
  scene.insert(p);
  RenderImage image = renderer_.render(scene, {100, 40}, 1);
  ASSERT_TRUE(write_png(image, snapshot_path("mask_and_path")).ok());
  EXPECT_EQ(pixel_at(image, 5, 5).a, 0);
  EXPECT_EQ(pixel_at(image, 20, 20).to_u32(), 0xFF0000FFu);
  EXPECT_EQ(pixel_at(image, 52, 20).to_u32(), 0x00FF00FFu);
  EXPECT_EQ(pixel_at(image, 70, 20).a, 0) << "hole";
}

TEST_F(RenderTest, PixelBuffersAndImagesLandInTheirBounds) {
  auto nv12 = std::make_shared<PixelBuffer>();
  nv12->format = PixelBuffer::Format::Nv12FullRange;
  nv12->width = 4;
  nv12->height = 2;
  nv12->strides[0] = 4;
  nv12->strides[1] = 4;
  nv12->planes[0] = {255, 255, 0, 0, 255, 255, 0, 0};  // left white, right black
  // One interleaved chroma pair serves each 2 by 2 block, so a 4 by 2 frame needs two pairs. The
  // value 128 is neutral and leaves pure greys.
  nv12->planes[1] = {128, 128, 128, 128};
  auto bgra = std::make_shared<PixelBuffer>();
  bgra->width = 1;
  bgra->height = 1;
  bgra->strides[0] = 4;
  bgra->planes[0] = {0x4D, 0x48, 0xE5, 0xFF};  // 0xE5484D in B, G, R, A order
  // Copies the one pixel buffer, so its plane still holds 4 bytes while 100 rows of stride 4 would
  // need 400.
  auto short_buffer = std::make_shared<PixelBuffer>(*bgra);
  short_buffer->height = 100;  // claims more rows than it has

  // A frame whose pixels belong to someone else, released when no scene holds it.
  static const uint8_t kGreen[4] = {0x00, 0xFF, 0x00, 0xFF};
  int released = 0;
  auto external = std::make_shared<PixelBuffer>();
  external->width = external->height = 1;
  external->strides[0] = 4;
  external->external[0] = kGreen;
  external->external_sizes[0] = sizeof(kGreen);
  // The deleter only counts and frees nothing, since the bytes are static. It runs when the last
  // copy of the owner is gone.
  external->owner = std::shared_ptr<const void>(kGreen, [&](const void*) { ++released; });

  auto image = std::make_shared<RenderImage>();
  image->width = 1;
  image->height = 1;
  image->stride = 4;
  image->pixels = {0xFF, 0x00, 0x00, 0xFF};  // blue
  Scene scene;
  scene.insert(SurfacePrimitive{{{0, 0}, {40, 20}}, {}, nv12});
  scene.insert(SurfacePrimitive{{{40, 0}, {10, 10}}, {}, bgra});
  scene.insert(SurfacePrimitive{{{40, 10}, {10, 10}}, {}, short_buffer});
  scene.insert(ImagePrimitive{{{50, 0}, {10, 10}}, {}, {}, image, 1});
  // Moving the pointer in leaves the test with no reference of its own, so clearing the scene is
  // what releases the frame.
  scene.insert(SurfacePrimitive{{{50, 10}, {10, 10}}, {}, std::move(external)});
  RenderImage out = renderer_.render(scene, {60, 20}, 1);
  EXPECT_EQ(pixel_at(out, 55, 15).to_u32(), 0x00FF00FFu);
  EXPECT_EQ(released, 0);
  scene.clear();
  EXPECT_EQ(released, 1) << "the frame's owner is released with the last scene";
  EXPECT_EQ(pixel_at(out, 5, 10).to_u32(), 0xFFFFFFFFu);
  EXPECT_EQ(pixel_at(out, 35, 10).to_u32(), 0x000000FFu);
  EXPECT_EQ(pixel_at(out, 45, 5).to_u32(), 0xE5484DFFu);
  EXPECT_EQ(pixel_at(out, 45, 15).a, 0) << "a buffer shorter than it claims is skipped";
  EXPECT_EQ(pixel_at(out, 55, 5).to_u32(), 0x0000FFFFu);
}

// A negative or NaN float has no defined conversion to an unsigned size, so such sizes must be
// refused before any pixel count is worked out. The first case is refused for its width, two
// million pixels at scale 2.
TEST(Render, AbsurdFrameSizesGiveAnEmptyImage) {
  CairoRenderer renderer;
  Scene scene;
  scene.insert(Quad{{{0, 0}, {10, 10}}, {}, Background(white())});
  for (Size size : {Size{1e6f, 10}, Size{10, NAN}, Size{-5, 10}}) {
    RenderImage image = renderer.render(scene, size, 2);
    EXPECT_EQ(image.width * image.height, 0u);
  }
}

// Drawing into kept memory (a window's drawable) that holds an old frame: whatever the first
// primitive leaves uncovered is cleared, so no pixel of the old frame shows through.
TEST(Render, DrawingIntoKeptMemoryLeavesNothingOfTheOldFrame) {
  struct Row {
    const char* name;
    Quad first;
    float left_top_alpha;    // at pixel (0, 0)
    float right_edge_alpha;  // at pixel (39, 10), halfway down the right edge
  };
  const Background red(rgb(0xff0000));
  // At scale 2 these bounds fill the 40 by 20 pixel image exactly, so what shows of the old frame
  // depends on the shape alone. The short row ends at pixel 38 and the clipped one starts at pixel
  // 2.
  const Bounds all{{0, 0}, {20, 10}};
  const Row rows[] = {
      {"opaque and square: paints all", Quad{all, {}, red}, 1, 1},
      {"rounded corners", Quad{all, {}, red, {}, {}, Corners<Pixels>::all(4)}, 0, 1},
      {"translucent", Quad{all, {}, Background(rgb(0xff0000).fade(0.5f))}, 0.5f, 0.5f},
      {"short of the right edge", Quad{{{0, 0}, {19, 10}}, {}, red}, 1, 0},
      {"clipped", Quad{all, ContentMask{{{1, 0}, {19, 10}}}, red}, 0, 1},
  };
  CairoRenderer renderer;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene scene;
    scene.insert(row.first);
    // Every byte starts as 0x7F, an alpha of about 0.5. Half red blended over that would reach
    // about 0.75, so the translucent row fails unless the memory is cleared first.
    RenderImage image{40, 20, 160, std::vector<uint8_t>(40 * 20 * 4, 0x7F)};  // an old frame
    renderer.render_into(scene, 2, image.pixels.data(), 40, 20, 160);
    EXPECT_NEAR(pixel_at(image, 0, 0).a, row.left_top_alpha, 0.01);
    EXPECT_NEAR(pixel_at(image, 39, 10).a, row.right_edge_alpha, 0.01);
  }
}

TEST(WritePng, RoundTripsAndFailsCleanly) {
  RenderImage image;
  image.width = 2;
  image.height = 1;
  image.stride = 8;
  // Bytes are B, G, R, A with colour multiplied by alpha, so half red is stored as 0x80, 0x80 and
  // reads back as 0xFF000080.
  image.pixels = {0x00, 0x00, 0x80, 0x80, 0xFF, 0xFF, 0xFF, 0xFF};  // half red, white
  std::string dir = std::string(KILN_SNAPSHOT_DIR) + "/write_png";
  // Folders from an earlier run are removed first, or the check that write_png creates them would
  // prove nothing.
  std::filesystem::remove_all(dir);
  std::string path = dir + "/sub/two.png";
  ASSERT_TRUE(write_png(image, path).ok()) << "creates missing folders";
  auto back = read_png(path);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  const RenderImage& read = *back;
  EXPECT_EQ(pixel_at(read, 0, 0).to_u32(), 0xFF000080u);
  EXPECT_EQ(pixel_at(read, 1, 0).to_u32(), 0xFFFFFFFFu);

  // A path whose folder is a file: an error, and no file or temporary left behind.
  std::string blocked = dir + "/sub/two.png/inner.png";
  auto r = write_png(image, blocked);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(blocked + ".tmp"));
  // An image without pixels is refused before a file appears, so reading that path fails as well.
  EXPECT_FALSE(write_png(RenderImage{}, dir + "/empty.png").ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/empty.png"));
  EXPECT_FALSE(read_png(dir + "/empty.png").ok());
}

}  // namespace
}  // namespace kiln
