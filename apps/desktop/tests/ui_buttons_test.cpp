/*
 * Checks the kit's buttons by building each form in a window of its own and measuring what was
 * painted. Tables pair a builder with its expected size, colours or hover look, so that the many
 * constructors are held to the same few styles. Later tests cover what the tables do not: a
 * disabled button with its reason, a label too long for its row, and fixed entries of the icon and
 * tone tables.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fenla_desktop/kit/ui.h"
#include "ui_harness.h"

namespace fenla_desktop::ui {
namespace {

using kiln::AnyElement;
using kiln::Bounds;
using testing::open_harness;
using testing::primitives;
using testing::quad_at;
using testing::text_of;

// One constructor and what it should produce. The id is kept beside the builder because row forms
// are found by a name and an index, the others by a name alone.
struct ButtonRow {
  const char* name;
  std::function<AnyElement()> build;
  kiln::ElementId id;
  float height, padding, radius, text_size;
  bool has_icon;
  Colors colors;
};

// Fixed-advance text: each character is half the font size wide.
TEST(UiButtonsTest, TextButtonsHaveTheirSizesColoursAndChildren) {
  // The expected colours come from kind_colors, so this test checks which kind a constructor uses
  // and leaves the palette free to change.
  const Colors primary = kind_colors(ButtonKind::Primary);
  const Colors secondary = kind_colors(ButtonKind::Secondary);
  const Colors danger = kind_colors(ButtonKind::Danger);
  std::vector<ButtonRow> rows = {
      {"normal, label only",
       [] { return button("save", "Save", std::nullopt, ButtonKind::Primary, false); }, "save", 28,
       12, 8, 12.5f, false, primary},
      {"normal with icon",
       [] { return button("save", "Save", Icon::Check, ButtonKind::Danger, false); }, "save", 28,
       12, 8, 12.5f, true, danger},
      {"small", [] { return button("save", "Save", std::nullopt, ButtonKind::Secondary, true); },
       "save", 24, 9, 7, 12, false, secondary},
      {"inactive small with icon",
       [] { return inactive_button("save", "Save", Icon::Copy, ButtonKind::Primary, true); },
       "save", 24, 9, 7, 12, true, primary},
      {"formatted primary",
       [] { return button_formatted("save", std::string("Save"), std::nullopt, false, false); },
       "save", 28, 12, 8, 12.5f, false, primary},
      {"inactive formatted secondary",
       [] { return inactive_button_formatted("save", "Save", std::nullopt, true, false); }, "save",
       28, 12, 8, 12.5f, false, secondary},
      {"row button is always small",
       [] { return row_button("join", 3, "Save", Icon::Phone, ButtonKind::Primary); },
       {"join", 3},
       24,
       9,
       7,
       12,
       true,
       primary},
      {"inactive row button is always small",
       [] { return inactive_row_button("join", 4, "Save", std::nullopt, ButtonKind::Danger); },
       {"join", 4},
       24,
       9,
       7,
       12,
       false,
       danger},
      {"formatted row button is always secondary",
       [] { return row_button_formatted("remove", 2, "Save", std::nullopt, false); },
       {"remove", 2},
       28,
       12,
       8,
       12.5f,
       false,
       secondary},
      {"button with a made id",
       [] {
         // The id is made from its pattern first and is then found as the plain text "key-save-7".
         // Of the two flags after the icon, the first chooses secondary over primary and the
         // second the small size; the formatted forms above take them in the same order.
         return button_with_id(kiln::ElementId::format("key-save-{}", 7), "Save", std::nullopt,
                               true, true);
       },
       "key-save-7", 24, 9, 7, 12, false, secondary},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new app for each row, so no hover, frame or element state carries over from the row
    // before.
    kiln::test::TestApp t("kit");
    auto w = open_harness(t, row.build);
    auto b = w.get(row.id);
    // "Save" has four characters, so at 12.5 it is 25 wide, and with 12 of padding on both sides
    // the button is 49.
    float text_w = 4 * row.text_size / 2;
    // An icon adds its own 13 and a gap of 6, which takes that same button from 49 to 68.
    float icon_w = row.has_icon ? 13 + 6 : 0;
    EXPECT_FLOAT_EQ(b.bounds().size.height, row.height);
    EXPECT_FLOAT_EQ(b.bounds().size.width, 2 * row.padding + icon_w + text_w);
    // The lookup needs a quad with exactly the button's bounds, so this also shows that the
    // background fills the whole button.
    auto q = quad_at(w, b.bounds());
    ASSERT_TRUE(q.has_value());
    EXPECT_FLOAT_EQ(q->corner_radii.top_left, row.radius);
    EXPECT_EQ(q->background, kiln::Background(row.colors.background));
    auto text = text_of(w, "Save");
    ASSERT_TRUE(text.has_value());
    EXPECT_FLOAT_EQ(text->line->font_size, row.text_size);
    EXPECT_EQ(b.text_color(), row.colors.foreground);
    // The label sits after the padding, and after the icon and the gap when there is one.
    EXPECT_FLOAT_EQ(text->origin.x, b.bounds().left() + row.padding + icon_w);
    auto sprites = primitives<kiln::MonochromeSprite>(w);
    // A button without an icon paints no sprite and reserves no space for one.
    ASSERT_EQ(sprites.size(), row.has_icon ? 1u : 0u);
    if (row.has_icon) {
      EXPECT_FLOAT_EQ(sprites[0].bounds.left(), b.bounds().left() + row.padding);
      EXPECT_FLOAT_EQ(sprites[0].bounds.size.width, 13);
      EXPECT_EQ(sprites[0].color, row.colors.foreground);
    }
  }
}

TEST(UiButtonsTest, IconSizesRoundHalvesAwayFromZero) {
  struct Row {
    const char* name;
    std::function<AnyElement()> build;
    float size, glyph;
    // Empty for icon buttons, which have no background until the pointer is over them.
    std::optional<kiln::Background> background;
  };
  std::vector<Row> rows = {
      {"icon button 24", [] { return icon_button("b", Icon::X, 24); }, 24, 13, std::nullopt},
      {"icon button 26", [] { return icon_button("b", Icon::X, 26); }, 26, 14, std::nullopt},
      {"row icon button 28", [] { return row_icon_button("b", 0, Icon::X, 28); }, 28, 15,
       std::nullopt},
      {"round 32", [] { return round_button("b", Icon::Mic, ButtonTone::Normal, 32); }, 32, 14,
       kiln::Background(palette::kControl)},
      {"round 38", [] { return round_button("b", Icon::Mic, ButtonTone::Recording, 38); }, 38, 17,
       kiln::Background(palette::kRecordingBackground)},
      {"round 40", [] { return round_button("b", Icon::PhoneDown, ButtonTone::Danger, 40); }, 40,
       18, kiln::Background(palette::kDanger)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kiln::test::TestApp t("kit");
    auto w = open_harness(t, row.build);
    std::optional<kiln::test::ElementView> b = w.find("b");
    // The row form carries an index in its id, so the plain name does not find it.
    if (!b) b = w.find({"b", 0});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->bounds().size, (kiln::Size{row.size, row.size}));
    EXPECT_EQ(b->background(), row.background);
    auto sprites = primitives<kiln::MonochromeSprite>(w);
    ASSERT_EQ(sprites.size(), 1u);
    EXPECT_EQ(sprites[0].bounds.size, (kiln::Size{row.glyph, row.glyph}));
    // Centred on both axes.
    EXPECT_FLOAT_EQ(sprites[0].bounds.center().x, b->bounds().center().x);
    EXPECT_FLOAT_EQ(sprites[0].bounds.center().y, b->bounds().center().y);
  }
  // Both halves are needed: rounding to the nearest even number would give 14 for 13.5 and for
  // 14.5 alike. The negative case separates rounding away from zero, -3, from rounding up, -2.
  EXPECT_EQ(round_size(13.5f), 14);
  EXPECT_EQ(round_size(14.5f), 15);
  EXPECT_EQ(round_size(-2.5f), -3);
}

TEST(UiButtonsTest, HoverLooksAndCursorOnlyOnClickableForms) {
  struct Row {
    const char* name;
    std::function<AnyElement()> build;
    float hovered_opacity;
    std::optional<kiln::CursorStyle> cursor;
    // The background while hovered. Filled buttons keep the one they had and only fade, while the
    // icon button gains its wash.
    std::optional<kiln::Background> hovered_background;
  };
  const auto pointing = kiln::CursorStyle::PointingHand;
  std::vector<Row> rows = {
      {"button", [] { return button("b", "Go", std::nullopt, ButtonKind::Primary, false); }, 0.88f,
       pointing, kiln::Background(palette::kAccent)},
      {"inactive button",
       [] { return inactive_button("b", "Go", std::nullopt, ButtonKind::Primary, false); }, 1,
       std::nullopt, kiln::Background(palette::kAccent)},
      {"round button", [] { return round_button("b", Icon::Video, ButtonTone::Off, 40); }, 0.82f,
       pointing, kiln::Background(palette::kText)},
      {"icon button shows its wash only hovered", [] { return icon_button("b", Icon::Copy, 24); },
       1, pointing, kiln::Background(palette::kHoverWash)},
      {"choice chip", [] { return choice_chip("b", "High", true); }, 0.88f, pointing,
       kiln::Background(palette::kText)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kiln::test::TestApp t("kit");
    auto w = open_harness(t, row.build);
    // Measured before the pointer arrives, so a lower opacity afterwards is due to the hover and
    // not to the button's resting look.
    EXPECT_FLOAT_EQ(w.get("b").opacity(), 1);
    w.hover("b");
    // Looked up after the hover, so that it describes the frame drawn with the pointer in place.
    auto b = w.get("b");
    EXPECT_EQ(b.hovered, row.cursor.has_value());  // an inactive button takes no pointer
    EXPECT_FLOAT_EQ(b.opacity(), row.hovered_opacity);
    EXPECT_EQ(b.cursor(), row.cursor);
    EXPECT_EQ(b.background(), row.hovered_background);
  }
}

TEST(UiButtonsTest, DisabledButtonIsTheInactiveFormFadedWithItsReason) {
  kiln::test::TestApp t("kit");
  auto w = open_harness(t, [] {
    return inactive_button("call", "Call", Icon::Phone, ButtonKind::Primary, false)
        .opacity(0.4f)
        .tooltip(tooltip("You're in a call; leave it first"));
  });
  w.hover("call");
  // The test clock has to be moved by hand; half a second under the pointer is enough for the
  // tooltip to show.
  t.advance(std::chrono::milliseconds(500));
  // The fade set by the caller holds under the pointer too, since the inactive form has no hover
  // look to replace it.
  EXPECT_FLOAT_EQ(w.get("call").opacity(), 0.4f);
  EXPECT_NE(w.get("call").cursor(), kiln::CursorStyle::PointingHand);
  // The inactive form still has to notice the pointer for its tooltip, even though it does not
  // offer the clickable cursor.
  EXPECT_EQ(w.tooltip_text(), "You're in a call; leave it first");
}

TEST(UiButtonsTest, LongLabelOverflowsOnOneLineAndKeepsTheHeight) {
  kiln::test::TestApp t("kit");
  auto w = open_harness(t, [] {
    // The row is far too narrow on purpose: 31 characters at 6.25 are 193.75 wide before any
    // padding or icon.
    return kiln::div()
        .id("narrow")
        .w(kiln::px(60))
        .flex()
        .child(button("b", "A label far longer than its row", Icon::Link, ButtonKind::Secondary,
                      false));
  });
  auto b = w.get("b");
  EXPECT_FLOAT_EQ(b.bounds().size.height, 28);
  EXPECT_GT(b.bounds().size.width, 60);  // not squeezed: it does not shrink
  // text_of compares the whole text of a line, so finding the label means it was neither wrapped
  // nor cut with an ellipsis.
  auto text = text_of(w, "A label far longer than its row");
  ASSERT_TRUE(text.has_value());
}

TEST(UiButtonsTest, IconTableNamesAndTones) {
  EXPECT_EQ(icon_path(Icon::BellRing), "icons/bell-ring.svg");
  EXPECT_EQ(icon_path(Icon::PhoneDown), "icons/phone-down.svg");
  EXPECT_EQ(icon_path(Icon::MicOff), "icons/mic-off.svg");
  EXPECT_EQ(icon_path(Icon::Zap), "icons/zap.svg");
  // Pins the position in the enum: an icon added or removed before Zap changes the number and
  // fails here.
  EXPECT_EQ(static_cast<int>(Icon::Zap), 41);
  EXPECT_EQ(tone_colors(ButtonTone::Live).foreground, kiln::rgb(0x06240F));
  EXPECT_EQ(tone_colors(ButtonTone::Selected).foreground, kiln::rgb(0x141519));
  // This background is translucent, with an alpha of about 0.24, so what lies behind the button
  // shows through.
  EXPECT_FLOAT_EQ(tone_colors(ButtonTone::Recording).background.a, 61.0f / 255.0f);
}

}  // namespace
}  // namespace fenla_desktop::ui
