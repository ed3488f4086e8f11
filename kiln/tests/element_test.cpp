/*
 * Draws small element trees in a test window and checks the result as pixels, element bounds and
 * the text primitives of the scene. A test opens a window with a render function, may take a
 * snapshot, and then samples points chosen by hand from the layout, so a change to a size or a
 * padding moves the points that must be sampled. Tests that depend on real glyphs or line widths
 * pass a Pango text system to the app.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kiln/canvas.h"
#include "kiln/img.h"
#include "kiln/svg.h"
#include "kiln/text.h"
#include "kiln/test/test_app.h"
#include "view_fixture.h"

namespace kiln {
namespace {

using kiln::testing::FnView;
using kiln::testing::open;

// Colours compared as bytes, within `tolerance` per channel.
void expect_color(Rgba got, Rgba want, int tolerance = 2) {
  // Channels are floats from 0 to 1; rounding to bytes first makes the tolerance count in steps of
  // 1/255.
  auto b = [](float v) { return int(std::lround(v * 255)); };
  EXPECT_NEAR(b(got.r), b(want.r), tolerance);
  EXPECT_NEAR(b(got.g), b(want.g), tolerance);
  EXPECT_NEAR(b(got.b), b(want.b), tolerance);
  EXPECT_NEAR(b(got.a), b(want.a), tolerance);
}

TEST(CanvasTest, AnEvenOddPathLeavesItsInnerFigureClearAndMasksClip) {
  test::TestApp t(kiln::testing::current_test_name());
  auto w = open(t, [&](Window&, Context<FnView>&) {
    return div().size_full().bg(white()).child(
        div().position_relative().w(px(216)).h(px(216)).child(
            canvas(nullptr,
                   [](Bounds b, Window& w, App&) {
                     // A veil over the box with a round hole of radius 92 at (108, 108).
                     std::vector<Point> rect = {b.origin, b.top_right(), b.bottom_right(),
                                                b.bottom_left()};
                     // A polygon of 96 corners, 3.75 degrees apart, close enough to a circle for
                     // the points sampled below.
                     std::vector<Point> circle;
                     for (int k = 0; k < 96; ++k) {
                       double a = 2 * M_PI * k / 96;
                       circle.push_back({b.origin.x + 108 + 92 * float(std::cos(a)),
                                         b.origin.y + 108 + 92 * float(std::sin(a))});
                     }
                     // A point in the hole lies inside both figures, an even count, so it is not
                     // filled; a point between the circle and the box lies inside one and gets the
                     // veil.
                     w.paint_path(even_odd_path({rect, circle}, rgba(0, 0, 0, 0.5f)));
                     // A quad half outside a mask: only the inside half shows.
                     w.with_content_mask({{0, 0}, {8, 216}}, [&] {
                       // The quad spans x 0 to 16 and the mask ends at x 8: (4, 208) turns red
                       // while (12, 208), still in the quad's bounds, keeps the grey of the veil.
                       w.paint_quad(fill_quad({{0, 200}, {16, 16}}, rgb(0xFF0000)));
                     });
                   })
                .absolute()
                .inset(px(0))));
  });
  w.snapshot("veil");
  expect_color(w.pixel(108, 108), white());
  expect_color(w.pixel(30, 30), rgb(0x808080));  // black at half over white
  expect_color(w.pixel(4, 208), rgb(0xFF0000));
  expect_color(w.pixel(12, 208), rgb(0x808080));
}

TEST(SvgTest, AnIconIsDrawnInTheColourItIsGiven) {
  test::TestApp t(kiln::testing::current_test_name());
  t.set_assets(std::make_shared<MemoryAssetSource>(std::map<std::string, std::string, std::less<>>{
      {"icons/square.svg",
       "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16' viewBox='0 0 16 16'>"
       "<rect x='2' y='2' width='12' height='12' fill='currentColor'/></svg>"}}));
  auto w = open(t, [&](Window&, Context<FnView>&) {
    return div()
        .size_full()
        .bg(white())
        .p(px(10))
        .text_color(rgb(0x0000FF))
        .child(svg().path("icons/square.svg").size(px(32)))
        .child(svg().path("icons/square.svg").size(px(32)).text_color(rgb(0x00A000)));
  });
  w.snapshot("icons");
  // The padding puts the first icon at 10 to 42. Its 16-unit view box is drawn at 32 px, so the
  // square from 2 to 14 lands at 14 to 38, with (26, 26) at its centre and (11, 11) in the margin.
  // The second icon begins at x 42, which puts its centre at x 58.
  expect_color(w.pixel(26, 26), rgb(0x0000FF));
  expect_color(w.pixel(11, 11), white());  // outside the drawn square
  expect_color(w.pixel(58, 26), rgb(0x00A000));
}

TEST(ImgTest, AnImageTakesItsNaturalSizeUnlessStyledAndOpacityMultiplies) {
  auto image = std::make_shared<RenderImage>();
  image->width = 4;
  image->height = 2;
  // Four pixels of four bytes, with no padding at the end of a row.
  image->stride = 16;
  for (int i = 0; i < 8; ++i) {
    // Premultiplied BGRA: opaque red.
    image->pixels.insert(image->pixels.end(), {0, 0, 255, 255});
  }
  test::TestApp t(kiln::testing::current_test_name());
  auto w = open(t, [&](Window&, Context<FnView>&) {
    // Without items_start the column would stretch its children to the window's width, and the box
    // around the unstyled image would not show the image's own size.
    return div()
        .size_full()
        .bg(white())
        .flex_col()
        .items_start()
        .child(div().id("natural").child(img(std::shared_ptr<const RenderImage>(image))))
        .child(div().id("wide").w(px(40)).child(
            img(std::shared_ptr<const RenderImage>(image)).w(px(40))))
        .child(div()
                   .id("disabled")
                   .opacity(0.4f)
                   .child(img(std::shared_ptr<const RenderImage>(image)).w(px(40))));
  });
  EXPECT_EQ(w.get("natural").bounds().size, (Size{4, 2}));
  // Only the width is given; the height follows from the 4 to 2 ratio, 40 / 2 = 20.
  EXPECT_EQ(w.get("wide").bounds().size, (Size{40, 20}));
  EXPECT_FLOAT_EQ(w.get("disabled").opacity(), 0.4f);
  // The boxes stack at y 0 to 2, 2 to 22 and 22 to 42, so y 10 is in the opaque image and y 30 in
  // the faded one.
  expect_color(w.pixel(20, 10), rgb(0xFF0000));
  // Red at 0.4 over white.
  expect_color(w.pixel(20, 30), rgb(0xFF9999));
}

// The quit overlay as the app builds it, through elements, Pango text and Cairo.
struct QuitOverlay {
  AnyElement render(Window& w, Context<QuitOverlay>&) {
    bool dark =
        w.appearance() == WindowAppearance::Dark || w.appearance() == WindowAppearance::VibrantDark;
    return div()
        .id("overlay")
        .size_full()
        .flex()
        .items_center()
        .justify_center()
        .rounded(36)
        .bg(dark ? hsla(0, 0, 0.08f, 0.78f) : hsla(0, 0, 1.0f, 0.92f))
        .text_color(dark ? hsla(0, 0, 1, 1) : hsla(0, 0, 0, 1))
        .text_size(px(26))
        .font_weight(FontWeight::bold())
        .child("Hold ⌘Q or press twice to quit");
  }
};

TEST(QuitOverlayTest, RoundedCornersItsBackgroundAndCentredTextInBothAppearances) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    test::TestApp t(kiln::testing::current_test_name(), std::make_shared<PangoTextSystem>());
    WindowOptions options = test::TestApp::default_options({452, 72});
    options.window_background = WindowBackgroundAppearance::Blurred;
    auto h = t->open_window<QuitOverlay>(
        options, [](Window&, App& app) { return app.new_entity(QuitOverlay{}); });
    ASSERT_TRUE(h.ok());
    test::TestWindow w(t, h->window_id());
    // The light case uses the appearance the window starts with; only the dark one needs a change,
    // and the redraw it causes must run before the pixels are read.
    if (dark) {
      w.platform().simulate_appearance_change(WindowAppearance::Dark);
      t.run_until_parked();
    }
    w.snapshot(dark ? "dark" : "light");
    // The radius of 36 is half the window's height, so the ends are half circles and the window's
    // corners must stay fully transparent.
    EXPECT_EQ(w.pixel(0, 0).a, 0);
    EXPECT_EQ(w.pixel(451.5f, 71.5f).a, 0);
    // At mid-height the shape reaches the left edge, and x 8 is well clear of the centred text.
    // The colour is compared unmultiplied: white at 0.92 reads 255 here, where a premultiplied
    // channel would be 235.
    expect_color(w.pixel(8, 36),
                 dark ? Rgba(hsla(0, 0, 0.08f, 0.78f)) : Rgba(hsla(0, 0, 1, 0.92f)));
    ASSERT_EQ(w.texts(), std::vector<std::string>{"Hold ⌘Q or press twice to quit"});
    Bounds text = w.window().painted_texts()[0].bounds;
    EXPECT_NEAR(text.center().x, 226, 1);
    EXPECT_NEAR(text.center().y, 36, 1);
    EXPECT_GT(text.size.width, 300);
    EXPECT_EQ(w.get("overlay").text_color(),
              dark ? Rgba(hsla(0, 0, 1, 1)) : Rgba(hsla(0, 0, 0, 1)));
  }
}

TEST(TextTest, WrappedCentredAndRightAlignedTextPlacesEachLineByItsOwnWidth) {
  struct Row {
    const char* name;
    TextAlign align;
    float share;  // of the room left beside a line, before it
  } rows[] = {{"centred", TextAlign::Center, 0.5f}, {"right", TextAlign::Right, 1.0f}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestApp t(kiln::testing::current_test_name(), std::make_shared<PangoTextSystem>());
    auto w = open(t, [&](Window&, Context<FnView>&) {
      Div box = div().absolute().left(px(20)).top(px(10)).w(px(160));
      box = row.align == TextAlign::Center ? std::move(box).text_center()
                                           : std::move(box).text_right();
      return div().size_full().child(std::move(box).child(
          "A long first line of words and then a short one"));
    });
    auto scene = w.platform().last_scene();
    ASSERT_TRUE(scene);
    std::vector<TextPrimitive> lines;
    for (const auto& p : scene->primitives())
      if (auto* text = std::get_if<TextPrimitive>(&p)) lines.push_back(*text);
    ASSERT_GE(lines.size(), 2u) << "the text wraps";
    // With equal widths, placing all lines by the width of one would pass the check below.
    EXPECT_NE(lines[0].line->width, lines.back().line->width);
    for (const auto& line : lines)
      EXPECT_NEAR(line.origin.x, 20 + (160 - line.line->width) * row.share, 0.01f);
  }
}

}  // namespace
}  // namespace kiln

namespace kiln {
namespace {

TEST(TextChipsTest, ChineseJapaneseAndKoreanChipsDrawTheirLetters) {
  // Real shaping (Pango), not the fixed-width test text, so the snapshot shows the glyphs.
  test::TestApp t(kiln::testing::current_test_name(), std::make_shared<PangoTextSystem>());
  const char* labels[] = {"English", "中文", "日本語", "한국어"};
  auto w = kiln::testing::open(t, [&](Window&, Context<kiln::testing::FnView>&) {
    // The builder methods consume the div they are called on, so the row is moved through each
    // call and assigned back.
    auto row = div().flex().flex_row().gap(px(8)).p(px(12)).size_full().bg(white());
    for (const char* label : labels) {
      row = std::move(row).child(div()
                                     .padding_x(px(12))
                                     .padding_y(px(6))
                                     .rounded(999)
                                     .border(1)
                                     .border_color(rgb(0xC8C8C8))
                                     .text_size(px(14))
                                     .text_color(black())
                                     .child(std::string(label)));
    }
    return row;
  }, {360, 60});
  w.snapshot("cjk-chips");
  // This looks at the strings that were painted; how the letters look is left to the snapshot.
  for (const auto& text : w.texts()) EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace kiln
