/*
 * Checks the quit guard in three stages. QuitKeyMonitor turns single input events into Press,
 * Release and Cancel signals on a channel and answers whether the event goes on to the app. The
 * Guard fixture feeds such a monitor to the installed guard on a paused clock and watches its
 * pop-up overlay and the platform's quit request. The last test measures how long await_calls_left
 * waits for closing calls and what it logs. Time passes only when a test or the awaited code moves
 * it, so limits are checked to the millisecond.
 */
#include "fenla_desktop/shell/quit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "apple/text_input_sources.h"
#include "base/log.h"
#include "kiln/test/test_app.h"

namespace fenla_desktop::quit {
namespace {

using namespace std::chrono_literals;
using E = MonitoredEvent;
constexpr uint64_t kShift = apple::NSEventModifierFlagShift;
constexpr uint64_t kControl = apple::NSEventModifierFlagControl;
constexpr uint64_t kOption = apple::NSEventModifierFlagOption;
constexpr uint64_t kCommand = apple::NSEventModifierFlagCommand;
constexpr uint64_t kFunction = apple::NSEventModifierFlagFunction;
constexpr uint64_t kCapsLock = apple::NSEventModifierFlagCapsLock;

// Key codes are positions on the keyboard, not letters: another layout may type something else at
// kQ, or give q at kA.
constexpr uint16_t kQ = 12, kA = 0, kLeftCommand = 55, kShiftKey = 56;

// `chars` is what the layout gives with Command held. It is set apart from `code`, so a row can
// put any letter on any position.
E key_down(uint64_t flags, std::string chars, bool repeat = false, uint16_t code = kQ) {
  return {apple::NSEventTypeKeyDown, flags, code, repeat, std::move(chars)};
}
// Carries no characters, so the monitor can match it to its press by key code alone.
E key_up(uint16_t code = kQ) {
  return {apple::NSEventTypeKeyUp, kCommand, code, false, std::nullopt};
}
E flags(uint64_t f, uint16_t code) {
  return {apple::NSEventTypeFlagsChanged, f, code, false, std::nullopt};
}
E of_type(uint32_t type) { return {type, 0, 0, false, std::nullopt}; }

// The Cyrillic rows type "й" at the Q position, so a guard that looked at the plain character
// would miss them.
TEST(QuitKeyMonitor, ReadsTheCommandMapOfTheLayoutSoCyrillicLayoutsAreGuardedToo) {
  apple::control::add_keyboard_layout({"com.apple.keylayout.Russian", "Russian", "ru", ""});
  apple::control::add_keyboard_layout({"com.apple.keylayout.Ukrainian", "Ukrainian", "ua", ""});
  struct Row {
    const char* layout;
    uint64_t flags;
    const char* plain;  // what the key types without modifiers
    // Filled in these rows only when Command is the sole modifier.
    std::optional<std::string> with_command;
    bool press;
  } rows[] = {
      {"com.apple.keylayout.US", kCommand, "q", "q", true},
      {"com.apple.keylayout.Russian", kCommand, "й", "q", true},
      {"com.apple.keylayout.Ukrainian", kCommand, "й", "q", true},
      {"com.apple.keylayout.Russian", kCommand | kShift, "Й", std::nullopt, false},
      {"com.apple.keylayout.Russian", 0, "й", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.layout) + " " + std::to_string(row.flags));
    ASSERT_TRUE(apple::control::select_keyboard_layout(row.layout));
    // The plain character goes in for both character arguments, so for the Cyrillic rows a "q" can
    // come only from the layout's Command map.
    auto event = apple::NSEvent::
        keyEventWithType_location_modifierFlags_timestamp_windowNumber_context_characters_charactersIgnoringModifiers_isARepeat_keyCode(
            apple::NSEventTypeKeyDown, {0, 0}, row.flags, 0, 0, nullptr, row.plain, row.plain,
            false, kQ);
    const MonitoredEvent seen = monitored(*event);
    EXPECT_EQ(seen.characters_with_command, row.with_command);
    auto [tx, rx] = base::async::mpsc::unbounded<QuitSignal>();
    QuitKeyMonitor monitor{tx};
    EXPECT_EQ(monitor.handle(seen), !row.press) << "a guarded press is swallowed";
    // The channel is new for each row, so the first signal received belongs to this event.
    EXPECT_EQ(rx.try_recv(), row.press ? std::optional(QuitSignal::Press) : std::optional(QuitSignal::Cancel));
  }
  // The added layouts and the selection are not held by any object of this test; without the reset
  // they would stay for the tests that run after it.
  apple::control::reset_text_input_sources();
}

TEST(QuitKeyMonitor, TurnsEventsIntoSignals) {
  struct Row {
    const char* name;
    std::vector<E> events;  // the last one is judged
    // What handle() returned for the last event: true lets the app have it, false swallows it.
    bool passed_on;
    std::vector<QuitSignal> signals;  // from all the events
  };
  using S = QuitSignal;
  const std::vector<Row> rows = {
      {"cmd-q", {key_down(kCommand, "q")}, false, {S::Press}},
      {"caps lock folds Q", {key_down(kCommand | kCapsLock, "Q")}, false, {S::Press}},
      {"repeat swallowed silently",
       {key_down(kCommand, "q"), key_down(kCommand, "q", true)},
       false,
       {S::Press}},
      {"cmd-shift-q", {key_down(kCommand | kShift, "Q")}, true, {S::Cancel}},
      {"cmd-option-q", {key_down(kCommand | kOption, "q")}, true, {S::Cancel}},
      {"ctrl-cmd-q", {key_down(kCommand | kControl, "q")}, true, {S::Cancel}},
      {"fn-cmd-q", {key_down(kCommand | kFunction, "q")}, true, {S::Cancel}},
      {"q alone", {key_down(0, "q")}, true, {S::Cancel}},
      {"other layout: the q position gives another letter",
       {key_down(kCommand, "a", false, kQ)},
       true,
       {S::Cancel}},
      {"other layout: another position gives q",
       {key_down(kCommand, "q", false, kA)},
       false,
       {S::Press}},
      {"no characters", {key_down(kCommand, "")}, true, {S::Cancel}},
      {"two characters", {key_down(kCommand, "qq")}, true, {S::Cancel}},
      {"key up of the press", {key_down(kCommand, "q"), key_up()}, true, {S::Press, S::Release}},
      {"key up of another key", {key_down(kCommand, "q"), key_up(kA)}, true, {S::Press}},
      {"key up without a press", {key_up()}, true, {}},
      {"command down alone", {flags(kCommand, kLeftCommand)}, true, {}},
      {"command released alone", {flags(0, kLeftCommand)}, true, {S::Release}},
      {"right command released", {flags(0, 54)}, true, {S::Release}},
      {"shift while command is down", {flags(kCommand | kShift, kShiftKey)}, true, {S::Cancel}},
      {"command released before q: q's key up sends nothing",
       {key_down(kCommand, "q"), flags(0, kLeftCommand), key_up()},
       true,
       {S::Press, S::Release}},
      {"click", {of_type(apple::NSEventTypeLeftMouseDown)}, true, {S::Cancel}},
      {"right click", {of_type(apple::NSEventTypeRightMouseDown)}, true, {S::Cancel}},
      {"scroll", {of_type(apple::NSEventTypeScrollWheel)}, true, {S::Cancel}},
      {"swipe", {of_type(apple::NSEventTypeSwipe)}, true, {S::Cancel}},
      {"smart magnify", {of_type(apple::NSEventTypeSmartMagnify)}, true, {S::Cancel}},
      {"mouse moved is not watched", {of_type(apple::NSEventTypeMouseMoved)}, true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [tx, rx] = base::async::mpsc::unbounded<QuitSignal>();
    // A new monitor for each row, because it remembers a press: a key up sends Release after a
    // press and nothing without one.
    QuitKeyMonitor monitor{tx};
    bool passed = true;
    for (const auto& e : row.events) passed = monitor.handle(e);
    EXPECT_EQ(passed, row.passed_on);
    // Drained after the last event and compared whole, so an extra or a missing signal fails as
    // well as a wrong one.
    std::vector<QuitSignal> got;
    while (auto s = rx.try_recv()) got.push_back(*s);
    EXPECT_EQ(got, row.signals);
  }
  // Every watched type, and no other, is in the monitor's mask.
  uint64_t mask = 0;
  // Type t is bit t, so type 10 adds 1024. The 1 is widened before the shift because type 32 does
  // not fit in 32 bits.
  for (uint32_t t : {1, 3, 10, 11, 12, 18, 19, 22, 25, 29, 30, 31, 32}) mask |= uint64_t{1} << t;
  EXPECT_EQ(mask, kMonitorMask);
}

// The guard installed on the test platform, fed by a monitor, on the paused clock.
class Guard : public ::testing::Test {
 protected:
  // Runs what install() started up to its first wait, so the guard is listening before a test
  // sends its first event.
  Guard() : monitor_{install(t_.app())} { t_.run_until_parked(); }

  // Moves the clock to `ms` after the fixture was built, not by `ms`, so the calls in a test must
  // not go backwards. A failed ASSERT here leaves only this helper; the test goes on.
  void at(int ms) {
    auto target = start_ + std::chrono::milliseconds(ms);
    auto now = base::async::clock::now();
    ASSERT_GE(target, now);
    t_.advance(target - now);
  }
  // handle() only queues a signal. Running until parked lets the guard act on it without moving
  // the clock.
  void event(const E& e) {
    monitor_.handle(e);
    t_.run_until_parked();
  }
  void press() { event(key_down(kCommand, "q")); }
  void release() { event(key_up()); }
  bool quit() { return t_.platform().quit_requested(); }
  // Counts pop-ups alone, so a window of another kind would not pass for the overlay.
  size_t overlays() {
    size_t n = 0;
    for (auto* w : t_.platform().windows())
      if (w->options().kind == kiln::WindowKind::PopUp) ++n;
    return n;
  }

  // Declared before monitor_, whose initializer uses it; members are built in the order of
  // declaration.
  kiln::test::TestApp t_{"quit"};
  QuitKeyMonitor monitor_;
  base::async::Instant start_ = base::async::clock::now();
};

TEST_F(Guard, HoldQuitsAtSevenHundredMilliseconds) {
  press();
  EXPECT_EQ(overlays(), 1u);
  event(key_down(kCommand, "q", true));  // repeats change nothing
  // The two checks pin the limit: one millisecond short of 700 does nothing, 700 itself quits.
  at(699);
  EXPECT_FALSE(quit());
  at(700);
  EXPECT_TRUE(quit());
}

TEST_F(Guard, ASecondPressWithinTwoSecondsQuits) {
  press();
  at(100);
  release();
  at(1500);
  EXPECT_FALSE(quit());
  EXPECT_EQ(overlays(), 1u);
  // The two seconds run from the first press at 0, not from the release at 100, so 1999 is the
  // last millisecond that counts.
  at(1999);
  press();
  EXPECT_TRUE(quit());
}

TEST_F(Guard, AtTwoSecondsAPressIsAFirstPressAgain) {
  press();
  at(100);
  release();
  at(2000);
  EXPECT_EQ(overlays(), 0u);  // expired
  press();
  EXPECT_FALSE(quit());
  EXPECT_EQ(overlays(), 1u);
  release();
  // The press at 2000 began a new gesture, so 3999 is again 1999 ms after a first press and quits
  // at once.
  at(3999);
  press();
  EXPECT_TRUE(quit());
}

TEST_F(Guard, ReleasingStopsTheHoldCheck) {
  press();
  at(300);
  event(flags(0, kLeftCommand));  // Command let go first
  release();                      // Q's key up then sends nothing
  // Well past the 700 ms of a hold but still inside the two seconds, so a quit here could only
  // come from a hold check left running.
  at(1900);
  EXPECT_FALSE(quit());
  at(2000);
  EXPECT_EQ(overlays(), 0u);
}

TEST_F(Guard, AnythingElseCancels) {
  struct Row {
    const char* name;
    E event;
  };
  const std::vector<Row> rows = {
      {"cmd-shift-q", key_down(kCommand | kShift, "Q")},
      {"another key", key_down(0, "a", false, kA)},
      {"click", of_type(apple::NSEventTypeLeftMouseDown)},
      {"scroll", of_type(apple::NSEventTypeScrollWheel)},
  };
  int ms = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    at(ms);
    press();
    at(ms + 300);
    event(row.event);
    EXPECT_EQ(overlays(), 0u);
    // The press at ms + 1000 below is within two seconds of the one at ms. It would quit as a
    // second press if the cancel had not forgotten the first.
    at(ms + 1000);  // past the hold time: the key is still down, but the gesture is broken
    EXPECT_FALSE(quit());
    release();
    press();  // a first press again
    EXPECT_FALSE(quit());
    EXPECT_EQ(overlays(), 1u);
    release();
    // The last press was at ms + 1000 and expires at ms + 3000. The next row starts 100 ms later,
    // with nothing left of this one.
    at(ms + 3100);
    ms += 3100;
  }
  EXPECT_FALSE(quit());
}

TEST_F(Guard, SwitchingAwayCancels) {
  press();
  t_.run_until_parked();
  // The deactivation observer's block sends Cancel through its own sender.
  (void)monitor_.sender.send(QuitSignal::Cancel);
  t_.run_until_parked();
  EXPECT_EQ(overlays(), 0u);
  // 800 ms is past the hold time, so the hold check must have gone with the cancelled gesture.
  at(800);
  EXPECT_FALSE(quit());
}

TEST_F(Guard, WithoutAnOverlayTheGuardStillWorks) {
  t_.platform().fail_next_open_window(base::Error("no window server"));
  // Set up before the press, since the warning is logged while the press is handled.
  base::log::Capture log("fenla_desktop=debug");
  press();
  EXPECT_EQ(overlays(), 0u);
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::quit",
                           "open quit overlay: open window: no window server"));
  // The hold is timed from the press whether or not an overlay opened, so the usual 700 ms still
  // quits.
  at(700);
  EXPECT_TRUE(quit());
}

TEST_F(Guard, OverlayShowsItsLine) {
  press();
  ASSERT_EQ(overlays(), 1u);
  auto* w = t_.platform().windows().front();
  EXPECT_EQ(w->options().kind, kiln::WindowKind::PopUp);
  // The overlay must not take the focus from the window the person is working in.
  EXPECT_FALSE(w->options().focus);
  EXPECT_EQ(w->options().window_background, kiln::WindowBackgroundAppearance::Blurred);
  ASSERT_TRUE(w->options().window_bounds);
  EXPECT_EQ(w->options().window_bounds->bounds.size, (kiln::Size{452, 72}));
  kiln::test::TestWindow tw(t_, w->id());
  EXPECT_EQ(tw.texts(), std::vector<std::string>{"Hold ⌘Q or press twice to quit"});
  EXPECT_FALSE(tw.snapshot("overlay").empty());
}

// Engines close on their own threads; the quit waits for them on the main thread, at most 3 s.
TEST(AwaitCallsLeft, WaitsForTheEnginesAtMostThreeSeconds) {
  using base::log::Level;
  struct Row {
    const char* name;
    // One entry for each call, counted from the start of the row. The calls close side by side, so
    // 200 and 1500 are waited for 1500 ms, not 1700.
    std::vector<std::optional<int>> close_after_ms;  // none: never closes
    int waited_ms;
    std::optional<Level> level;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"no call", {}, 0, std::nullopt, ""},
      {"closes after 1 s", {1000}, 1000, Level::info, "left the call before quitting"},
      {"two calls", {200, 1500}, 1500, Level::info, "left the call before quitting"},
      {"never closes",
       {std::nullopt},
       3000,
       Level::warn,
       "leaving the call before quitting timed out"},
      {"one of two never closes",
       {100, std::nullopt},
       3000,
       Level::warn,
       "leaving the call before quitting timed out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kiln::test::TestApp t("leave");
    base::log::Capture log("fenla_desktop=debug");
    std::vector<base::async::Task<void>> closing;
    // Kept to the end of the row, so an engine that never closes still holds its unsent sender
    // while the wait runs.
    std::vector<kiln::Task<base::async::Unit>> engines;
    for (auto ms : row.close_after_ms) {
      auto [tx, rx] = base::async::oneshot::channel<int>();
      // The lambda takes its values as parameters, not captures: parameters move into the
      // coroutine's frame, while the lambda itself is gone at the end of this statement.
      engines.push_back(t->background_executor().spawn(
          [](std::optional<int> ms,
             base::async::oneshot::Sender<int> tx) -> base::async::Task<void> {
            if (!ms) {
              co_await base::async::sleep(std::chrono::hours(1));  // dropped long before
              co_return;
            }
            co_await base::async::sleep(std::chrono::milliseconds(*ms));
            tx.send(1);
          }(ms, std::move(tx))));
      closing.push_back([](base::async::oneshot::Receiver<int> rx) -> base::async::Task<void> {
        (void)co_await std::move(rx);
      }(std::move(rx)));
    }
    const auto start = base::async::clock::now();
    // Nothing here advances the clock: the call returns only once its wait is over, and the clock
    // then shows how long that took.
    await_calls_left(t.app(), std::move(closing));
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::milliseconds>(base::async::clock::now() - start)
            .count(),
        row.waited_ms);
    if (!row.level) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      // The whole log is compared, so two calls still give one line, and a timeout gives the
      // warning without the info line.
      EXPECT_EQ(log.lines(),
                (std::vector<base::log::Entry>{{*row.level, "fenla_desktop", row.message}}));
    }
  }
}

}  // namespace
}  // namespace fenla_desktop::quit
