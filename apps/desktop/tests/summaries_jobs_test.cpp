/*
 * Checks how a past call becomes a stored summary: a call without lines first has its recordings
 * transcribed, then its text goes out in a request and the reply is kept in the call's history
 * item. The job tests share a fixture with a test app, a Shell and the Summaries entity, whose
 * request is replaced by a coroutine that waits on a channel. A test therefore starts a job, looks
 * at its phase, sends an answer and runs the app until it is parked before it reads the result.
 * Duration texts and the choice of recording files are checked without the app.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apple/security.h"
#include "base/channel.h"
#include "data_dir.h"
#include "fenla_core/record_mac.h"
#include "fenla_desktop/settings/summaries.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln/test/test_app.h"
#include "speech/control.h"
#include "speech/test_voice.h"

namespace fenla_desktop::summaries {
namespace {

namespace fs = std::filesystem;
namespace sz = fenla_core::summarize;
using namespace std::chrono_literals;
using Answer = base::Result<sz::Reply>;

TEST(SummaryTextTest, Durations) {
  // The values sit on both sides of each change of unit. The remainder is dropped, not rounded:
  // 3725 is 1 h 2 min and 5 s, and the 5 s are lost.
  const std::pair<std::uint64_t, const char*> rows[] = {
      {0, "0 s"}, {59, "59 s"}, {60, "1 min"}, {3599, "59 min"}, {3600, "1 h 0 min"},
      {3725, "1 h 2 min"}};
  for (const auto& [secs, text] : rows) EXPECT_EQ(duration_text(secs), text) << secs;
}

}  // namespace

// Lets GoogleTest print a readable value when a comparison fails. It is found by
// argument-dependent lookup and so has to stand in the namespace of RecordingInput; inside the
// unnamed namespace it would be missed, which is why that one is closed and opened again around
// it.
void PrintTo(const RecordingInput& in, std::ostream* os) {
  *os << "{\"" << in.who << "\", " << in.path << ", " << in.offset_ms << "}";
}

namespace {

TEST(RecordingInputsTest, VoiceFilesWhenTheFolderIsCompleteAndItsOwn) {
  // The process id keeps runs at the same time apart, and the removal clears what an earlier run
  // with the same id left behind.
  const fs::path dir = fs::temp_directory_path() / ("fenla-inputs-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  // Of these five, Ann and Bob count as voices. The others have another extension, no name before
  // the extension, or the extension in capitals.
  for (const char* name : {"Ann.m4a", "Bob.m4a", "x.txt", ".m4a", "C.M4A"})
    touch(dir / "full" / name);
  touch(dir / "busy" / "Ann.m4a");
  // This marker makes the folder count as unfinished, so the recording b.m4a is used in place of
  // Ann.m4a beside it.
  touch(dir / "busy" / ".incomplete");
  touch(dir / "shared" / "Ann.m4a");

  store::HistoryItem item;
  // The second value is an offset in seconds, the fifth an optional one in milliseconds that wins
  // when present. Here it is absent, so 12 becomes 12000, while b.m4a below gets its 4500
  // directly.
  item.recordings.push_back({(dir / "a.m4a").string(), 12, 60, false, std::nullopt,
                             (dir / "full").string()});
  item.recordings.push_back({(dir / "b.m4a").string(), 0, 60, false, 4500,
                             (dir / "busy").string()});
  item.recordings.push_back({(dir / "c.m4a").string(), 0, 60, false, 1, (dir / "shared").string()});
  item.recordings.push_back({(dir / "d.m4a").string(), 0, 60, false, 2,
                             (dir / "shared").string()});
  item.recordings.push_back({(dir / "e.m4a").string(), 3, 60, false, std::nullopt,
                             (dir / "missing").string()});
  item.recordings.push_back({(dir / "f.m4a").string(), 4, 60, false, std::nullopt, std::nullopt});
  auto inputs = recording_inputs(item);
  // A directory is listed in no fixed order, so the two voices of the first recording are sorted.
  // The rest stays as returned, which also checks that inputs follow the order of the recordings.
  std::sort(inputs.begin(), inputs.begin() + 2,
            [](const RecordingInput& a, const RecordingInput& b) { return a.who < b.who; });
  const std::vector<RecordingInput> expected = {
      {"Ann", dir / "full" / "Ann.m4a", 12000},
      {"Bob", dir / "full" / "Bob.m4a", 12000},
      {"", dir / "b.m4a", 4500},  // still being written
      {"", dir / "c.m4a", 1},     // the folder is shared: whose voices are they?
      {"", dir / "d.m4a", 2},
      {"", dir / "e.m4a", 3000},  // cannot be listed
      {"", dir / "f.m4a", 4000},
  };
  EXPECT_EQ(inputs, expected);
  fs::remove_all(dir);
}

// The app with a Shell whose history holds one past call, and a summary request the test answers.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.emplace("fenla-jobs");
    apple::control::reset_keychain();
    speech::control::reset();
    t_.emplace("jobs");
    store::Store s;
    // The blanks around the model's name are deliberate: the phase and the connection are expected
    // to carry it trimmed.
    s.summaries.providers.push_back({"openai", "", {{7, " gpt-test ", "high"}}});
    item_.room_id = "r1";
    item_.room_name = "Weekly";
    item_.started = 1700000700;
    item_.duration_secs = 3725;
    item_.people = {"Ann Lee", "Bob"};
    // Each line has its offset from the start of the call in milliseconds, the speaker, whether it
    // is the user's own, and the words.
    item_.transcript = {{5000, "Ann Lee", false, "hi"}, {3600000, "Me", true, "yo"}};
    s.history.push_back(item_);
    auth::Session session;
    session.name = "Me Myself";
    // The Shell holds the history that jobs read and write, and it is made global before the
    // Summaries entity is fetched and used.
    shell_ = (*t_)->new_entity(Shell(std::move(s), session));
    (*t_)->set_global(GlobalShell{*shell_});
    summaries_ = Summaries::global(t_->app());
    summaries_->update(t_->app(), [&](Summaries& s, kiln::Context<Summaries>&) {
      // Stands in for the network request. The parameters are taken by value so that they live in
      // the coroutine while it is suspended.
      s.set_request([this](sz::Connection c, sz::CallInput call) -> base::async::Task<Answer> {
        connections_.push_back(c);
        calls_.push_back(call);
        auto [tx, rx] = base::async::oneshot::channel<Answer>();
        // Connections, calls and senders are pushed together, so the same index in the three
        // vectors belongs to the same request.
        answers_.push_back(std::move(tx));
        // Suspends until the test sends a reply or an error through the matching sender. A channel
        // that closes without either becomes an error.
        auto got = co_await std::move(rx);
        if (!got) co_return base::Error("no answer");
        co_return std::move(*got);
      });
    });
  }
  void TearDown() override {
    // Goes backwards through SetUp: the entity handles are released before the app they came from,
    // and the data directory goes last.
    summaries_.reset();
    shell_.reset();
    t_.reset();
    apple::control::reset_keychain();
    data_.reset();
  }
  CallKey key() const { return {item_.room_id, item_.started}; }
  template <class F>
  void update(F f) {
    // Running until parked afterwards lets the tasks that f began get as far as they can, for
    // example to the request's wait for an answer.
    summaries_->update(t_->app(), [&](Summaries& s, kiln::Context<Summaries>& cx) { f(s, cx); });
    t_->run_until_parked();
  }
  const Summaries& summaries() { return summaries_->read(t_->app()); }
  const store::HistoryItem& stored() { return shell_->read(t_->app()).store.history.at(0); }

  std::optional<testing::DataDir> data_;
  std::optional<kiln::test::TestApp> t_;
  std::optional<kiln::Entity<Shell>> shell_;
  std::optional<kiln::Entity<Summaries>> summaries_;
  store::HistoryItem item_;
  std::vector<sz::Connection> connections_;
  std::vector<sz::CallInput> calls_;
  std::vector<base::async::oneshot::Sender<Answer>> answers_;
};

TEST_F(JobsTest, ACallWithATranscriptIsWrittenUpAndStored) {
  update([&](Summaries& s, auto& cx) { s.start(key(), cx); });
  ASSERT_TRUE(summaries().job(key()));
  EXPECT_EQ(summaries().job(key())->phase, JobPhase(Writing{"gpt-test"}));
  // The size check below shows that this call sent no second request for the same key.
  update([&](Summaries& s, auto& cx) { s.start(key(), cx); });
  ASSERT_EQ(calls_.size(), 1u) << "a second start leaves the running job alone";

  const auto& call = calls_[0];
  EXPECT_EQ(call.name, "Weekly");
  EXPECT_EQ(call.duration, "1 h 2 min");
  // The user is not among the item's people; the session's name is put in front of them.
  EXPECT_EQ(call.people, (std::vector<std::string>{"Me Myself", "Ann Lee", "Bob"}));
  // The call began at 1700000700, which is 22:25:00 UTC. The offsets of 5 seconds and one hour
  // give 22:25 and 23:25, and the line marked as the user's own gets the session's name in place
  // of "Me".
  EXPECT_EQ(call.transcript, "[22:25] Ann Lee: hi\n[23:25] Me Myself: yo");
  EXPECT_TRUE(call.when.ends_with(", 22:25")) << call.when;
  EXPECT_EQ(connections_[0].model, "gpt-test");
  EXPECT_EQ(connections_[0].effort, "high");

  answers_[0].send(sz::Reply{"Decided things.", "gpt-test-2025"});
  t_->run_until_parked();
  EXPECT_FALSE(summaries().job(key()));
  EXPECT_FALSE(summaries().status(key()));
  ASSERT_TRUE(stored().summary);
  EXPECT_EQ(stored().summary->text, "Decided things.");
  EXPECT_EQ(stored().summary->by, "OpenAI");
  // The model is the one the reply names, not the one that was asked for, while the effort comes
  // from the settings.
  EXPECT_EQ(stored().summary->model, "gpt-test-2025");
  EXPECT_EQ(stored().summary->effort, "high");
  EXPECT_GT(stored().summary->made, 0u);
  EXPECT_EQ(stored().transcript, item_.transcript) << "a call with lines is not transcribed";
}

TEST_F(JobsTest, ACancelledJobStoresNothingAndAFailedOneOnlyItsStatus) {
  update([&](Summaries& s, auto& cx) { s.start(key(), cx); });
  update([&](Summaries& s, auto& cx) { s.cancel(key(), cx); });
  EXPECT_FALSE(summaries().job(key()));
  // The answer comes after the cancel and must change nothing: neither a summary nor a status may
  // appear.
  if (!answers_.empty()) answers_[0].send(sz::Reply{"late", "m"});
  t_->run_until_parked();
  EXPECT_FALSE(stored().summary);
  EXPECT_FALSE(summaries().status(key()));

  // Stored beforehand to show that a failed attempt does not erase a summary the call already has.
  store::Summary earlier{"Before.", "OpenAI", "m", std::nullopt, 5};
  shell_->update(t_->app(), [&](Shell& s, kiln::Context<Shell>& cx) {
    keep_summary(s, key(), earlier, cx);
  });
  update([&](Summaries& s, auto& cx) { s.start(key(), cx); });
  // The cancelled request still holds index 0, so the new one is answered at index 1.
  ASSERT_EQ(answers_.size(), 2u);
  answers_[1].send(base::Error("the API key was refused").context("summary"));
  t_->run_until_parked();
  EXPECT_EQ(summaries().status(key()), "summary: the API key was refused");
  EXPECT_EQ(stored().summary, earlier);

  update([&](Summaries& s, auto& cx) { s.start(key(), cx); });
  EXPECT_FALSE(summaries().status(key())) << "a new start clears the status";
}

TEST_F(JobsTest, WithoutAModelTheStatusSaysWhereToSetOneUp) {
  shell_->update(t_->app(), [](Shell& s, kiln::Context<Shell>&) {
    s.store.summaries.providers.clear();
  });
  update([&](Summaries& s, auto& cx) { s.start(key(), cx); });
  EXPECT_FALSE(summaries().job(key()));
  EXPECT_EQ(summaries().status(key()), std::string(kNoSummarizer));
  // The job ends before any request is made, so the status is the one trace it leaves.
  EXPECT_TRUE(calls_.empty());
}

// A voice's file: `text` spoken half a second in, silence otherwise (none: silence only).
void voice_file(const fs::path& path, std::optional<std::string> text) {
  // Three seconds at 48 kHz. Speech starts at sample 24000, and whatever would run past the end is
  // cut off.
  std::vector<float> samples(48000 * 3, 0.0f);
  if (text) {
    auto speech = speech::test_voice::speak_48k(*text);
    for (size_t i = 0; i < speech.size() && 24000 + i < samples.size(); ++i)
      samples[24000 + i] = speech[i];
  }
  fs::create_directories(path.parent_path());
  auto w = fenla_core::record_mac::MediaWriter::create(path.string(), std::nullopt);
  ASSERT_TRUE(w.ok());
  // Written in pieces of 4800 samples, a tenth of a second. 144000 divides into exactly 30 of
  // them, so the last piece does not read beyond the vector; another length has to stay a multiple
  // of 4800.
  for (size_t at = 0; at < samples.size(); at += 4800)
    ASSERT_TRUE(w->append_audio(samples.data() + at, 4800).ok());
  ASSERT_TRUE(std::move(*w).finish().ok());
}

TEST_F(JobsTest, ACallWithoutATranscriptHasItsVoicesTranscribedFirst) {
  const auto models = store::models_dir();
  // Both the voice detection file and the speech model have to be in place before the start, or
  // the job could not transcribe.
  fs::create_directories(models);
  ASSERT_TRUE(speech::control::write_model_file(
                  (models / std::string(fenla_stt::catalog::kVadFile)).string(), "silero-vad")
                  .ok());
  const auto& model = chosen_model({});
  ASSERT_TRUE(speech::control::write_model_file((models / std::string(model.file)).string(),
                                                "parakeet", {"en"})
                  .ok());
  // A recording with voices (two m4a files and what is not one), and a call of silence. The
  // writer paces itself on the clock, which the app holds paused: let it run meanwhile.
  const fs::path voices = data_->path() / "rec voices";
  base::async::clock::resume();
  voice_file(voices / "Ann Lee.m4a", "good morning everybody");
  voice_file(voices / "Me Myself.m4a", "thank you very much");
  std::ofstream(voices / "x.txt") << "not a voice";
  voice_file(data_->path() / "rec.m4a", std::nullopt);
  base::async::clock::pause();
  shell_->update(t_->app(), [&](Shell& s, kiln::Context<Shell>&) {
    auto& item = s.store.history[0];
    // Without lines the job has to turn to the recording. Its voices folder is complete and used
    // by no other recording, so the two m4a files in it are transcribed instead of rec.m4a.
    item.transcript.clear();
    item.recordings = {{(data_->path() / "rec.m4a").string(), 0, 3, false, 0, voices.string()}};
  });
  speech::control::script_runs({"", "good morning everybody", "thank you very much"});

  update([&](Summaries& s, auto& cx) { s.start(key(), cx); });
  ASSERT_TRUE(summaries().job(key()));
  EXPECT_EQ(summaries().job(key())->phase, JobPhase(Transcribing{0}));
  // Measured on the real clock, since the app's own is paused. The one limit covers both waiting
  // loops of this test.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  // Ends when the request arrives or when the job is gone. In the second case the check after the
  // loop fails and prints the job's status.
  while (calls_.empty() && summaries().job(key())) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the recording was never transcribed";
    // Two clocks have to move: advance drives the app's timers, and the short sleep gives work on
    // other threads real time to finish.
    t_->advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(calls_.size(), 1u) << summaries().status(key()).value_or("");
  EXPECT_EQ(summaries().job(key())->phase, JobPhase(Writing{"gpt-test"}));
  // Each voice's file gets the name of its file; the user's own is marked as theirs. (Which
  // scripted text each file got depends on the order the folder lists them.)
  auto kept = stored().transcript;
  ASSERT_EQ(kept.size(), 2u);
  std::sort(kept.begin(), kept.end(),
            [](const store::SaidLine& a, const store::SaidLine& b) { return a.who < b.who; });
  EXPECT_EQ(kept[0].who, "Ann Lee");
  EXPECT_FALSE(kept[0].mine);
  EXPECT_EQ(kept[1].who, "Me Myself");
  EXPECT_TRUE(kept[1].mine);
  EXPECT_NE(calls_[0].transcript.find("] Ann Lee: "), std::string::npos) << calls_[0].transcript;
  EXPECT_NE(calls_[0].transcript.find("] Me Myself: "), std::string::npos);

  // Silence alone: nobody could be heard.
  answers_[0].send(sz::Reply{"ok", "m"});
  t_->run_until_parked();
  shell_->update(t_->app(), [&](Shell& s, kiln::Context<Shell>&) {
    auto& item = s.store.history[0];
    // The first job stored its lines in the item; left there, they would be summarised and the
    // recording never heard.
    item.transcript.clear();
    // With no voices folder the silent rec.m4a itself is transcribed.
    item.recordings = {{(data_->path() / "rec.m4a").string(), 0, 3, false, 0, std::nullopt}};
  });
  update([&](Summaries& s, auto& cx) { s.start(key(), cx); });
  while (summaries().job(key())) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the silent recording never ended";
    t_->advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(summaries().status(key()), std::string(kNobodyHeard));
}

// The provider is judged before the call's content: the first row lacks both and is expected to
// report the missing summariser.
TEST_F(JobsTest, ReadinessNamesTheFirstMissingStep) {
  struct Row {
    const char* name;
    std::function<void(store::Store&)> arrange;
    bool with_key;
    Readiness expected;
  };
  // Held by reference because NeedsModel carries a pointer to the catalog's entry; a copy would
  // have another address.
  const auto& parakeet = fenla_stt::catalog::for_language(std::nullopt);
  const Row rows[] = {
      {"no provider, nothing to summarise",
       [](store::Store& s) {
         s.summaries.providers.clear();
         s.history[0].transcript.clear();
       },
       true, NoSummarizer{}},
      {"no key", [](store::Store&) {}, false, NoSummarizer{}},
      {"custom without an address",
       [](store::Store& s) { s.summaries.providers = {{"custom", "  ", {{1, "m", {}}}}}; }, false,
       NoSummarizer{}},
      {"custom with an address runs without a key",
       [](store::Store& s) {
         s.summaries.providers = {{"custom", "http://127.0.0.1:9", {{1, "m", {}}}}};
       },
       false, Ready{}},
      {"a blank model", [](store::Store& s) { s.summaries.providers[0].models[0].model = " "; },
       true, NoSummarizer{}},
      {"lines", [](store::Store&) {}, true, Ready{}},
      {"a recording and no speech model",
       [](store::Store& s) {
         s.history[0].transcript.clear();
         // Nothing here creates this file, and the expected answer is still the missing model.
         s.history[0].recordings.push_back({"/r.m4a", 0, 60, false, std::nullopt, std::nullopt});
       },
       true, NeedsModel{&parakeet}},
      {"nothing at all", [](store::Store& s) { s.history[0].transcript.clear(); }, true,
       NothingToSummarize{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A key written for one row would otherwise still be there for the next, including the rows
    // that expect none.
    apple::control::reset_keychain();
    kiln::test::TestApp t("ready");
    store::Store s;
    s.summaries.providers.push_back({"openai", "", {{7, "gpt", std::nullopt}}});
    s.history.push_back(item_);
    row.arrange(s);
    auto shell = t->new_entity(Shell(std::move(s), auth::Session{}));
    t->set_global(GlobalShell{shell});
    if (row.with_key) {
      // Written before the Summaries entity exists, since that reads a provider's key once and
      // then keeps the answer.
      ASSERT_TRUE(write_key("openai", "sk").ok());
    }
    auto summaries = t->new_entity(Summaries{});
    const auto item = shell.read(t.app()).store.history[0];
    summaries.update(t.app(), [&](Summaries& sm, kiln::Context<Summaries>&) {
      EXPECT_EQ(check_ready(sm, item, t.app()), row.expected);
    });
  }
}

}  // namespace
}  // namespace fenla_desktop::summaries
