/*
 * Checks the short texts a call shows about itself: its status line, who transcribes, which speech
 * model is used and how much data went over the network. Some tests write the fields of a Call
 * directly and then ask the function that builds the text. Others send engine events, move the
 * test clock or finish a held download, and check what the call made of it. Downloads stay pending
 * until the test sends their outcome, and the app must run until parked after that before anything
 * is checked.
 */
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "model_files.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;
using call::Phase;

class CallStatus : public CallFixture {};

TEST_F(CallStatus, StatusLineOrder) {
  auto c = start();
  // Prompt 1 stands for the camera question, while 2 adds no line. Kind is 1 for a notice and 0
  // for the other texts.
  struct Row {
    const char* name;
    uint8_t prompt;
    std::optional<std::string> notice;
    Phase phase;
    uint64_t rejoining;
    bool hint;
    bool toast;
    std::optional<std::string> text;
    uint8_t kind;
  };
  // Rows run from the highest priority to the lowest, and each leaves the weaker causes set. In
  // the first row the prompt, notice, joining phase, hint and toast all compete and the prompt
  // wins; each later row takes away or changes the winner.
  const Row rows[] = {
      {"camera prompt over all", 1, "n", Phase::joining, 0, true, true,
       "Allow camera access in the macOS prompt", 0},
      {"notice over joining", 2, "n", Phase::joining, 0, true, true, "n", 1},
      {"joining", 2, {}, Phase::joining, 0, true, true, "Joining…", 0},
      {"reconnecting", 2, {}, Phase::joining, 1, true, true, "Reconnecting…", 0},
      {"muted hint over toast",
       2,
       {},
       Phase::connected,
       0,
       true,
       true,
       "You're muted: click the mic, or hold it to talk.",
       0},
      {"toast", 2, {}, Phase::connected, 0, false, true, "hello", 0},
      {"nothing", 2, {}, Phase::connected, 0, false, false, {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    with(c, [&](call::Call& call, auto&) {
      call.permission_prompt = row.prompt;
      call.notice = row.notice;
      call.phase = row.phase;
      call.rejoining = row.rejoining;
      // Hint and toast are timed from now, so neither has run out when the line is read and only
      // priority decides.
      call.muted_hint_at = row.hint ? std::optional(base::async::clock::now()) : std::nullopt;
      call.toast = row.toast ? std::optional(call::Toast{"hello", std::nullopt, 0}) : std::nullopt;
      call.toast_until = base::async::clock::now() + std::chrono::seconds(6);
    });
    auto line = call::status_line(read(c), t.app());
    // Must be an ASSERT: the text is dereferenced below, which needs both sides to hold a value.
    ASSERT_EQ(line.has_value(), row.text.has_value());
    if (line) {
      EXPECT_EQ(line->text, *row.text);
      EXPECT_EQ(line->kind, row.kind);
    }
  }
  // The loop leaves the phase as connected; this makes the call an ended one before the fixture is
  // torn down.
  with(c, [](call::Call& call, auto&) { call.phase = Phase::ended; });
}

TEST_F(CallStatus, MutedHintFollowsTheSettingAndLasts2Point8Seconds) {
  auto c = connected();
  // "u1:dev" is this Mac's own participant, so the event means talking while muted.
  send(ev::ActiveSpeakers{{"u1:dev"}});
  EXPECT_EQ(status(c), "You're muted: click the mic, or hold it to talk.");
  // The text is built when read: changing the setting alters the hint already on show, without a
  // new speaker event.
  shell.update(t.app(), [](Shell& s, auto&) { s.store.call.hold_to_talk = false; });
  EXPECT_EQ(status(c), "You're muted: click the mic to unmute.");
  // Covers both sides of the limit: still there at 2799 ms, gone at 2800 ms.
  t.advance(std::chrono::milliseconds(2799));
  EXPECT_TRUE(status(c));
  t.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(status(c));
  // Speaking with the microphone on shows nothing.
  send(ev::MicrophoneChanged{true});
  send(ev::ActiveSpeakers{{"u1:dev"}});
  EXPECT_FALSE(status(c));
}

// The first toast is due to end at 6 s and the second, shown at 3 s, at 9 s. At 6 s the first
// one's timer must leave "two" alone.
TEST_F(CallStatus, ALaterToastKeepsItsOwnSixSeconds) {
  auto c = connected();
  with(c, [](call::Call& call, auto& cx) { call::show_flash(call, {"one", {}, 0}, cx); });
  t.advance(std::chrono::seconds(3));
  with(c, [](call::Call& call, auto& cx) { call::show_flash(call, {"two", {}, 0}, cx); });
  t.advance(std::chrono::seconds(3));
  EXPECT_EQ(status(c), "two");
  EXPECT_TRUE(read(c).toast);
  t.advance(std::chrono::seconds(3));
  EXPECT_FALSE(status(c));
  // The stored toast is cleared as well, not merely hidden from the status line.
  EXPECT_FALSE(read(c).toast);
}

TEST_F(CallStatus, TranscriptionStatus) {
  auto c = connected({});
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  const auto* parakeet = fenla_stt::catalog::model("parakeet-tdt-0.6b-v3");
  const auto* qwen = fenla_stt::catalog::model("qwen3-asr-0.6b");
  struct Row {
    const char* name;
    std::optional<call::Transcriber> transcriber;
    // Has three states: empty means no start is pending, a model means its download is awaited,
    // and a null pointer inside the optional means starting. The cast in the "starting" row is
    // what makes an optional that holds null.
    std::optional<const call::Model*> start;
    const char* text;
  };
  const Row rows[] = {
      {"this Mac",
       call::Transcriber{"u1:dev", "Me Myself", parakeet, true},
       {},
       "On your Mac · Parakeet v3"},
      {"another Mac, model unknown",
       call::Transcriber{"ann:1", "Ann Lee", nullptr, false},
       {},
       "On Ann's Mac"},
      {"downloading", {}, qwen, "Downloading Qwen3-ASR…"},
      {"starting", {}, static_cast<const call::Model*>(nullptr), "Starting…"},
      {"stopped", {}, {}, "Stopped"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    with(c, [&](call::Call& call, auto&) {
      call.transcriber = row.transcriber;
      call.transcript_start = row.start;
    });
    EXPECT_EQ(call::transcription_status(read(c)), row.text);
  }
}

TEST_F(CallStatus, ModelForLanguage) {
  store::TranscriptionSettings s;
  EXPECT_EQ(call::model_for_language(s).id, "parakeet-tdt-0.6b-v3");
  s.model = "qwen3-asr-0.6b";
  EXPECT_EQ(call::model_for_language(s).id, "qwen3-asr-0.6b");
  // An id the catalog doesn't know is not an error; the choice falls back to the model for the
  // language.
  s.model = "something-else";
  s.language = "en";
  EXPECT_EQ(call::model_for_language(s).id, "parakeet-tdt-0.6b-v3");
}

TEST_F(CallStatus, DataUsage) {
  auto c = connected();
  EXPECT_EQ(call::data_usage(read(c), {}), "—");
  script->traffic = {{"RM_a", 400'000, 100'000}};
  store::HistoryItem earlier;
  earlier.room_id = "r1";
  earlier.traffic_principal = "u1";
  // Only RM_a belongs to the running session: its 500,000 earlier bytes and the 500,000 of now
  // make 1 MB. The 9,000,000 of RM_b would show at once if sessions were mixed up.
  earlier.traffic = {{"RM_a", 250'000, 250'000}, {"RM_b", 9'000'000, 0}};
  EXPECT_EQ(call::data_usage(read(c), {earlier}), "1 MB");
  EXPECT_EQ(call::data_usage(read(c), {}), "500 KB");
}

TEST_F(CallStatus, FailedDownloadNoticeClearsWhenTheDownloadRunsAgain) {
  auto c = connected();
  auto models = models::Models::global(t.app());
  // The model isn't on disk, so beginning a transcript starts a download and leaves the start
  // waiting.
  with(c, [](call::Call& call, auto& cx) { call.begin_transcription(cx); });
  t.run_until_parked();
  ASSERT_TRUE(read(c).transcript_start);
  EXPECT_EQ(call::transcription_status(read(c)), "Downloading Parakeet v3…");
  ASSERT_EQ(held_downloads.size(), 1u);
  // A failure gives up the waiting start as well as setting the notice, so a later download
  // doesn't begin a transcript nobody expects.
  held_downloads[0].send(fenla_core::models::progress::Failed{"disk full"});
  t.run_until_parked();
  EXPECT_EQ(read(c).notice, "Download failed");
  EXPECT_FALSE(read(c).transcript_start);
  // Runs the download through Models, not the call, so the call must notice the change there to
  // clear its notice.
  models.update(t.app(), [](models::Models& m, auto& cx) {
    m.download(fenla_stt::catalog::for_language("en"), cx);
  });
  t.run_until_parked();
  EXPECT_FALSE(read(c).notice);
}

TEST_F(CallStatus, InstalledModelStartsAWaitingTranscript) {
  auto c = connected();
  with(c, [](call::Call& call, auto& cx) { call.begin_transcription(cx); });
  t.run_until_parked();
  // The download ends with both files in place.
  install_model_files(fenla_stt::catalog::for_language("en"));
  ASSERT_EQ(held_downloads.size(), 1u);
  held_downloads[0].send(fenla_core::models::progress::Done{});
  t.run_until_parked();
  EXPECT_TRUE(script->transcribing.empty()) << "the voice-activity file is still to come";
  // The voice-activity file is fetched as a second download after the model; transcription begins
  // only when this one is done too.
  ASSERT_EQ(held_downloads.size(), 2u);
  held_downloads[1].send(fenla_core::models::progress::Done{});
  t.run_until_parked();
  ASSERT_EQ(script->transcribing.size(), 1u);
  EXPECT_EQ(call::transcription_status(read(c)), "Starting…");
  // Until the engine reports the start, the status stays at "Starting…". The event makes this Mac
  // the transcriber and opens the panel.
  send(ev::TranscriptionStarted{7});
  EXPECT_EQ(call::transcription_status(read(c)), "On your Mac · Parakeet v3");
  EXPECT_TRUE(read(c).panel_open);
}

}  // namespace
}  // namespace fenla_desktop::testing
