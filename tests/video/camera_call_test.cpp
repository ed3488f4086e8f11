// The camera across a call: Alice's synthetic camera reaches Bob's view at the quality he asks
// for, her own preview gets the captured pixel buffers themselves, and starts, stops and
// reconnections that overlap end with one camera or none.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apple/av_foundation.h"
#include "base/log.h"
#include "video/call.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Drives cameras through whole calls and checks each step from three sides: the events an engine
// reports, the frames its sinks keep, and the tracks or notices on the server. Most steps end on
// other threads, so a test waits for an event or polls with eventually before it reads a result.
// VideoCall's synthetic camera is used unless a test unsets its variable before the start; those
// tests steer the simulated AVFoundation through its permission answers and held starts.
class CameraCall : public VideoCall {};

TEST_F(CameraCall, ACameraReachesTheOtherViewAndStopsCleanly) {
  Member& alice = join("alice");
  Member& bob = join("bob");
  auto preview = std::make_shared<KeepingSink>();
  alice.engine->start_camera(preview);
  alice.expect<event::CameraChanged>([](const auto& e) { return e.on; });
  auto sub = bob.expect<event::VideoTrackSubscribed>();
  EXPECT_EQ(sub.identity, "alice");
  EXPECT_FALSE(sub.screen);
  ASSERT_TRUE(sub.track);

  auto view = std::make_shared<KeepingSink>();
  // Watches the sink without owning it. Once the test drops its own reference below, only an owner
  // inside the engine or the attachment could keep the sink alive.
  std::weak_ptr<KeepingSink> weak_view = view;
  auto attached = bob.engine->attach_video(sub.track, view);
  ASSERT_TRUE(eventually([&] { return view->count() >= 5; })) << "frames at Bob's view";
  SeenFrame got = view->last();
  EXPECT_EQ(got.width, 1280u);
  EXPECT_EQ(got.height, 720u);
  ASSERT_TRUE(got.planar);
  // The picture has been through a lossy codec, so it is compared by its signal-to-noise ratio and
  // not byte for byte.
  EXPECT_GE(pattern_psnr(*got.planar, pixel_buffer::kCameraChroma), 30)
      << "Bob sees the synthetic camera's test picture";

  // Alice's preview holds the captured buffers themselves, uncopied.
  ASSERT_TRUE(eventually([&] { return preview->count() >= 5; }));
  auto mine = preview->frames();
  ASSERT_TRUE(mine.front().pixels) << "the preview gets the CVPixelBuffer";
  EXPECT_EQ(apple::CVPixelBufferGetWidth(mine.front().pixels), 1280u);
  EXPECT_EQ(apple::CVPixelBufferGetPixelFormatType(mine.front().pixels),
            apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  EXPECT_LT(mine.front().timestamp_us, 2'000'000) << "timestamps start near 0";
  for (std::size_t i = 1; i < mine.size(); ++i) {
    EXPECT_GT(mine[i].timestamp_us, mine[i - 1].timestamp_us) << "timestamps grow";
  }

  alice.engine->stop_camera();
  alice.expect<event::CameraChanged>([](const auto& e) { return !e.on; });
  auto gone = bob.expect<event::VideoTrackUnsubscribed>();
  EXPECT_EQ(gone.track_sid, sub.track_sid);
  // The attachment is never aborted here, so it is the end of the track that has to release the
  // sink.
  view.reset();
  EXPECT_TRUE(eventually([&] { return weak_view.expired(); })) << "Bob's view is let go";
  EXPECT_TRUE(threads_gone("fake-camera"));
}

TEST_F(CameraCall, QualityChoosesTheLayerAndASlowViewSeesOnlyNewFrames) {
  Member& alice = join("alice");
  Member& bob = join("bob");
  alice.engine->start_camera(nullptr);
  auto sub = bob.expect<event::VideoTrackSubscribed>();
  auto view = std::make_shared<KeepingSink>();
  auto attached = bob.engine->attach_video(sub.track, view);
  struct Row {
    const char* name;
    livekit::VideoQuality quality;
    std::uint32_t w, h;
  } rows[] = {{"low", livekit::VideoQuality::Low, 320, 180},
              {"medium", livekit::VideoQuality::Medium, 640, 360},
              {"high", livekit::VideoQuality::High, 1280, 720}};
  // Each row has another size than the one before, so a match after the first row shows that a
  // switch took place. High comes last and leaves the view at 1280 wide, which makes the later
  // wait for 640 a real change too.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bob.engine->set_video_quality(TrackKey{"alice", sub.track_sid}, row.quality);
    EXPECT_TRUE(eventually([&] {
      auto f = view->last();
      return f.width == row.w && f.height == row.h;
    })) << "frames of " << row.w << " x " << row.h;
  }
  // An unknown key changes nothing: the wish after them reaches the server with nothing of
  // theirs before it.
  auto notices = server_->watch();
  bob.engine->set_video_quality(TrackKey{"alice", "TR_unknown"}, livekit::VideoQuality::Low);
  bob.engine->set_video_quality(TrackKey{"nobody", sub.track_sid}, livekit::VideoQuality::Low);
  // This wish is the marker that ends the wait: whatever the two unknown keys had sent would stand
  // before it among the notices.
  bob.engine->set_video_quality(TrackKey{"alice", sub.track_sid}, livekit::VideoQuality::Medium);
  // Notices of other kinds or from other members are passed over. The loop ends at Bob's medium
  // wish, or through a failed assertion when no notice comes or a low one does.
  for (;;) {
    auto n = recv_within(notices, "Bob's wish for the medium layer at the server");
    ASSERT_TRUE(n);
    if (n->kind != ::sim::livekit::Notice::Kind::TrackSetting || n->identity != "bob") continue;
    EXPECT_EQ(n->track_sid, sub.track_sid);
    ASSERT_NE(n->quality, static_cast<int>(livekit::VideoQuality::Low))
        << "an unknown key changed the layer";
    if (n->quality == static_cast<int>(livekit::VideoQuality::Medium)) break;
  }
  EXPECT_TRUE(eventually([&] { return view->last().width == 640u; }));

  // A view that takes 400 ms a frame sees the newest frames, not a backlog (slow enough to skip
  // frames also when a sanitizer slows the stream to a few frames a second).
  auto slow = std::make_shared<KeepingSink>(400ms);
  auto slow_attached = bob.engine->attach_video(sub.track, slow);
  ASSERT_TRUE(eventually([&] { return slow->count() >= 4; }));
  auto frames = slow->frames();
  const auto span = frames.back().timestamp_us - frames.front().timestamp_us;
  // The mean gap between frames in microseconds: n frames have n - 1 gaps, and the wait for four
  // frames keeps the divisor at 3 or more. Four frames taken 400 ms apart span 1,200,000, a mean
  // of 400,000; the same four taken one by one from a 30 fps backlog would give about 33,333 and
  // fail.
  EXPECT_GE(span / std::int64_t(frames.size() - 1), 100'000)
      << "a slow view skips frames instead of queueing them";
  EXPECT_GT(view->count(), slow->count()) << "the other attachment goes on at full pace";
  slow_attached.abort();
}

TEST_F(CameraCall, TwoQuickStartsWithTwoPreviewsGoLiveOnceWithTheSecond) {
  Member& alice = join("alice");
  auto first = std::make_shared<KeepingSink>();
  auto second = std::make_shared<KeepingSink>();
  // The two starts follow each other with no wait between them, so the second arrives without the
  // first having been seen to go live.
  alice.engine->start_camera(first);
  alice.engine->start_camera(second);
  alice.expect<event::CameraChanged>([](const auto& e) { return e.on; });
  ASSERT_TRUE(eventually([&] { return second->count() >= 3; }));
  // Frames come to both previews in turn: three more at the second show the first is left out.
  const auto first_count = first->count();
  const auto second_count = second->count();
  ASSERT_TRUE(eventually([&] { return second->count() >= second_count + 3; }));
  EXPECT_EQ(first->count(), first_count) << "the first preview is no longer fed";
  // Starting again while live changes nothing and sends nothing.
  alice.engine->start_camera(first);
  alice.engine->stop_camera();
  // No predicate here: the next CameraChanged of either kind is taken, so a second on from the
  // extra start would turn up and fail the check below.
  auto off = alice.expect<event::CameraChanged>();
  EXPECT_FALSE(off.on) << "exactly one CameraChanged on before the stop's off";
}

TEST_F(CameraCall, StopDuringTheSystemPromptSendsOnlyOff) {
  unsetenv("FENLA_FAKE_CAMERA");
  base::log::Capture logs("fenla_core=info");
  Member& alice = join("alice");
  // The answer to the prompt is held back until release_held, which lets the stop fall while the
  // start is still waiting for it.
  apple::control::answer_prompts(apple::AVMediaTypeVideo, apple::control::Answer::kLate);
  alice.engine->start_camera(nullptr);
  auto prompt = alice.expect<event::PermissionPrompt>();
  EXPECT_EQ(prompt.device, 1);
  // Without this wait the stop could overtake the request for access, and the case of an open
  // prompt would not be tested.
  ASSERT_TRUE(eventually([] { return apple::control::prompts(apple::AVMediaTypeVideo) == 1; }));
  alice.engine->stop_camera();
  auto off = alice.expect<event::CameraChanged>();
  EXPECT_FALSE(off.on);
  // Access is granted, not refused, so the start does go on after the stop and has to find out for
  // itself that it is no longer wanted.
  apple::control::release_held(true);
  // The start's last word: it ended without a camera.
  EXPECT_TRUE(eventually([&] {
    // Waiting for this line matters for the checks below: before the late start has finished, a
    // count of no running sessions would prove nothing.
    return logs.contains(base::log::Level::info, "fenla_core::camera",
                         "a camera start for a connection that's gone");
  }));
  EXPECT_EQ(apple::control::camera_sessions_running(), 0) << "the start ended without a camera";
  // The state is read under its lock, and get takes that lock as its argument. Both fields are
  // checked: no camera may be left, and no start may still be marked as under way.
  auto lock = alice.engine->state()->lock();
  EXPECT_FALSE(alice.engine->state()->get(lock).camera_starting);
  EXPECT_FALSE(alice.engine->state()->get(lock).camera);
}

TEST_F(CameraCall, RefusedAccessIsAProblemAndTheRealCameraIsPublishedWhenAllowed) {
  unsetenv("FENLA_FAKE_CAMERA");
  Member& alice = join("alice");
  apple::control::answer_prompts(apple::AVMediaTypeVideo, apple::control::Answer::kNo);
  alice.engine->start_camera(nullptr);
  EXPECT_EQ(alice.expect<event::PermissionPrompt>().device, 1);
  auto problem = alice.expect<event::Problem>();
  EXPECT_EQ(problem.message,
            "camera: camera access is off. Allow it in System Settings \u2192 Privacy & Security "
            "\u2192 Camera");
  {
    // The lock lives only in this block. The second start below has to change the same state, so
    // it must be free by then.
    auto lock = alice.engine->state()->lock();
    EXPECT_FALSE(alice.engine->state()->get(lock).camera_starting);
  }

  // Allowed: no prompt, the AVFoundation camera at 1280 x 720 on the "fenla.camera" queue.
  apple::control::set_status(apple::AVMediaTypeVideo, apple::AVAuthorizationStatusAuthorized);
  base::log::Capture logs("fenla_core=info");
  auto preview = std::make_shared<KeepingSink>();
  alice.engine->start_camera(preview);
  std::vector<Event> skipped;
  // Events passed over on the way to the on are gathered in skipped, so that a prompt among them
  // can be found afterwards.
  alice.expect<event::CameraChanged>([](const auto& e) { return e.on; }, &skipped);
  for (const auto& e : skipped) {
    EXPECT_FALSE(std::holds_alternative<event::PermissionPrompt>(e)) << "no prompt once allowed";
  }
  ASSERT_TRUE(eventually([&] { return preview->count() >= 3; }));
  auto session = apple::control::camera_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->queue, "fenla.camera");
  EXPECT_EQ(session->pixel_format, 875704422u);
  EXPECT_TRUE(session->discards_late);
  EXPECT_EQ(preview->last().width, 1280u);
  EXPECT_TRUE(logs.contains(base::log::Level::info, "fenla_core::camera",
                            "opening camera camera=FaceTime HD Camera"));
  alice.engine->stop_camera();
  alice.expect<event::CameraChanged>([](const auto& e) { return !e.on; });
  // Checked without polling: by the time the off is reported, the capture session must already
  // have stopped.
  EXPECT_EQ(apple::control::camera_sessions_running(), 0);
}

TEST_F(CameraCall, AReconnectMidStartPublishesOnceOnTheNewConnection) {
  unsetenv("FENLA_FAKE_CAMERA");
  apple::control::set_status(apple::AVMediaTypeVideo, apple::AVAuthorizationStatusAuthorized);
  base::log::Capture logs("fenla_core=debug");
  Member& alice = join("alice");
  Member& bob = join("bob");
  // The camera is slow to start; the call connects anew meanwhile.
  apple::control::hold_camera_starts(true);
  alice.engine->start_camera(nullptr);
  // The start is now known to be inside the camera's opening, so the connect below lands in the
  // middle of it.
  ASSERT_TRUE(eventually([] { return apple::control::camera_starts_held() == 1; }));
  // A new identity lets the test tell the connections apart: a track published on the old one
  // would reach Bob as "alice".
  alice.engine->connect(join_info("alice-again"));
  alice.expect<event::Connected>();
  apple::control::hold_camera_starts(false);
  alice.expect<event::CameraChanged>([](const auto& e) { return e.on; });
  auto sub = bob.expect<event::VideoTrackSubscribed>();
  EXPECT_EQ(sub.identity, "alice-again") << "published on the new connection";
  // The one start's task has ended with its CameraChanged: nothing of it publishes later.
  int cameras = 0;
  auto room = server_->room(kRoom);
  ASSERT_TRUE(room);
  // Counts over all participants, not just the new identity, so a track left under the old one
  // would be found as well. Each comparison adds 1 for a video track and 0 for another.
  for (const auto& p : room->participants) {
    for (const auto& t : p.tracks) cameras += t.kind == livekit::TrackKind::Video;
  }
  EXPECT_EQ(cameras, 1) << "one camera track, published once";
  int ons = 0;
  // seen also holds the events that expect has already taken, so this covers the whole run, the
  // earlier on included.
  for (const auto& e : alice.seen) {
    EXPECT_FALSE(std::holds_alternative<event::Problem>(e)) << describe(e);
    if (auto* c = std::get_if<event::CameraChanged>(&e)) ons += c->on;
  }
  EXPECT_EQ(ons, 1);
  EXPECT_EQ(apple::control::camera_sessions_running(), 1) << "the first attempt's capture stopped";
  alice.engine->stop_camera();
  alice.expect<event::CameraChanged>([](const auto& e) { return !e.on; });
  EXPECT_EQ(apple::control::camera_sessions_running(), 0);
  if (HasFailure()) {
    for (const auto& l : logs.lines()) std::cerr << l.target << ": " << l.message << "\n";
  }
}

TEST_F(CameraCall, NotInACall) {
  // add_peer without connect: the engine exists but has no room.
  Member& alice = add_peer("alice");
  alice.engine->start_camera(nullptr);
  EXPECT_EQ(alice.expect<event::Problem>().message, "camera: not in a call");
  // A stop is answered with an off even when no camera was on, so whoever sent it can rely on
  // getting a reply.
  alice.engine->stop_camera();
  EXPECT_FALSE(alice.expect<event::CameraChanged>().on);
}

}  // namespace
}  // namespace fenla_core
