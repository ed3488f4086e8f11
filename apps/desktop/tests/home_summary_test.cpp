// The Summary tab of a past call over the real Summaries entity with a loopback request: what it
// asks for when nothing is set up, the job under way, a failure, and a stored summary.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async.h"
#include "fenla_desktop/home/helpers.h"
#include "fenla_desktop/home/home.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/settings/settings.h"
#include "fenla_desktop/settings/summaries.h"
#include "shell_harness.h"

namespace fenla_desktop::home {
namespace {

namespace sz = fenla_core::summarize;
using Answer = base::Result<sz::Reply>;

// Each test opens Home on one past call and its Summary tab. Requests for a summary end in
// `answers`, so the test decides when a job finishes and with what.
struct HomeSummaryTab : testing::ShellFixture {
  // The zone is set to UTC so that times on screen do not depend on the machine. tzset must follow
  // setenv for the C library to take the new value.
  HomeSummaryTab() {
    t.set_assets(std::make_shared<Assets>());
    if (const char* tz = std::getenv("TZ")) saved_tz = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The environment belongs to the whole process, so later tests must find it as it was. An unset
  // TZ is removed again, since an empty value is not the same as none.
  ~HomeSummaryTab() override {
    if (saved_tz)
      ::setenv("TZ", saved_tz->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_tz;

  kiln::test::TestWindow open_with(bool set_up, std::optional<store::Summary> summary = std::nullopt,
                                   bool recorded_only = false) {
    store::Store st;
    // Being set up takes two things: this provider in the store, and its key, which is given to
    // Summaries further down.
    if (set_up) st.summaries.providers.push_back({"openai", "", {{7, "gpt-test", "high"}}});
    store::HistoryItem call;
    call.room_id = "r";
    call.room_name = "R";
    call.started = 1'750'000'000;
    call.ended_ms = 1;
    call.duration_secs = 60;
    call.transcript = {{1000, "Ada", false, "hello"}};
    // The call keeps a recording but loses its transcript, so there is nothing to summarize until
    // speech has been turned into text.
    if (recorded_only) {
      call.transcript.clear();
      store::RecordingFile r;
      r.path = "/tmp/fenla-no-such.m4a";
      r.duration_secs = 60;
      call.recordings = {r};
    }
    call.summary = std::move(summary);
    st.history = {call};
    make_shell(testing::session_for(), st);
    auto summaries = summaries::Summaries::global(t.app());
    summaries.update(t.app(), [&](summaries::Summaries& s, kiln::Context<summaries::Summaries>& cx) {
      if (set_up) s.set_key("openai", summaries::Unbound{}, cx);
      // Each request waits on its own channel, whose sender is kept in the order of asking.
      // Nothing is answered until a test sends; a sender dropped unused ends the request with "no
      // answer".
      s.set_request([this](sz::Connection, sz::CallInput) -> base::async::Task<Answer> {
        auto [tx, rx] = base::async::oneshot::channel<Answer>();
        answers.push_back(std::move(tx));
        auto got = co_await std::move(rx);
        if (!got) co_return base::Error("no answer");
        co_return std::move(*got);
      });
    });
    update([](Shell& s, kiln::Context<Shell>& cx) { s.open_home(cx); });
    t.run_until_parked();
    kiln::test::TestWindow w(t, *read().home_window);
    w.click({"tab-summary"});
    return w;
  }
  // Looks for a part of a text, so a test can leave out the changing rest of a line.
  bool shows(kiln::test::TestWindow& w, std::string_view needle) {
    for (const auto& x : w.texts())
      if (x.find(needle) != std::string::npos) return true;
    return false;
  }
  std::vector<base::async::oneshot::Sender<Answer>> answers;
};

TEST_F(HomeSummaryTab, NotSetUpSendsToSettings) {
  auto w = open_with(false);
  ASSERT_TRUE(w.find({"summary-setup"})) << w.dump();
  EXPECT_FALSE(w.find({"summary-start"}));
  w.click({"summary-setup"});
  bool settings_open = false;
  // The windows have roots of different types. Casting through a pointer gives null for a root
  // that is not Settings, where a cast by value would throw.
  for (auto id : t.app().windows())
    settings_open = settings_open ||
                    std::any_cast<kiln::Entity<settings::Settings>>(&t.app().window(id)->root().handle);
  EXPECT_TRUE(settings_open);
}

TEST_F(HomeSummaryTab, SummarizeShowsTheJobThenAFailure) {
  auto w = open_with(true);
  ASSERT_TRUE(w.find({"summary-start"})) << w.dump();
  EXPECT_TRUE(shows(w, "gpt-test summarizes the transcript"));
  w.click({"summary-start"});
  // Fatal on purpose, as `answers.front()` below needs an element. The job stays under way until
  // that sender is used, which keeps the cancel button on screen for the checks and the snapshot.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(shows(w, "is writing the summary…"));
  EXPECT_TRUE(w.find({"summary-cancel"}));
  w.snapshot("call-summary");
  // Sending only readies the waiting task; the app has to run before the failure reaches the
  // window.
  answers.front().send(base::Error("the provider said no"));
  t.run_until_parked();
  EXPECT_FALSE(w.find({"summary-cancel"}));
  EXPECT_TRUE(shows(w, "the provider said no")) << w.dump();
  EXPECT_TRUE(w.find({"summary-start"})) << "it can be tried again";
}

TEST_F(HomeSummaryTab, ARecordingWithoutItsSpeechModelOffersTheDownload) {
  store::TranscriptionSettings settings;
  // The expected name and size come from the same choice the app makes for default settings, so a
  // change of default model does not break this test.
  const auto& model = summaries::chosen_model(settings);
  // The provider is set up here, so only the speech model stands between the recording and its
  // summary.
  auto w = open_with(true, std::nullopt, true);
  ASSERT_TRUE(w.find({"summary-download"})) << w.dump();
  EXPECT_EQ(w.get({"summary-download"}).text,
            fmt::format("Download {} · {}", model.name, size_text(model.size)));
  EXPECT_TRUE(shows(w, "This call was recorded but not transcribed."));
  EXPECT_FALSE(w.find({"summary-start"}));
}

TEST_F(HomeSummaryTab, AStoredSummaryShowsItsFactsAndCopies) {
  store::Summary summary;
  summary.text = "## Plan\n• ship it\nDone.";
  summary.by = "OpenAI";
  summary.model = "gpt-test";
  summary.effort = "xhigh";
  summary.made = 1'750'000'000;
  // Nothing is set up, yet a stored summary must still be readable; only making it again is out of
  // reach.
  auto w = open_with(false, summary);
  // The stored effort "xhigh" is written out as "extra high". What follows the last dot is left
  // unchecked.
  EXPECT_TRUE(shows(w, "OpenAI · gpt-test · extra high effort · "));
  EXPECT_EQ(w.get({"summary-again"}).opacity(), 0.4f) << "not set up: inactive";
  w.click({"summary-copy"});
  auto copied = t.platform().read_from_clipboard();
  ASSERT_TRUE(copied);
  // The clipboard gets the stored text with its heading and bullet marks, not the laid-out pieces
  // on screen.
  EXPECT_EQ(copied->text(), summary.text);
  EXPECT_TRUE(shows(w, "Plan"));
  EXPECT_TRUE(shows(w, "ship it"));
}

}  // namespace
}  // namespace fenla_desktop::home
