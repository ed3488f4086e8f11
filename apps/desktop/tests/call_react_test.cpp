// The call following the engine's events: members, screens, recordings, transcription, away.
#include <gtest/gtest.h>

#include <fstream>

#include "call_fixture.h"
#include "model_files.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;
using Kind = store::CallEventKind;
using call::Phase;

// Feeds engine events into a call and reads back what it made of them: members, screens, the event
// history, toasts and notices. The call first has to be joined and connected, which `connected`
// and `with_ann` do. In the other direction `script` records what the call asks of the engine,
// such as joins, messages and transcription starts. Timed behaviour runs on the test clock, moved
// by `t.advance`.
class CallReact : public CallFixture {
 protected:
  // Connected, with Ann in the room.
  kiln::Entity<call::Call> with_ann() {
    // The call starts with nobody else in it, so Ann's arrival is the first entry in the history,
    // and the lists of kinds below begin with `joined`.
    auto c = connected({});
    send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
    return c;
  }
  std::optional<std::string> toast(const kiln::Entity<call::Call>& c) {
    if (!read(c).toast) return std::nullopt;
    return read(c).toast->text;
  }
  // Puts the files of the English model in place and lets pending work finish. Tests call it
  // before the event whose outcome depends on having a model, such as a transcriber leaving or an
  // ask.
  void install_model() {
    install_model_files(fenla_stt::catalog::for_language("en"));
    t.run_until_parked();
  }
};

TEST_F(CallReact, ConnectedSetsTheStartOnce) {
  auto c = start();
  answer_join(join_info("u1:dev"));
  // This event, not the join answer, is what the checks hang on: it brings the connected phase,
  // the start time and the started transcript.
  send(ev::Connected{"room-r1", "u1:dev", {}});
  EXPECT_EQ(read(c).phase, Phase::connected);
  ASSERT_TRUE(read(c).connected_at);
  ASSERT_TRUE(read(c).transcript.read(t.app()).started());
}

TEST_F(CallReact, ParticipantsJoinOnceAndLeave) {
  auto c = connected({});
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  // A repeated join for the same identity adds neither a member nor a history entry.
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  // A name of nothing but spaces counts as missing, and the identity "bob:1" stands in for it in
  // both `members` and `people`.
  send(ev::ParticipantJoined{"bob:1", "  "});
  ASSERT_EQ(read(c).members.size(), 2u);
  EXPECT_EQ(member(c, 1).name, "bob:1");
  EXPECT_EQ(read(c).people, (std::set<std::string>{"Ann Lee", "bob:1"}));
  EXPECT_EQ(event_kinds(c), (std::vector<Kind>{Kind::joined, Kind::joined}));
  send(ev::ParticipantLeft{"ann:1"});
  ASSERT_EQ(read(c).members.size(), 1u);
  // The entry still carries the display name, although the member is already gone from the list.
  EXPECT_EQ(read(c).events.back().who, "Ann Lee");
  EXPECT_EQ(read(c).events.back().what, Kind::left);
  // Someone unknown leaving changes nothing.
  send(ev::ParticipantLeft{"zed:1"});
  // Two joins and one departure make three entries; the unknown "zed:1" adds none.
  EXPECT_EQ(read(c).events.size(), 3u);
}

TEST_F(CallReact, EventsAboutTheLocalIdentityAreDropped) {
  auto c = connected({});
  // Makes the engine report a second identity as the user's own, so the filter must cover more
  // than the identity this call joined with.
  script->mine.push_back("u1:other-device");
  send(ev::ParticipantJoined{"u1:dev", "Me"});
  send(ev::ParticipantJoined{"u1:other-device", "Me"});
  send(ev::AwayChanged{"u1:dev", true});
  EXPECT_TRUE(read(c).members.empty());
  EXPECT_TRUE(read(c).events.empty());
}

TEST_F(CallReact, ScreensFollowTheirTracks) {
  auto c = with_ann();
  // The last field tells a screen (true) from a camera (false). One member may share two screens
  // at once, so a screen is told apart by identity and track id together.
  send(ev::VideoTrackSubscribed{"ann:1", "TR_s1", nullptr, true});
  send(ev::VideoTrackSubscribed{"ann:1", "TR_s2", nullptr, true});
  ASSERT_EQ(read(c).screens.size(), 2u);
  EXPECT_NE(read(c).screens[0].read(t.app()).key(), read(c).screens[1].read(t.app()).key());
  EXPECT_EQ(read(c).screens[0].read(t.app()).video.label, "ann:1/screen");
  // This list holds the identity alone, so two screens from one member give the same string twice.
  EXPECT_EQ(call::screen_keys(t.app(), read(c).screens),
            (std::vector<std::string>{"ann:1", "ann:1"}));
  send(ev::VideoTrackUnsubscribed{"ann:1", "TR_s1"});
  ASSERT_EQ(read(c).screens.size(), 1u);
  EXPECT_EQ(event_kinds(c), (std::vector<Kind>{Kind::joined, Kind::started_sharing,
                                               Kind::started_sharing, Kind::stopped_sharing}));
  // A camera track replaced by a newer one stays attached when the old one goes.
  send(ev::VideoTrackSubscribed{"ann:1", "TR_c1", nullptr, false});
  send(ev::VideoTrackSubscribed{"ann:1", "TR_c2", nullptr, false});
  // The track id decides: TR_c2 has already taken the camera's place, so the end of TR_c1 must not
  // clear it.
  send(ev::VideoTrackUnsubscribed{"ann:1", "TR_c1"});
  ASSERT_TRUE(member(c, 0).camera);
  EXPECT_EQ(member(c, 0).camera->track_id, "TR_c2");
}

TEST_F(CallReact, ScreenSubscribedAgainAfterComingBackRecordsNothing) {
  auto c = with_ann();
  // Stands in for a screen that was being watched before stepping away. The new subscription
  // matches it by identity and track id, so it is no new share: the entry is used up and no
  // `started_sharing` is recorded.
  with(c, [](call::Call& call, auto&) { call.screens_before_away.insert({"ann:1", "TR_s1"}); });
  send(ev::VideoTrackSubscribed{"ann:1", "TR_s1", nullptr, true});
  EXPECT_EQ(event_kinds(c), (std::vector<Kind>{Kind::joined}));
  EXPECT_TRUE(read(c).screens_before_away.empty());
}

TEST_F(CallReact, SpeakersMutesAndDevices) {
  auto c = with_ann();
  send(ev::MicMuted{"ann:1", true});
  EXPECT_TRUE(member(c, 0).muted);
  // The event carries the whole set of speakers, so a member missing from it stops speaking; the
  // empty list below silences Ann.
  send(ev::ActiveSpeakers{{"ann:1"}});
  EXPECT_TRUE(member(c, 0).speaking);
  EXPECT_FALSE(read(c).me.read(t.app()).speaking);
  send(ev::ActiveSpeakers{{}});
  EXPECT_FALSE(member(c, 0).speaking);
  send(ev::MicrophoneChanged{true});
  EXPECT_TRUE(read(c).mic_on);
  EXPECT_FALSE(read(c).me.read(t.app()).muted);
  send(ev::PermissionPrompt{1});
  EXPECT_EQ(read(c).permission_prompt, 1);
  // The camera coming on moves `permission_prompt` from 1 to 2 as well as setting the camera
  // state.
  send(ev::CameraChanged{true});
  EXPECT_EQ(read(c).permission_prompt, 2);
  EXPECT_EQ(read(c).camera, call::CameraState::on);
  send(ev::CameraChanged{false});
  EXPECT_EQ(read(c).camera, call::CameraState::off);
  EXPECT_FALSE(read(c).me.read(t.app()).camera);
}

TEST_F(CallReact, OwnShareRecordsOnlyItsChanges) {
  auto c = connected();
  send(ev::ScreenShareChanged{true, std::pair<uint32_t, bool>{30, true}});
  // The engine may repeat its state. The second, identical event leaves the preset as it is and
  // adds no second `started_sharing`.
  send(ev::ScreenShareChanged{true, std::pair<uint32_t, bool>{30, true}});
  ASSERT_TRUE(read(c).sharing);
  EXPECT_EQ(*read(c).sharing, (share_picker::SharePreset{30, true}));
  send(ev::ScreenShareChanged{false, std::nullopt});
  EXPECT_FALSE(read(c).sharing);
  EXPECT_EQ(event_kinds(c), (std::vector<Kind>{Kind::started_sharing, Kind::stopped_sharing}));
}

TEST_F(CallReact, Problems) {
  auto c = connected();
  // Turning the camera on is asynchronous: the state stays `starting` until the engine reports a
  // change or a problem.
  with(c, [](call::Call& call, auto& cx) { call.toggle_camera(cx); });
  EXPECT_EQ(read(c).camera, call::CameraState::starting);
  send(ev::Problem{"camera: no device"});
  EXPECT_EQ(read(c).camera, call::CameraState::off);
  EXPECT_EQ(read(c).notice, "camera: no device");
  send(ev::CameraChanged{true});
  // A camera problem ends an attempt to start, but does not switch off a camera that is already
  // on. A "screen share:" problem, in contrast, does clear `sharing`.
  send(ev::Problem{"camera: stalled"});
  EXPECT_EQ(read(c).camera, call::CameraState::on);
  send(ev::ScreenShareChanged{true, std::pair<uint32_t, bool>{15, false}});
  send(ev::Problem{"screen share: lost"});
  EXPECT_FALSE(read(c).sharing);
  EXPECT_EQ(read(c).notice, "screen share: lost");
}

TEST_F(CallReact, OthersRecording) {
  auto c = with_ann();
  send(ev::RecordingChanged{"ann:1", true, false});
  // The second event changes the recording from sound to screen in place: there is still one entry
  // in `started_recordings` and one `started_recording` in the history.
  send(ev::RecordingChanged{"ann:1", true, true});
  ASSERT_EQ(read(c).started_recordings.size(), 1u);
  EXPECT_TRUE(read(c).started_recordings[0].screen);
  ASSERT_TRUE(read(c).recording);
  // A recording made by someone else has no path here, as the file is not on this machine.
  EXPECT_FALSE(read(c).recording->path);
  EXPECT_EQ(toast(c), "Ann started recording this call");
  // No `RecordingChanged` with false arrives first. The departure itself ends the recording, with
  // `left` recorded before `stopped_recording`.
  send(ev::ParticipantLeft{"ann:1"});
  EXPECT_FALSE(read(c).recording);
  EXPECT_EQ(toast(c), "Ann left; their recording stopped");
  EXPECT_EQ(event_kinds(c), (std::vector<Kind>{Kind::joined, Kind::started_recording, Kind::left,
                                               Kind::stopped_recording}));
}

TEST_F(CallReact, OwnRecordingSavedGoesToTheHistoryWithItsLength) {
  auto c = connected();
  send(ev::RecordingStarted{"/tmp/x/rec.m4a", false});
  ASSERT_TRUE(read(c).recording);
  // The engine spells the path with an extra "./", yet the running recording is still ended and
  // one entry is added. The length of 42 s comes from the event, not from the clock, and the toast
  // shows the path as the engine sent it.
  send(ev::RecordingSaved{{"/tmp/x/./rec.m4a", std::nullopt, std::chrono::seconds(42), 1'000'000}});
  EXPECT_FALSE(read(c).recording);
  ASSERT_EQ(read(c).recordings.size(), 1u);
  EXPECT_EQ(read(c).recordings[0].duration_secs, 42u);
  EXPECT_EQ(toast(c), "Recording saved");
  EXPECT_EQ(read(c).toast->detail, "/tmp/x/./rec.m4a");
}

TEST_F(CallReact, RecordingHandedOverOnALossTakesTheEnginesLengthOrIsDropped) {
  auto c = connected();
  const auto kept = (data_dir / "kept.m4a").string();
  const auto lost = (data_dir / "lost.m4a").string();
  // Just one of the two files is written. Both recordings are still listed after the connection is
  // lost, until the engine says what became of them.
  std::ofstream(kept) << "x";
  for (const auto& path : {kept, lost}) {
    send(ev::RecordingStarted{path, false});
    // At the loss the call has no final length from the engine, so it notes the time since the
    // start: 5 s.
    t.advance(std::chrono::seconds(5));
    send(ev::Disconnected{"SignalClose", true});
    answer_join(join_info("u1:dev"));
    send(ev::Connected{"room-r1", "u1:dev", {}});
  }
  ASSERT_EQ(read(c).recordings.size(), 2u);
  EXPECT_EQ(read(c).recordings[0].duration_secs, 5u);
  // The late answers are matched to their entries by path. The kept one goes from 5 s to the
  // engine's 61 s, and the failed one is removed instead of staying in the list with a guessed
  // length.
  send(ev::RecordingSaved{{kept, std::nullopt, std::chrono::seconds(61), 10}});
  send(ev::RecordingFailed{"couldn't finish", lost});
  ASSERT_EQ(read(c).recordings.size(), 1u);
  EXPECT_EQ(read(c).recordings[0].path, kept);
  EXPECT_EQ(read(c).recordings[0].duration_secs, 61u);
  EXPECT_EQ(read(c).notice, "recording: couldn't finish");
}

TEST_F(CallReact, RecordingFailedBeforeItStarted) {
  auto c = connected();
  with(c, [](call::Call& call, auto& cx) { call.start_recording({}, cx); });
  EXPECT_TRUE(read(c).recording_starting);
  // No path comes with the failure, as no recording had begun; it still has to clear
  // `recording_starting`, or the call would go on waiting.
  send(ev::RecordingFailed{"you're already recording", std::nullopt});
  EXPECT_FALSE(read(c).recording_starting);
  EXPECT_EQ(read(c).notice, "recording: you're already recording");
}

TEST_F(CallReact, TranscriptLinesAreKeyedBySenderAndMayPrecedeTheStart) {
  auto c = with_ann();
  // Lines carry wall-clock milliseconds, so the test takes the call's own start as its zero point.
  const uint64_t start_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                read(c).connected_at->first.time_since_epoch())
                                .count());
  auto line = [&](uint64_t id, std::string speaker, int64_t offset, std::string text, bool done) {
    fenla_protocol::TranscriptLine l;
    l.id = id;
    l.speaker = std::move(speaker);
    // The sum is done in signed arithmetic because the offset can be negative: -2500 is a line
    // spoken 2.5 s before the call's start here.
    l.at_ms = static_cast<uint64_t>(static_cast<int64_t>(start_ms) + offset);
    l.text = std::move(text);
    l.done = done;
    return l;
  };
  // The last field marks a relayed line. The speaker "ann:1" is shown by her member name, and the
  // offset stays negative instead of being cut to zero.
  send(ev::TranscriptLine{"ann:1", line(1, "ann:1", -2500, "earlier", true), true});
  send(ev::TranscriptLine{"ann:1", line(2, "u1:dev", 1000, "hi", false), false});
  send(ev::TranscriptLine{"ann:1", line(2, "u1:dev", 1000, "hi all", true), false});
  send(ev::TranscriptLine{"ann:1", line(2, "u1:dev", 1000, "late", false), false});
  auto said = read(c).transcript.read(t.app()).said_lines();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], (store::SaidLine{-2500, "Ann Lee", false, "earlier"}));
  EXPECT_EQ(said[1], (store::SaidLine{1000, "Me Myself", true, "hi all"}));
  // A relayed final line gives way to the transcriber's own final one.
  send(ev::TranscriptLine{"ann:1", line(1, "ann:1", -2500, "earlier, fixed", true), false});
  EXPECT_EQ(read(c).transcript.read(t.app()).said_lines()[0].text, "earlier, fixed");
}

TEST_F(CallReact, TranscriptionStartStopAndHandOver) {
  auto c = with_ann();
  send(ev::CanTranscribeChanged{"ann:1", "qwen3-asr-0.6b"});
  ASSERT_TRUE(member(c, 0).model);
  // The number is the claim this transcription runs under. A stop counts when its claim matches: 4
  // is ignored, 5 takes effect.
  send(ev::TranscriptionStarted{5});
  ASSERT_TRUE(read(c).transcriber);
  EXPECT_TRUE(read(c).transcriber->mine);
  send(ev::TranscriptionStopped{std::nullopt, 4, false});  // another claim
  EXPECT_TRUE(read(c).transcriber);
  // The stop names a successor, so the transcriber changes over to Ann without a gap, and the
  // history shows her start, not a stop.
  send(ev::TranscriptionStopped{"ann:1", 5, true});
  ASSERT_TRUE(read(c).transcriber);
  EXPECT_EQ(read(c).transcriber->identity, "ann:1");
  EXPECT_EQ(toast(c), "Ann's Mac took over the transcript");
  EXPECT_EQ(read(c).events.back().what, Kind::started_transcribing);
  send(ev::TranscriberChanged{"ann:1", std::nullopt});
  EXPECT_FALSE(read(c).transcriber);
  EXPECT_EQ(read(c).events.back().what, Kind::stopped_transcribing);
}

TEST_F(CallReact, HandOverToSomeoneUnknownRecordsNothing) {
  auto c = connected();
  send(ev::TranscriptionStarted{5});
  // Taken after the start, so the start's own entry does not blur the comparison. Without a known
  // member to take over, transcriber and claim are both cleared and the history stays as it was.
  const auto before = read(c).events.size();
  send(ev::TranscriptionStopped{"zed:1", 5, true});
  EXPECT_FALSE(read(c).transcriber);
  EXPECT_FALSE(read(c).claim);
  EXPECT_EQ(read(c).events.size(), before);
}

TEST_F(CallReact, TranscriberLeavingPromptsOnlyWithTheModel) {
  {
    auto c = with_ann();
    send(ev::TranscriberChanged{"ann:1", "parakeet-tdt-0.6b-v3"});
    EXPECT_EQ(toast(c), "Ann's Mac is transcribing this call");
    // No model is installed yet, so the departure brings no offer to take over.
    send(ev::ParticipantLeft{"ann:1"});
    EXPECT_FALSE(read(c).pending_ask);
    EXPECT_EQ(toast(c), "Ann's Mac is transcribing this call");  // another toast was showing
    t.advance(std::chrono::seconds(7));
    send(ev::ParticipantJoined{"bob:1", "Bob Stone"});
    send(ev::TranscriberChanged{"bob:1", "parakeet-tdt-0.6b-v3"});
    t.advance(std::chrono::seconds(7));
    // With the model in place, the same departure does leave a pending ask, which names the member
    // who left. Its kind is 2, where a direct request from a member has kind 0.
    install_model();
    send(ev::ParticipantLeft{"bob:1"});
    ASSERT_TRUE(read(c).pending_ask);
    EXPECT_EQ(read(c).pending_ask->kind, 2);
    EXPECT_EQ(read(c).pending_ask->name, "Bob Stone");
  }
}

TEST_F(CallReact, TranscriptionFailedMarksTheModelOrOnlyLogsARestart) {
  auto c = connected();
  send(ev::TranscriptionFailed{"no model"});
  EXPECT_EQ(read(c).notice, "transcript: no model");
  EXPECT_TRUE(std::holds_alternative<call::ModelProblem>(read(c).notice_detail));
  with(c, [](call::Call& call, auto&) {
    call.notice.reset();
    // Marks the transcription as one the call started by itself on connecting; such a failure must
    // not bring back the notice cleared above.
    call.started_on_connect = true;
  });
  send(ev::TranscriptionFailed{"again"});
  EXPECT_FALSE(read(c).notice);
}

TEST_F(CallReact, AsksAreTakenOrAnsweredNo) {
  auto c = with_ann();
  send(ev::AskedToTranscribe{std::nullopt, "ann:1", false});
  ASSERT_TRUE(read(c).pending_ask);
  EXPECT_EQ(read(c).pending_ask->kind, 0);
  EXPECT_EQ(read(c).pending_ask->name, "Ann Lee");
  // An ask lives no longer than its sender's stay: when Ann leaves, it is withdrawn.
  send(ev::ParticipantLeft{"ann:1"});
  EXPECT_FALSE(read(c).pending_ask);

  // With a transcription of its own running, the call turns down the ask from "bob:1", who is not
  // among the members, at once and sends Answer{false} back to him.
  send(ev::TranscriptionStarted{9});
  send(ev::AskedToTranscribe{std::nullopt, "bob:1", false});
  ASSERT_EQ(script->messages.size(), 1u);
  EXPECT_EQ(script->messages[0].first, "bob:1");
  EXPECT_EQ(script->messages[0].second,
            fenla_protocol::TranscriptMessage(fenla_protocol::TranscriptMessage::Answer{false}));
}

TEST_F(CallReact, AcceptedAtOnceWhenTheSettingsSaySo) {
  // The setting lives in the shell's store and has to be there before the ask arrives. Together
  // with the installed model it skips the prompt: Answer{true} goes out and transcription starts.
  shell.update(t.app(), [](Shell& s, auto&) { s.store.transcription.accept_asks = true; });
  install_model();
  auto c = with_ann();
  send(ev::AskedToTranscribe{std::nullopt, "ann:1", false});
  EXPECT_FALSE(read(c).pending_ask);
  ASSERT_EQ(script->messages.size(), 1u);
  EXPECT_EQ(script->messages[0].second,
            fenla_protocol::TranscriptMessage(fenla_protocol::TranscriptMessage::Answer{true}));
  EXPECT_EQ(script->transcribing.size(), 1u);
}

TEST_F(CallReact, AskAnswers) {
  auto c = with_ann();
  send(ev::AskAnswered{"ann:1", false});
  EXPECT_EQ(toast(c), "Ann can't transcribe now");
  with(c, [](call::Call& call, auto&) { call.toast.reset(); });
  // An acceptance shows nothing here; just the refusal gets a toast.
  send(ev::AskAnswered{"ann:1", true});
  EXPECT_FALSE(read(c).toast);
}

TEST_F(CallReact, AwayChangesOnlyOnAChange) {
  auto c = with_ann();
  // Members count as present from the start, so an away flag of false is no change and is not
  // recorded.
  send(ev::AwayChanged{"ann:1", false});
  EXPECT_EQ(event_kinds(c), (std::vector<Kind>{Kind::joined}));
  send(ev::AwayChanged{"ann:1", true});
  EXPECT_TRUE(member(c, 0).away);
  EXPECT_EQ(toast(c), "Ann stepped away");
  send(ev::AwayChanged{"ann:1", false});
  EXPECT_EQ(toast(c), "Ann is back");
  EXPECT_EQ(event_kinds(c), (std::vector<Kind>{Kind::joined, Kind::stepped_away, Kind::came_back}));
}

TEST_F(CallReact, DisconnectWhileAwayLeaves) {
  auto c = with_ann();
  with(c, [](call::Call& call, auto& cx) { call.step_away(cx); });
  // The same event makes a call rejoin in other tests. While away there is nothing to come back
  // to, so the call ends.
  send(ev::Disconnected{"SignalClose", true});
  EXPECT_EQ(read(c).phase, Phase::ended);
}

TEST_F(CallReact, ConnectFailedTransientAfterConnectingIsANotice) {
  auto c = connected();
  send(ev::ConnectFailed{"timed out", true});
  EXPECT_EQ(read(c).notice, "timed out");
  // A minute passes to show that no retry was scheduled: the one join is still the original one.
  t.advance(std::chrono::seconds(60));
  EXPECT_EQ(script->join_rooms.size(), 1u);
}

TEST_F(CallReact, RejoinRestartsTheTranscriptAndSwallowsTheOldStop) {
  install_model();
  auto c = connected();
  send(ev::TranscriptionStarted{3});
  // Losing the connection drops the transcriber, remembers claim 3 as stopping and notes that
  // transcription should resume after the next connect.
  send(ev::Disconnected{"SignalClose", true});
  EXPECT_FALSE(read(c).transcriber);
  EXPECT_EQ(read(c).stopping_claims, std::vector<uint64_t>{3});
  EXPECT_TRUE(read(c).transcribe_on_connect);
  answer_join(join_info("u1:dev"));
  send(ev::Connected{"room-r1", "u1:dev", {}});
  ASSERT_EQ(script->transcribing.size(), 1u);
  // The new start is flagged as a continuation, not as a fresh transcription.
  EXPECT_TRUE(script->transcribing[0].again);
  const auto events = read(c).events.size();
  // The engine's stop for the old claim arrives after the new start. It is matched against
  // `stopping_claims` and used up there, so the history does not show a stop that never happened
  // for the user.
  send(ev::TranscriptionStopped{std::nullopt, 3, false});
  EXPECT_TRUE(read(c).stopping_claims.empty());
  EXPECT_EQ(read(c).events.size(), events);
}

}  // namespace
}  // namespace fenla_desktop::testing
