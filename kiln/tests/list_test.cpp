#include "kiln/list.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kiln/test/test_app.h"
#include "view_fixture.h"

namespace kiln {
namespace {

// A transcript-like list: rows of 20 px in a 200 px body, overdraw 400 px, following its end.
struct Feed {
  size_t rows = 100;
  Pixels margin_top = 0, margin_bottom = 0;  // of every row
  ListState state{100, ListAlignment::Top, 400};
  std::set<size_t> rendered;  // this frame's renders
  AnyElement render(Window&, Context<Feed>& cx) {
    rendered.clear();
    auto me = cx.weak_entity();
    return div()
        .id("window")
        .size_full()
        .flex_col()
        .child(div().h(px(50)))
        .child(div().id("body").h(px(200)).flex_col().child(
            list(state, [this](size_t ix, Window&, App&) -> AnyElement {
              rendered.insert(ix);
              return div()
                  .id({"row", ix})
                  .h(px(20))
                  .mt(px(margin_top))
                  .mb(px(margin_bottom))
                  .child("line " + std::to_string(ix));
            }).flex_1()));
  }
  // The transcript's insert: a splice, then a notify.
  void add_row(size_t at, Context<Feed>& cx) {
    ++rows;
    state.splice(at, at, 1);
    cx.notify();
  }
};

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h =
        t_->open_window<Feed>(test::TestApp::default_options({400, 300}), [](Window&, App& app) {
          Feed f;
          f.state.set_follow_tail(true);
          f.state.scroll_to({f.rows, 0});
          return app.new_entity(std::move(f));
        });
    ASSERT_TRUE(h.ok());
    feed_ = *h->root(t_.app());
    w_.emplace(t_, h->window_id());
    t_.run_until_parked();
  }
  const Feed& feed() { return feed_.read(t_.app()); }
  Bounds row(size_t i) { return w_->get(ElementId("row", i)).bounds(); }
  std::set<size_t> range(size_t from, size_t to) {
    std::set<size_t> s;
    for (size_t i = from; i < to; ++i) s.insert(i);
    return s;
  }

  test::TestApp t_;
  Entity<Feed> feed_;
  std::optional<test::TestWindow> w_;
};

TEST_F(ListTest, AFollowListOpensAtItsLastItemAndRendersOnlyTheViewAndTheOverdraw) {
  // The body spans y 50..250: the last row ends at its bottom.
  EXPECT_FLOAT_EQ(row(99).bottom(), 250);
  EXPECT_FLOAT_EQ(row(90).top(), 50);
  // Ten rows in view and 400 px (twenty rows) of overdraw above; nothing below the end.
  EXPECT_EQ(feed().rendered, range(70, 100));
  EXPECT_FALSE(w_->find(ElementId("row", 69)).has_value());
  EXPECT_TRUE(feed().state.is_following_tail());
}

TEST_F(ListTest, SplicedItemsKeepAFollowingListAtItsEndAndAreTheOnlyOnesMeasured) {
  size_t measured = feed().state.measured_items();
  feed_.update(t_.app(), [](Feed& f, Context<Feed>& cx) { f.add_row(f.rows, cx); });
  t_.run_until_parked();
  EXPECT_FLOAT_EQ(row(100).bottom(), 250);
  EXPECT_EQ(feed().rendered, range(71, 101));
  EXPECT_EQ(feed().state.measured_items(), measured + 1);

  // An entry inserted in the middle (an earlier time) is measured alone too.
  feed_.update(t_.app(), [](Feed& f, Context<Feed>& cx) { f.add_row(95, cx); });
  t_.run_until_parked();
  EXPECT_EQ(feed().state.measured_items(), measured + 2);
  EXPECT_FLOAT_EQ(row(101).bottom(), 250);
}

TEST_F(ListTest, AListScrolledUpStaysWhereItIsAsItemsArriveAndWheelsAreClamped) {
  w_->scroll("body", ScrollDelta::pixels({0, 100}));  // up by five rows
  EXPECT_FLOAT_EQ(row(94).bottom(), 250);
  EXPECT_FALSE(feed().state.is_following_tail());
  feed_.update(t_.app(), [](Feed& f, Context<Feed>& cx) { f.add_row(f.rows, cx); });
  t_.run_until_parked();
  EXPECT_FLOAT_EQ(row(94).bottom(), 250);

  // Far down stops at the new end, and following resumes there.
  w_->scroll("body", ScrollDelta::lines({0, -100}));
  EXPECT_FLOAT_EQ(row(100).bottom(), 250);
  EXPECT_TRUE(feed().state.is_following_tail());
  // Far up stops at the first row.
  w_->scroll("body", ScrollDelta::pixels({0, 100000}));
  EXPECT_FLOAT_EQ(row(0).top(), 50);
}

// Rows with margins (an event divider's space above it) stack by their margin boxes: no row
// reaches into the one before, and the last one's bottom margin stays inside the body.
TEST_F(ListTest, RowMarginsAreSpaceBetweenRowsNotOverlap) {
  struct Row {
    const char* name;
    Pixels top, bottom;
  };
  const Row rows[] = {{"top margin", 14, 0}, {"bottom margin", 0, 6}, {"both", 14, 6}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = t_->open_window<Feed>(test::TestApp::default_options({400, 300}),
                                   [&](Window&, App& app) {
                                     Feed f;
                                     f.margin_top = r.top;
                                     f.margin_bottom = r.bottom;
                                     f.state.set_follow_tail(true);
                                     f.state.scroll_to({f.rows, 0});
                                     return app.new_entity(std::move(f));
                                   });
    ASSERT_TRUE(h.ok());
    test::TestWindow w(t_, h->window_id());
    t_.run_until_parked();
    auto at = [&](size_t i) { return w.get(ElementId("row", i)).bounds(); };
    for (size_t i = 95; i < 99; ++i)
      EXPECT_FLOAT_EQ(at(i + 1).top() - at(i).bottom(), r.bottom + r.top) << "row " << i;
    EXPECT_FLOAT_EQ(at(99).bottom() + r.bottom, 250) << "the last row ends at the body's end";
    EXPECT_FLOAT_EQ(at(99).size.height, 20);
  }
}

}  // namespace
}  // namespace kiln
