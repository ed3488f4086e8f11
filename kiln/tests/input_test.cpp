/*
 * Sends pointer, wheel and text input to a test window and checks what the listeners, styles,
 * scroll offsets, tooltips and focus make of it. A test builds its tree in a render function whose
 * listeners write to locals captured by reference, then acts on elements by id or at fixed points
 * and reads back the locals or the element as last drawn. Time moves only when a test advances the
 * clock, so delays are checked to the millisecond. The cases of a table run in a new app and
 * window, so hover, focus and scrolling do not leak from one to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiln/div.h"
#include "kiln/test/test_app.h"
#include "view_fixture.h"

namespace kiln {
namespace {

using namespace std::chrono_literals;
using kiln::testing::FnView;
using kiln::testing::open;
using Log = std::vector<std::string>;

// The two colours only have to differ, so that a background tells whether the hover style was
// applied.
constexpr Rgba kBase = rgb(0x202020);
constexpr Rgba kHover = rgb(0x3060C0);

TEST(ClickTest, AClickByIdFiresOnceWithItsClickCount) {
  test::TestApp t;
  std::vector<int> counts;
  auto w = open(t, [&](Window&, Context<FnView>&) {
    return div().size_full().child(div().id("button").w(px(80)).h(px(28)).on_click(
        [&](const ClickEvent& e, Window&, App&) { counts.push_back(e.click_count()); }));
  });
  w.click("button");
  EXPECT_EQ(counts, (std::vector<int>{1}));
  w.double_click("button");
  // The first 1 is from the single click above. A double click is two clicks, the first with count
  // 1 and the second with count 2, and the listener hears both.
  EXPECT_EQ(counts, (std::vector<int>{1, 1, 2}));
}

TEST(ClickTest, APressThatEndsElsewhereIsNoClick) {
  // The press is at (50, 20) on "a" in each row; only the place of the release varies.
  struct Row {
    const char* name;
    Point up_at;
    Log expected;
  };
  // "a" spans x 0..100, "b" x 200..300; both at y 0..40.
  const Row rows[] = {
      {"released over another clickable element", {250, 20}, {}},
      {"released over nothing", {150, 100}, {}},
      {"released over the same element", {60, 30}, {"a"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestApp t;
    Log clicks;
    auto w = open(t, [&](Window&, Context<FnView>&) {
      auto button = [&](const char* id) {
        // The id is captured by value because the listener runs long after this call has returned,
        // when a reference to the parameter would dangle.
        return div().id(id).w(px(100)).h(px(40)).on_click(
            [&clicks, id](const ClickEvent&, Window&, App&) { clicks.push_back(id); });
      };
      return div()
          .size_full()
          .flex_row()
          .gap(px(100))
          .items_start()
          .child(button("a"))
          .child(button("b"));
    });
    w.mouse_move({50, 20});
    w.mouse_down({50, 20});
    // The pointer travels to the release point before the button goes up, as a real drag would, so
    // hover has already changed by then.
    w.mouse_move(row.up_at);
    w.mouse_up(row.up_at);
    EXPECT_EQ(clicks, row.expected);
  }
}

TEST(ClickTest, ReleasesOutsideAnElementReachItsUpOutsideListenerOnly) {
  test::TestApp t;
  Log log;
  auto w = open(t, [&](Window&, Context<FnView>&) {
    return div().size_full().child(
        div()
            .id("menu")
            .w(px(100))
            .h(px(100))
            .on_mouse_up(MouseButton::Left,
                         [&](const MouseUpEvent&, Window&, App&) { log.push_back("up inside"); })
            .on_mouse_up_out(MouseButton::Left, [&](const MouseUpEvent&, Window&, App&) {
              log.push_back("up outside");
            }));
  });
  // The menu covers 0 to 100 both ways: the first click ends inside it and the second outside, and
  // each reaches one of the two listeners, not both.
  w.click_at({50, 50});
  w.click_at({300, 200});
  EXPECT_EQ(log, (Log{"up inside", "up outside"}));
  // Window-wide listeners hear everything until their subscription goes.
  int heard = 0;
  auto sub = w.window().on_window_mouse_event(
      [&](const PlatformInput& in, DispatchPhase phase, Window&, App&) {
        // The listener is handed other mouse events and other dispatch phases too; counting only
        // presses in the bubble phase gives one per click.
        if (phase == DispatchPhase::Bubble && std::holds_alternative<MouseDownEvent>(in)) ++heard;
      });
  w.click_at({300, 200});
  // Assigning an empty subscription destroys the one held, which removes the listener, so the next
  // click leaves the count at 1.
  sub = Subscription();
  w.click_at({300, 200});
  EXPECT_EQ(heard, 1);
}

TEST(HoverTest, HoverStyleOnlyWhileHoveredAndNoneOnAnInactiveButton) {
  for (bool active : {true, false}) {
    SCOPED_TRACE(active ? "active button" : "inactive button");
    test::TestApp t;
    auto w = open(t, [&](Window&, Context<FnView>&) {
      return div().size_full().p(px(20)).child(
          div().id("button").w(px(100)).h(px(28)).bg(kBase).when(active, [](Div&& d) -> Div {
            // The cursor and the hover style are added together, so an inactive button has neither
            // and the pointer over it stays an arrow.
            return std::move(d).cursor_pointer().hover(
                [](StylePatch s) { return std::move(s).bg(kHover); });
          }));
    });
    EXPECT_EQ(w.get("button").background(), kBase);
    EXPECT_FALSE(w.get("button").hovered);
    w.hover("button");
    EXPECT_EQ(w.get("button").background(), active ? kHover : kBase);
    EXPECT_EQ(t.platform().cursor_style(), active ? std::optional(CursorStyle::PointingHand)
                                                  : std::optional(CursorStyle::Arrow));
    w.mouse_move({300, 200});
    EXPECT_EQ(w.get("button").background(), kBase);
    // Leaving the window from over the button ends its hover too.
    w.hover("button");
    // No move to another place comes first here: the exit alone has to clear the hover.
    w.mouse_exit();
    EXPECT_EQ(w.get("button").background(), kBase);
    EXPECT_FALSE(w.get("button").hovered);
  }
}

TEST(HoverTest, ACursorFromTheHoverStyleShowsWhileHovered) {
  test::TestApp t;
  auto w = open(t, [&](Window&, Context<FnView>&) {
    // The cursor is set in the hover patch and not on the element itself, so it has to be resolved
    // from the style that applies while hovered.
    return div().size_full().p(px(20)).child(div().id("knob").w(px(40)).h(px(40)).hover(
        [](StylePatch s) { return std::move(s).cursor(CursorStyle::OpenHand); }));
  });
  w.hover("knob");
  EXPECT_EQ(t.platform().cursor_style(), std::optional(CursorStyle::OpenHand));
  w.mouse_move({300, 200});
  EXPECT_EQ(t.platform().cursor_style(), std::optional(CursorStyle::Arrow));
}

TEST(HoverTest, GroupHoverStylesAChildWhileThePointerIsAnywhereOnTheRow) {
  test::TestApp t;
  auto w = open(t, [&](Window&, Context<FnView>&) {
    // Both rows use the same group name, and the index in the ids keeps their elements apart. A
    // child must follow the row that encloses it, not just any group of that name.
    auto row = [](size_t i) {
      return div()
          .id({"row", i})
          .group("list_row")
          .flex_row()
          .w(px(300))
          .h(px(30))
          .child(div().w(px(200)).h(px(30)))
          .child(
              div()
                  .id({"action", i})
                  .w(px(20))
                  .h(px(20))
                  .bg(transparent_black())
                  .group_hover("list_row", [](StylePatch s) { return std::move(s).bg(kHover); }));
    };
    return div().size_full().flex_col().child(row(0)).child(row(1));
  });
  // Starts right of the rows, which end at x 300, so that neither group is hovered.
  w.mouse_move({350, 200});
  EXPECT_EQ(w.get(ElementId("action", 0)).background(), transparent_black());
  w.mouse_move({50, 15});  // over row 0's left part, not over its action
  EXPECT_EQ(w.get(ElementId("action", 0)).background(), kHover);
  EXPECT_EQ(w.get(ElementId("action", 1)).background(), transparent_black());
  // Row 1 spans y 30 to 60. Moving there must both clear the style in row 0 and set it in row 1.
  w.mouse_move({50, 45});
  EXPECT_EQ(w.get(ElementId("action", 0)).background(), transparent_black());
  EXPECT_EQ(w.get(ElementId("action", 1)).background(), kHover);
}

TEST(OcclusionTest, AnOccludingOverlayTakesTheClicksAndTheHoverMeantForWhatLiesBelow) {
  for (bool overlay : {false, true}) {
    SCOPED_TRACE(overlay ? "with the overlay" : "without it");
    test::TestApp t;
    Log clicks;
    auto w = open(t, [&](Window&, Context<FnView>&) {
      return div()
          .size_full()
          .child(
              div()
                  .id("below")
                  .w(px(100))
                  .h(px(40))
                  .hover([](StylePatch s) { return std::move(s).bg(kHover); })
                  .on_click([&](const ClickEvent&, Window&, App&) { clicks.push_back("below"); }))
          .when(overlay, [&](Div&& d) -> Div {
            // Absolute with zero insets, the overlay covers the whole window without shifting
            // "below", so the same point is clicked in both cases. As the later child it lies on
            // top.
            return std::move(d).child(
                div().id("overlay").absolute().inset(px(0)).occlude().on_click(
                    [&](const ClickEvent&, Window&, App&) { clicks.push_back("overlay"); }));
          });
    });
    // The click goes to the place where "below" is, not straight to its listener, so whatever
    // occludes that place receives it.
    w.click("below");
    EXPECT_EQ(clicks, overlay ? Log{"overlay"} : Log{"below"});
    EXPECT_EQ(w.get("below").hovered, !overlay);
  }
}

TEST(ScrollTest, WheelScrollsInPixelsAndLinesClampedAtBothEnds) {
  // A 100 px body over ten 30 px rows: it scrolls 0..200. A line is 20 px.
  struct Step {
    // Negative deltas scroll down, while the offset counts how far down the content has gone and
    // is never negative.
    ScrollDelta delta;
    Pixels offset;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"pixels down", {{ScrollDelta::pixels({0, -50}), 50}}},
      {"lines down", {{ScrollDelta::lines({0, -3}), 60}}},
      {"pixels past the end stop at the end",
       {{ScrollDelta::pixels({0, -150}), 150}, {ScrollDelta::pixels({0, -1000}), 200}}},
      {"up past the start stops at the start",
       {{ScrollDelta::lines({0, -2}), 40}, {ScrollDelta::lines({0, 5}), 0}}},
      {"up at the start stays", {{ScrollDelta::pixels({0, 30}), 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestApp t;
    auto w = open(t, [&](Window&, Context<FnView>&) {
      std::vector<AnyElement> items;
      // The rows must not shrink: squeezed into the 100 px body, they would leave nothing to
      // scroll.
      for (size_t i = 0; i < 10; ++i)
        items.push_back(div().id({"item", i}).h(px(30)).flex_shrink_0());
      return div().size_full().flex_col().child(
          div().id("body").h(px(100)).flex_col().overflow_y_scroll().children(std::move(items)));
    });
    // Steps build on one another, and the offset is the total after the step. From 150, a further
    // 1000 px stops at 300 - 100 = 200; from 40, five lines up would be -60 and stop at 0.
    for (const auto& step : row.steps) {
      w.scroll("body", step.delta);
      // The body is at the top of the window, so the first row's y is the offset negated.
      EXPECT_FLOAT_EQ(w.get(ElementId("item", 0)).bounds().origin.y, -step.offset);
    }
  }
}

// The view shown as a tooltip. Its id lets a test find the box and read where it was placed.
struct Tip {
  std::string text;
  AnyElement render(Window&, Context<Tip>&) { return div().id("tip").p(px(4)).child(text); }
};

TEST(ScrollTest, AScrollingBodyInAColumnTakesTheRemainingHeightAndScrollsItsOverflow) {
  test::TestApp t;
  auto w = open(t, [&](Window&, Context<FnView>&) {
    std::vector<AnyElement> items;
    for (size_t i = 0; i < 20; ++i)
      items.push_back(div().id({"item", i}).h(px(30)).flex_shrink_0());
    // The header keeps its 50 px and flex_1 gives the body the rest. The zero minimum height lets
    // the body be smaller than its rows; held to their 600 px, it would run past the window and
    // have nothing to scroll.
    return div()
        .size_full()
        .flex_col()
        .child(div().id("header").h(px(50)).flex_shrink_0())
        .child(div().id("body").flex_1().min_h(px(0)).flex_col().overflow_y_scroll().children(
            std::move(items)));
  });
  EXPECT_EQ(w.get("body").bounds(), (Bounds{{0, 50}, {400, 250}}));
  // 600 px of rows in 250: it scrolls up to 350.
  w.scroll("body", ScrollDelta::pixels({0, -1000}));
  // At the end of the scroll, the last row's bottom meets the body's bottom at 300.
  EXPECT_FLOAT_EQ(w.get(ElementId("item", 19)).bounds().bottom(), 300);
  EXPECT_FLOAT_EQ(w.get(ElementId("item", 0)).bounds().top(), 50 - 350);
}

TEST(TooltipTest, ATooltipShowsAfter500MsOfRestAndGoesWhenThePointerLeaves) {
  test::TestApp t;
  int built = 0;
  // A weak handle, so that the test does not itself keep alive the view whose release it checks.
  std::optional<WeakEntity<Tip>> shown;
  auto w = open(t, [&](Window&, Context<FnView>&) {
    return div().size_full().child(
        div().id("mic").w(px(40)).h(px(40)).tooltip([&](Window&, App& app) {
          // Counts the builds, to show that redraws and passing time do not build the tooltip
          // again while it is up.
          ++built;
          auto tip = app.new_entity(Tip{"Mute microphone"});
          shown = tip.downgrade();
          return AnyView::from(tip);
        }));
  });
  w.mouse_move({10, 10});
  t.advance(300ms);
  w.mouse_move({12, 12});  // moving again restarts the wait
  // By now 799 ms have passed since the pointer first came over the element. A wait that did not
  // restart with the second move would have ended already.
  t.advance(499ms);
  EXPECT_EQ(w.tooltip_text(), "");
  t.advance(1ms);
  EXPECT_EQ(w.tooltip_text(), "Mute microphone");
  // Near the pointer, inside the window; built once for as long as it is shown.
  t.advance(2s);
  EXPECT_EQ(built, 1);
  w.mouse_move({200, 200});
  EXPECT_EQ(w.tooltip_text(), "");
  // A timer left over from the earlier rest would bring the tooltip back within this second.
  t.advance(1s);
  EXPECT_EQ(w.tooltip_text(), "");
  // Its view went with it.
  ASSERT_TRUE(shown.has_value());
  // The app and window are still alive, so a release here means that hiding the tooltip let go of
  // its view.
  EXPECT_TRUE(shown->is_released());
}

TEST(TooltipTest, ATooltipNearTheWindowsCornerStaysInsideTheWindow) {
  test::TestApp t;
  auto w = open(t, [&](Window&, Context<FnView>&) {
    return div().size_full().child(
        div().id("corner").absolute().right(px(0)).bottom(px(0)).w(px(40)).h(px(40)).tooltip(
            [](Window&, App& app) {
              return AnyView::from(app.new_entity(Tip{"Leave the call"}));
            }));
  });
  // Five points from both edges, where a box placed below and to the right of the pointer would
  // run outside the window and has to be moved in.
  w.mouse_move({395, 295});
  t.advance(500ms);
  auto tip = w.get("tip").bounds();
  // An empty box would pass the four edge checks without proving anything.
  EXPECT_GT(tip.size.width, 0);
  EXPECT_LE(tip.right(), 400);
  EXPECT_LE(tip.bottom(), 300);
  EXPECT_GE(tip.left(), 0);
  EXPECT_GE(tip.top(), 0);
}

TEST(PropagationTest, StopPropagationEndsTheBubbleAtTheHandlerThatCalledIt) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "inner stops" : "inner lets it bubble");
    test::TestApp t;
    Log log;
    auto w = open(t, [&](Window&, Context<FnView>& cx) {
      return div()
          .id("outer")
          .size_full()
          .on_mouse_down(MouseButton::Left,
                         [&](const MouseDownEvent&, Window&, App&) { log.push_back("outer"); })
          .child(div().id("inner").w(px(50)).h(px(50)).on_mouse_down(
              MouseButton::Left, [&, stop](const MouseDownEvent&, Window&, App& app) {
                log.push_back("inner");
                // Stopping is asked of the app during dispatch. The event reaches the inner
                // element first, so only the outer handler can be skipped.
                if (stop) app.stop_propagation();
              }));
    });
    w.click("inner");
    EXPECT_EQ(log, stop ? Log{"inner"} : (Log{"inner", "outer"}));
  }
}

// Records the text it is given; registered for the frame by the element that has focus.
class RecordingInput final : public InputHandler {
 public:
  // The string is borrowed, not owned, and must outlive the handler.
  explicit RecordingInput(std::string* into) : into_(into) {}
  std::optional<Utf16Selection> selected_text_range(bool) override { return std::nullopt; }
  std::optional<Utf16Range> marked_text_range() override { return std::nullopt; }
  // Answers with the whole text whatever range is asked for; the tests type only at the end and do
  // not depend on ranges.
  std::optional<std::string> text_for_range(Utf16Range, std::optional<Utf16Range>&) override {
    return *into_;
  }
  // The range is ignored and the text appended, so the string is the record of what was typed, in
  // order.
  void replace_text_in_range(std::optional<Utf16Range>, std::string_view text) override {
    *into_ += text;
  }
  // Marked text is dropped, so only text that is committed reaches the record.
  void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view,
                                      std::optional<Utf16Range>) override {}
  void unmark_text() override {}
  std::optional<Bounds> bounds_for_range(Utf16Range) override { return std::nullopt; }
  std::optional<size_t> character_index_for_point(Point) override { return std::nullopt; }

 private:
  std::string* into_;
};

// A text field reduced to what focus needs: it offers its input handler while painted.
class InputProbe final : public Element {
 public:
  InputProbe(FocusHandle focus, std::string* into) : focus_(std::move(focus)), into_(into) {}
  // A leaf of fixed size with no children: it gives the focusable parent an area that can be
  // clicked.
  LayoutId request_layout(Window& w, App&) override {
    Style s;
    s.width = px(100);
    s.height = px(24);
    return w.layout_engine().request_layout(s, {});
  }
  void paint(Bounds, Window& w, App&) override {
    // A new handler is made at each paint and handed over to the window, tied to this focus
    // handle. Both probes offer theirs in the same frame, and focus decides which one gets the
    // text. What was typed survives the handlers because it lives in the string outside.
    w.handle_input(focus_, std::make_unique<RecordingInput>(into_));
  }

 private:
  FocusHandle focus_;
  std::string* into_;
};

TEST(FocusTest, AClickOnAFocusableElementMovesFocusTheContextStackAndTheTypedText) {
  test::TestApp t;
  FocusHandle first = FocusHandle::create(), second = FocusHandle::create();
  std::string typed_first, typed_second;
  auto w = open(t, [&](Window&, Context<FnView>&) {
    return div()
        .key_context("Home")
        .size_full()
        .flex_col()
        .child(div()
                   .id("first")
                   .key_context("TextInput")
                   .track_focus(first)
                   .child(InputProbe(first, &typed_first)))
        .child(div()
                   .id("second")
                   .key_context("SharePicker")
                   .track_focus(second)
                   .child(InputProbe(second, &typed_second)));
  });
  // Reports whether the contexts Home, TextInput and SharePicker, in that order, are on the stack
  // now.
  auto stack = [&] {
    std::vector<bool> out;
    for (const char* id : {"Home", "TextInput", "SharePicker"}) {
      bool found = false;
      for (auto& c : w.window().context_stack()) found = found || c.contains(id);
      out.push_back(found);
    }
    return out;
  };
  // With nothing focused, no handler takes the text and type_text says so.
  EXPECT_FALSE(w.type_text("lost"));
  // Even Home is absent: the root's context counts only when focus is somewhere inside the root.
  EXPECT_EQ(stack(), (std::vector<bool>{false, false, false}));

  w.click("first");
  EXPECT_TRUE(w.get("first").focused);
  EXPECT_FALSE(w.get("second").focused);
  // The stack holds the contexts from the root down to the focused element, so the sibling's
  // context stays out.
  EXPECT_EQ(stack(), (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(w.type_text("hé"));

  w.click("second");
  EXPECT_TRUE(w.get("second").focused);
  EXPECT_EQ(stack(), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(w.type_text("yo"));

  // Each string holds only what was typed while its own field had focus, and "lost" has reached
  // neither.
  EXPECT_EQ(typed_first, "hé");
  EXPECT_EQ(typed_second, "yo");
}

}  // namespace
}  // namespace kiln
