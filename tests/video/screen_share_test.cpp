// Sharing a screen or a window into a call: what the others see, the options each preset
// publishes with, switching sources, the system ending a capture, and the failures a user sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "apple/core_graphics.h"
#include "apple/screen_capture_kit.h"
#include "base/log.h"
#include "fenla_core/screen.h"
#include "video/call.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using screen::SourceId;

// Shares simulated windows and displays from Alice to Bob and compares what the capture side, the
// server and both engines report. SetUp lays out display 1 and windows 7 and 9, and the tests pick
// their sources by those ids; an id outside that set is how a missing source is made. Commands
// return before their work is done, so each is followed by a wait for its event, and the server's
// tracks and the running streams are polled where they may lag behind it. The last test needs no
// call and checks the publish options alone.
constexpr std::uint32_t kNotesColour = 0xC03030;

// The window's luma down the middle column of a planar frame: the median, which the codec's
// ringing at the darker moving band's edges leaves alone.
int window_luma(const livekit::I420Buffer& b) {
  std::vector<int> column;
  // Takes one sample a row, at the middle column. Rows are taken to be packed, with the stride
  // equal to the width: at 1280 wide, row 2 is read at 2 * 1280 + 640 = 3200.
  for (std::uint32_t y = 0; y < b.height; ++y) column.push_back(b.y[y * b.width + b.width / 2]);
  // A frame with no rows has no median, and the read below would be past the end.
  if (column.empty()) return 0;
  // Puts the middle value in its sorted place without sorting the rest. For 720 rows that is index
  // 360, the upper of the two middle values.
  std::nth_element(column.begin(), column.begin() + column.size() / 2, column.end());
  return column[column.size() / 2];
}

class ScreenShareCall : public VideoCall {
 protected:
  void SetUp() override {
    // The base comes first because it resets the displays and the capture; run later, it would
    // wipe the layout set up below.
    VideoCall::SetUp();
    // One 2880-pixel display, a Notes window and one of this program.
    apple::control::set_displays({apple::control::Display{.id = 1, .bounds = apple::CGRectMake(0, 0, 1440, 900), .scale = 2}});
    apple::control::set_screen_windows({
        {.id = 7, .frame = apple::CGRectMake(100, 100, 640, 360), .title = "Notes",
         .owner = apple::control::ScreenApp{"Notes", 4242}, .rgb = kNotesColour},
        {.id = 9, .frame = apple::CGRectMake(0, 0, 800, 600), .title = "Fenla",
         .owner = apple::control::ScreenApp{"Fenla", ::getpid()}, .rgb = 0x30C030},
    });
  }

  // Alice's video tracks on the server.
  std::vector<::sim::livekit::TrackSnapshot> videos_of(const std::string& identity) {
    std::vector<::sim::livekit::TrackSnapshot> out;
    auto room = server_->room(kRoom);
    // No room counts as no tracks, so a wait for an empty list also ends when the room itself has
    // gone.
    if (!room) return out;
    for (const auto& p : room->participants) {
      if (p.identity != identity) continue;
      for (const auto& t : p.tracks) {
        if (t.kind == livekit::TrackKind::Video) out.push_back(t);
      }
    }
    return out;
  }
};

TEST_F(ScreenShareCall, AWindowReachesTheOthersAndSwitchingSourcesSendsNoOff) {
  Member& alice = join("alice");
  Member& bob = join("bob");
  auto preview = std::make_shared<KeepingSink>();
  alice.engine->start_screen_share(SourceId::Window(7), 15, false, preview);
  // Takes the next ScreenShareChanged whatever it says, so an off sent ahead of the on would fail
  // here.
  auto on = alice.expect<event::ScreenShareChanged>();
  EXPECT_TRUE(on.on);
  EXPECT_EQ(on.fps_motion, (std::pair<std::uint32_t, bool>{15, false}));
  auto sub = bob.expect<event::VideoTrackSubscribed>();
  EXPECT_TRUE(sub.screen);
  auto view = std::make_shared<KeepingSink>();
  auto attached = bob.engine->attach_video(sub.track, view);
  ASSERT_TRUE(eventually([&] { return view->count() >= 2; }));
  auto got = view->last();
  EXPECT_EQ(got.width, 1280u) << "640 points at scale 2 keep their size";
  EXPECT_EQ(got.height, 720u);
  ASSERT_TRUE(got.planar);
  // The window's flat colour is known, so its luma can be computed; the margin of 3 leaves room
  // for colour conversion and lossy coding.
  EXPECT_NEAR(window_luma(*got.planar), luma_of(kNotesColour), 3) << "Bob sees the window";
  ASSERT_TRUE(eventually([&] { return preview->count() >= 1; }));
  EXPECT_TRUE(preview->last().pixels) << "Alice's own view gets the captured buffer";
  auto streams = apple::control::streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].queue, "fenla.screen");
  EXPECT_EQ(streams[0].queue_depth, 5);
  EXPECT_TRUE(streams[0].shows_cursor);
  // The frame rate reaches the capture as its inverse: 15 frames a second is an interval of 1/15
  // s.
  EXPECT_EQ(streams[0].minimum_frame_interval, apple::CMTimeMake(1, 15));
  auto tracks = videos_of("alice");
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].name, "screen");
  EXPECT_EQ(tracks[0].source, livekit::TrackSource::Screenshare);
  EXPECT_EQ(tracks[0].max_bitrate, 3'000'000u);
  EXPECT_EQ(tracks[0].max_framerate, 15);
  EXPECT_FALSE(tracks[0].simulcast);
  // Screen shares have one layer: a quality wish changes nothing. The next three frames (a still
  // window is sent again once a second; a switch on loopback takes less) all come whole.
  bob.engine->set_video_quality(TrackKey{"alice", sub.track_sid}, livekit::VideoQuality::Low);
  // Counted after the wish is sent, so the last three frames checked below all reached the view
  // later than it.
  const auto seen_before = view->count();
  ASSERT_TRUE(eventually([&] { return view->count() >= seen_before + 3; }));
  const auto frames = view->frames();
  for (auto it = frames.end() - 3; it != frames.end(); ++it) EXPECT_EQ(it->width, 1280u);

  // The whole display with "motion": 2880 pixels become 1920; no off in between.
  alice.engine->start_screen_share(SourceId::Display(1), 60, true, nullptr);
  auto next = alice.expect<event::ScreenShareChanged>();
  EXPECT_TRUE(next.on) << "a switch sends no off";
  EXPECT_EQ(next.fps_motion, (std::pair<std::uint32_t, bool>{60, true}));
  // A switch publishes a new track instead of changing the old one, so Bob is subscribed again and
  // needs a second attachment.
  auto sub2 = bob.expect<event::VideoTrackSubscribed>();
  auto view2 = std::make_shared<KeepingSink>();
  auto attached2 = bob.engine->attach_video(sub2.track, view2);
  ASSERT_TRUE(eventually([&] { return view2->count() >= 1; }));
  EXPECT_EQ(view2->last().width, 1920u);
  // The display is 1440 x 900 points at scale 2, so 2880 x 1800 pixels. Bringing the width to 1920
  // is a factor of 2/3, which makes the height 1200 and keeps the shape.
  EXPECT_EQ(view2->last().height, 1200u);
  // The old and the new track may stand side by side for a moment. Waiting for one makes the index
  // below valid, and the bitrate then tells that the one left is the 60 fps motion share.
  ASSERT_TRUE(eventually([&] { return videos_of("alice").size() == 1; })) << "the old track went";
  EXPECT_EQ(videos_of("alice")[0].max_bitrate, 6'000'000u);

  alice.engine->stop_screen_share();
  EXPECT_FALSE(alice.expect<event::ScreenShareChanged>().on);
  EXPECT_TRUE(eventually([&] { return videos_of("alice").empty(); }));
  EXPECT_TRUE(eventually([] { return apple::control::streams_running() == 0; }));
  EXPECT_TRUE(threads_gone("screen-keepalive"));
}

TEST_F(ScreenShareCall, TheWindowClosingEndsTheShareOnce) {
  Member& alice = join("alice");
  base::log::Capture logs("fenla_core=info");
  alice.engine->start_screen_share(SourceId::Window(7), 5, false, nullptr);
  EXPECT_TRUE(alice.expect<event::ScreenShareChanged>().on);
  // The capture ends from the system's side, with no stop command from Alice, and must still be
  // reported and unpublished.
  apple::control::close_window(7);
  EXPECT_FALSE(alice.expect<event::ScreenShareChanged>().on);
  EXPECT_TRUE(eventually([&] { return videos_of("alice").empty(); })) << "unpublished";
  // A second off would come before the answer to a later command: a share that fails at once.
  alice.engine->start_screen_share(SourceId::Window(7), 5, false, nullptr);
  // Window 7 is closed, so this start can only fail. Its problem marks the point by which a
  // repeated off would have been seen.
  alice.expect<event::Problem>();
  int offs = 0;
  // Goes through all events seen so far, not just those still waiting, so the one off already
  // taken above is counted: the sum must be 1, not 0.
  for (const auto& e : alice.seen) {
    if (auto* c = std::get_if<event::ScreenShareChanged>(&e)) offs += !c->on;
  }
  EXPECT_EQ(offs, 1);
  EXPECT_TRUE(logs.contains(base::log::Level::info, "fenla_core::screen_mac",
                            "screen capture stopped: The window was closed"));
}

TEST_F(ScreenShareCall, FailuresTheUserSees) {
  Member& lonely = add_peer("lonely");
  lonely.engine->start_screen_share(SourceId::Window(7), 5, false, nullptr);
  EXPECT_EQ(lonely.expect<event::Problem>().message, "screen share: not in a call");

  Member& alice = join("alice");
  // Neither window 99 nor, below, display 5 is in the layout from SetUp. Each kind of source has
  // its own message.
  alice.engine->start_screen_share(SourceId::Window(99), 5, false, nullptr);
  EXPECT_EQ(alice.expect<event::Problem>().message, "screen share: that window is gone");
  alice.engine->start_screen_share(SourceId::Display(5), 5, false, nullptr);
  EXPECT_EQ(alice.expect<event::Problem>().message, "screen share: that screen is gone");

  // An error from the system carries its own text, which is passed on to the user behind the
  // "screen share: " prefix.
  apple::control::answer_starts(apple::control::StartAnswer::kError, "The stream could not start");
  alice.engine->start_screen_share(SourceId::Window(7), 5, false, nullptr);
  EXPECT_EQ(alice.expect<event::Problem>().message, "screen share: The stream could not start");
  // This answer carries no text, so the message the user sees has to be the engine's own.
  apple::control::answer_starts(apple::control::StartAnswer::kDropped);
  alice.engine->start_screen_share(SourceId::Window(7), 5, false, nullptr);
  EXPECT_EQ(alice.expect<event::Problem>().message, "screen share: screen capture didn't start");
  EXPECT_EQ(apple::control::streams_running(), 0) << "a failed start leaves nothing running";
  // The setting outlasts a single start; without putting it back, the share below would fail as
  // well.
  apple::control::answer_starts(apple::control::StartAnswer::kStarted);

  // A start with no source while sharing ends the share: off first, then the problem.
  alice.engine->start_screen_share(SourceId::Window(7), 5, false, nullptr);
  EXPECT_TRUE(alice.expect<event::ScreenShareChanged>().on);
  alice.engine->start_screen_share(std::nullopt, 5, false, nullptr);
  std::vector<Event> before;
  // The empty predicate accepts any problem, and the events passed over before it are collected in
  // order.
  auto problem = alice.expect<event::Problem>({}, &before);
  EXPECT_EQ(problem.message, "screen share: choose a screen or window to share");
  ASSERT_FALSE(before.empty());
  // Only the last event before the problem has to be the off. Others may come earlier, and the
  // check above makes sure there is a last one to read.
  auto* off = std::get_if<event::ScreenShareChanged>(&before.back());
  ASSERT_TRUE(off) << describe(before.back());
  EXPECT_FALSE(off->on) << "the ended share is reported before the problem";
  EXPECT_TRUE(eventually([&] { return videos_of("alice").empty(); }));

  // Stop with nothing shared still reports off.
  alice.engine->stop_screen_share();
  EXPECT_FALSE(alice.expect<event::ScreenShareChanged>().on);
}

TEST_F(ScreenShareCall, TheSyntheticScreenIsSharedWithoutScreenCaptureKit) {
  setenv("FENLA_FAKE_SCREEN", "1280x720", 1);
  Member& alice = join("alice");
  Member& bob = join("bob");
  // No display 12345 exists in the layout, yet the share goes live: with the synthetic screen set,
  // the id is not looked up among the displays.
  alice.engine->start_screen_share(SourceId::Display(12345), 5, false, nullptr);
  EXPECT_TRUE(alice.expect<event::ScreenShareChanged>().on);
  auto sub = bob.expect<event::VideoTrackSubscribed>();
  auto view = std::make_shared<KeepingSink>();
  auto attached = bob.engine->attach_video(sub.track, view);
  ASSERT_TRUE(eventually([&] { return view->count() >= 1; }));
  auto got = view->last();
  EXPECT_EQ(got.width, 1280u);
  ASSERT_TRUE(got.planar);
  // A signal-to-noise limit, because the test picture arrives through a lossy codec. The chroma is
  // the screen's own, so the camera's picture is not what is expected here.
  EXPECT_GE(pattern_psnr(*got.planar, pixel_buffer::kScreenChroma), 30)
      << "Bob sees the synthetic screen's test picture";
  EXPECT_TRUE(apple::control::streams().empty()) << "no ScreenCaptureKit call";
  alice.engine->stop_screen_share();
  EXPECT_FALSE(alice.expect<event::ScreenShareChanged>().on);
  EXPECT_TRUE(threads_gone("fake-screen"));
}

TEST_F(ScreenShareCall, LeavingTheCallUnpublishesTheShareFirst) {
  Member& alice = join("alice");
  Member& bob = join("bob");
  alice.engine->start_screen_share(SourceId::Window(7), 5, false, nullptr);
  EXPECT_TRUE(alice.expect<event::ScreenShareChanged>().on);
  auto sub = bob.expect<event::VideoTrackSubscribed>();
  // No stop is sent: leaving has to end the share by itself. Bob's event then shows that the track
  // was withdrawn, and the checks after it that the capture and its helper thread ended too.
  alice.engine->disconnect();
  auto gone = bob.expect<event::VideoTrackUnsubscribed>();
  EXPECT_EQ(gone.track_sid, sub.track_sid) << "the share went before Alice left";
  EXPECT_TRUE(eventually([] { return apple::control::streams_running() == 0; }));
  EXPECT_TRUE(threads_gone("screen-keepalive"));
}

// A plain TEST, as publish_options needs only its two arguments and no engine or server. The rows
// pair a rising frame rate with a rising bitrate, from 1.5 Mbit/s at 5 fps to 6 Mbit/s at 60.
TEST(ScreenPublishOptions, PresetsAndFrameRates) {
  struct Row {
    const char* name;
    std::uint32_t fps;
    bool motion;
    std::uint64_t bitrate;
    livekit::DegradationPreference degradation;
  } rows[] = {
      {"text 5", 5, false, 1'500'000, livekit::DegradationPreference::MaintainResolution},
      {"text 15", 15, false, 3'000'000, livekit::DegradationPreference::MaintainResolution},
      {"motion 30", 30, true, 4'000'000, livekit::DegradationPreference::MaintainFramerate},
      {"motion 60", 60, true, 6'000'000, livekit::DegradationPreference::MaintainFramerate},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto o = screen::publish_options(row.fps, row.motion);
    ASSERT_TRUE(o.video_encoding);
    EXPECT_EQ(o.video_encoding->max_bitrate, row.bitrate);
    EXPECT_EQ(o.video_encoding->max_framerate, row.fps);
    // Under pressure a share without motion keeps its resolution, so that text stays readable,
    // while one with motion keeps its frame rate, so that movement stays smooth.
    EXPECT_EQ(o.degradation_preference, row.degradation);
    EXPECT_EQ(o.video_codec, livekit::VideoCodec::H264);
    EXPECT_FALSE(o.simulcast);
    EXPECT_EQ(o.source, livekit::TrackSource::Screenshare);
    EXPECT_FALSE(o.audio_encoding);
  }
}

}  // namespace
}  // namespace fenla_core
