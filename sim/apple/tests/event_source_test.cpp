// Event-source readings on the shared clock, screen-capture access and system sounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "apple/event_source.h"
#include "apple/screen_capture_kit.h"
#include "base/async.h"

namespace apple {
namespace {

// The clock stays paused for the whole life of the fixture, so time moves only where a test
// advances it and readings can be compared exactly. The event state is shared by the process,
// hence the reset both before and after each test.
class EventSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { control::reset_event_sources(); }
  void TearDown() override { control::reset_event_sources(); }
  base::async::clock::PauseGuard paused_;
};

TEST_F(EventSourceTest, KeysAndClicksAreTimedOnTheSharedClock) {
  const auto since = [](CGEventType t) {
    return CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateHIDSystemState, t);
  };
  EXPECT_GT(since(kCGEventKeyDown), 1e6) << "nothing happened yet";
  control::press_key(kVK_RightOption);
  EXPECT_TRUE(CGEventSourceKeyState(kCGEventSourceStateHIDSystemState, kVK_RightOption));
  EXPECT_FALSE(CGEventSourceKeyState(kCGEventSourceStateHIDSystemState, kVK_Option));
  EXPECT_GT(since(kCGEventKeyDown), 1e6) << "a modifier press is no key down";
  base::async::clock::advance(std::chrono::milliseconds(300));
  control::press_key(kVK_Tab);
  control::press_mouse(0);
  base::async::clock::advance(std::chrono::milliseconds(250));
  // Tab came at 300 ms and 250 ms have passed since, so the reading counts from the press and not
  // from the start of the test, which would give 0.55.
  EXPECT_DOUBLE_EQ(since(kCGEventKeyDown), 0.25);
  EXPECT_DOUBLE_EQ(since(kCGEventLeftMouseDown), 0.25);
  EXPECT_GT(since(kCGEventRightMouseDown), 1e6);
  control::release_key(kVK_RightOption);
  EXPECT_FALSE(CGEventSourceKeyState(kCGEventSourceStateHIDSystemState, kVK_RightOption));
  // Counts the three CGEventSourceKeyState calls above; the seconds-since readings are not among
  // them. Another key state check in this test changes the number.
  EXPECT_EQ(control::key_state_reads(), 3);
}

TEST_F(EventSourceTest, ScriptedReadingsAreAnsweredAsGiven) {
  // Not a number, negative and huge: a scripted value must come back without clamping or rounding.
  for (double v : {std::nan(""), -3.0, 1e300}) {
    control::set_seconds_since(kCGEventOtherMouseDown, v);
    const double got =
        CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateHIDSystemState,
                                               kCGEventOtherMouseDown);
    // NaN is unequal to itself, so EXPECT_EQ could never pass for it.
    if (std::isnan(v))
      EXPECT_TRUE(std::isnan(got));
    else
      EXPECT_EQ(got, v);
  }
}

TEST_F(EventSourceTest, ScreenCaptureAccessIsGrantedOnlyWhenTheUserSaysYes) {
  control::set_screen_capture_allowed(false);
  EXPECT_FALSE(CGRequestScreenCaptureAccess());
  EXPECT_FALSE(CGPreflightScreenCaptureAccess());
  control::set_screen_capture_answer(true);
  EXPECT_TRUE(CGRequestScreenCaptureAccess());
  EXPECT_TRUE(CGPreflightScreenCaptureAccess());
  EXPECT_TRUE(CGRequestScreenCaptureAccess()) << "granted already: no prompt";
  // The refused request and the one answered yes count; the third finds access granted and adds
  // nothing.
  EXPECT_EQ(control::screen_capture_requests(), 2);
  control::set_screen_capture_allowed(true);
}

TEST_F(EventSourceTest, NamedSoundsPlayAtTheirVolumeAndRemovedOnesAreMissing) {
  NSSound* glass = NSSound::soundNamed("Glass");
  ASSERT_NE(glass, nullptr);
  EXPECT_EQ(NSSound::soundNamed("NoSuchSound"), nullptr);
  glass->setVolume(0.6f);
  EXPECT_TRUE(glass->play());
  // The record holds the volume the sound had when it was played.
  EXPECT_EQ(control::played_sounds(), (std::vector<control::PlayedSound>{{"Glass", 0.6f}}));
  control::remove_sound("Glass");
  EXPECT_EQ(NSSound::soundNamed("Glass"), nullptr);
}

}  // namespace
}  // namespace apple
