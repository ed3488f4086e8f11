// The user's controls on a call: microphone, camera, link, recording and transcription.
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "model_files.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;

// Runs the user's controls against a scripted engine: `script` records what the call asked for,
// and send() plays the engine's answers. Most tests compare the two, since a request alone often
// must not change what the call shows.
class CallControls : public CallFixture {
 protected:
  // Gives std::nullopt for a clipboard without entries, so a missing copy is told apart from an
  // empty text.
  std::optional<std::string> clipboard() {
    auto item = t.platform().read_from_clipboard();
    if (!item || item->entries.empty()) return std::nullopt;
    return item->text();
  }
  std::optional<std::string> toast(const kiln::Entity<call::Call>& c) {
    if (!read(c).toast) return std::nullopt;
    return read(c).toast->text;
  }
};

TEST_F(CallControls, MicWaitsForTheEngineExceptWhileRejoining) {
  auto c = connected();
  with(c, [](call::Call& call, auto& cx) { call.toggle_mic(cx); });
  EXPECT_EQ(script->count("mic true"), 1u);
  // The request is out, but mic_on waits for MicrophoneChanged, so the button does not claim a
  // state the engine hasn't reached.
  EXPECT_FALSE(read(c).mic_on);
  send(ev::MicrophoneChanged{true});
  EXPECT_TRUE(read(c).mic_on);

  // With `true` the call is rejoining, and there is no engine to confirm anything. The toggle
  // therefore changes mic_on at once, and the user's own member shows as muted.
  send(ev::Disconnected{"SignalClose", true});
  with(c, [](call::Call& call, auto& cx) { call.toggle_mic(cx); });
  EXPECT_FALSE(read(c).mic_on);
  EXPECT_TRUE(read(c).me.read(t.app()).muted);
}

TEST_F(CallControls, MicHeldOpenByAHoldIsTurnedOff) {
  // Connecting may already have sent "mic false", so the test compares with the count before the
  // press.
  auto c = connected();
  const size_t before = script->count("mic false");
  with(c, [](call::Call& call, auto& cx) {
    call.mic_held = true;
    call.hold_key_down = true;
    call.hold_started_at = base::async::clock::now();
    call.muted_hint_at = base::async::clock::now();
    // Pressing the button during a hold ends the hold instead of keeping the microphone open. The
    // hold's fields are cleared together and hold_spent is set, though the key was never released.
    call.toggle_mic(cx);
  });
  EXPECT_EQ(script->count("mic false"), before + 1);
  EXPECT_FALSE(read(c).mic_held);
  EXPECT_FALSE(read(c).hold_key_down);
  EXPECT_TRUE(read(c).hold_spent);
  EXPECT_FALSE(read(c).muted_hint_at);
}

TEST_F(CallControls, CameraStartsOnceAndStops) {
  auto c = connected();
  with(c, [](call::Call& call, auto& cx) { call.toggle_camera(cx); });
  // This second press comes while the camera is still starting and is ignored: one start is sent
  // and the state stays `starting`. The self-view slot is there already, before the engine
  // confirms.
  with(c, [](call::Call& call, auto& cx) { call.toggle_camera(cx); });
  EXPECT_EQ(script->count("start camera"), 1u);
  EXPECT_EQ(read(c).camera, call::CameraState::starting);
  ASSERT_TRUE(read(c).me.read(t.app()).camera);
  EXPECT_EQ(read(c).me.read(t.app()).camera->label, "self-view");
  send(ev::CameraChanged{true});
  with(c, [](call::Call& call, auto& cx) { call.toggle_camera(cx); });
  EXPECT_EQ(script->count("stop camera"), 1u);
  EXPECT_EQ(read(c).camera, call::CameraState::off);
  EXPECT_FALSE(read(c).me.read(t.app()).camera);
}

TEST_F(CallControls, CameraWishStartsItOnConnect) {
  // The session's wish must be set before the call is made. Connecting turns it into a start
  // request and uses it up, so camera_wish is false afterwards.
  shell.update(t.app(), [](Shell& s, auto&) { s.session.camera = true; });
  auto c = connected();
  EXPECT_EQ(script->count("start camera"), 1u);
  EXPECT_EQ(read(c).camera, call::CameraState::starting);
  EXPECT_FALSE(read(c).camera_wish);
}

TEST_F(CallControls, CameraWhileRejoiningOnlyChangesTheWish) {
  auto c = connected();
  with(c, [](call::Call& call, auto& cx) { call.toggle_camera(cx); });
  send(ev::CameraChanged{true});
  // The drop turns a running camera into a wish for the next connection. A press now flips that
  // wish and sends no "stop camera", since the camera state is already off.
  send(ev::Disconnected{"SignalClose", true});
  EXPECT_TRUE(read(c).camera_wish);
  with(c, [](call::Call& call, auto& cx) { call.toggle_camera(cx); });
  EXPECT_FALSE(read(c).camera_wish);
  EXPECT_EQ(read(c).camera, call::CameraState::off);
  EXPECT_EQ(script->count("stop camera"), 0u);
}

// The mark lasts 1600 ms from the latest copy. The second copy comes at 1000 ms, so the first
// one's check at 1600 ms must leave it alone; 600 + 999 + 1 = 1600 ms after the second copy it
// goes. The trailing slashes of the origin are dropped from the link.
TEST_F(CallControls, CopiedLinkClearsAfterTheLastCopy) {
  auto c = connected();
  with(c, [](call::Call& call, auto&) { call.link_origin = "https://x.test///"; });
  with(c, [](call::Call& call, auto& cx) { call.copy_invite_link(cx); });
  EXPECT_EQ(clipboard(), "https://x.test/?room=r1");
  t.advance(std::chrono::seconds(1));
  with(c, [](call::Call& call, auto& cx) { call.copy_invite_link(cx); });
  t.advance(std::chrono::milliseconds(600));  // the first copy's check
  EXPECT_TRUE(read(c).link_copied_at);
  t.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(read(c).link_copied_at);
  t.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(read(c).link_copied_at);
}

TEST_F(CallControls, RecordingStartsOnlyConnectedAndOnce) {
  shell.update(t.app(), [&](Shell& s, auto&) { s.store.recording.folder = data_dir.string(); });
  auto c = start();
  // The call has not joined yet, so this request is dropped, not kept for later: after connecting,
  // a new one is needed.
  with(c, [](call::Call& call, auto& cx) { call.start_recording({}, cx); });
  EXPECT_TRUE(script->recordings.empty());
  answer_join(join_info("u1:dev"));
  send(ev::Connected{"room-r1", "u1:dev", {}});
  // Both requests come in one update, before the engine can report a start, so the call itself has
  // to remember that one is under way.
  with(c, [](call::Call& call, auto& cx) {
    call.start_recording({}, cx);
    call.start_recording({}, cx);
  });
  ASSERT_EQ(script->recordings.size(), 1u);
  const std::filesystem::path path(script->recordings[0]);
  EXPECT_EQ(path.parent_path(), data_dir / "Recordings");
  EXPECT_EQ(path.extension(), ".m4a");
  EXPECT_EQ(path.filename().string().rfind("Design ", 0), 0u);
}

TEST_F(CallControls, AskingShowsWhoWasAsked) {
  auto c = connected();
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  with(c, [](call::Call& call, auto& cx) { call.ask_to_transcribe("ann:1", cx); });
  EXPECT_EQ(toast(c), "Asked Ann to transcribe");
  with(c, [](call::Call& call, auto& cx) { call.ask_to_transcribe("zed:1", cx); });
  EXPECT_EQ(toast(c), "Asked  to transcribe");
  // Once this Mac transcribes, the same request becomes an offer to take over: the toast changes,
  // and the flag passed to the engine turns from false to true.
  send(ev::TranscriptionStarted{2});
  with(c, [](call::Call& call, auto& cx) { call.ask_to_transcribe("ann:1", cx); });
  EXPECT_EQ(toast(c), "Asked Ann to take over");
  EXPECT_EQ(script->asks, (std::vector<std::pair<std::string, bool>>{
                              {"ann:1", false}, {"zed:1", false}, {"ann:1", true}}));
  send(ev::TranscriptionStopped{"ann:1", 2, true});
  with(c, [](call::Call& call, auto& cx) { call.ask_to_transcribe("bob:1", cx); });
  // The count stays at 3, so asking bob:1 after that stop sent nothing to the engine.
  EXPECT_EQ(script->asks.size(), 3u);
}

TEST_F(CallControls, TranscriptButton) {
  auto c = connected();
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  // Model missing: waits for its download; a second press cancels it.
  with(c, [](call::Call& call, auto& cx) { call.start_or_stop_transcript(cx); });
  // The wish to transcribe stays in transcript_start while the model is fetched. Pressing again
  // clears it and also puts the model back to NotDownloaded, so no download goes on unseen.
  ASSERT_TRUE(read(c).transcript_start);
  with(c, [](call::Call& call, auto& cx) { call.start_or_stop_transcript(cx); });
  EXPECT_FALSE(read(c).transcript_start);
  EXPECT_TRUE(std::holds_alternative<models::NotDownloaded>(
      models::Models::global(t.app()).read(t.app()).state(call::model_for_language({}))));
  // Another Mac transcribes: it is asked to stop.
  send(ev::TranscriberChanged{"ann:1", "parakeet-tdt-0.6b-v3"});
  with(c, [](call::Call& call, auto& cx) { call.start_or_stop_transcript(cx); });
  ASSERT_EQ(script->messages.size(), 1u);
  EXPECT_EQ(script->messages[0].second,
            fenla_protocol::TranscriptMessage(fenla_protocol::TranscriptMessage::Stop{}));
}

TEST_F(CallControls, AcceptingATakeOverHandsItToTheEngine) {
  // The model must be installed first, or accepting would wait for a download and nothing would
  // reach the engine in this test.
  install_model_files(fenla_stt::catalog::for_language("en"));
  auto c = connected();
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  send(ev::TranscriberChanged{"ann:1", "parakeet-tdt-0.6b-v3"});
  // Ann's Mac is transcribing, so a plain start does nothing. Accepting her request below gets
  // through because it carries a handover with her id and claim 11; accepted_ask is then used up.
  with(c, [](call::Call& call, auto& cx) { call.begin_transcription(cx); });
  EXPECT_TRUE(script->transcribing.empty());
  send(ev::AskedToTranscribe{11, "ann:1", true});
  with(c, [](call::Call& call, auto& cx) { call.accept_ask(cx); });
  ASSERT_EQ(script->transcribing.size(), 1u);
  ASSERT_TRUE(script->transcribing[0].handover);
  EXPECT_EQ(script->transcribing[0].handover->asker, "ann:1");
  EXPECT_EQ(script->transcribing[0].handover->claim, 11u);
  EXPECT_FALSE(read(c).accepted_ask);
}

TEST_F(CallControls, DecliningTheLocalPromptSendsNothing) {
  auto c = connected();
  with(c, [](call::Call& call, auto& cx) {
    // This prompt did not come from an AskedToTranscribe event, so declining clears pending_ask
    // and tells nobody.
    call.pending_ask = call::PendingAsk{std::nullopt, "ann:1", "Ann Lee", 2};
    call.decline_ask(cx);
  });
  EXPECT_TRUE(script->messages.empty());
  EXPECT_FALSE(read(c).pending_ask);
}

TEST_F(CallControls, AbilityIsWithheldWhileAway) {
  install_model_files(fenla_stt::catalog::for_language("en"));
  t.run_until_parked();
  auto c = connected();
  with(c, [](call::Call& call, auto& cx) { call.update_can_transcribe(cx); });
  ASSERT_FALSE(script->can_transcribe.empty());
  EXPECT_EQ(script->can_transcribe.back(), "parakeet-tdt-0.6b-v3");
  // Being away outweighs the installed model: the same call that reported the model's id now
  // reports std::nullopt. Setting `away` sends nothing by itself here, so update_can_transcribe
  // has to follow it.
  with(c, [](call::Call& call, auto& cx) {
    call.away = true;
    call.update_can_transcribe(cx);
  });
  EXPECT_EQ(script->can_transcribe.back(), std::nullopt);
}

}  // namespace
}  // namespace fenla_desktop::testing
