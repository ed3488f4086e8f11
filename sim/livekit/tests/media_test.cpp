// Media through the server: microphones heard by everyone else, muting, subscriptions, video
// quality, publications and statistics. Voices cross a lossy codec, so listeners check tones.
#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>

#include "base/log.h"
#include "fixture.h"
#include "webrtc/logging.h"
#include "webrtc/network.h"

namespace livekit_test {
namespace {

namespace async = base::async;
using namespace livekit;
using sim::livekit::Answer;
using sim::livekit::Notice;
using sim::livekit::Op;
using sim::livekit::Rule;

TEST_F(LiveKitTest, AMicrophoneIsHeardByEveryoneElse) {
  Client& alice = join_with_mic("alice");
  Client& bob = join_with_mic("bob");
  Client& carol = join_with_mic("carol");
  std::string sid = publish_mic(alice);
  std::vector<NativeAudioStream> streams;
  streams.reserve(2);
  for (Client* c : {&bob, &carol}) {
    auto sub = next<TrackSubscribed>(*c, track_from("alice", TrackKind::Audio));
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->track->sid(), sid);
    EXPECT_EQ(sub->publication->source(), TrackSource::Microphone);
    auto audio = std::static_pointer_cast<RemoteAudioTrack>(sub->track);
    streams.emplace_back(audio->rtc_track(), 48000, 1, 200);
  }
  for (auto& heard : speak_until_heard(alice, {&streams[0], &streams[1]}, 440)) {
    ASSERT_FALSE(heard.empty()) << "the tone never arrived";
    EXPECT_EQ(heard.back().sample_rate, 48000u);
    EXPECT_EQ(heard.back().num_channels, 1u);
    EXPECT_EQ(heard.back().samples_per_channel, kBlockSamples);
    EXPECT_FALSE(carries(heard.back().data, 880)) << "a tone nobody played";
  }
  // The speaker of each listener plays it too: what bob's speaker holds is alice's tone from the
  // bursts above on.
  speak_tone(alice, 440, 30);
  async::block_on(bob.audio->queued(20));
  auto played = bob.audio->play_blocks(20);
  EXPECT_TRUE(carries(std::vector<int16_t>(played.end() - 5 * kBlockSamples, played.end()), 440))
      << "bob's speaker does not play alice";
  EXPECT_EQ(alice.audio->play_blocks(1), std::vector<int16_t>(kBlockSamples, 0))
      << "alice hears herself";
}

// A microphone's publish options reach the wire: with RED its voice packets carry the RED
// payload type, and with DTX a second of silence sends little (the first 200 ms and an update or
// two).
TEST_F(LiveKitTest, TheVoiceGoesOutAsItsPublishOptionsSay) {
  struct Case {
    const char* name;
    bool dtx, red;
    int payload_type;              // of every voice packet on the wire
    long least_quiet, most_quiet;  // packets in a second of silence (50 without DTX)
  };
  const Case cases[] = {{"both on", true, true, 63, 0, 20}, {"both off", false, false, 111, 45, 55}};
  std::mutex lock;
  std::condition_variable arrived;
  std::map<int, long> sent;  // voice packets by payload type
  long total = 0;            // of them, since the last count
  webrtc::control::Network::instance().SetMediaTap(
      [&](int, int, const std::vector<std::uint8_t>& p) {
        if (p.size() < 12 || (p[0] & 0xC0) != 0x80 || (p[1] >= 192 && p[1] <= 223)) return;
        std::lock_guard l(lock);
        ++sent[p[1] & 0x7F];
        ++total;
        arrived.notify_all();
      });
  // The packets since the last count, once at least `least` came: blocks are encoded as they are
  // captured, but their packets leave from the network thread later.
  auto count = [&](long least) {
    std::unique_lock l(lock);
    arrived.wait_for(l, 3 * kPatience, [&] { return total >= least; });
    total = 0;
    return std::exchange(sent, {});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client& alice = join_with_mic(std::string("alice ") + c.name);
    auto track = LocalAudioTrack::create_audio_track("microphone", alice.audio);
    TrackPublishOptions options{.source = TrackSource::Microphone};
    options.dtx = c.dtx;
    options.red = c.red;
    auto published = run(alice.room->local_participant()->publish_track(track, options));
    ASSERT_TRUE(published.ok()) << published.error().to_string();
    // The encoder starts with the first block once the connection is up: until a packet goes
    // out, speak on in real time, as a microphone does.
    const auto give_up = std::chrono::steady_clock::now() + 3 * kPatience;
    for (bool out = false; !out && std::chrono::steady_clock::now() < give_up;) {
      speak_tone(alice, 440, 2);
      std::unique_lock l(lock);
      out = arrived.wait_for(l, std::chrono::milliseconds(20), [&] { return total > 0; });
    }
    count(1);
    // Half a second of speech is 25 packets of 20 ms, each sent whatever DTX says; packets of
    // the blocks above still on their way only make them come sooner.
    speak_tone(alice, 440, 50);
    auto speech = count(25);
    EXPECT_GE(speech[c.payload_type], 24) << "half a second of speech";
    EXPECT_EQ(speech.size(), 1u) << "voice in another payload type too";
    alice.audio->set_capture_source(CaptureSource::silence());
    alice.audio->capture_blocks(100);
    auto quiet = count(c.least_quiet);
    EXPECT_GE(quiet[c.payload_type], c.least_quiet);
    EXPECT_LE(quiet[c.payload_type], c.most_quiet);
  }
  webrtc::control::Network::instance().SetMediaTap(nullptr);
}

TEST_F(LiveKitTest, TheSpeakerMixesEveryRemoteVoice) {
  Client& alice = join_with_mic("alice");
  Client& bob = join_with_mic("bob");
  Client& carol = join_with_mic("carol");
  publish_mic(bob);
  publish_mic(carol);
  // Until alice hears both, what they say may be lost; from then on her speaker holds only their
  // tones.
  for (auto [speaker, hz] : {std::pair{&bob, 440.0}, std::pair{&carol, 1000.0}}) {
    auto sub = next<TrackSubscribed>(alice, track_from(speaker->identity, TrackKind::Audio));
    ASSERT_TRUE(sub);
    NativeAudioStream stream(std::static_pointer_cast<RemoteAudioTrack>(sub->track)->rtc_track());
    ASSERT_FALSE(speak_until_heard(*speaker, {&stream}, hz)[0].empty())
        << "alice never heard " << speaker->identity;
  }
  speak_tone(bob, 440, 20, 0.3);
  speak_tone(carol, 1000, 20, 0.3);
  async::block_on(alice.audio->queued(20, 2));
  auto mix = alice.audio->play_blocks(20);
  std::vector<int16_t> tail(mix.end() - 5 * kBlockSamples, mix.end());
  EXPECT_TRUE(carries(tail, 440)) << "bob is missing from the mix";
  EXPECT_TRUE(carries(tail, 1000)) << "carol is missing from the mix";
}

TEST_F(LiveKitTest, TheCaptureHookSeesAndChangesEveryBlockBeforeItIsSent) {
  Client& alice = join_with_mic("alice");
  Client& bob = join("bob");
  publish_mic(alice);
  auto sub = next<TrackSubscribed>(bob, track_from("alice", TrackKind::Audio));
  ASSERT_TRUE(sub);
  NativeAudioStream stream(std::static_pointer_cast<RemoteAudioTrack>(sub->track)->rtc_track());
  ASSERT_FALSE(speak_until_heard(alice, {&stream}, 660)[0].empty()) << "bob never heard alice";
  static std::atomic<int> calls{0};
  calls = 0;
  // The hook silences every block it sees.
  set_capture_hook(
      [](void*, int16_t* samples, size_t frames, uint32_t rate) {
        ++calls;
        if (rate != 48000 || frames != 480) return;
        std::fill(samples, samples + frames, int16_t{0});
      },
      nullptr);
  speak_tone(alice, 440, 20);
  EXPECT_EQ(calls.load(), 20);
  set_capture_hook(nullptr, nullptr);
  speak_tone(alice, 880, 20);
  auto heard = frames_until_tone(stream, 880);
  ASSERT_FALSE(heard.empty()) << "the hook still runs after it was removed";
  for (const auto& f : heard) EXPECT_FALSE(carries(f.data, 440)) << "a block the hook silenced";
}

TEST_F(LiveKitTest, AMutedOrDisabledMicrophoneSendsNothing) {
  Client& alice = join_with_mic("alice");
  Client& bob = join("bob");
  auto track = LocalAudioTrack::create_audio_track("microphone", alice.audio);
  auto pub = run(alice.room->local_participant()->publish_track(
      track, TrackPublishOptions{.source = TrackSource::Microphone}));
  ASSERT_TRUE(pub.ok());
  auto sub = next<TrackSubscribed>(bob, track_from("alice", TrackKind::Audio));
  ASSERT_TRUE(sub);
  NativeAudioStream stream(std::static_pointer_cast<RemoteAudioTrack>(sub->track)->rtc_track());
  ASSERT_FALSE(speak_until_heard(alice, {&stream}, 660)[0].empty()) << "bob never heard alice";

  track->mute();
  auto muted = next<TrackMuted>(bob);
  ASSERT_TRUE(muted);
  EXPECT_EQ(muted->participant->identity(), "alice");
  EXPECT_TRUE(muted->publication->is_muted());
  EXPECT_TRUE(next<TrackMuted>(alice)) << "no local mute event";
  speak_tone(alice, 440, 10);
  track->unmute();
  EXPECT_TRUE(next<TrackUnmuted>(bob));
  track->set_enabled(false);
  speak_tone(alice, 440, 10);
  track->set_enabled(true);
  speak_tone(alice, 880, 20);
  auto heard = frames_until_tone(stream, 880);
  ASSERT_FALSE(heard.empty()) << "the microphone stayed silent after unmuting";
  for (const auto& f : heard) {
    EXPECT_FALSE(carries(f.data, 440)) << "blocks captured while muted or disabled were sent";
  }
}

TEST_F(LiveKitTest, AMicrophonePublishedMutedAnnouncesItsMuteState) {
  Client& alice = join_with_mic("alice");
  Client& bob = join("bob");
  auto track = LocalAudioTrack::create_audio_track("microphone", alice.audio);
  track->mute();
  ASSERT_TRUE(run(alice.room->local_participant()->publish_track(
                      track, TrackPublishOptions{.source = TrackSource::Microphone}))
                  .ok());
  auto sub = next<TrackSubscribed>(bob, track_from("alice", TrackKind::Audio));
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->publication->is_muted());
  EXPECT_TRUE(sub->track->is_muted());
}

TEST_F(LiveKitTest, SubscriptionChangesReachTheServer) {
  Client& alice = join_with_mic("alice");
  Client& bob = join("bob");
  std::string sid = publish_mic(alice);
  auto sub = next<TrackSubscribed>(bob, track_from("alice", TrackKind::Audio));
  ASSERT_TRUE(sub);
  NativeAudioStream stream(std::static_pointer_cast<RemoteAudioTrack>(sub->track)->rtc_track());

  sub->publication->set_subscribed(false);
  auto n = notice(Notice::Kind::Subscription, "bob");
  EXPECT_EQ(n.track_sid, sid);
  EXPECT_FALSE(n.subscribed);
  auto unsub = next<TrackUnsubscribed>(bob);
  ASSERT_TRUE(unsub);
  EXPECT_EQ(unsub->track->sid(), sid);
  EXPECT_FALSE(sub->publication->track());
  EXPECT_FALSE(async::block_on(stream.next())) << "the stream of an unsubscribed track goes on";
  auto snap = server_->room(kRoom);
  auto bob_snap = std::find_if(snap->participants.begin(), snap->participants.end(),
                               [](const auto& p) { return p.identity == "bob"; });
  EXPECT_FALSE(bob_snap->subscriptions.at(sid).subscribed);

  sub->publication->set_subscribed(true);
  EXPECT_TRUE(notice(Notice::Kind::Subscription, "bob").subscribed);
  auto again = next<TrackSubscribed>(bob, track_from("alice", TrackKind::Audio));
  ASSERT_TRUE(again);
  NativeAudioStream fresh(std::static_pointer_cast<RemoteAudioTrack>(again->track)->rtc_track());
  EXPECT_FALSE(speak_until_heard(alice, {&fresh}, 440)[0].empty())
      << "nothing heard after subscribing again";
}

TEST_F(LiveKitTest, WithoutAutoSubscribeNothingArrivesUntilAsked) {
  Client& alice = join_with_mic("alice");
  Client& bob = join("bob", RoomOptions{.auto_subscribe = false});
  std::string sid = publish_mic(alice);
  auto published = next<TrackPublished>(bob);
  ASSERT_TRUE(published);
  EXPECT_FALSE(published->publication->is_subscribed());
  published->publication->set_subscribed(true);
  auto sub = next<TrackSubscribed>(bob);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->track->sid(), sid);
}

// The frames waiting in the stream now, without waiting for more.
std::vector<VideoFrame> waiting(NativeVideoStream& stream) {
  std::vector<VideoFrame> out;
  for (;;) {
    auto f = async::block_on(async::timeout(std::chrono::milliseconds(0), stream.next()));
    if (!f || !*f) return out;
    out.push_back(std::move(**f));
  }
}

TEST_F(LiveKitTest, VideoQualityPicksTheSimulcastLayer) {
  Client& alice = join("alice");
  Client& bob = join("bob");
  auto source = std::make_shared<NativeVideoSource>(VideoResolution{320, 180});
  auto camera = LocalVideoTrack::create_video_track("camera", source);
  TrackPublishOptions options;
  options.source = TrackSource::Camera;
  options.video_codec = VideoCodec::VP8;
  options.simulcast = true;
  options.video_encoding = VideoEncoding{1'700'000, 30};
  auto pub = run(alice.room->local_participant()->publish_track(camera, options));
  ASSERT_TRUE(pub.ok());
  auto sub = next<TrackSubscribed>(bob, track_from("alice", TrackKind::Video));
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->publication->simulcasted());
  EXPECT_EQ(sub->publication->source(), TrackSource::Camera);
  EXPECT_EQ(sub->publication->dimensions().width, 320u);
  NativeVideoStream stream(std::static_pointer_cast<RemoteVideoTrack>(sub->track)->rtc_track(), 64);

  // Pictures go out until one of the layer arrives; each waits for the server to have handled
  // the one before.
  uint8_t level = 16;
  auto send_until = [&](const std::function<bool(const VideoFrame&)>& wanted) {
    for (int n = 0; n < 600; ++n) {
      source->capture_frame(VideoFrame{VideoRotation::R0, 0, flat_frame(320, 180, level)});
      level = static_cast<uint8_t>(level >= 200 ? 16 : level + 1);
      (void)server_->room(kRoom);
      for (auto& f : waiting(stream))
        if (wanted(f)) return std::optional<VideoFrame>(f);
    }
    return std::optional<VideoFrame>();
  };

  struct Case {
    VideoQuality quality;
    uint32_t width, height;
  };
  const Case cases[] = {{VideoQuality::Low, 80, 45},
                        {VideoQuality::Medium, 160, 90},
                        {VideoQuality::High, 320, 180}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.quality));
    sub->publication->set_video_quality(c.quality);
    auto n = notice(Notice::Kind::TrackSetting, "bob");
    EXPECT_EQ(n.quality, static_cast<int>(c.quality));
    EXPECT_EQ(n.track_sid, (*pub)->sid());
    auto f = send_until([&](const VideoFrame& f) { return f.buffer->width == c.width; });
    ASSERT_TRUE(f) << "no picture of the layer arrived";
    EXPECT_EQ(f->buffer->height, c.height);
  }

  // Paused by the subscriber: nothing comes until it is enabled again. The paused pictures are
  // black; alice's data packet after them tells that the server has had them.
  sub->publication->set_enabled(false);
  EXPECT_FALSE(notice(Notice::Kind::TrackSetting, "bob").enabled);
  for (int i = 0; i < 5; ++i)
    source->capture_frame(VideoFrame{VideoRotation::R0, 0, flat_frame(320, 180, 0)});
  ASSERT_TRUE(run(alice.room->local_participant()->publish_data(DataPacket{{1}, true, "sync", {}})).ok());
  notice(Notice::Kind::Data, "alice");
  waiting(stream);
  sub->publication->set_enabled(true);
  EXPECT_TRUE(notice(Notice::Kind::TrackSetting, "bob").enabled);
  std::vector<VideoFrame> seen;
  auto f = send_until([&](const VideoFrame& f) {
    seen.push_back(f);
    return f.buffer->y[0] > 8;
  });
  ASSERT_TRUE(f) << "nothing came after enabling";
  for (const auto& s : seen) EXPECT_GT(s.buffer->y[0], 8) << "a picture sent while paused arrived";
}

TEST_F(LiveKitTest, TheServerKeepsThePublishOptions) {
  Client& alice = join("alice");
  auto source = std::make_shared<NativeVideoSource>(VideoResolution{1920, 1080}, true);
  auto screen = LocalVideoTrack::create_video_track("screen", source);
  TrackPublishOptions options;
  options.source = TrackSource::Screenshare;
  options.video_codec = VideoCodec::H264;
  options.simulcast = false;
  options.video_encoding = VideoEncoding{3'000'000, 15};
  options.degradation_preference = DegradationPreference::MaintainResolution;
  ASSERT_TRUE(run(alice.room->local_participant()->publish_track(screen, options)).ok());
  auto snap = server_->room(kRoom);
  ASSERT_EQ(snap->participants.size(), 1u);
  ASSERT_EQ(snap->participants[0].tracks.size(), 1u);
  const auto& t = snap->participants[0].tracks[0];
  EXPECT_EQ(t.name, "screen");
  // The track's label in the media library: a fresh version-4 UUID in lower case.
  EXPECT_TRUE(std::regex_match(
      t.cid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << t.cid;
  EXPECT_EQ(t.kind, TrackKind::Video);
  EXPECT_EQ(t.source, TrackSource::Screenshare);
  EXPECT_EQ(t.codec, "h264");
  EXPECT_FALSE(t.simulcast);
  EXPECT_EQ(t.max_bitrate, 3'000'000u);
  EXPECT_EQ(t.max_framerate, 15);
  EXPECT_EQ(t.width, 1920u);
  EXPECT_EQ(t.height, 1080u);
  EXPECT_EQ(t.degradation, "maintain_resolution");
  EXPECT_TRUE(t.dtx);
  EXPECT_TRUE(t.red);
}

// Codec preferences are taken from what the media library says it can send: a codec it cannot
// send is named in the log, and the track still goes out in one it can.
TEST_F(LiveKitTest, ACodecTheLibraryCannotSendIsLoggedAndTheTrackStillGoesOut) {
  base::log::Capture logs("livekit=warn");
  Client& alice = join("alice");
  auto source = std::make_shared<NativeVideoSource>(VideoResolution{640, 360}, false);
  auto camera = LocalVideoTrack::create_video_track("camera", source);
  TrackPublishOptions options;
  options.video_codec = VideoCodec::H265;
  options.simulcast = false;
  ASSERT_TRUE(run(alice.room->local_participant()->publish_track(camera, options)).ok());
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "livekit",
                            "codec H265 not offered: the media library cannot send it"));
  // The ones it can send are set from its own entries, without a word.
  logs.clear();
  options.video_codec = VideoCodec::VP9;
  auto second = LocalVideoTrack::create_video_track("camera 2", source);
  ASSERT_TRUE(run(alice.room->local_participant()->publish_track(second, options)).ok());
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.message.find("not offered"), std::string::npos) << line.message;
}

TEST_F(LiveKitTest, UnpublishingEndsTheRemoteTrack) {
  Client& alice = join_with_mic("alice");
  Client& bob = join("bob");
  std::string sid = publish_mic(alice);
  auto sub = next<TrackSubscribed>(bob, track_from("alice", TrackKind::Audio));
  ASSERT_TRUE(sub);
  NativeAudioStream stream(std::static_pointer_cast<RemoteAudioTrack>(sub->track)->rtc_track());
  ASSERT_TRUE(run(alice.room->local_participant()->unpublish_track(sid)).ok());
  EXPECT_TRUE(next<LocalTrackUnpublished>(alice));
  EXPECT_THAT(names_until<TrackUnpublished>(bob),
              ::testing::ElementsAre("track_unsubscribed", "track_unpublished"));
  EXPECT_FALSE(async::block_on(stream.next()));
  EXPECT_TRUE(alice.room->local_participant()->track_publications().empty());
  EXPECT_TRUE(bob.room->remote_participant("alice")->track_publications().empty());
}

TEST_F(LiveKitTest, PublishingCanBeRefusedOrLeftUnanswered) {
  Client& alice = join_with_mic("alice");
  auto track = LocalAudioTrack::create_audio_track("microphone", alice.audio);
  server_->set_rule(Op::Publish, Rule{.answer = Answer::Refuse, .message = "no more tracks", .times = 1});
  auto refused = run(alice.room->local_participant()->publish_track(track, {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "no more tracks");

  async::clock::PauseGuard paused;
  server_->set_rule(Op::Publish, Rule{.answer = Answer::Drop, .times = 1});
  auto task = runtime()->spawn(alice.room->local_participant()->publish_track(track, {}));
  while (!task.is_finished()) async::clock::advance(std::chrono::seconds(1));
  auto r = async::block_on(std::move(task));
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().to_string(), "request timeout");
  EXPECT_TRUE(alice.room->local_participant()->track_publications().empty());
}

// Streams of one track are handed the same frames, the voice as it is played, until the track
// ends: a small one keeps the newest, a narrow one converts each. Alice's microphone runs in real
// time, silent until the tone: the server may forward to bob a little after telling him of the
// track, so the tone is spoken once bob hears her.
TEST_F(LiveKitTest, NativeAudioStreamsKeepTheNewestFramesAndConvertTheRate) {
  Client& alice = join_with_mic("alice");
  Client& bob = join("bob");
  publish_mic(alice);
  auto sub = next<TrackSubscribed>(bob, track_from("alice", TrackKind::Audio));
  ASSERT_TRUE(sub);
  auto rtc = std::static_pointer_cast<RemoteAudioTrack>(sub->track)->rtc_track();
  constexpr size_t kRoom = 2000;  // 20 s: more than is heard before the end
  NativeAudioStream small(rtc, 48000, 1, 3);
  NativeAudioStream narrow(rtc, 16000, 1, kRoom);
  NativeAudioStream full(rtc, 48000, 1, kRoom);
  alice.audio->start_realtime_pump();
  std::vector<AudioFrame> all;
  auto first = hear_within(full);
  ASSERT_TRUE(first) << "bob never heard alice";
  all.push_back(std::move(*first));
  std::vector<int16_t> tone;
  for (int i = 0; i < 6; ++i) {
    auto block = tone_block(440, i);
    tone.insert(tone.end(), block.begin(), block.end());
  }
  alice.audio->push_capture(std::move(tone));
  auto until_tone = frames_until_tone(full, 440, int(kRoom) / 2);
  ASSERT_FALSE(until_tone.empty()) << "the tone never came";
  all.insert(all.end(), until_tone.begin(), until_tone.end());
  const size_t tone_at = all.size() - 1;
  // The end of the subscription ends the streams; each holds what it was handed before.
  sub->publication->set_subscribed(false);
  ASSERT_TRUE(next<TrackUnsubscribed>(bob));
  alice.audio->stop_realtime_pump();
  while (auto f = hear_within(full)) all.push_back(std::move(*f));
  ASSERT_LT(all.size(), kRoom) << "the full stream overflowed";
  EXPECT_EQ(full.dropped_frames(), 0u);

  std::vector<AudioFrame> kept;
  while (auto f = hear_within(small)) kept.push_back(std::move(*f));
  ASSERT_EQ(kept.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(kept[i].data, all[all.size() - 3 + i].data) << "not the newest frames";
  EXPECT_EQ(small.dropped_frames(), all.size() - 3);

  std::vector<AudioFrame> converted;
  while (auto f = hear_within(narrow)) converted.push_back(std::move(*f));
  ASSERT_EQ(converted.size(), all.size());
  const auto& f = converted[tone_at];
  EXPECT_EQ(f.sample_rate, 16000u);
  EXPECT_EQ(f.samples_per_channel, 160u);
  for (size_t i = 0; i < 160; ++i) ASSERT_EQ(f.data[i], all[tone_at].data[3 * i]) << i;
}

TEST_F(LiveKitTest, StatisticsCountTheConnectionsBytes) {
  Client& alice = join_with_mic("alice");
  Client& bob = join("bob");
  publish_mic(alice);
  auto sub = next<TrackSubscribed>(bob, track_from("alice", TrackKind::Audio));
  ASSERT_TRUE(sub);
  NativeAudioStream stream(std::static_pointer_cast<RemoteAudioTrack>(sub->track)->rtc_track());
  ASSERT_FALSE(speak_until_heard(alice, {&stream}, 440)[0].empty()) << "bob never heard alice";
  auto before = run(bob.room->get_stats());
  auto sent_before = run(alice.room->get_stats());
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(sent_before.ok());
  speak_tone(alice, 440, 10);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(hear_within(stream));
  auto sent = run(alice.room->get_stats());
  auto got = run(bob.room->get_stats());
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(got.ok());
  auto transport = [](const std::vector<RtcStats>& list) {
    auto it = std::find_if(list.begin(), list.end(), [](const auto& s) { return s.type == "transport"; });
    EXPECT_NE(it, list.end());
    return it == list.end() ? RtcStats{} : *it;
  };
  // Ten coded blocks in packets of their own: each has its headers, and all of them together
  // are far smaller than the 9600 bytes of samples.
  uint64_t out = transport(sent->publisher_stats).bytes_sent -
                 transport(sent_before->publisher_stats).bytes_sent;
  uint64_t received = transport(got->subscriber_stats).bytes_received -
                      transport(before->subscriber_stats).bytes_received;
  EXPECT_GE(out, 10u * 30);
  EXPECT_GE(received, 10u * 30);
  EXPECT_LT(received, 9600u) << "the voice arrived uncompressed";
  EXPECT_FALSE(transport(got->subscriber_stats).local_certificate_id.empty());
  EXPECT_NE(transport(got->subscriber_stats).local_certificate_id,
            transport(got->publisher_stats).local_certificate_id)
      << "the two connections are told apart";
  EXPECT_EQ(transport(got->subscriber_stats).id, "T01");
}

TEST_F(LiveKitTest, StatisticsCanBeScripted) {
  Client& alice = join("alice");
  StatsScript script;
  script.publisher = std::vector<RtcStats>{{"transport", "T9", 0, "CERT1", 1000, 5000}};
  script.subscriber = std::vector<RtcStats>{};
  ASSERT_TRUE(server_->script_stats(kRoom, "alice", script).ok());
  auto s = run(alice.room->get_stats());
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->publisher_stats.size(), 1u);
  EXPECT_EQ(s->publisher_stats[0].id, "T9");
  EXPECT_EQ(s->publisher_stats[0].local_certificate_id, "CERT1");
  EXPECT_EQ(s->publisher_stats[0].bytes_sent, 1000u);
  EXPECT_EQ(s->publisher_stats[0].bytes_received, 5000u);
  EXPECT_TRUE(s->subscriber_stats.empty());

  ASSERT_TRUE(server_->script_stats(kRoom, "alice", StatsScript{.fail = true}).ok());
  EXPECT_FALSE(run(alice.room->get_stats()).ok());

  ASSERT_TRUE(server_->script_stats(kRoom, "alice", StatsScript{.hang = true}).ok());
  auto pending = runtime()->spawn(alice.room->get_stats());
  async::clock::wait_idle();
  EXPECT_FALSE(pending.is_finished()) << "a hanging statistics request answered";
  ASSERT_TRUE(server_->clear_stats_script(kRoom, "alice").ok());
  auto answered = async::block_on(std::move(pending));
  ASSERT_TRUE(answered.ok());
  ASSERT_TRUE(answered->ok());
  const auto& entries = answered->value().publisher_stats;
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                          [](const auto& e) { return e.type == "transport" && e.id == "T01"; }))
      << "the real statistics did not come back";
}

TEST_F(LiveKitTest, ActiveSpeakersFollowTheAudio) {
  Client& alice = join_with_mic("alice");
  Client& bob = join("bob");
  publish_mic(alice);
  ASSERT_TRUE(next<TrackSubscribed>(bob, track_from("alice", TrackKind::Audio)));
  alice.audio->set_capture_source(CaptureSource::sine(440, 0.5));
  alice.audio->capture_blocks(2);  // one 20 ms packet
  auto talking = next<ActiveSpeakersChanged>(bob);
  ASSERT_TRUE(talking);
  ASSERT_EQ(talking->speakers.size(), 1u);
  EXPECT_EQ(talking->speakers[0]->identity(), "alice");
  // A second of silence: under DTX (on by default) only its first 200 ms go out, then an update
  // every 400 ms, whose time step tells the server of the quiet between.
  alice.audio->set_capture_source(CaptureSource::silence());
  alice.audio->capture_blocks(99);
  alice.audio->capture_blocks(1);
  auto quiet = next<ActiveSpeakersChanged>(bob);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->speakers.empty());
}

// The bridge's and the media library's lines reach the program's log under the room client's
// "livekit", each at its own level and as one line; the sink is there from the first factory on,
// and the program's default filter keeps the information lines.
TEST_F(LiveKitTest, TheMediaLibrarysLinesReachTheProgramsLogAtTheirLevel) {
  std::optional<base::log::Capture> logs;
  logs.emplace("fenla_desktop=debug,fenla_core=debug,livekit=info,warn");
  auto found = [&](base::log::Level level, std::string_view text) {
    for (const auto& line : logs->lines()) {
      if (line.target == "livekit" && line.level == level &&
          line.message.find(text) != std::string::npos) {
        EXPECT_EQ(line.message.find('\n'), std::string::npos) << "a line break in " << line.message;
        return true;
      }
    }
    return false;
  };
  join("alice");
  EXPECT_TRUE(found(base::log::Level::info, "WebRTC WARP: SPED enabled"))
      << "the first factory's own line did not pass the default filter";

  logs.reset();
  logs.emplace("livekit=debug");

  struct Row {
    const char* name;
    webrtc::LoggingSeverity severity;
    base::log::Level level;
  };
  for (const Row& row : {Row{"verbose", webrtc::LS_VERBOSE, base::log::Level::debug},
                         Row{"info", webrtc::LS_INFO, base::log::Level::info},
                         Row{"warning", webrtc::LS_WARNING, base::log::Level::warn},
                         Row{"error", webrtc::LS_ERROR, base::log::Level::error}}) {
    SCOPED_TRACE(row.name);
    const std::string text = std::string("a media library line at ") + row.name;
    webrtc::LogMessage(__FILE__, __LINE__, row.severity).stream() << text;
    EXPECT_TRUE(found(row.level, text));
  }
}

}  // namespace
}  // namespace livekit_test
