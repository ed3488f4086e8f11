// Hold to talk: the right Option key held alone opens the microphone and its release closes it;
// shortcuts, short taps and the left Option key never do; polling follows the microphone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "apple/event_source.h"
#include "call_fixture.h"

namespace fenla_desktop::testing {
namespace {

using std::chrono::milliseconds;

// Puts a muted call under simulated keyboard and mouse input and checks when it asks the engine to
// open or close the microphone. The call polls the key state, so a press or release has an effect
// only once t.advance lets a check run. The requests are counted in the script's calls, which
// in_call() clears so that each count starts from zero. The simulated input is shared between
// tests, so it is reset before and after each one.
class HoldToTalkTest : public CallFixture {
 protected:
  void SetUp() override { apple::control::reset_event_sources(); }
  void TearDown() override { apple::control::reset_event_sources(); }

  // In the call with one other member; the poll has settled to its muted pace.
  kiln::Entity<call::Call> in_call() {
    auto c = connected({"u2:dev"});
    t.advance(milliseconds(500));
    script->calls.clear();  // the call starts muted: that is no hold's doing
    return c;
  }
  // Counts requests since the calls were last cleared; it does not tell whether the microphone is
  // open now.
  size_t opened() const { return script->count("mic true"); }
  size_t closed() const { return script->count("mic false"); }
  void set_hold_setting(bool on) {
    shell.update(t.app(), [&](Shell& s, kiln::Context<Shell>& cx) {
      s.store.call.hold_to_talk = on;
      cx.notify();
    });
  }
  // Presses right Option and answers how long after the first check that saw it the
  // microphone opened (or nothing within 2 s).
  std::optional<call::Duration> press_and_time_opening() {
    // Timing starts at the first key read after the press, which keeps the wait for that check out
    // of the result: a read at 40 ms and an opening at 240 ms give 200 ms. No "mic true" may be in
    // the calls on entry, or the loop would end at its first step. The key is still held on
    // return.
    const auto reads = apple::control::key_state_reads();
    apple::control::press_key(apple::kVK_RightOption);
    std::optional<base::async::Instant> seen;
    // 200 steps of 10 ms make the 2 s limit, and 10 ms is also the precision of the answer.
    for (int i = 0; i < 200; ++i) {
      t.advance(milliseconds(10));
      if (!seen && apple::control::key_state_reads() > reads) seen = base::async::clock::now();
      if (opened() > 0) return base::async::clock::now() - *seen;
    }
    return std::nullopt;
  }
};

TEST_F(HoldToTalkTest, HoldOpensAfterTwoHundredMillisecondsAndReleaseCloses) {
  auto c = in_call();
  auto took = press_and_time_opening();
  ASSERT_TRUE(took) << "the hold never opened the microphone";
  EXPECT_EQ(*took, milliseconds(200));
  EXPECT_TRUE(read(c).mic_held);
  apple::control::release_key(apple::kVK_RightOption);
  t.advance(milliseconds(50));
  EXPECT_EQ(closed(), 1u) << "the next check after the release closes it";
  EXPECT_FALSE(read(c).mic_held);
  EXPECT_FALSE(read(c).hold_key_down);
}

TEST_F(HoldToTalkTest, PressesThatMustNotOpenTheMicrophone) {
  struct Row {
    const char* name;
    void (*during)();  // runs 60 ms into the press
    apple::CGKeyCode key;
    milliseconds hold;
  } rows[] = {
      {"a tap", [] {}, apple::kVK_RightOption, milliseconds(150)},
      {"Option-Tab", [] { apple::control::press_key(apple::kVK_Tab); }, apple::kVK_RightOption,
       milliseconds(3000)},
      {"Option-click", [] { apple::control::press_mouse(0); }, apple::kVK_RightOption,
       milliseconds(3000)},
      {"right-click", [] { apple::control::press_mouse(1); }, apple::kVK_RightOption,
       milliseconds(3000)},
      {"left Option", [] {}, apple::kVK_Option, milliseconds(3000)},
  };
  auto c = in_call();
  // The rows share one call, so each must leave the keys up for the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    apple::control::press_key(row.key);
    t.advance(milliseconds(60));
    row.during();
    // The 60 ms already spent count towards the hold: the tap gets 90 ms more and ends at 150 ms,
    // short of the 200 ms a hold needs.
    t.advance(row.hold - milliseconds(60));
    EXPECT_EQ(opened(), 0u);
    apple::control::release_key(apple::kVK_Tab);
    apple::control::release_key(row.key);
    // Gives the poll time to see the release, so that the next row counts as a new press.
    t.advance(milliseconds(100));
  }
  EXPECT_EQ(closed(), 0u);
  EXPECT_FALSE(read(c).mic_held);
}

TEST_F(HoldToTalkTest, ShortcutSpendsThePressUntilReleaseThenALonePressOpens) {
  in_call();
  apple::control::press_key(apple::kVK_RightOption);
  t.advance(milliseconds(100));
  apple::control::press_key(apple::kVK_Tab);
  // Tab goes down and up without the clock moving, so no check falls while it is down. The
  // shortcut must be noticed all the same.
  apple::control::release_key(apple::kVK_Tab);
  t.advance(milliseconds(2000));  // Tab is up again, Option still held
  EXPECT_EQ(opened(), 0u);
  apple::control::release_key(apple::kVK_RightOption);
  t.advance(milliseconds(100));
  ASSERT_TRUE(press_and_time_opening());
  EXPECT_EQ(opened(), 1u);
}

TEST_F(HoldToTalkTest, StrangeReadingsCountAsNoInputAtAll) {
  // Taken at face value, -1 would look like input more recent than the press, and every ordered
  // comparison with NaN is false. None of these readings may block a hold.
  for (double reading : {std::nan(""), -1.0, 1e300}) {
    SCOPED_TRACE(reading);
    script->calls.clear();
    auto c = in_call();
    for (auto type : {apple::kCGEventKeyDown, apple::kCGEventLeftMouseDown,
                      apple::kCGEventRightMouseDown, apple::kCGEventOtherMouseDown})
      apple::control::set_seconds_since(type, reading);
    EXPECT_TRUE(press_and_time_opening());
    // Option is still held and the odd readings still apply, so the input is reset before the next
    // round.
    apple::control::reset_event_sources();
    // Ends this call at once, so that the next round starts with a fresh one.
    with(c, [](call::Call& call, auto& cx) { call.leave(false, cx); });
    t.run_until_parked();
  }
}

TEST_F(HoldToTalkTest, MicrophoneOnByChoiceIsLeftAlone) {
  auto c = in_call();
  // The scripted engine does not report microphone changes by itself, so the test sends the report
  // that it is on.
  send(fenla_core::event::MicrophoneChanged{true});
  apple::control::press_key(apple::kVK_RightOption);
  t.advance(milliseconds(3000));
  apple::control::release_key(apple::kVK_RightOption);
  t.advance(milliseconds(1000));
  EXPECT_EQ(opened(), 0u);
  // The release must not close a microphone that the hold did not open.
  EXPECT_EQ(closed(), 0u);
  EXPECT_TRUE(read(c).mic_on);
}

TEST_F(HoldToTalkTest, KeyIsReadOftenOnlyWhileAHoldCouldStart) {
  auto c = in_call();
  struct Row {
    const char* name;
    bool mic_on, setting;
    // Over 10 s, 200 reads are one every 50 ms and 25 are one every 400 ms; with the setting off
    // the key is not read.
    int64_t reads_in_10s;
  } rows[] = {
      {"muted", false, true, 200},
      {"talking by choice", true, true, 25},
      {"setting off", false, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    send(fenla_core::event::MicrophoneChanged{row.mic_on});
    set_hold_setting(row.setting);
    t.advance(milliseconds(2000));  // the pace of the previous row runs out
    const auto before = apple::control::key_state_reads();
    t.advance(std::chrono::seconds(10));
    // The window can begin or end right at a check, so one read more or less is allowed.
    EXPECT_NEAR(double(apple::control::key_state_reads() - before), double(row.reads_in_10s), 1.0);
  }
  (void)c;
}

TEST_F(HoldToTalkTest, HoldEndsWhenTheSettingGoesOffOrTheCallLeavesItsRoom) {
  struct Row {
    const char* name;
    bool setting_off;
  } rows[] = {{"setting off", true}, {"call not in its room", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    script->calls.clear();
    auto c = in_call();
    ASSERT_TRUE(press_and_time_opening());
    if (row.setting_off)
      set_hold_setting(false);
    else
      with(c, [](call::Call& call, auto&) { call.phase = call::Phase::joining; });
    // The key is still down here, so the closing can come only from the setting or the phase, not
    // from a release.
    t.advance(milliseconds(50));
    EXPECT_EQ(closed(), 1u);
    EXPECT_FALSE(read(c).mic_held);
    apple::control::release_key(apple::kVK_RightOption);
    // The setting lives in the Shell and outlasts the call; left off, it would keep the next row
    // from opening the microphone.
    set_hold_setting(true);
    with(c, [](call::Call& call, auto& cx) { call.leave(false, cx); });
    t.run_until_parked();
  }
}

}  // namespace
}  // namespace fenla_desktop::testing
