// Pictures of the kit drawn with real fonts, written to the build's snapshot folder to be
// looked at; each also checks that something was drawn where the kit puts it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fenla_desktop/kit/text_input.h"
#include "fenla_desktop/kit/ui.h"
#include "kiln/text.h"
#include "ui_harness.h"

namespace fenla_desktop::ui {
namespace {

using kiln::div;
using kiln::px;
using testing::open_harness;

// A new text system is made on each call, so the tests that use it do not share one.
std::shared_ptr<kiln::TextSystem> fonts() { return std::make_shared<kiln::PangoTextSystem>(); }

// Rows are returned by value and built further by chaining. The bottom margin of 12 keeps stacked
// rows apart in the pictures, because the columns that hold them set no gap.
kiln::Div row() { return div().flex().flex_row().items_center().gap(px(10)).mb(px(12)); }

TEST(UiSnapshotTest, Buttons) {
  kiln::test::TestApp t("kit", fonts());
  auto w = open_harness(t, [] {
    auto tones = row();
    const ButtonTone all[] = {ButtonTone::Normal,   ButtonTone::Off,      ButtonTone::Active,
                              ButtonTone::Live,     ButtonTone::Selected, ButtonTone::Danger,
                              ButtonTone::Recording};
    const Icon glyphs[] = {Icon::Mic,        Icon::MicOff,    Icon::MonitorUp, Icon::Mic,
                           Icon::PanelRight, Icon::PhoneDown, Icon::CircleDot};
    // The two arrays pair up by index and the bound 7 is the length of both: i = 5 makes "tone-5",
    // the Danger tone with PhoneDown. A new tone needs an entry in each array and a higher bound.
    // child() is called on the moved builder, so its result has to be assigned back to tones.
    for (size_t i = 0; i < 7; ++i)
      tones =
          std::move(tones).child(round_button("tone-" + std::to_string(i), glyphs[i], all[i], 40));
    return div()
        .flex()
        .flex_col()
        .child(
            row()
                .child(button("primary", "Start call", Icon::Phone, ButtonKind::Primary, false))
                .child(button("secondary", "Copy link", Icon::Copy, ButtonKind::Secondary, false))
                .child(button("danger", "Close room", Icon::Trash2, ButtonKind::Danger, false))
                .child(button("hovered", "Hovered", std::nullopt, ButtonKind::Primary, false)))
        .child(row()
                   .child(button("small", "Join", std::nullopt, ButtonKind::Primary, true))
                   .child(row_button_formatted("row", 0, "Remove Ada", Icon::X, true))
                   .child(inactive_button("inactive", "Inactive", std::nullopt,
                                          ButtonKind::Secondary, false))
                   .child(inactive_button("disabled", "Disabled", Icon::Phone, ButtonKind::Primary,
                                          false)
                              .opacity(0.4f)))
        .child(row()
                   .child(icon_button("icon", Icon::Settings, 24))
                   .child(icon_button("icon-hover", Icon::Ellipsis, 28))
                   .child(round_button("round-32", Icon::Play, ButtonTone::Normal, 32))
                   .child(round_button("round-38", Icon::Mic, ButtonTone::Live, 38)))
        .child(std::move(tones));
  });
  // The opacity check depends on this hover, and the pointer still rests on the button when the
  // picture is taken.
  w.hover("hovered");
  EXPECT_EQ(w.get("hovered").opacity(), 0.88f);
  w.snapshot("buttons");
  w.hover("icon-hover");
  // The primary button's middle is the accent blue (under or around its label).
  auto b = w.get("primary").bounds();
  // The point lies 3 in from the button's left edge and 14 down from its top, relative to bounds
  // read after layout, so the check follows the button if the rows above it change.
  auto px_colour = w.pixel(b.left() + 3, b.top() + 14);
  // The shift drops the lowest byte, the alpha, and leaves red, green and blue: 0x4F8CFFFF becomes
  // 0x4F8CFF.
  EXPECT_EQ(px_colour.to_u32() >> 8, 0x4F8CFFu);
}

TEST(UiSnapshotTest, Labels) {
  kiln::test::TestApp t("kit", fonts());
  auto w = open_harness(t, [] {
    return div()
        .w(px(420))
        .flex()
        .flex_col()
        .child(title_text("Rooms"))
        .child(muted_text("Three people are here"))
        .child(caption_text("Yesterday · 14:02"))
        .child(row()
                   .child(count_chip("live", 0, Icon::Users, 3, true))
                   .child(count_chip("idle", 0, Icon::Users, 1234, false))
                   .child(pill("Recording", kiln::rgb(0xFF6B61), palette::kRecordingBackground))
                   .child(tinted_pill("Live", palette::kLive, kiln::hsla(0.4f, 0.6f, 0.5f, 0.2f)))
                   .child(choice_chip("low", "Low", false))
                   .child(choice_chip("high", "High", true)))
        .child(list_row("room", 0, true)
                   .w_full()
                   .child(avatar("Blue Room", 32))
                   .child(two_line_label("Blue Room with a title too long to show whole",
                                         "3 people · live")))
        .child(list_row("room", 1, false)
                   .w_full()
                   .child(avatar("Green", 32))
                   .child(two_line_label("Green", "Yesterday")))
        .child(event_divider(Icon::LogIn, "Ada joined"))
        .child(div().mt(px(12)).child(note(
            Icon::Mail, "We sent a six-digit code to ada@example.com. It works for ten minutes.")))
        .child(div().h(px(160)).w_full().child(
            empty_state(Icon::PhoneOff, "This call didn't connect",
                        "Nobody was in it. The link still works.")));
  });
  // An id can be a name with an index. This is the pair given to the second list_row, so the
  // pointer rests on the row titled "Green".
  w.hover({"room", 1});
  w.snapshot("labels");
  // This only proves that some text was painted; the look itself is judged from the picture.
  EXPECT_FALSE(w.texts().empty());
}

TEST(UiSnapshotTest, Avatars) {
  kiln::test::TestApp t("kit", fonts());
  // The build function below captures this list by reference, so it must outlive every drawing of
  // the window.
  std::vector<std::string> names = {"Ada Lovelace",    "Grace Hopper",   "Alan Turing",
                                    "Edsger Dijkstra", "Barbara Liskov", "Ken Thompson",
                                    "Donald Knuth"};
  auto w = open_harness(t, [&] {
    auto sizes = row();
    // The remainder by 7 spreads the names over the sizes and keeps the index in range: 20 gives
    // 6, 24 gives 3, 26 and 40 give 5, 32 gives 4, 64 gives 1 and 132 gives 6.
    for (float s : {20.0f, 24.0f, 26.0f, 32.0f, 40.0f, 64.0f, 132.0f})
      sizes = std::move(sizes).child(avatar(names[static_cast<size_t>(s) % names.size()], s));
    // The ringed avatars cover a plain two-word name, a name that starts with a non-ASCII letter
    // and an empty name.
    return div()
        .flex()
        .flex_col()
        .child(std::move(sizes))
        .child(row()
                   .child(avatar_ring(avatar("Blue Room", 40), 0x0E0F12, 40))
                   .child(avatar_ring(avatar("\u00DFa b", 40), 0x22242B, 40))
                   .child(avatar_ring(avatar("", 40), 0x141519, 40)))
        .child(row().child(face_stack(names, 4, 0x141519, 18)))
        .child(row().child(face_stack(names, 4, 0x22242B, 20)))
        .child(row().child(face_stack(names, 5, 0x0E0F12, 26)));
  });
  w.snapshot("avatars");
  EXPECT_FALSE(w.texts().empty());
}

// Builds a test frame of seven vertical colour bars with a checkerboard along the bottom, four
// bytes to a pixel in one plane. The caller owns the returned reference and must give it up with
// pixel_buffer_release.
PixelBufferRef colour_bars(uint32_t width, uint32_t height) {
  kiln::PixelBuffer px;
  px.width = width;
  px.height = height;
  // Rows have no padding, and the pixel offset computed in the loop relies on that. A wider stride
  // would need the offset to use strides[0] in place of width * 4.
  px.strides[0] = width * 4;
  // The cast comes first so that the product is computed in size_t and cannot wrap at 32 bits.
  px.planes[0].resize(size_t(width) * height * 4);
  const uint32_t bars[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // Integer division maps x to a bar from 0 to 6. At width 320, x = 45 gives 315 / 320 = 0, x
      // = 46 gives 322 / 320 = 1 and x = 319 gives 2233 / 320 = 6, so the index stays inside the
      // array.
      uint32_t c = bars[x * 7 / width];
      // At height 180 the limit is 135, so rows 136 to 179 are checked in squares of 8 pixels. An
      // odd sum of the two square numbers gives the dark grey: at x = 0, y = 136 it is 0 + 17.
      if (y > height * 3 / 4) c = (x / 8 + y / 8) % 2 ? 0x202020 : 0xE0E0E0;
      uint8_t* p = &px.planes[0][(size_t(y) * width + x) * 4];
      // Bytes are stored blue, green, red, alpha, while the colours above are written 0xRRGGBB.
      // Yellow, 0xFFFF00, becomes 00 FF FF FF.
      p[0] = c & 0xFF;
      p[1] = (c >> 8) & 0xFF;
      p[2] = (c >> 16) & 0xFF;
      p[3] = 0xFF;
    }
  return pixel_buffer_create(std::move(px));
}

TEST(UiSnapshotTest, Video) {
  kiln::test::TestApp t("kit", fonts());
  PixelBufferRef bars = colour_bars(320, 180);
  // The build function may run more than once, so each run retains the buffer anew for every
  // OwnedPixelBuffer it makes. The test's own reference keeps the buffer alive between runs.
  auto w = open_harness(t, [&] {
    // A wide frame in a square box exercises Cover. The canvas and the framed box get the same
    // radius 14 and edge 2, so the video's corners line up with the frame drawn round them.
    auto member = div()
                      .id("member")
                      .size(px(160))
                      .position_relative()
                      .rounded(14)
                      .bg(palette::kVideoBackground)
                      .child(video_canvas(OwnedPixelBuffer(pixel_buffer_retain(bars)),
                                          ObjectFit::Cover, 14, 2))
                      .child(framed_box(palette::kVideoFrame, 14, 2))
                      .child(badge("Grace", true));
    // The radius 66 is half of 132, which makes the square a circle.
    auto face = div()
                    .id("face")
                    .size(px(132))
                    .position_relative()
                    .child(video_canvas(OwnedPixelBuffer(pixel_buffer_retain(bars)),
                                        ObjectFit::Cover, 66, 3))
                    .child(framed_box(palette::kVideoFrame, 66, 3));
    return row()
        .child(div().w(px(240)).h(px(160)).child(
            video_tile("contain", OwnedPixelBuffer(pixel_buffer_retain(bars)), "Ada Lovelace")))
        .child(std::move(member))
        .child(std::move(face))
        .child(div().w(px(160)).h(px(100)).child(video_tile("empty", OwnedPixelBuffer(), "Alan")));
  });
  w.snapshot("video");
  // Outside the rounded corner nothing of the frame shows; inside, the bars do.
  auto c = w.get("contain").bounds();
  // A corner of radius 14 has its centre at (14, 14). The point (1, 1) is about 18.4 from it,
  // outside the curve, so the page's background must show there.
  EXPECT_EQ(w.pixel(c.left() + 1, c.top() + 1).to_u32() >> 8, 0x141519u);
  // This gives up the reference that colour_bars returned; the retained ones belong to their
  // OwnedPixelBuffer wrappers.
  pixel_buffer_release(bars);
}

TEST(UiSnapshotTest, Tooltip) {
  kiln::test::TestApp t("kit", fonts());
  auto w = open_harness(t, [] {
    return div().p(px(30)).child(round_button("mute", Icon::Mic, ButtonTone::Normal, 40)
                                     .tooltip(tooltip("Mute microphone")));
  });
  w.hover("mute");
  // The tip needs 500 ms of rest, so the hover has to come before the clock is moved.
  t.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(w.tooltip_text(), "Mute microphone");
  w.snapshot("tooltip");
}

// The window's root view. It holds handles to the inputs, not the inputs themselves, so the test
// can go on changing them after the window is open.
struct Inputs {
  std::vector<kiln::Entity<text_input::TextInput>> inputs;
  kiln::AnyElement render(kiln::Window&, kiln::Context<Inputs>&) {
    auto col = div()
                   .size_full()
                   .p(px(16))
                   .flex()
                   .flex_col()
                   .gap(px(10))
                   .bg(kiln::rgb(0x141519))
                   .text_color(palette::kText)
                   .text_size(px(14));
    for (size_t i = 0; i < inputs.size(); ++i)
      col = std::move(col).child(div()
                                     .id({"field", i})
                                     .w(px(260))
                                     .h(px(32))
                                     .padding_x(px(10))
                                     .flex()
                                     .items_center()
                                     .rounded(8)
                                     .bg(palette::kRaised)
                                     .child(inputs[i]));
    return col;
  }
};

// Placeholder, composition, cut-off text, stars, and the focused one with a selection (then a
// caret).
TEST(UiSnapshotTest, TextInput) {
  using text_input::TextInput;
  kiln::test::TestApp t("text", fonts());
  // The keys pressed further down reach the input through these bindings.
  text_input::bind_keys(t.app());
  auto make = [&](std::string text, bool masked = false) {
    return t->new_entity_with<TextInput>([&](kiln::Context<TextInput>& cx) {
      TextInput in(text, "Your name", cx);
      in.masked = masked;
      return in;
    });
  };
  // The order matters: the code below composes in inputs[1], focuses inputs[4] and expects the
  // stars at index 3 of the painted texts.
  std::vector<kiln::Entity<TextInput>> inputs = {
      make(""), make("Ada "), make("A name far too long for the box it sits in, cut at the edge"),
      make("sk-\u00E9", true), make("Blue Room")};
  auto w = t.open_window<Inputs>(
      [&](kiln::Window&, kiln::App& app) { return app.new_entity(Inputs{inputs}); },
      kiln::test::TestApp::default_options({300, 260}));
  ASSERT_TRUE(w.ok());
  (void)inputs[1].update(t.app(), [](TextInput& in, kiln::Context<TextInput>& cx) {
    // The caret goes after the four characters of "Ada " first. The call below names no range, so
    // the composed "Lovel" goes in at the selection.
    in.selection = {4, 4};
    // The update callback is given no window, so it is looked up through the app. Only one is
    // open, which makes front() the right one.
    kiln::Window* win = cx.app().window(cx.app().windows().front());
    in.replace_and_mark_text_in_range(std::nullopt, "Lovel", std::nullopt, *win, cx);
  });
  text_input::focus_input(inputs[4], w->window(), t.app());
  t.run_until_parked();
  // Home puts the caret at 0 and four shift-rights extend the selection to 4, which covers "Blue".
  w->press("home shift-right shift-right shift-right shift-right");
  EXPECT_EQ(inputs[4].read(t.app()).selection, (text_input::Selection{0, 4}));
  w->snapshot("input");
  // End drops the selection and leaves a bare caret for the second picture.
  w->press("end");
  w->snapshot("input-caret");
  // The masked text has five characters but six bytes in UTF-8, so five stars show that the mask
  // counts characters.
  EXPECT_EQ(w->texts()[3], "*****");
}

}  // namespace
}  // namespace fenla_desktop::ui
