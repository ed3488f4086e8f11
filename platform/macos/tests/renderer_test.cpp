// Drawing the framework's scene into the window's Metal layer: the display link's drawable or
// the layer's next one, the opaque flag, the colour space, and the presented pixels.
#include "kiln_macos/renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "apple/presenter.h"
#include "apple/quartz_core.h"
#include "apple/snapshots.h"
#include "base/log.h"
#include "kiln/color.h"
#include "kiln/render_cairo.h"
#include "kiln/scene.h"
#include "window_fixture.h"

namespace kiln_macos::window::test {
namespace {

// One quad from the origin over the given size, in points. The renderer applies the scale factor,
// so 400 x 300 fills an 800 x 600 texture at scale 2.
std::shared_ptr<kiln::Scene> filled(kiln::Size size, kiln::Rgba color) {
  auto scene = std::make_shared<kiln::Scene>();
  kiln::Quad q;
  q.bounds = kiln::Bounds{{0, 0}, size};
  q.background = kiln::Background(color);
  scene->insert(q);
  return scene;
}

// The BGRA bytes of one texture pixel as 0xRRGGBBAA.
uint32_t texel(const apple::MTLTexture& t, size_t x, size_t y) {
  // Steps by bytesPerRow and not by width * 4, since a row may be padded.
  const uint8_t* p = t.pixels().data() + y * t.bytesPerRow() + x * 4;
  // Bytes 19 15 14 FF in memory give 0x141519FF. The casts come before the shifts because a
  // uint8_t promotes to int, where a large value shifted by 24 would reach the sign bit.
  return uint32_t(p[2]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 8 | p[3];
}

using RendererTest = WindowFixture;

TEST_F(RendererTest, DisplayLinkFrameDrawsIntoItsDrawableAndPresents) {
  MacWindow& w = open();
  int frames = 0;
  // The drawing happens inside the frame callback, which is the path where the display link
  // supplies the drawable.
  w.on_request_frame([&](kiln::RequestFrameOptions) {
    ++frames;
    w.draw(filled(w.content_size(), kiln::rgb(0x141519)));
  });
  apple::control::run_until_idle();
  // With no link fired the callback would never run, so the test stops here and does not go on to
  // read a frame that was not drawn.
  ASSERT_GT(apple::control::fire_metal_display_links(), 0) << "a visible window has a link";
  apple::control::run_until_idle();
  EXPECT_EQ(frames, 1);

  apple::CAMetalLayer* layer = w.state()->renderer->layer();
  auto shown = layer->last_presented();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width(), 800u);
  EXPECT_EQ(shown->height(), 600u);
  // First texel, last texel and centre. A quad drawn without the scale factor would end at texel
  // 399, 299, and the centre at 400, 300 would already miss it.
  for (auto [x, y] : {std::pair<size_t, size_t>{0, 0}, {799, 599}, {400, 300}}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(texel(*shown, x, y), 0x141519FFu);
  }
}

TEST_F(RendererTest, DrawWithoutADisplayLinkTakesTheLayersNextDrawable) {
  MacWindow& w = open();
  apple::CAMetalLayer* layer = w.state()->renderer->layer();
  int before = layer->presents();
  // Called outside any frame callback, so no link has handed over a drawable. The present is
  // counted straight after the call, without running a turn.
  w.draw(filled(w.content_size(), kiln::rgb(0xff0000)));
  EXPECT_EQ(layer->presents(), before + 1);
  EXPECT_EQ(texel(*layer->last_presented(), 10, 10), 0xFF0000FFu);
}

// Frames are drawn straight into recycled drawables: each one shows only its own scene, never
// what an earlier frame left in the texture, and the layer makes no texture per frame.
TEST_F(RendererTest, RecycledDrawablesShowOnlyTheirOwnFrame) {
  MacWindow& w = open();
  // On a transparent layer a texel the scene does not cover must read 0, so anything left from an
  // earlier frame is visible. An opaque layer would give it alpha.
  w.set_background_appearance(kiln::WindowBackgroundAppearance::Transparent);
  apple::CAMetalLayer* layer = w.state()->renderer->layer();
  kiln::Size size = w.content_size();
  auto corner = std::make_shared<kiln::Scene>();
  kiln::Quad q;
  // At scale 2 this covers texels 0 to 19 each way: 2, 2 lies inside it and 400, 300 far outside.
  q.bounds = kiln::Bounds{{0, 0}, {10, 10}};
  q.background = kiln::Background(kiln::rgb(0x00ff00));
  corner->insert(q);
  // Even frames fill everything red and odd ones draw only the green corner. Eight frames are more
  // than the layer has drawables, so textures come round again with old contents.
  for (int frame = 0; frame < 8; ++frame) {
    SCOPED_TRACE(frame);
    bool full = frame % 2 == 0;
    w.draw(full ? filled(size, kiln::rgb(0xff0000)) : corner);
    auto shown = layer->last_presented();
    EXPECT_EQ(texel(*shown, 2, 2), full ? 0xFF0000FFu : 0x00FF00FFu);
    // On an odd frame the expected value is 0; 0xFF0000FF here would be the red of an earlier even
    // frame.
    EXPECT_EQ(texel(*shown, 400, 300), full ? 0xFF0000FFu : 0u) << "left over from a frame before";
  }
  EXPECT_LE(layer->textures_made(), int(layer->maximumDrawableCount()));
}

// A frame is drawn only where it differs from what its recycled drawable held (several frames
// back), and the texture tells the window server which parts those are; every presented frame
// still shows its whole scene.
TEST_F(RendererTest, FramesRedrawOnlyWhatChangedSinceTheirDrawableAndStayWhole) {
  MacWindow& w = open();
  apple::CAMetalLayer* layer = w.state()->renderer->layer();
  kiln::Size size = w.content_size();
  auto scene_at = [&](int frame) {
    auto scene = filled(size, kiln::rgb(0x141519));
    kiln::Quad still;  // the same in every frame
    still.bounds = kiln::Bounds{{600, 400}, {80, 60}};
    still.background = kiln::Background(kiln::rgb(0x3a3b40));
    scene->insert(still);
    kiln::Quad moving;  // a different place and colour each frame
    // x runs 20.5, 57.5, 94.5, 131.5, 168.5 and starts over at frame 5. The colour is 0x102030
    // times frame + 1, so frame 11 gives 0xC18240, still within 24 bits, and no two frames share
    // one.
    moving.bounds = kiln::Bounds{{20.5f + 37.0f * float(frame % 5), 30}, {30, 20}};
    moving.background = kiln::Background(kiln::rgb(0x102030u * uint32_t(frame + 1)));
    moving.corner_radii = kiln::Corners<kiln::Pixels>::all(4);
    scene->insert(moving);
    return scene;
  };
  // Renders every scene whole, as the measure for the frames the window draws in part.
  kiln::CairoRenderer reference;
  for (int frame = 0; frame < 12; ++frame) {
    SCOPED_TRACE(frame);
    auto scene = scene_at(frame);
    w.draw(scene);
    auto shown = layer->last_presented();
    ASSERT_TRUE(shown);
    kiln::RenderImage whole = reference.render(*scene, size, w.scale_factor());
    ASSERT_EQ(whole.width, shown->width());
    int worst = 0;
    // Compares byte by byte, so x runs to width * 4, and each image is stepped by its own row
    // length. The largest difference in any channel is kept, and a rounding step of 1 is accepted.
    for (size_t y = 0; y < whole.height; ++y) {
      for (size_t x = 0; x < size_t(whole.width) * 4; ++x) {
        worst = std::max(worst, std::abs(int(whole.pixels[y * whole.stride + x]) -
                                         int(shown->pixels()[y * shown->bytesPerRow() + x])));
      }
    }
    EXPECT_LE(worst, 1) << "a part of an older frame shows";
    // Until each drawable has been used once, a frame may get a texture with no earlier scene to
    // compare against, so a partial redraw is required only from here on.
    if (frame >= int(layer->maximumDrawableCount())) {
      ASSERT_TRUE(shown->changed_regions()) << "a recycled drawable is redrawn in part";
      size_t area = 0;
      for (const auto& r : *shown->changed_regions()) area += r.width * r.height;
      EXPECT_GT(area, 0u);
      // The limit is 800 * 600 / 20 = 24000 texels. The moving quad covers 60 x 40 = 2400, so its
      // old and new places together come to about 4800, while a full redraw would be 480000.
      EXPECT_LT(area, shown->width() * shown->height() / 20);
    }
  }
  // A new size draws everything again: the texture names no part as the one changed.
  w.state()->renderer->draw(scene_at(0), {400, 300}, 1);
  // The draw above goes to the renderer directly with 400 x 300 at scale 1, a different size from
  // the 800 x 600 textures used so far.
  ASSERT_TRUE(layer->last_presented());
  EXPECT_FALSE(layer->last_presented()->changed_regions());
}

TEST_F(RendererTest, OpaqueLayersShowNoAlphaAndTransparentOnesKeepIt) {
  MacWindow& w = open();
  apple::CAMetalLayer* layer = w.state()->renderer->layer();
  EXPECT_TRUE(layer->isOpaque());
  // Nothing drawn: an opaque layer shows black, a transparent one shows through.
  w.draw(std::make_shared<kiln::Scene>());
  apple::control::run_until_idle();
  // Reads what the window shows on screen, not the layer's own texture, because the opaque flag
  // takes effect when the layer is composited.
  auto shown = apple::presenter::shown(native(w));
  ASSERT_TRUE(shown);
  // pixel() keeps alpha in the top byte, unlike texel() above, so this is opaque black.
  EXPECT_EQ(shown->pixel(100, 200), 0xFF000000u);

  w.set_background_appearance(kiln::WindowBackgroundAppearance::Transparent);
  EXPECT_FALSE(layer->isOpaque());
  EXPECT_FALSE(native(w)->isOpaque());
  EXPECT_DOUBLE_EQ(native(w)->backgroundColor()->alphaComponent(), 0.0001);
  w.draw(std::make_shared<kiln::Scene>());
  // All four bytes are zero, alpha included: the empty scene leaves the texture clear.
  EXPECT_EQ(texel(*layer->last_presented(), 5, 5), 0u);
}

TEST_F(RendererTest, OneBlurredViewWhileBlurred) {
  MacWindow& w = open();
  auto blurred_views = [&] {
    int n = 0;
    for (auto& v : native(w)->contentView()->subviews()) n += v->className() == "BlurredView";
    return n;
  };
  w.set_background_appearance(kiln::WindowBackgroundAppearance::Blurred);
  // Set twice on purpose: the second call must find the view already there and not add another.
  w.set_background_appearance(kiln::WindowBackgroundAppearance::Blurred);
  EXPECT_EQ(blurred_views(), 1);
  // Index 0 is the rearmost subview in AppKit's order, so the blur sits behind its siblings. The
  // cast yields null for any other class, which the next check catches.
  auto* blur =
      apple::cast<apple::NSVisualEffectView>(native(w)->contentView()->subviews()[0].get());
  ASSERT_NE(blur, nullptr);
  EXPECT_EQ(blur->material(), 21);
  EXPECT_EQ(blur->blendingMode(), 0);
  EXPECT_EQ(blur->state(), 1);
  w.set_background_appearance(kiln::WindowBackgroundAppearance::Opaque);
  EXPECT_EQ(blurred_views(), 0);
}

TEST_F(RendererTest, BackdropScrubClearsSaturationAndHidesTheChameleonLayer) {
  auto root = apple::CALayer::layer();
  auto backdrop = apple::make<apple::CABackdropLayer>();
  backdrop->setBackgroundColor(apple::CGColor{1, 1, 1, 1});
  // Two names that differ only in their ending: "colorSaturate" is to go and "colorSaturate 2" to
  // stay, so the filter is matched by its whole description and not by a prefix. Three filters
  // become two.
  backdrop->setFilters(std::vector<apple::Ref<apple::NSObject>>{
      apple::make<apple::CAFilter>("gaussianBlur"), apple::make<apple::CAFilter>("colorSaturate"),
      apple::make<apple::CAFilter>("colorSaturate 2")});
  auto chameleon = apple::make<apple::CAChameleonLayer>();
  // Has a background of its own, so the test can tell whether the walk went on below the chameleon
  // layer.
  auto under = apple::CALayer::layer();
  under->setBackgroundColor(apple::CGColor{0, 0, 0, 1});
  chameleon->addSublayer(under.get());
  root->addSublayer(backdrop.get());
  root->addSublayer(chameleon.get());

  // Called on the plain root, so the backdrop and chameleon layers have to be found by walking its
  // sublayers.
  scrub_backdrop_layer(root.get());
  ASSERT_TRUE(backdrop->filters().has_value());
  ASSERT_EQ(backdrop->filters()->size(), 2u);
  EXPECT_EQ((*backdrop->filters())[1]->description(), "colorSaturate 2");
  EXPECT_FALSE(backdrop->backgroundColor().has_value());
  EXPECT_TRUE(chameleon->isHidden());
  EXPECT_TRUE(under->backgroundColor().has_value()) << "a chameleon's sublayers are left alone";
}

TEST_F(RendererTest, DisplayLayerDrawsAtOnceWithinTheTransaction) {
  MacWindow& w = open();
  // Has to exist before the call below, whose message it collects at debug level.
  base::log::Capture logs("kiln_macos::window=debug");
  view(w)->displayLayer(w.state()->renderer->layer());
  EXPECT_TRUE(logs.contains(base::log::Level::debug, "kiln_macos::window",
                            "window 1: displayLayer: called without a frame callback"));

  std::vector<kiln::RequestFrameOptions> requests;
  bool in_transaction = false;
  // The transaction flag is on only while the callback runs, so it is sampled here and checked
  // afterwards.
  w.on_request_frame([&](kiln::RequestFrameOptions o) {
    requests.push_back(o);
    in_transaction = w.state()->renderer->presents_with_transaction();
  });
  view(w)->displayLayer(w.state()->renderer->layer());
  // No turn has run since displayLayer:, so the request was made within the call and not queued.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].require_presentation);
  EXPECT_FALSE(requests[0].force_render);
  EXPECT_TRUE(in_transaction);
  // Both the renderer's flag and the layer's property must be off again, or later frames would
  // stay tied to a Core Animation transaction.
  EXPECT_FALSE(w.state()->renderer->presents_with_transaction());
  EXPECT_FALSE(w.state()->renderer->layer()->presentsWithTransaction());
}

TEST_F(RendererTest, AppearancesMapByNameAndUnknownOnesPrint) {
  // No appearance at all counts as Light, without a dereference.
  EXPECT_EQ(appearance_from_native(nullptr), kiln::WindowAppearance::Light);
  struct Row {
    apple::NSAppearanceName name;
    kiln::WindowAppearance expected;
  };
  const Row rows[] = {{apple::NSAppearanceNameAqua, kiln::WindowAppearance::Light},
                      {apple::NSAppearanceNameVibrantLight, kiln::WindowAppearance::VibrantLight},
                      {apple::NSAppearanceNameDarkAqua, kiln::WindowAppearance::Dark},
                      {apple::NSAppearanceNameVibrantDark, kiln::WindowAppearance::VibrantDark}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.str());
    auto a = apple::make<apple::NSAppearance>(row.name);
    EXPECT_EQ(appearance_from_native(a.get()), row.expected);
  }
  auto odd = apple::make<apple::NSAppearance>(apple::NSAppearanceNameAccessibilityHighContrastAqua);
  ::testing::internal::CaptureStdout();
  // A name outside the four above still gives a usable result, Light, and reports itself on
  // stdout. The call sits between starting and reading the capture so that exactly its output is
  // compared.
  EXPECT_EQ(appearance_from_native(odd.get()), kiln::WindowAppearance::Light);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "unknown appearance: NSAppearanceNameAccessibilityHighContrastAqua\n");
}

TEST_F(RendererTest, AppearanceChangeRunsTheCallbackAndThenLaysOutTheButtons) {
  kiln::WindowOptions o = plain_options();
  // An x other than the standard place, so the last check can tell a custom layout from AppKit's
  // own.
  o.titlebar->traffic_light_position = kiln::Point{20, 16};
  MacWindow& w = open(o);
  int changes = 0;
  w.on_appearance_changed([&] { ++changes; });
  apple::control::set_system_appearance(apple::NSAppearanceNameDarkAqua);
  // At least one, because a single system change may be reported more than once.
  EXPECT_GE(changes, 1);
  EXPECT_EQ(w.appearance(), kiln::WindowAppearance::Dark);
  // The close button is still at the requested x of 20 after the appearance has changed.
  EXPECT_EQ(native(w)->standardWindowButton(apple::NSWindowCloseButton)->frame().origin.x, 20);
}

TEST_F(RendererTest, DisplayP3ChangesOnlyTheColourSpace) {
  kiln::WindowOptions o = plain_options();
  o.display_p3 = true;
  MacWindow& w = open(o);
  EXPECT_EQ(w.state()->renderer->layer()->colorspace(), "kCGColorSpaceDisplayP3");
  // The wider colour space must not turn the layer transparent as a side effect.
  EXPECT_TRUE(w.state()->renderer->is_opaque());
}

TEST_F(RendererTest, PresentedFrameIsWrittenAsASnapshotWithTheTitleBarButtons) {
  std::filesystem::path dir = std::filesystem::path(KILN_SNAPSHOT_DIR) / "kiln_macos";
  std::filesystem::create_directories(dir);
  ::setenv("SIM_APPLE_SNAPSHOTS", dir.c_str(), 1);
  MacWindow& w = open();
  std::string path = apple::snapshots::path_for(dir.string(), native(w));
  // Removes the picture of an earlier run, which would otherwise let the test pass without
  // anything being written.
  std::filesystem::remove(path);
  w.draw(filled(w.content_size(), kiln::rgb(0x2266cc)));
  // Runs while the environment variable is still set; the frame has to be shown and written before
  // it is cleared.
  apple::control::run_until_idle();
  ::unsetenv("SIM_APPLE_SNAPSHOTS");

  auto png = apple::snapshots::read_png(path);
  ASSERT_TRUE(png.has_value()) << path;
  // 400 x 300 content under a 28-point title bar, at scale 2.
  EXPECT_EQ(png->width, 800);
  EXPECT_EQ(png->height, 656);
  // Row 400 is below the 56 pixel rows of the title bar, so this lies in the content. The mask
  // drops the alpha byte and leaves only the colour to compare.
  EXPECT_EQ(png->pixel(400, 400) & 0xFFFFFF, 0x2266ccu);
}

}  // namespace
}  // namespace kiln_macos::window::test
