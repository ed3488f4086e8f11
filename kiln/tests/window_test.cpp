/*
 * Drives windows of a headless test app through opening, drawing, input, prompts and closing, and
 * checks what the app, the platform and the views report afterwards. Small views count their
 * renders or show their state as text, so a redraw can be seen from outside. A test usually opens
 * a window through the app, gets back a result holding a handle, and wraps the window's id in a
 * `TestWindow` to send input and read text. Changes go in through entity updates that call
 * `notify`; `run_until_parked` then lets the queued work and drawing settle, so it has to come
 * before render counts are compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiln/canvas.h"
#include "kiln/div.h"
#include "kiln/test/test_app.h"
#include "view_fixture.h"

namespace kiln {
namespace {

using namespace std::chrono_literals;
using kiln::testing::FnView;

// `renders` goes up on each call of `render`, which lets a test tell a fresh draw from an
// untouched window even when the text stays the same. `value` is the only text shown.
struct Counter {
  int renders = 0;
  int value = 0;
  AnyElement render(Window&, Context<Counter>&) {
    ++renders;
    return div().id("root").size_full().child(std::to_string(value));
  }
};

// Hands back the result unchecked, so tests of a failing open can look at the error; the others
// assert `ok()` before they use the handle.
base::Result<WindowHandle<Counter>> open_counter(test::TestApp& t) {
  return t->open_window<Counter>(test::TestApp::default_options(),
                                 [](Window&, App& app) { return app.new_entity(Counter{}); });
}

TEST(WindowTest, AnInjectedOpenFailureComesBackAsAnErrorAndLeavesNoWindow) {
  test::TestApp t;
  t.platform().fail_next_open_window(base::Error("no window server"));
  auto r = open_counter(t);
  ASSERT_FALSE(r.ok());
  // The platform's own message comes back behind an "open window: " prefix, so the caller sees
  // which step failed as well as why.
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
  // Taken while the window still exists, since the handle answers with an error after the removal.
  // This strong reference also keeps the view alive until it is dropped on purpose further down.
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
  // Removing a second time is an ordinary error of the same type, not a crash.
  EXPECT_TRUE(h->remove(t.app()).error().is<WindowNotFound>());
  // The view is gone with it once nobody else holds it.
  auto weak = view.downgrade();
  // Assigning an empty entity drops the test's strong reference. The weak one had to be made
  // first, as it is what shows the release afterwards.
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
      // The callback answers whether the window may close, hence the negation: with `refuse` true
      // it returns false, `request_close` reports false, no observer runs and one window stays.
      w.on_should_close([refuse](Window&, App&) { return !refuse; });
    });
    test::TestWindow tw(t, h->window_id());
    EXPECT_EQ(tw.request_close(), !refuse);
    // Checked without running the queue first: the observers have already been called when
    // `request_close` returns.
    EXPECT_EQ(closed, refuse ? 0 : 1);
    EXPECT_EQ(t->windows().size(), refuse ? 1u : 0u);
  }
}

// A "Close" button: the window goes from inside its own click (and key) dispatch.
struct Closer {
  AnyElement render(Window&, Context<Closer>&) {
    // The button fills the whole window, and its handler removes the window while the click is
    // still being dispatched to it.
    return div().id("root").size_full().child(
        div().id("close").size_full().on_click(
            [](const ClickEvent&, Window& w, App&) { w.remove_window(); }));
  }
};

TEST(WindowTest, AWindowClosingItselfFromItsOwnClickOutlivesTheDispatch) {
  test::TestApp t;
  auto h = t->open_window<Closer>(test::TestApp::default_options(),
                                  [](Window&, App& app) { return app.new_entity(Closer{}); });
  ASSERT_TRUE(h.ok());
  int closed = 0;
  t->on_window_closed([&](WindowId, App&) { ++closed; }).detach();
  t.run_until_parked();
  test::TestWindow tw(t, h->window_id());
  tw.click("close");
  EXPECT_EQ(closed, 1) << "observers hear of it at once";
  EXPECT_TRUE(t->windows().empty());
  t.run_until_parked();
  EXPECT_EQ(t.platform().window(h->window_id()), nullptr) << "destroyed on a later turn";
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
  // Read after the queue has settled, so the draws caused by opening are already counted and a
  // later difference could only come from the notify on the other view.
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

// A step deferred from a render runs while the frame is still drawn; the change it makes must
// reach the screen on the next frame, not wait for an unrelated one.
struct Opener {
  // `armed` lets the test choose which render defers the step, and `opened` stops later renders
  // from deferring it again.
  bool armed = false;
  bool opened = false;
  int renders = 0;
  AnyElement render(Window&, Context<Opener>& cx) {
    ++renders;
    if (armed && !opened) {
      // The deferred step holds the view weakly, so it does not keep it alive; if the view is gone
      // by then, `upgrade` yields nothing and the step does nothing.
      auto me = cx.entity().downgrade();
      cx.app().defer([me](App& app) {
        if (auto e = me.upgrade()) e->update(app, [](Opener& o, Context<Opener>& cx) {
          o.opened = true;
          cx.notify();
        });
      });
    }
    return div().id("state").child(std::string(opened ? "open" : "closed"));
  }
};

TEST(WindowTest, ANotifyFromAStepDeferredByTheRenderDrawsTheNextFrame) {
  test::TestApp t;
  auto h = t->open_window<Opener>(test::TestApp::default_options(),
                                  [&](Window&, App& app) { return app.new_entity(Opener{}); });
  ASSERT_TRUE(h.ok());
  test::TestWindow w(t, h->window_id());
  t.run_until_parked();
  auto view = *h->root(t.app());
  const int before = view.read(t.app()).renders;
  view.update(t.app(), [](Opener& o, Context<Opener>& cx) {
    o.armed = true;
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_EQ(w.get("state").text, "open");
  const int renders = view.read(t.app()).renders;
  // With `before` at 1, the armed render makes it 2 and still draws "closed"; the deferred step
  // sets `opened` and notifies, and the next render makes it 3 and draws "open". That render
  // defers nothing, so the count rests there.
  EXPECT_EQ(renders, before + 2) << "one frame for the deferred change, then none";
  t.run_until_parked();
  EXPECT_EQ(view.read(t.app()).renders, renders);
}

struct Badge {
  std::string name = "Ada";
  AnyElement render(Window&, Context<Badge>&) { return div().id("badge").child(name); }
};
// Draws the badge as a child view. The test notifies only the badge, so the tile's window must
// redraw because of a view nested in its root.
struct Tile {
  Entity<Badge> badge;
  AnyElement render(Window&, Context<Tile>&) { return div().id("tile").child(badge); }
};

TEST(WindowTest, AViewInsideAnotherRedrawsTheWindowWhenItNotifies) {
  test::TestApp t;
  auto badge = t->new_entity(Badge{});
  auto h = t->open_window<Tile>(test::TestApp::default_options(),
                                [&](Window&, App& app) { return app.new_entity(Tile{badge}); });
  ASSERT_TRUE(h.ok());
  test::TestWindow w(t, h->window_id());
  EXPECT_EQ(w.get("tile").text, "Ada");
  badge.update(t.app(), [](Badge& b, Context<Badge>& cx) {
    b.name = "Grace";
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_EQ(w.get("tile").text, "Grace");
  // The lookup works for a nested view too: the badge is not the root of the window, yet its id
  // leads there.
  EXPECT_EQ(t->window_showing(badge.entity_id()), &w.window());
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
  // Declared before the task that writes to it by reference, so it is destroyed after the task.
  std::optional<size_t> chosen;
  auto task = t->spawn([&](AsyncApp cx) -> base::async::Task<void> {
    auto app = cx.app();
    auto answer = app->window(h->window_id())
                      ->prompt(PromptLevel::Warning, "Leave the call?", std::nullopt,
                               {PromptButton::ok("Leave"), PromptButton::cancel("Stay")});
    // Lets go of the app before the coroutine suspends, so it is not held for as long as the
    // prompt stays open.
    app.reset();
    auto r = co_await std::move(answer);
    if (r) chosen = *r;
  });
  t.run_until_parked();
  auto& pw = *t.platform().window(h->window_id());
  ASSERT_EQ(pw.pending_prompts().size(), 1u);
  EXPECT_EQ(pw.pending_prompts()[0].message, "Leave the call?");
  // Answers are indexes into the button list: 0 is "Leave", 1 is "Stay". The waiting task resumes
  // on the next run of the queue and stores the 1.
  EXPECT_TRUE(pw.answer_prompt(1));
  t.run_until_parked();
  EXPECT_EQ(chosen, 1u);
  // The prompt is already settled, so a second answer is turned down.
  EXPECT_FALSE(pw.answer_prompt(0));
}

TEST(WindowTest, WorkForAViewFindsTheWindowShowingItOrSaysThereIsNone) {
  test::TestApp t;
  auto h = open_counter(t);
  ASSERT_TRUE(h.ok());
  auto shown = h->root(t.app())->downgrade();
  // Held strongly but never drawn, so the update below fails for want of a window and not because
  // the entity was released.
  auto hidden = t->new_entity(Counter{});
  auto r = shown.update_in_window(
      t.app(), [&](Counter&, Window& w, Context<Counter>&) { return w.id() == h->window_id(); });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  auto none =
      hidden.downgrade().update_in_window(t.app(), [](Counter&, Window&, Context<Counter>&) {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "entity has no current window");
  // The headless platform has no native handle.
  EXPECT_EQ(t->window(h->window_id())->window_handle().kind, NativeWindowHandle::Kind::None);
}

TEST(WindowTest, ObserversHearActivationFullScreenAndAppearance) {
  test::TestApp t;
  auto h = open_counter(t);
  ASSERT_TRUE(h.ok());
  std::vector<std::string> log;
  Window* w = t->window(h->window_id());
  // The three subscriptions are kept in locals until the test ends, and `log`, which their
  // callbacks write to, is declared earlier and so outlives them.
  auto a = w->observe_activation(
      [&](Window& w, App&) { log.push_back(w.is_window_active() ? "active" : "inactive"); });
  auto f = w->observe_fullscreen(
      [&](Window& w, App&) { log.push_back(w.is_fullscreen() ? "fullscreen" : "windowed"); });
  auto p = w->observe_appearance([&](Window& w, App&) {
    log.push_back(w.appearance() == WindowAppearance::Dark ? "dark" : "light");
  });
  test::TestWindow tw(t, h->window_id());
  tw.set_active(false);
  w->toggle_fullscreen();
  // The queue is run between the changes so that the log keeps their order. The window starts out
  // windowed, so the first toggle logs "fullscreen" and the second "windowed"; registering the
  // observers logs nothing.
  t.run_until_parked();
  tw.platform().simulate_appearance_change(WindowAppearance::Dark);
  t.run_until_parked();
  w->toggle_fullscreen();
  t.run_until_parked();
  EXPECT_EQ(log, (std::vector<std::string>{"inactive", "fullscreen", "dark", "windowed"}));
}

// A drag that starts on a handle and is followed by listeners of the whole window, so it goes
// on when the pointer leaves the handle.
struct Slider {
  // Holds the pointer's x from the last move made while `dragging` was set; moves at other times
  // leave it alone.
  float value = 0;
  bool dragging = false;
  AnyElement render(Window&, Context<Slider>& cx) {
    return div()
        .id("editor")
        .size_full()
        .child(div().id("knob").w(px(20)).h(px(20)).on_mouse_down(
            MouseButton::Left, cx.listener([](Slider& s, const MouseDownEvent&, Window&,
                                              Context<Slider>&) { s.dragging = true; })))
        .child(canvas(nullptr,
                      [me = cx.weak_entity()](Bounds, Window& w, App&) {
                        w.on_mouse_event(
                            [me](const PlatformInput& in, DispatchPhase phase, Window&, App& app) {
                              // Acting in one phase only keeps an event from being handled again
                              // when the listener is called for another phase.
                              if (phase != DispatchPhase::Bubble) return;
                              (void)me.update(app, [&](Slider& s, Context<Slider>& cx) {
                                if (auto* m = std::get_if<MouseMoveEvent>(&in); m && s.dragging) {
                                  s.value = m->position.x;
                                  cx.notify();
                                }
                                // Ends the drag wherever the button is released, since this
                                // listener belongs to the window and not to the knob.
                                if (std::get_if<MouseUpEvent>(&in)) s.dragging = false;
                              });
                            });
                      })
                   .absolute()
                   .inset(px(0)));
  }
};

TEST(WindowTest, PressingATitleAreaMovesTheWindow) {
  test::TestApp t;
  auto w = kiln::testing::open(t, [](Window&, Context<FnView>&) {
    return div().size_full().child(div().id("title").h(px(28)).w_full().on_mouse_down(
        MouseButton::Left, [](const MouseDownEvent&, Window& w, App&) { w.start_window_move(); }));
  });
  w.click("title");
  // The move starts on the press, so a full click counts once and its release adds nothing.
  EXPECT_EQ(w.platform().window_moves(), 1u);
}

TEST(WindowTest, FrameWideListenersFollowADragAcrossTheWholeWindow) {
  test::TestApp t;
  auto h = t->open_window<Slider>(test::TestApp::default_options(),
                                  [](Window&, App& app) { return app.new_entity(Slider{}); });
  ASSERT_TRUE(h.ok());
  test::TestWindow w(t, h->window_id());
  // Starts inside the 20 by 20 knob and ends far outside it. The value can only reach 350, the x
  // of the end point, if moves beyond the knob are still heard.
  w.drag({10, 10}, {350, 250});
  auto slider = *h->root(t.app());
  EXPECT_FLOAT_EQ(slider.read(t.app()).value, 350);
  EXPECT_FALSE(slider.read(t.app()).dragging);
  w.mouse_move({100, 100});  // no longer dragging
  EXPECT_FLOAT_EQ(slider.read(t.app()).value, 350);
}

}  // namespace
}  // namespace kiln
