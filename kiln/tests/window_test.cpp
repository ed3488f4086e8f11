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

struct Counter {
  int renders = 0;
  int value = 0;
  AnyElement render(Window&, Context<Counter>&) {
    ++renders;
    return div().id("root").size_full().child(std::to_string(value));
  }
};

base::Result<WindowHandle<Counter>> open_counter(test::TestApp& t) {
  return t->open_window<Counter>(test::TestApp::default_options(),
                                 [](Window&, App& app) { return app.new_entity(Counter{}); });
}

TEST(WindowTest, AnInjectedOpenFailureComesBackAsAnErrorAndLeavesNoWindow) {
  test::TestApp t;
  t.platform().fail_next_open_window(base::Error("no window server"));
  auto r = open_counter(t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "open window: no window server");
  EXPECT_TRUE(t->windows().empty());
  // The next one opens.
  EXPECT_TRUE(open_counter(t).ok());
  EXPECT_EQ(t->windows().size(), 1u);
}

TEST(WindowTest, ARemovedWindowAnswersWindowNotFoundAndFiresTheClosedObservers) {
  test::TestApp t;
  auto h = open_counter(t);
  ASSERT_TRUE(h.ok());
  std::vector<WindowId> closed;
  t->on_window_closed([&](WindowId id, App&) { closed.push_back(id); }).detach();
  auto view = *h->root(t.app());
  ASSERT_TRUE(h->remove(t.app()).ok());
  t.run_until_parked();

  EXPECT_EQ(closed, std::vector<WindowId>{h->window_id()});
  EXPECT_TRUE(t->windows().empty());
  EXPECT_EQ(t.platform().window(h->window_id()), nullptr);
  auto r = h->update(t.app(), [](Counter&, Window&, Context<Counter>&) { return 1; });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<WindowNotFound>());
  EXPECT_EQ(r.error().to_string(), "window not found");
  EXPECT_TRUE(h->remove(t.app()).error().is<WindowNotFound>());
  // The view is gone with it once nobody else holds it.
  auto weak = view.downgrade();
  view = Entity<Counter>();
  t.run_until_parked();
  EXPECT_TRUE(weak.is_released());
}

TEST(WindowTest, AWindowClosedByTheUserIsGoneUnlessShouldCloseRefuses) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "should-close refuses" : "no objection");
    test::TestApp t;
    auto h = open_counter(t);
    ASSERT_TRUE(h.ok());
    int closed = 0;
    t->on_window_closed([&](WindowId, App&) { ++closed; }).detach();
    (void)h->update(t.app(), [&](Counter&, Window& w, Context<Counter>&) {
      w.on_should_close([refuse](Window&, App&) { return !refuse; });
    });
    test::TestWindow tw(t, h->window_id());
    EXPECT_EQ(tw.request_close(), !refuse);
    EXPECT_EQ(closed, refuse ? 0 : 1);
    EXPECT_EQ(t->windows().size(), refuse ? 1u : 0u);
  }
}

TEST(WindowTest, ANotifyRedrawsOnlyTheWindowsThatDrewTheView) {
  test::TestApp t;
  auto a = open_counter(t);
  auto b = open_counter(t);
  ASSERT_TRUE(a.ok() && b.ok());
  auto root_a = *a->root(t.app());
  auto root_b = *b->root(t.app());
  test::TestWindow wa(t, a->window_id());
  t.run_until_parked();
  EXPECT_EQ(wa.texts(), std::vector<std::string>{"0"});
  int b_renders = root_b.read(t.app()).renders;
  root_a.update(t.app(), [](Counter& c, Context<Counter>& cx) {
    c.value = 5;
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_EQ(wa.texts(), std::vector<std::string>{"5"});
  EXPECT_EQ(root_b.read(t.app()).renders, b_renders);
  // Without a notify nothing is drawn again.
  int a_renders = root_a.read(t.app()).renders;
  t.run_until_parked();
  EXPECT_EQ(root_a.read(t.app()).renders, a_renders);
}

TEST(WindowTest, AfterQuitNoWindowOpens) {
  test::TestApp t;
  t->quit();
  auto r = open_counter(t);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<AppQuitting>());
  t.run_until_parked();
  EXPECT_TRUE(t.platform().quit_requested());
}

TEST(WindowTest, APromptIsAnsweredOnce) {
  test::TestApp t;
  auto h = open_counter(t);
  ASSERT_TRUE(h.ok());
  std::optional<size_t> chosen;
  auto task = t->spawn([&](AsyncApp cx) -> base::async::Task<void> {
    auto app = cx.app();
    auto answer = app->window(h->window_id())
                      ->prompt(PromptLevel::Warning, "Leave the call?", std::nullopt,
                               {PromptButton::ok("Leave"), PromptButton::cancel("Stay")});
    app.reset();
    auto r = co_await std::move(answer);
    if (r) chosen = *r;
  });
  t.run_until_parked();
  auto& pw = *t.platform().window(h->window_id());
  ASSERT_EQ(pw.pending_prompts().size(), 1u);
  EXPECT_EQ(pw.pending_prompts()[0].message, "Leave the call?");
  EXPECT_TRUE(pw.answer_prompt(1));
  t.run_until_parked();
  EXPECT_EQ(chosen, 1u);
  EXPECT_FALSE(pw.answer_prompt(0));
}

}  // namespace
}  // namespace kiln
