// A whole call in the app: the Shell joins a room through the product server, the engine connects
// to the media server, another participant comes and goes, and leaving writes the history.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "apple/core_graphics.h"
#include "apple/event_source.h"
#include "apple/screen_capture_kit.h"
#include "base/log.h"
#include "call/app_fixture.h"
#include "fenla_core/internal/state.h"
#include "fenla_core/transcribe.h"
#include "kiln/div.h"
#include "tests/model_files.h"

namespace fenla_desktop {
namespace {

using namespace fenla_core::testing_support;

// Ann's recogniser: it starts at once and says what the test tells it.
class Recogniser {
 public:
  // The returned closure keeps a bare pointer to this object, so the Recogniser has to outlive any
  // engine that may still call it. Starting again replaces the stored callback, and later lines go
  // to the newest one. The Config is ignored.
  fenla_core::transcribe::Start starter() {
    return [this](fenla_core::transcribe::Config, fenla_core::transcribe::OnLine on_line)
               -> base::Result<std::unique_ptr<fenla_core::transcribe::Transcriber>> {
      std::lock_guard lock(m_);
      on_line_ = std::move(on_line);
      return std::unique_ptr<fenla_core::transcribe::Transcriber>(std::make_unique<Handle>());
    };
  }
  // Delivers one finished line as if it had been recognised. The callback is copied under the lock
  // and called after the lock is released, so whatever it does cannot block or deadlock on `m_`.
  void say(uint64_t id, const std::string& speaker, const std::string& text) {
    fenla_core::transcribe::OnLine call;
    {
      std::lock_guard lock(m_);
      call = on_line_;
    }
    // An empty callback means that the engine has not called the starter yet. Wait for the start
    // before calling this.
    ASSERT_TRUE(call) << "no recogniser was started";
    call(fenla_core::transcribe::Line{.speaker = speaker,
                                      .text = text,
                                      .at = std::chrono::system_clock::now(),
                                      .id = id,
                                      .done = true});
  }

 private:
  // Audio fed here is dropped, so the only lines a test sees are those it passes to `say`.
  struct Handle final : fenla_core::transcribe::Transcriber {
    void feed(const std::string&, std::vector<float>) override {}
    void stop() override {}
  };
  std::mutex m_;
  // Empty until the starter runs. Guarded by `m_`, because the starter and `say` may be on
  // different threads.
  fenla_core::transcribe::OnLine on_line_;
};

// A call in which Ann can take part on an engine of her own. She joins only when a test calls
// `ann_joins`, so the tests about joining and leaving can run with the app alone in the room.
class CallScenario : public scenario::AppInRoom {
 protected:
  CallScenario() : AppInRoom({.folder = "fenla-call", .guest_email = "ann@example.com",
                              .guest_name = "Ann Lee"}) {}
  // Ann's engine goes first, while the servers it is connected to are still up; the base class
  // then takes down the app and the product server.
  void TearDown() override {
    peer_.reset();
    AppInRoom::TearDown();
  }

  // Returns a copy, so the result stays valid after the toast changes. Like `call()`, it needs a
  // current call: after the call has finished there is nothing to dereference.
  std::optional<std::string> toast() {
    return call().toast ? std::optional(call().toast->text) : std::nullopt;
  }
  // The line as the app would word it, or nothing when no status is due. Tests use the empty
  // result to show that a call has settled.
  std::optional<std::string> status() {
    auto line = call::status_line(call(), t_->app());
    return line ? std::optional(line->text) : std::nullopt;
  }

  // Ann joins on an engine of her own.
  void ann_joins() {
    // The recogniser is put in place before the engine connects. The state's lock ends with this
    // lambda, so it is not held while `join_engine` goes on to connect.
    peer_ = join_engine(guest_, room_, [&](fenla_core::Engine& engine) {
      auto lock = engine.state()->lock();
      engine.state()->get(lock).start_transcriber = recogniser_.starter();
    });
    ASSERT_TRUE(peer_);
  }

  // Declared before `peer_` and so destroyed after it: Ann's engine holds a starter that points
  // here.
  Recogniser recogniser_;
  std::unique_ptr<Member> peer_;
};

TEST_F(CallScenario, JoinAnotherComesAndGoesLeave) {
  // Captures from debug level up and has to exist before the call starts, since the last check
  // looks for a debug line about the call's windows.
  base::log::Capture log("fenla_desktop=debug");
  shell_.update(t_->app(), [&](Shell& s, kiln::Context<Shell>& cx) {
    s.start_call(JoinTarget{room_, "Design", false}, cx);
  });
  t_->run_until_parked();
  ASSERT_TRUE(current());
  const auto& capsule = call().windows.capsule_window;
  ASSERT_TRUE(capsule);
  // Centred on the 1440-point display: (1440 - 240) / 2 = 600. The bottom edge is 820 + 52 = 872,
  // which is 28 points above the end of the usable area at 25 + 875 = 900.
  EXPECT_EQ(t_->app().window(*capsule)->bounds(), (kiln::Bounds{{600, 820}, {240, 52}}));

  ASSERT_TRUE(pump_until([&] { return call().phase == call::Phase::connected; }, "connected"));
  EXPECT_FALSE(status());

  ann_joins();
  ASSERT_TRUE(pump_until([&] { return call().members.size() == 1; }, "Ann in the call"));
  EXPECT_EQ(call().members[0].read(t_->app()).name, "Ann Lee");
  // Destroying her engine is how Ann leaves; the app learns of it through the media server, hence
  // the wait.
  peer_.reset();
  ASSERT_TRUE(pump_until([&] { return call().members.empty(); }, "Ann gone"));

  current()->update(t_->app(),
                    [](call::Call& c, kiln::Context<call::Call>& cx) { c.leave_now(cx); });
  // The shell lets go of the call once it has finished. From here on `call()` has nothing to read,
  // so the checks go through the shell's store.
  ASSERT_TRUE(pump_until([&] { return !current(); }, "the call finished"));
  const auto& history = shell_.read(t_->app()).store.history;
  ASSERT_EQ(history.size(), 1u);
  const auto& item = history[0];
  EXPECT_EQ(item.room_id, room_);
  EXPECT_GT(item.started, 0u);
  // Ann is listed although she had left before the call ended, and this Mac's own user is not.
  EXPECT_EQ(item.people, std::vector<std::string>{"Ann Lee"});
  // Both events are Ann's. The user's own joining and leaving add none.
  ASSERT_EQ(item.events.size(), 2u);
  EXPECT_EQ(item.events[0].what, store::CallEventKind::joined);
  EXPECT_EQ(item.events[1].what, store::CallEventKind::left);
  // The account's id on the product server, not the identity used within the room.
  EXPECT_EQ(item.traffic_principal, me_.id);
  ASSERT_FALSE(item.traffic.empty());
  EXPECT_TRUE(item.traffic[0].room_sid);
  // Bytes in either direction are enough; the split between them is not fixed.
  EXPECT_GT(item.traffic[0].sent_bytes + item.traffic[0].received_bytes, 0u);

  // FENLA_DATA_DIR points at this folder, so this is the file the app itself saved. Only the
  // presence of the keys is checked here, as the values were compared in memory above.
  std::ifstream in(dir_ / "data" / "local.json");
  std::stringstream file;
  file << in.rdbuf();
  // The quotes are part of the search text, so a longer key that merely contains one of these
  // words does not match.
  for (const char* key : {"\"started\"", "\"duration_secs\"", "\"people\"", "\"room_sid\"",
                          "\"traffic_principal\"", "\"joined\"", "\"left\""}) {
    SCOPED_TRACE(key);
    EXPECT_NE(file.str().find(key), std::string::npos);
  }
  // Opening the home window may still be under way at this moment, so either state will do.
  EXPECT_TRUE(shell_.read(t_->app()).home_window || shell_.read(t_->app()).home_opening);
  EXPECT_TRUE(log.contains(
      base::log::Level::debug, "fenla_desktop::call",
      "call windows: capsule false, 0 screen shares (0 fullscreen), call window false"));
}

TEST_F(CallScenario, ExpiredSessionLeavesAtOnceAndKeepsTheRoom) {
  // Expired before the join, so the first request with this token is already refused.
  product_->expire_session(me_.token);
  start();
  // The call may have ended inside `start()` already, so this waits for its absence and does not
  // assert that it was there.
  ASSERT_TRUE(pump_until([&] { return !current(); }, "the call ended"));
  const auto& s = shell_.read(t_->app());
  EXPECT_FALSE(s.session.token);
  ASSERT_TRUE(s.sign_in);
  // The room is carried over to the sign-in, so the user's choice is not lost with the session.
  EXPECT_EQ(s.sign_in->room, room_);
  ASSERT_EQ(s.store.history.size(), 1u);
  // The attempt is still recorded, but with zero start and duration and no traffic, because it did
  // not get as far as connecting.
  EXPECT_EQ(s.store.history[0].started, 0u);
  EXPECT_EQ(s.store.history[0].duration_secs, 0u);
  EXPECT_TRUE(s.store.history[0].traffic.empty());
}

TEST_F(CallScenario, TooManyRequestsOnTheFirstJoinIsANoticeWithoutAnotherJoin) {
  ::sim::product::Scripted busy;
  busy.status = 429;
  busy.body = R"({"error":"Too many requests"})";
  product_->script("POST", "/api/join", busy);
  // Watching begins before the start, so the first join is among the requests counted.
  auto handled = product_->watch();
  start();
  ASSERT_TRUE(pump_advancing([&] { return call().notice.has_value(); }, "the notice"));
  // The notice does not move the phase on: the call stays where the refusal found it.
  EXPECT_EQ(call().phase, call::Phase::joining);
  // Draining the queue here also empties it, so the second count below begins from nothing.
  size_t joins = 0;
  while (auto h = handled.try_recv()) joins += h->target == "/api/join";
  // A minute on the paused clock, to set off a retry timer if one had been left running.
  t_->advance(std::chrono::seconds(60));
  t_->run_until_parked();
  // A join sent again would still hold the call's task here, waiting on its timer or its answer;
  // one already answered would show among the requests the server handled.
  ASSERT_TRUE(current());
  // No task at all and a finished task both mean that nothing is waiting to join again.
  EXPECT_TRUE(!call().call_task || call().call_task->is_finished());
  size_t later = 0;
  while (auto h = handled.try_recv()) later += h->target == "/api/join";
  // At least one join shows that the watch does see these requests; without that, the zero below
  // would prove nothing.
  EXPECT_GE(joins, 1u);
  EXPECT_EQ(later, 0u);
}

TEST_F(CallScenario, RoomDeletedEndsWithANotice) {
  connected();
  server_->disconnect(room_, call().me.read(t_->app()).identity,
                      ::livekit::DisconnectReason::RoomDeleted);
  ASSERT_TRUE(pump_until([&] { return call().notice.has_value(); }, "the notice"));
  EXPECT_EQ(*call().notice, "disconnected: RoomDeleted");
  // Zero means no rejoin is under way. A deleted room is final, unlike the server shutdown tested
  // further down, which sets this to a nonzero value.
  EXPECT_EQ(call().rejoining, 0u);
}

TEST_F(CallScenario, MicrophoneReachesTheOtherParticipant) {
  connected();
  ann_joins();
  ASSERT_TRUE(pump_until([&] { return call().members.size() == 1; }, "Ann in the call"));
  // The microphone starts off, so one toggle opens it.
  with([](call::Call& c, auto& cx) { c.toggle_mic(cx); });
  const auto me = call().me.read(t_->app()).identity;
  // The predicate picks out the unmuted report for this Mac, so a muted report from before the
  // toggle does not satisfy it.
  auto muted = peer_->expect<fenla_core::event::MicMuted>(
      [&](const fenla_core::event::MicMuted& e) { return e.identity == me && !e.muted; });
  EXPECT_EQ(muted.identity, me);
  ASSERT_TRUE(pump_until([&] { return call().mic_on; }, "the microphone on"));
  EXPECT_FALSE(call().me.read(t_->app()).muted);
}

TEST_F(CallScenario, AskingAnnWhoDeclines) {
  connected();
  ann_joins();
  ASSERT_TRUE(pump_until([&] { return call().members.size() == 1; }, "Ann in the call"));
  with([&](call::Call& c, auto& cx) { c.ask_to_transcribe(peer_->identity, cx); });
  // Checked without pumping: the toast is set within the request itself, before Ann has answered.
  EXPECT_EQ(toast(), "Asked Ann to transcribe");
  auto asked = peer_->expect<fenla_core::event::AskedToTranscribe>();
  EXPECT_FALSE(asked.handover);
  // The answer is addressed to the sender named in the event, which is how it finds its way back
  // to the app.
  peer_->engine->send_transcript_message(asked.from,
                                         fenla_protocol::TranscriptMessage::Answer{false});
  ASSERT_TRUE(pump_until([&] { return toast() == "Ann can't transcribe now"; }, "the answer"));
}

TEST_F(CallScenario, MicrophonePromptShowsUntilAnswered) {
  // The system state is set before the start, so the app finds the permission undecided and has to
  // ask. With the late answer the prompt stays open until the test releases it.
  apple::control::set_status(apple::AVMediaTypeAudio, apple::AVAuthorizationStatusNotDetermined);
  apple::control::answer_prompts(apple::AVMediaTypeAudio, apple::control::Answer::kLate);
  // Set up before the start, so a join sent while the prompt is still open would show up below.
  auto handled = product_->watch();
  start();
  ASSERT_TRUE(pump_until([&] { return call().permission_prompt == 0; }, "the prompt"));
  EXPECT_EQ(status(), "Allow microphone access in the macOS prompt");
  // Held: the line stays while the user thinks, however long that takes. The join waits behind
  // the prompt, so nothing runs on another thread until it is answered.
  ASSERT_TRUE(pump_until([] { return apple::control::prompts(apple::AVMediaTypeAudio) == 1; },
                         "the system prompt"));
  t_->advance(std::chrono::minutes(5));
  t_->run_until_parked();
  EXPECT_EQ(status(), "Allow microphone access in the macOS prompt");
  while (auto h = handled.try_recv()) EXPECT_NE(h->target, "/api/join") << "joined unanswered";
  // The user says yes, and the system remembers it.
  apple::control::set_status(apple::AVMediaTypeAudio, apple::AVAuthorizationStatusAuthorized);
  // Status and answer are changed before the held prompt is released, so the app finds access
  // already granted when it carries on.
  apple::control::answer_prompts(apple::AVMediaTypeAudio, apple::control::Answer::kYes);
  apple::control::release_held(true);
  ASSERT_TRUE(pump_until([&] { return call().phase == call::Phase::connected; }, "connected"))
      << status().value_or("(no status)") << " prompts "
      << apple::control::prompts(apple::AVMediaTypeAudio);
  EXPECT_FALSE(status());
}

TEST_F(CallScenario, ServerShutdownJoinsAgainAfterBusyAnswers) {
  base::log::Capture log("fenla_desktop=info");
  connected();
  ann_joins();
  ASSERT_TRUE(pump_until([&] { return call().members.size() == 1; }, "Ann in the call"));
  // Copied now, because the call's own value is compared with it after the rejoin.
  const auto first = call().connected_at;
  ::sim::product::Scripted busy;
  busy.status = 429;
  busy.body = R"({"error":"Too many requests"})";
  // Far more refusals than the test waits for, so joins keep failing until the script is cleared.
  busy.times = 1000;
  product_->script("POST", "/api/join", busy);

  server_->disconnect(room_, call().me.read(t_->app()).identity,
                      ::livekit::DisconnectReason::ServerShutdown);
  ASSERT_TRUE(pump_until([&] { return call().rejoining != 0; }, "joining again"));
  EXPECT_EQ(status(), "Reconnecting…");
  // The retries wait on the paused clock, so it has to be moved on; a plain pump would run out of
  // patience here.
  ASSERT_TRUE(pump_advancing([&] { return call().rejoin_attempts >= 2; }, "two retries"));
  EXPECT_TRUE(log.contains(base::log::Level::info, "fenla_desktop::call",
                           "joining again: Too many requests"))
      << ::testing::PrintToString(log.lines());
  // Ann leaves while this Mac is away from the room.
  peer_.reset();
  // Cleared only after Ann has gone, so the next join succeeds and finds the room without her.
  product_->clear_scripts();
  ASSERT_TRUE(pump_advancing([&] { return call().phase == call::Phase::connected; }, "back"));
  // The rejoin keeps the first connection's time, so the call continues as one call and does not
  // start anew.
  EXPECT_EQ(call().connected_at->second, first->second);
  EXPECT_TRUE(call().members.empty());
  ASSERT_FALSE(call().events.empty());
  // Ann left while the app was out of the room, yet her leaving is recorded once it is back and
  // she is missing from the members.
  EXPECT_EQ(call().events.back().what, store::CallEventKind::left);
  EXPECT_EQ(call().events.back().who, "Ann Lee");
  EXPECT_FALSE(status());
}

TEST_F(CallScenario, AskingAnnWhoAcceptsAndTranscribes) {
  connected();
  ann_joins();
  ASSERT_TRUE(pump_until([&] { return call().members.size() == 1; }, "Ann in the call"));
  with([&](call::Call& c, auto& cx) { c.ask_to_transcribe(peer_->identity, cx); });
  auto asked = peer_->expect<fenla_core::event::AskedToTranscribe>();
  peer_->engine->send_transcript_message(asked.from,
                                         fenla_protocol::TranscriptMessage::Answer{true});
  // The test's starter ignores the configuration, so the recogniser loads no model from these
  // paths.
  fenla_core::transcribe::Request request;
  request.models_dir = "/models";
  request.model_file = "parakeet.gguf";
  peer_->engine->start_transcribing(std::move(request));
  peer_->expect<fenla_core::event::TranscriptionStarted>();
  ASSERT_TRUE(pump_until([&] { return call().transcriber.has_value(); }, "Ann transcribing"));
  EXPECT_EQ(call().transcriber->identity, peer_->identity);
  EXPECT_FALSE(call().transcriber->mine);
  EXPECT_EQ(toast(), "Ann's Mac is transcribing this call");
  EXPECT_TRUE(call().panel_open);
  t_->run_until_parked();
  EXPECT_TRUE(call().windows.transcript_window) << "the transcript window opens beside the capsule";

  const auto me = call().me.read(t_->app()).identity;
  // The speaker is given as a room identity. The app turns it into the name "Me Myself" and marks
  // the line as the user's own, as checked below.
  recogniser_.say(1, me, "hello from me");
  ASSERT_TRUE(pump_until([&] { return !call().transcript.read(t_->app()).said_lines().empty(); },
                         "the line"));
  const auto said = call().transcript.read(t_->app()).said_lines()[0];
  EXPECT_EQ(said.text, "hello from me");
  EXPECT_EQ(said.who, "Me Myself");
  EXPECT_TRUE(said.mine);
}

TEST_F(CallScenario, TranscriptOnThisMac) {
  Recogniser mine;
  // Replaced before `connected()`, because the call takes its engine from this factory when it
  // starts.
  call::set_engine_factory(t_->app(), [&]() -> base::Result<call::EngineAndEvents> {
    auto made = fenla_core::Engine::create();
    if (!made.ok()) return made.error();
    auto [engine, events] = std::move(made).value();
    {
      // The inner block releases the state's lock before the engine is moved into the wrapper.
      auto lock = engine->state()->lock();
      engine->state()->get(lock).start_transcriber = mine.starter();
    }
    return call::wrap_engine(std::move(engine), std::move(events));
  });
  testing::install_model_files(*fenla_stt::catalog::model("parakeet-tdt-0.6b-v3"));
  connected();
  with([](call::Call& c, auto& cx) { c.start_or_stop_transcript(cx); });
  // Read straight after the press with no pump between, so it shows the state before the
  // recogniser has answered.
  EXPECT_EQ(call::transcription_status(call()), "Starting…");
  ASSERT_TRUE(pump_until([&] { return call().transcriber.has_value(); }, "transcribing"));
  EXPECT_EQ(call::transcription_status(call()), "On your Mac · Parakeet v3");
  t_->run_until_parked();
  EXPECT_TRUE(call().windows.transcript_window);
  // Being alone in the call leaves a single event: the user's own join adds none.
  ASSERT_EQ(call().events.size(), 1u);
  EXPECT_EQ(call().events[0].what, store::CallEventKind::started_transcribing);

  // The same method stops a running transcript; which way it goes depends on the call's current
  // state.
  with([](call::Call& c, auto& cx) { c.start_or_stop_transcript(cx); });
  ASSERT_TRUE(pump_until([&] { return !call().transcriber; }, "stopped"));
  EXPECT_EQ(call::transcription_status(call()), "Stopped");
}

// The People rows as the regular window lists them.
struct Rows {
  kiln::Entity<call::Call> call;
  kiln::AnyElement render(kiln::Window&, kiln::Context<Rows>& cx) {
    auto& app = cx.app();
    const auto& c = call.read(app);
    std::vector<kiln::AnyElement> rows;
    size_t row = 0;
    // Asking is offered only while nobody is transcribing and no start is under way. The rows are
    // collected first and then put into the column in the same order.
    for (const auto& m : c.all_members())
      call::member_menu(m, !c.transcriber && !c.transcript_start, false, call, row, rows, app);
    auto column = kiln::div().size_full().flex().flex_col();
    for (auto& r : rows) column = std::move(column).child(std::move(r));
    return kiln::AnyElement(std::move(column));
  }
};

TEST_F(CallScenario, AskButtonOfAMemberReachesHerEngine) {
  connected();
  ann_joins();
  peer_->engine->set_can_transcribe(std::string("parakeet-tdt-0.6b-v3"));
  // Being in the call is not enough: her model arrives separately, so the window is opened only
  // once the app knows of it.
  ASSERT_TRUE(pump_until(
      [&] { return call().members.size() == 1 && call().members[0].read(t_->app()).model; },
      "Ann able to transcribe"));
  auto w = t_->open_window<Rows>(
      [&](kiln::Window&, kiln::App& app) { return app.new_entity(Rows{*current()}); },
      kiln::test::TestApp::default_options({420, 200}));
  ASSERT_TRUE(w.ok());
  // The number in the id selects the row. That the request arrives on Ann's engine shows that this
  // row is hers.
  w->click(kiln::ElementId("ask-transcribe", 1));
  t_->run_until_parked();
  auto asked = peer_->expect<fenla_core::event::AskedToTranscribe>();
  EXPECT_EQ(asked.from, call().me.read(t_->app()).identity);
  EXPECT_FALSE(asked.handover);
}

}  // namespace
}  // namespace fenla_desktop

namespace fenla_desktop {
namespace {

TEST_F(CallScenario, AnAudioRecordingOnTheEngineGoesToTheHistoryWhenTheCallEnds) {
  connected();
  // A failed assertion inside the helper returns only from the helper; this wrapper ends the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(record_audio());
  // Copied, because the call that owns the recording is gone by the time the history is compared
  // with it.
  const auto path = call().recording->path;
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->ends_with(".m4a")) << *path;
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), dir_ / "data" / "Recordings");
  // `record_audio` leaves the clock still, so the recording is given two seconds here.
  t_->advance(std::chrono::seconds(2));

  with([](call::Call& c, kiln::Context<call::Call>& cx) { c.leave_now(cx); });
  ASSERT_TRUE(pump_advancing([&] { return !current(); }, "the call finished"));
  const auto& history = shell_.read(t_->app()).store.history;
  ASSERT_EQ(history.size(), 1u);
  ASSERT_EQ(history[0].recordings.size(), 1u);
  EXPECT_EQ(history[0].recordings[0].path, *path);
  EXPECT_FALSE(history[0].recordings[0].screen);
  // The history entry can be there before the file is finished, so its existence is waited for.
  EXPECT_TRUE(pump_until([&] { return std::filesystem::exists(*path); }, "the file on disk"));
}

TEST_F(CallScenario, TheSyntheticCameraGoesOffStartingOnAndBSeesIt) {
  ::setenv("FENLA_FAKE_CAMERA", "1", 1);
  connected();
  ann_joins();
  ASSERT_TRUE(pump_until([&] { return call().members.size() == 1; }, "Ann in the call"));
  EXPECT_EQ(call().camera, call::CameraState::off);
  with([](call::Call& c, kiln::Context<call::Call>& cx) { c.toggle_camera(cx); });
  // The state changes within the press itself, which is what lets the second press below find the
  // camera still starting.
  EXPECT_EQ(call().camera, call::CameraState::starting);
  with([](call::Call& c, kiln::Context<call::Call>& cx) { c.toggle_camera(cx); });
  EXPECT_EQ(call().camera, call::CameraState::starting) << "a press while starting is ignored";
  ASSERT_TRUE(pump_advancing([&] { return call().camera == call::CameraState::on; }, "camera on"));
  auto video = peer_->expect<fenla_core::event::VideoTrackSubscribed>();
  // Ann gets the track as a camera, not as a screen share.
  EXPECT_FALSE(video.screen);
  with([](call::Call& c, kiln::Context<call::Call>& cx) { c.toggle_camera(cx); });
  ASSERT_TRUE(pump_advancing([&] { return call().camera == call::CameraState::off; }, "off"));
  ::unsetenv("FENLA_FAKE_CAMERA");
}

TEST_F(CallScenario, WithTheCameraOptionTheCameraStartsOnConnect) {
  ::setenv("FENLA_FAKE_CAMERA", "1", 1);
  // Set on the session before the call starts; no toggle follows, so the option alone has to turn
  // the camera on.
  shell_.update(t_->app(), [](Shell& s, kiln::Context<Shell>&) { s.session.camera = true; });
  connected();
  EXPECT_TRUE(pump_advancing([&] { return call().camera == call::CameraState::on; }, "on"));
  ::unsetenv("FENLA_FAKE_CAMERA");
}

}  // namespace
}  // namespace fenla_desktop

namespace fenla_desktop {
namespace {

// Screens both ways: a window chosen in the app's picker reaches Ann, and Ann's share opens the
// app's screen window with her picture in it.
class ScreenScenario : public CallScenario {
 protected:
  // The fill of the Notes window, as RGB. Red is 0xC0 = 192 / 255, about 0.75, and green and blue
  // are 0x30 = 48 / 255, about 0.19, so the test's limits of 0.6 and 0.3 leave room for what video
  // coding does to the colour.
  static constexpr uint32_t kNotes = 0xC03030;
  void SetUp() override {
    CallScenario::SetUp();
    apple::control::set_displays({apple::control::Display{
        .id = 1, .bounds = apple::CGRectMake(0, 0, 1440, 900), .scale = 2}});
    apple::control::set_screen_windows({
        {.id = 7, .frame = apple::CGRectMake(100, 100, 640, 360), .title = "Notes",
         .owner = apple::control::ScreenApp{"Notes", 4242}, .rgb = kNotes},
    });
  }
};

TEST_F(ScreenScenario, PickedWindowReachesAnnAndAnnsShareOpensItsWindow) {
  connected();
  ann_joins();
  ASSERT_TRUE(pump_until([&] { return !call().members.empty(); }, "Ann in the call"));

  with([](call::Call& c, auto& cx) { c.open_share_picker(false, cx); });
  ASSERT_TRUE(pump_until([&] { return call().share_picker.has_value(); }, "the picker"));
  kiln::test::TestWindow picker(*t_, *call().share_picker);
  // The picker fills its list after it has opened, so the entry is waited for before it is
  // clicked.
  ASSERT_TRUE(pump_until([&] { return picker.find(kiln::ElementId("window", 7)).has_value(); },
                         "the Notes window listed"));
  picker.click(kiln::ElementId("window", 7));
  // Press and release are sent as two separate events, and the button's bounds are looked up
  // afresh for each.
  picker.platform().simulate_input(kiln::PlatformInput(
      kiln::MouseDownEvent{kiln::MouseButton::Left, picker.get("share").bounds().center(), {}, 1}));
  picker.platform().simulate_input(kiln::PlatformInput(
      kiln::MouseUpEvent{kiln::MouseButton::Left, picker.get("share").bounds().center(), {}, 1}));
  t_->run_until_parked();
  // Filtered to screen tracks, so a camera track would not count.
  auto mine = peer_->expect<fenla_core::event::VideoTrackSubscribed>(
      [](const auto& e) { return e.screen; });
  EXPECT_TRUE(mine.screen) << "the picked window never reached Ann";

  peer_->engine->start_screen_share(fenla_core::screen::SourceId::Window(7), 15, false, nullptr);
  // The clock moves: a still window's picture that reached the server before this side's
  // subscription comes again with the share's keep-alive, as it would for a person watching.
  ASSERT_TRUE(pump_advancing(
      [&] {
        // The window and the screen entry may turn up in different turns; both are needed before
        // `front()` may be used.
        if (call().windows.screen_windows.empty() || call().screens.empty()) return false;
        const auto& s = call().screens.front().read(t_->app());
        return s.video.sink && s.video.sink->frames() > 0;
      },
      "Ann's picture in a screen window"));
  auto id = call().windows.screen_windows.begin()->second;
  kiln::test::TestWindow shown(*t_, id);
  t_->run_until_parked();
  // The window takes the size of the shared one, 640 by 360, so the pixel read below at (320, 180)
  // is its centre.
  EXPECT_EQ(shown.window().bounds().size, (kiln::Size{640, 360}));
  const auto p = shown.pixel(320, 180);
  EXPECT_GT(p.r, 0.6f) << "not Ann's red Notes window";
  EXPECT_LT(p.g, 0.3f);
  EXPECT_LT(p.b, 0.3f);
}

// Holding right Option alone talks: Ann hears the microphone open, and close on release.
TEST_F(CallScenario, HoldToTalkOpensTheMicrophoneForTheOthers) {
  // The simulated keyboard is shared by the whole process, so it is reset before and after to keep
  // a held key from reaching another test.
  apple::control::reset_event_sources();
  connected();
  ann_joins();
  ASSERT_TRUE(pump_until([&] { return call().members.size() == 1; }, "Ann in the call"));
  const auto me = call().me.read(t_->app()).identity;
  apple::control::press_key(apple::kVK_RightOption);
  // The hold opens only after the key has been down for a while on the paused clock, so the clock
  // has to move.
  ASSERT_TRUE(pump_advancing([&] { return call().mic_held; }, "the hold opening"));
  auto open = peer_->expect<fenla_core::event::MicMuted>(
      [&](const fenla_core::event::MicMuted& e) { return e.identity == me && !e.muted; });
  EXPECT_EQ(open.identity, me) << "Ann never heard the microphone open";
  apple::control::release_key(apple::kVK_RightOption);
  ASSERT_TRUE(pump_advancing([&] { return !call().mic_held; }, "the hold closing"));
  // Waiting for the muted report shows that the release reached Ann and did not just change the
  // app's own state.
  auto closed = peer_->expect<fenla_core::event::MicMuted>(
      [&](const fenla_core::event::MicMuted& e) { return e.identity == me && e.muted; });
  EXPECT_EQ(closed.identity, me);
  apple::control::reset_event_sources();
}

}  // namespace
}  // namespace fenla_desktop
