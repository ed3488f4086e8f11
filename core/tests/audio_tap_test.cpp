/*
 * Exercises the path from a captured microphone block, through the process-wide tap and the live
 * hub, to the queues of the hub's listeners. Tests choose the live hub with set_mic_live, register
 * with listen, and then call capture_tap or Hub::send themselves. The frames are expected in the
 * queues when those calls return, so the tests read them without waiting. The live hub and the
 * installed tap outlast a single test, so the fixture clears them.
 */
#include "fenla_core/audio_tap.h"

#include <gtest/gtest.h>

#include <unordered_map>
#include <vector>

#include "fenla_rtc/capture.h"

namespace fenla_core::audio_tap {
namespace {

using Rx = base::async::mpsc::Receiver<VoiceFrame>;

// Takes what is queued at this moment and never waits, so an empty result means that the calls
// before it delivered nothing.
std::vector<VoiceFrame> drain(Rx& rx) {
  std::vector<VoiceFrame> out;
  while (auto f = rx.try_recv()) out.push_back(std::move(*f));
  return out;
}

// Every test leaves the process as it found it: no live microphone hub, no listener, no tap.
class AudioTapTest : public ::testing::Test {
 protected:
  void SetUp() override { fenla_set_capture_tap(nullptr); }
  void TearDown() override {
    // This has an effect just while hub_ is the live one. A test that makes another hub live has
    // to switch that one off itself.
    set_mic_live(hub_, false);
    fenla_set_capture_tap(nullptr);
  }

  // A microphone block of `frames` samples all equal to `value` (16-bit scale).
  static void tap(float value, std::size_t frames = 480, int rate = 48000) {
    std::vector<float> block(frames, value);
    capture_tap(block.data(), frames, rate);
  }

  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
};

TEST_F(AudioTapTest, TheTapIsInstalledOnlyWhileSomeoneListens) {
  set_mic_live(hub_, true);
  // A live hub alone must not install the tap: without a listener, the blocks would be processed
  // for nobody.
  EXPECT_EQ(fenla_rtc::capture_hooks().tap, nullptr) << "installed without a listener";
  {
    Listener listener = listen(hub_);
    EXPECT_EQ(fenla_rtc::capture_hooks().tap, &capture_tap);
    // The hub made live before anyone listened receives the microphone.
    tap(16384.0f);
    auto frames = drain(listener.frames());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].speaker, Speaker::local());
  }
  EXPECT_EQ(fenla_rtc::capture_hooks().tap, nullptr) << "the last listener left the tap behind";
}

TEST_F(AudioTapTest, MicrophoneBlocksBecome48kFramesOnTheUnitScale) {
  set_mic_live(hub_, true);
  Listener listener = listen(hub_);
  struct Row {
    const char* name;
    int rate;
    std::size_t frames;
    // Expected output length, frames × 48000 / rate rounded down: 441 at 44100 gives 480, and 1 at
    // 96000 gives 0.5, so 0. That last row still expects one frame, with no samples in it.
    std::size_t samples;
  };
  const Row rows[] = {
      {"48 kHz: scaled only", 48000, 480, 480},
      {"rate 0: scaled, not resampled", 0, 480, 480},
      {"negative rate: scaled, not resampled", -8000, 100, 100},
      {"44.1 kHz", 44100, 441, 480},
      {"32 kHz", 32000, 320, 480},
      {"16 kHz", 16000, 160, 480},
      {"8 kHz", 8000, 80, 480},
      {"shorter than one output sample", 96000, 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A ramp, so that every output sample shows where it was taken from.
    std::vector<float> block(row.frames);
    for (std::size_t i = 0; i < row.frames; ++i) block[i] = 10.0f * static_cast<float>(i);
    capture_tap(block.data(), row.frames, row.rate);
    auto frames = drain(listener.frames());
    ASSERT_EQ(frames.size(), 1u);
    const auto& out = frames[0].samples;
    ASSERT_EQ(out.size(), row.samples);
    for (std::size_t i = 0; i < out.size(); ++i) {
      double expected;
      // A rate of zero or below can't be resampled from, so such a block is taken as if it were
      // already at 48 kHz.
      if (row.rate == 48000 || row.rate <= 0) {
        expected = block[i] / 32768.0;
      } else {
        // Linear interpolation at input position i × rate / 48000, holding the last sample.
        double x = double(row.rate) / 48000.0 * double(i);
        // Upsampling runs past the input's end. With 160 frames at 16 kHz, output sample 479 lies
        // at position 159.67, beyond the last index 159, so its value is held.
        double last = double(row.frames - 1);
        expected = 10.0 * std::min(x, last) / 32768.0;
      }
      ASSERT_NEAR(out[i], expected, 1e-6) << "sample " << i;
    }
  }
  // The spot checks: half scale, and 441 frames at 44.1 kHz ending on the last input sample.
  tap(16384.0f);
  // 16384 / 32768 is exactly 0.5 in a float, so plain equality is good enough here.
  EXPECT_EQ(drain(listener.frames())[0].samples[0], 0.5f);
  std::vector<float> ramp(441);
  for (std::size_t i = 0; i < 441; ++i) ramp[i] = static_cast<float>(i);
  capture_tap(ramp.data(), 441, 44100);
  auto f = drain(listener.frames());
  ASSERT_EQ(f[0].samples.size(), 480u);
  // Sample 479 lies at position 479 × 0.91875 = 440.08, just past the last index 440, and so takes
  // that sample's value.
  EXPECT_FLOAT_EQ(f[0].samples[479], 440.0f / 32768.0f);
}

TEST_F(AudioTapTest, TwoListenersGetEveryFrameTheLastOneWithoutACopy) {
  Listener first = listen(hub_);
  Listener second = listen(hub_);
  VoiceFrame frame{std::vector<float>(480, 0.25f), Speaker::remote("ana")};
  // Moving a vector keeps its buffer, so this address shows later which listener received the
  // original and which a copy.
  const float* original = frame.samples.data();
  hub_->send(std::move(frame), /*wait=*/true);
  auto a = drain(first.frames());
  auto b = drain(second.frames());
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].samples, std::vector<float>(480, 0.25f));
  EXPECT_EQ(a[0].speaker, Speaker::remote("ana"));
  EXPECT_EQ(b[0].speaker, Speaker::remote("ana"));
  EXPECT_NE(a[0].samples.data(), original) << "the first listener should get a copy";
  EXPECT_EQ(b[0].samples.data(), original) << "the last listener should get the frame itself";
}

TEST_F(AudioTapTest, AFullQueueLosesFramesWithoutHoldingUpTheOthers) {
  Listener slow = listen(hub_);
  Listener quick = listen(hub_);
  // The slow listener's queue holds 200 frames, so frames 0 to 199 stay and 200 to 204 are lost.
  // The quick one is emptied after each send and must miss none, which shows that a full queue
  // affects its own listener alone.
  for (int i = 0; i < 205; ++i) {
    hub_->send(VoiceFrame{{float(i)}, Speaker::local()}, /*wait=*/false);
    ASSERT_EQ(drain(quick.frames()).size(), 1u) << "frame " << i;
  }
  auto kept = drain(slow.frames());
  ASSERT_EQ(kept.size(), kListenerQueue);
  EXPECT_EQ(kept.front().samples[0], 0.0f);
  EXPECT_EQ(kept.back().samples[0], 199.0f) << "the queue kept the oldest 200 frames";
}

TEST_F(AudioTapTest, MutingStopsTheLocalVoiceOnlyForTheLiveHub) {
  Listener listener = listen(hub_);
  set_mic_live(hub_, true);
  tap(100.0f);
  EXPECT_EQ(drain(listener.frames()).size(), 1u);

  auto other = std::make_shared<Hub>();
  set_mic_live(other, false);  // another call's hub: changes nothing
  tap(100.0f);
  EXPECT_EQ(drain(listener.frames()).size(), 1u);

  set_mic_live(hub_, false);
  tap(100.0f);
  EXPECT_TRUE(drain(listener.frames()).empty()) << "a muted microphone still reached the hub";

  // A new call's hub takes over the microphone.
  Listener next = listen(other);
  set_mic_live(hub_, true);
  // The hub made live last wins: hub_ was live a moment ago and gets nothing from the next block.
  set_mic_live(other, true);
  tap(100.0f);
  EXPECT_TRUE(drain(listener.frames()).empty());
  EXPECT_EQ(drain(next.frames()).size(), 1u);
  // TearDown switches off hub_ alone, so this hub has to be taken off the microphone here.
  set_mic_live(other, false);
}

TEST_F(AudioTapTest, DroppingTheLastListenerRemovesTheTapAndRunsOnlyItsAction) {
  int first_ran = 0;
  int second_ran = 0;
  // Held by pointer so that the test decides which listener goes first. The action given to listen
  // runs when its listener is the last to leave; one that leaves earlier takes its action with it
  // unrun.
  auto first = std::make_unique<Listener>(listen(hub_, [&] { ++first_ran; }));
  auto second = std::make_unique<Listener>(listen(hub_, [&] { ++second_ran; }));
  EXPECT_EQ(hub_->listener_count(), 2u);

  first.reset();
  EXPECT_EQ(hub_->listener_count(), 1u);
  EXPECT_EQ(fenla_rtc::capture_hooks().tap, &capture_tap) << "the tap went with one of two";
  EXPECT_EQ(first_ran, 0) << "the action ran while a listener was left";

  second.reset();
  EXPECT_EQ(hub_->listener_count(), 0u);
  EXPECT_EQ(fenla_rtc::capture_hooks().tap, nullptr);
  EXPECT_EQ(second_ran, 1);
  EXPECT_EQ(first_ran, 0) << "a discarded action ran later";
}

TEST_F(AudioTapTest, AMovedListenerIsOneRegistration) {
  int ran = 0;
  Listener a = listen(hub_, [&] { ++ran; });
  // The id belongs to the registration, not to the object, so it must survive the move below with
  // the count still at one.
  const auto id = a.id();
  Listener b = std::move(a);
  EXPECT_EQ(b.id(), id);
  EXPECT_EQ(hub_->listener_count(), 1u);
  {
    Listener c = listen(hub_);
    EXPECT_GT(c.id(), id) << "listener ids are not increasing";
    // The hub has two listeners at this point, so dropping the old registration doesn't make it
    // the last: its action stays unrun and the tap stays installed.
    b = std::move(c);  // the first registration goes; the hub keeps the second
  }
  // The moved-from `c` has been destroyed by now and must not have removed the registration it
  // gave away.
  EXPECT_EQ(hub_->listener_count(), 1u);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(fenla_rtc::capture_hooks().tap, &capture_tap);
}

TEST_F(AudioTapTest, SendsToAGoneListenerAreDroppedQuietly) {
  Listener listener = listen(hub_);
  // Closes the receiving end while the listener stays registered. The send below asks to wait for
  // room, and must still return although nobody will ever make any.
  listener.frames().close();
  hub_->send(VoiceFrame{{1.0f}, Speaker::local()}, /*wait=*/true);
  EXPECT_TRUE(drain(listener.frames()).empty());
  // With nobody registered the frame is dropped too.
  auto empty = std::make_shared<Hub>();
  empty->send(VoiceFrame{{1.0f}, Speaker::local()}, /*wait=*/false);
  EXPECT_EQ(empty->listener_count(), 0u);
}

TEST(Speaker, KeysMapsByVariantAndIdentity) {
  std::unordered_map<Speaker, int> seen;
  seen[Speaker::local()] += 1;
  seen[Speaker::remote("ana")] += 1;
  seen[Speaker::remote("ana")] += 1;
  seen[Speaker::remote("bo")] += 1;
  seen[Speaker::local()] += 1;
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[Speaker::local()], 2);
  EXPECT_EQ(seen[Speaker::remote("ana")], 2);
  // A remote participant with an empty identity is still not the local speaker: the variant is
  // compared, not just the text.
  EXPECT_NE(Speaker::remote(""), Speaker::local());
  EXPECT_EQ(to_string(Speaker::remote("ana")), "Remote(ana)");
  EXPECT_EQ(to_string(Speaker::local()), "Local");
}

}  // namespace
}  // namespace fenla_core::audio_tap
