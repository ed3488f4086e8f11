// The drop outline's drawing: translucent accent fill, an opaque 2-point accent border, round
// ends for a docked pill and small corners for a tuck tab.
#include <gtest/gtest.h>

#include "fenla_desktop/capsule/outline.h"
#include "kiln/test/test_app.h"

namespace fenla_desktop::capsule {
namespace {

// Opens a window at each outline size and samples three pixels, the top border, the centre and a
// corner, so that border, fill and rounding are each checked by colour or alpha before the
// snapshot is taken.
constexpr kiln::Rgba kAccent = kiln::rgb(0x4F8CFF);

TEST(CapsuleOutline, DrawsTheDockedPillAndTheTab) {
  kiln::test::TestApp t("capsule");
  struct Row {
    const char* name;
    kiln::Size size;
    float radius;
  };
  const Row rows[] = {{"outline-docked", {287, 52}, 26}, {"outline-tab", {44, 18}, 8}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto w =
        t.open_window<Ghost>([](kiln::Window&, kiln::App& app) { return app.new_entity(Ghost{}); },
                             kiln::test::TestApp::default_options(row.size));
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(outline_radius(row.size.width, row.size.height), row.radius);
    auto ghost = w->get("ghost");
    EXPECT_EQ(ghost.bounds().size, row.size);
    // Half a point down lies inside the 2-point border, and mid-width keeps clear of both rounded
    // ends.
    const auto border = w->pixel(row.size.width / 2, 0.5f);
    EXPECT_NEAR(border.r, kAccent.r, 0.02);
    EXPECT_NEAR(border.b, kAccent.b, 0.02);
    EXPECT_NEAR(border.a, 1, 0.02) << "the border is opaque";
    const auto fill = w->pixel(row.size.width / 2, row.size.height / 2);
    EXPECT_NEAR(fill.a, 46 / 255.0f, 0.02) << "the fill lets the desktop through";
    // For the tab the arc's centre is (8, 8), about 10.6 points from this sample and so outside
    // its radius of 8.
    const auto corner = w->pixel(0.5f, 0.5f);
    EXPECT_LT(corner.a, 0.5) << "the corner is rounded off";
    w->snapshot(row.name);
  }
}

}  // namespace
}  // namespace fenla_desktop::capsule
