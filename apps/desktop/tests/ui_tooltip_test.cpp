/*
 * Checks when the kit's tooltip shows and hides, how its box and text are painted, and that every
 * call of its builder makes a separate view. The timing tests hover a button by its id and then
 * move the app's clock, since the tip appears only after 500 ms of rest. Leaving the button hides
 * it, and a new hover has to wait again.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fenla_desktop/kit/ui.h"
#include "kiln/text.h"
#include "ui_harness.h"

namespace fenla_desktop::ui {
namespace {

using testing::open_harness;
using testing::quad_at;
using testing::text_of;

TEST(UiTooltipTest, ShowsAfterRestingOnTheControlAndHidesWhenThePointerMovesOn) {
  kiln::test::TestApp t("kit");
  auto w = open_harness(t, [] {
    return kiln::div()
        .flex()
        .gap(kiln::px(40))
        .child(round_button("mute", Icon::Mic, ButtonTone::Normal, 40).tooltip(tooltip("Mute")));
  });
  w.hover("mute");
  // Stopping at 499 ms and then adding 1 pins the delay to exactly 500 ms.
  t.advance(std::chrono::milliseconds(499));
  EXPECT_EQ(w.tooltip_text(), "");
  t.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(w.tooltip_text(), "Mute");

  auto tip = w.get("tooltip");
  auto q = quad_at(w, tip.bounds());
  ASSERT_TRUE(q.has_value());
  EXPECT_FLOAT_EQ(q->corner_radii.top_left, 6);
  EXPECT_FLOAT_EQ(q->border_widths.top, 1);
  EXPECT_EQ(q->border_color, palette::kTooltipBorder);
  EXPECT_EQ(q->background, kiln::Background(palette::tooltip_background()));
  auto text = text_of(w, "Mute");
  ASSERT_TRUE(text.has_value());
  EXPECT_FLOAT_EQ(text->line->font_size, 11);
  // Border 1, then padding 7 across and 4 down.
  EXPECT_FLOAT_EQ(text->origin.x, tip.bounds().left() + 8);
  // The line height is 11 * 1.25 = 13.75, so the whole tip is 23.75 high.
  EXPECT_FLOAT_EQ(tip.bounds().size.height, 1 + 4 + 11 * 1.25f + 4 + 1);

  // The tooltip cannot be hovered: moving onto it leaves the control and hides it.
  ASSERT_FALSE(w.get("mute").bounds().contains(tip.bounds().center()));
  w.mouse_move(tip.bounds().center());
  EXPECT_EQ(w.tooltip_text(), "");
}

TEST(UiTooltipTest, EveryShowBuildsItsOwnViewWithItsOwnText) {
  kiln::test::TestApp t("kit");
  auto w = open_harness(t, [] { return kiln::div(); });
  // tooltip() returns a builder that can be called repeatedly. Two calls of one builder and one
  // call of another with equal text must give three separate views.
  auto a = tooltip("Copy link");
  auto b = tooltip("Copy link");
  auto v1 = a(w.window(), t.app());
  auto v2 = a(w.window(), t.app());
  auto v3 = b(w.window(), t.app());
  EXPECT_NE(v1.id, v2.id);
  EXPECT_NE(v1.id, v3.id);
  auto e1 = std::any_cast<kiln::Entity<Tooltip>>(v1.handle);
  auto e3 = std::any_cast<kiln::Entity<Tooltip>>(v3.handle);
  EXPECT_EQ(e1.read(t.app()).text(), "Copy link");
  // Addresses are compared, not contents: the words are equal, but each view must store its own
  // string.
  EXPECT_NE(&e1.read(t.app()).text(), &e3.read(t.app()).text());
}

}  // namespace
}  // namespace fenla_desktop::ui

namespace fenla_desktop::ui {
namespace {

// What is behind the tip shows through its rounded corners; inside it the near-black fill.
TEST(UiTooltipTest, CornersShowWhatIsBehindTheTip) {
  kiln::test::TestApp t("kit", std::make_shared<kiln::PangoTextSystem>());
  auto w = testing::open_harness(t, [] {
    return kiln::div()
        .bg(kiln::rgb(0xFF0000))
        .p(kiln::px(20))
        .child(round_button("mute", Icon::Mic, ButtonTone::Normal, 40).tooltip(tooltip("Mute")));
  });
  w.hover("mute");
  t.advance(std::chrono::milliseconds(500));
  ASSERT_EQ(w.tooltip_text(), "Mute");
  // The bounds are kept because the same corner is read again once the tip has gone.
  const auto b = w.get("tooltip").bounds();
  // With a radius of 6, a point 0.5 in from both sides is about 7.8 from the curve's centre, so it
  // lies outside the fill.
  const auto corner = w.pixel(b.left() + 0.5f, b.top() + 0.5f);
  // 3 in from the left is past the border of 1 and short of the text, which starts at 8.
  const auto inside = w.pixel(b.left() + 3, b.top() + b.size.height / 2);
  w.mouse_move({780, 580});  // the tip goes: what was under its corner
  t.run_until_parked();
  ASSERT_EQ(w.tooltip_text(), "");
  const auto behind = w.pixel(b.left() + 0.5f, b.top() + 0.5f);
  EXPECT_NEAR(corner.r, behind.r, 0.15f);
  EXPECT_NEAR(corner.g, behind.g, 0.15f);
  EXPECT_NEAR(corner.b, behind.b, 0.15f);
  // The page behind is pure red, so a low red value proves that the tip's own fill covers it here.
  EXPECT_LT(inside.r, 0.2f);
  EXPECT_LT(inside.g, 0.2f);
  w.hover("mute");
  t.advance(std::chrono::milliseconds(500));
  w.snapshot("tooltip");
}

}  // namespace
}  // namespace fenla_desktop::ui
