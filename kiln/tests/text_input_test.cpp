/*
 * Drives a text field the way a platform input method would and checks what reaches the view.
 * FieldLine hands the window an ElementInputHandler while painting. Requests made through it end
 * up in Field, which logs the ranges it is given and edits its text. The first test needs a click
 * before typing, since no handler answers until the field has focus. The second builds handlers
 * directly and takes away first the view, then the window.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiln/div.h"
#include "kiln/input.h"
#include "kiln/test/test_app.h"

namespace kiln {
namespace {

// The framework side of a text field: it keeps its text and what the platform asked of it.
struct Field {
  std::string text;
  // Filled by text_for_range and replace_text_in_range alone, in call order, so back() is the
  // latest range that either of them was given.
  std::vector<std::optional<Utf16Range>> ranges;
  FocusHandle focus = FocusHandle::create();

  AnyElement render(Window&, Context<Field>& cx);

  std::optional<Utf16Selection> selected_text_range(bool, Window&, Context<Field>&) {
    return Utf16Selection{{text.size(), text.size()}, false};
  }
  std::optional<Utf16Range> marked_text_range(Window&, Context<Field>&) { return std::nullopt; }
  std::optional<std::string> text_for_range(Utf16Range r, std::optional<Utf16Range>& adjusted,
                                            Window&, Context<Field>&) {
    ranges.push_back(r);
    adjusted = r;
    return text;
  }
  void replace_text_in_range(std::optional<Utf16Range> r, std::string_view t, Window&,
                             Context<Field>& cx) {
    ranges.push_back(r);
    // Only the end is checked, so a start no greater than the end is counted on. With no range, or
    // one that ends past the text, the new text is appended.
    if (r && r->end <= text.size()) {
      text.replace(r->start, r->length(), t);
    } else {
      text += t;
    }
    cx.notify();
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view,
                                      std::optional<Utf16Range>, Window&, Context<Field>&) {}
  void unmark_text(Window&, Context<Field>&) {}
  // Gives back the whole element whatever the range, which lets a test read the painted position
  // from the result.
  std::optional<Bounds> bounds_for_range(Utf16Range, Bounds element, Window&, Context<Field>&) {
    return element;
  }
  std::optional<size_t> character_index_for_point(Point, Window&, Context<Field>&) { return 0; }
};

// The field's custom element: it offers the field's input while the field has focus.
class FieldLine final : public Element {
 public:
  FieldLine(WeakEntity<Field> field, FocusHandle focus)
      : field_(std::move(field)), focus_(std::move(focus)) {}
  LayoutId request_layout(Window& w, App&) override {
    Style s;
    s.width = px(200);
    s.height = px(24);
    return w.layout_engine().request_layout(s, {});
  }
  // The handler carries the painted bounds, so it is made here, where they are known, and not in
  // request_layout.
  void paint(Bounds bounds, Window& w, App& app) override {
    w.handle_input(focus_,
                   std::make_unique<ElementInputHandler<Field>>(app, w.id(), field_, bounds));
  }

 private:
  WeakEntity<Field> field_;
  FocusHandle focus_;
};

AnyElement Field::render(Window&, Context<Field>& cx) {
  // The div and the line share one focus handle, so a click that focuses the div also makes the
  // line's input handler the active one.
  return div().id("field").track_focus(focus).p(px(10)).child(FieldLine(cx.weak_entity(), focus));
}

TEST(TextInputTest, PlatformRequestsReachTheFocusedFieldWithRangesInOrder) {
  test::TestApp t;
  auto h = t->open_window<Field>(test::TestApp::default_options(),
                                 [](Window&, App& app) { return app.new_entity(Field{}); });
  ASSERT_TRUE(h.ok());
  test::TestWindow w(t, h->window_id());
  auto field = *h->root(t.app());
  EXPECT_FALSE(w.type_text("x"));  // not focused yet: no handler
  w.click("field");
  EXPECT_TRUE(w.type_text("héllo"));
  EXPECT_EQ(field.read(t.app()).text, "héllo");

  // A reversed range from the platform reaches the view turned round.
  std::optional<Bounds> caret;
  ASSERT_TRUE(w.platform().with_input_handler([&](InputHandler& in) {
    // {4, 0} arrives as {0, 4}. Field applies the offsets to the bytes of its string: "h", the two
    // bytes of "é" and the first "l" go, and "J" before the remaining "lo" gives "Jlo".
    in.replace_text_in_range(Utf16Range{4, 0}, "J");
    caret = in.bounds_for_range({0, 1});
  }));
  t.run_until_parked();
  EXPECT_EQ(field.read(t.app()).ranges.back(), (Utf16Range{0, 4}));
  EXPECT_EQ(field.read(t.app()).text, "Jlo");
  // The element's bounds come along: the field's padding puts the line at (10, 10).
  ASSERT_TRUE(caret.has_value());
  EXPECT_EQ(caret->origin, (Point{10, 10}));
}

TEST(TextInputTest, RequestsForAViewThatIsGoneAnswerNothing) {
  test::TestApp t;
  auto h = t->open_window<Field>(test::TestApp::default_options(),
                                 [](Window&, App& app) { return app.new_entity(Field{}); });
  ASSERT_TRUE(h.ok());
  auto gone = t->new_entity(Field{});
  ElementInputHandler<Field> handler(t.app(), h->window_id(), gone.downgrade(), {});
  // Drops the only strong handle while the window stays open, so the empty answers below come from
  // the missing view alone.
  gone = Entity<Field>();
  t.run_until_parked();
  // A live Field always returns a selection, so an empty result shows that the call never reached
  // one.
  EXPECT_FALSE(handler.selected_text_range(false).has_value());
  std::optional<Utf16Range> adjusted;
  EXPECT_FALSE(handler.text_for_range({0, 1}, adjusted).has_value());
  handler.replace_text_in_range(std::nullopt, "ignored");
  // A window that is gone answers nothing either.
  auto field = *h->root(t.app());
  // The reverse case: field still holds the view alive while its window is removed.
  ElementInputHandler<Field> closed(t.app(), h->window_id(), field.downgrade(), {});
  ASSERT_TRUE(h->remove(t.app()).ok());
  t.run_until_parked();
  EXPECT_FALSE(closed.character_index_for_point({0, 0}).has_value());
}

}  // namespace
}  // namespace kiln
