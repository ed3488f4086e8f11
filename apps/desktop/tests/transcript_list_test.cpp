/*
 * Checks how a transcript orders its lines, words its events, shows itself as a list and turns
 * into text for copying. The first tests call the ordering and wording functions on plain values;
 * the later ones put a Transcript entity behind a window and read back the painted texts and the
 * list's state. Changes go in through add() and put(), which let the app settle before anything is
 * read. Said lines carry milliseconds and events whole seconds, so the order depends on comparing
 * the two units correctly.
 */
#include "fenla_desktop/transcript/transcript_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fenla_desktop/kit/assets.h"
#include "kiln/test/test_app.h"

namespace fenla_desktop::transcript {
namespace {

Line said(std::string speaker, std::string name, int64_t at_ms, std::string text,
          bool mine = false, bool done = true) {
  // The id is built from speaker and time before `speaker` is moved from: a braced list is
  // evaluated from left to right. Two lines of one speaker at the same time would share an id.
  return Line{SaidLine{speaker + "/" + std::to_string(at_ms), std::move(speaker), std::move(name),
                       std::move(text), at_ms, done, mine, false}};
}
// `at` is in seconds, unlike the milliseconds of said().
Line event(std::string who, uint64_t at, store::CallEventKind what) {
  return Line{EventLine{std::move(who), at, what}};
}
// Gives both kinds of line a short text, so that an expected order can be written as a list of
// strings.
std::string text_of(const Line& l) {
  if (const auto* s = std::get_if<SaidLine>(&l.body)) return s->text;
  return "event:" + std::get<EventLine>(l.body).who;
}

// The clock labels are local time: pinned to UTC here.
class TranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stays empty when TZ was not set, so that TearDown removes the variable instead of setting it
    // to an empty text.
    if (const char* tz = getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    saved_tz_ ? setenv("TZ", saved_tz_->c_str(), 1) : unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_tz_;
};

// A new line goes behind the lines with an equal or earlier time. In the second row the times are
// 1000, 1000 and 2000, so a third line at 1000 gets index 2.
TEST_F(TranscriptTest, InsertKeepsTimeOrderAndArrivalOrderAmongEqualTimes) {
  struct Row {
    const char* name;
    std::vector<Line> before;
    Line added;
    size_t index;
    std::vector<std::string> after;
  };
  const std::vector<Row> rows = {
      {"into an empty list", {}, said("a", "Ann", 0, "hi"), 0, {"hi"}},
      {"after every equal time",
       {said("a", "Ann", 1000, "one"), said("b", "Bob", 1000, "two"), said("a", "Ann", 2000, "x")},
       said("c", "Cy", 1000, "three"),
       2,
       {"one", "two", "three", "x"}},
      {"a line at 5000 ms arriving after an event at 5 s",
       {event("Ann", 5, store::CallEventKind::joined)},
       said("a", "Ann", 5000, "hello"),
       1,
       {"event:Ann", "hello"}},
      {"an event lands among said lines by its seconds",
       {said("a", "Ann", 4999, "early"), said("a", "Ann", 5001, "late")},
       event("Bob", 5, store::CallEventKind::left),
       1,
       {"early", "event:Bob", "late"}},
      {"a line begun before the start goes first",
       {said("a", "Ann", 0, "zero")},
       said("a", "Ann", -300, "before"),
       0,
       {"before", "zero"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto lines = row.before;
    // Works on a plain vector without an app. The returned splice says which rows changed: here
    // one added at the index and none removed.
    auto splice = Transcript::insert(lines, row.added);
    EXPECT_EQ(splice.start, row.index);
    EXPECT_EQ(splice.removed, 0u);
    EXPECT_EQ(splice.inserted, 1u);
    std::vector<std::string> texts;
    for (const auto& l : lines) texts.push_back(text_of(l));
    EXPECT_EQ(texts, row.after);
  }
}

TEST_F(TranscriptTest, EventTextsNameYouTheFirstWordAndTheClock) {
  struct Row {
    const char* name;
    store::CallEvent event;
    uint64_t start;
    const char* text;
  };
  // 14:00:00 UTC on 14 Nov 2023.
  constexpr uint64_t kStart = 1699970400;
  // The clock is the start plus the event's seconds: 300 s after 14:00:00 gives 14:05, and 61 s
  // gives 14:01. A start of 0 leaves the clock out. A name of three spaces has no first word and
  // is kept whole, so four spaces stand before "left".
  const Row rows[] = {
      {"another member with a start", {300, "Ann Lee", store::CallEventKind::joined}, kStart,
       "Ann joined · 14:05"},
      {"the user without a start", {9, "Me Myself", store::CallEventKind::stepped_away}, 0,
       "You stepped away"},
      {"a name of white space alone", {0, "   ", store::CallEventKind::left}, 0, "    left"},
      {"the transcript", {0, "Bob", store::CallEventKind::started_transcribing}, 0,
       "Bob started the transcript"},
      {"coming back", {61, "Bob", store::CallEventKind::came_back}, kStart,
       "Bob came back · 14:01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(event_text(row.event, row.start, "Me Myself"), row.text);
  }
}

// A window showing the list of one transcript, as the transcript window does.
struct ListView {
  // `redraw` keeps the subscription to the transcript together with the view that it repaints.
  kiln::Entity<Transcript> transcript;
  Following following;
  kiln::Subscription redraw;
  kiln::AnyElement render(kiln::Window&, kiln::Context<ListView>&) {
    return kiln::AnyElement(kiln::div().size_full().child(list(following.state, transcript).size_full()));
  }
};

class TranscriptListTest : public TranscriptTest {
 protected:
  void SetUp() override {
    // The base pins the time zone first, before any label is made. The window is 2000 px high so
    // that the few rows of a test all fit and texts() can list them.
    TranscriptTest::SetUp();
    t_.emplace("transcript");
    t_->set_assets(std::make_shared<Assets>());
    transcript_ = (*t_)->new_entity(Transcript("Me Myself"));
    auto w = t_->open_window<ListView>([&](kiln::Window&, kiln::App& app) {
      return app.new_entity_with<ListView>([&](kiln::Context<ListView>& cx) {
        // The view is told to repaint when the transcript changes; the rows themselves belong to
        // the transcript, not to the view.
        auto redraw = cx.observe(*transcript_, [](ListView&, const kiln::Entity<Transcript>&,
                                                  kiln::Context<ListView>& cx) { cx.notify(); });
        return ListView{*transcript_, follow_list(*transcript_, app), std::move(redraw)};
      });
    }, kiln::test::TestApp::default_options({400, 2000}));
    window_.emplace(std::move(*w));
  }
  // The window and the transcript are let go before the app they came from, and the time zone is
  // put back last.
  void TearDown() override {
    window_.reset();
    transcript_.reset();
    t_.reset();
    TranscriptTest::TearDown();
  }
  void add(Line line) {
    transcript_->update(t_->app(), [&](Transcript& t, kiln::Context<Transcript>& cx) {
      t.insert(std::move(line), cx);
    });
    t_->run_until_parked();
  }
  // Unlike add(), this goes by the line's id: a known id replaces its line, and an empty text
  // takes the line away.
  void put(SaidLine line) {
    transcript_->update(t_->app(), [&](Transcript& t, kiln::Context<Transcript>& cx) {
      t.put_line(std::move(line), cx);
    });
    t_->run_until_parked();
  }
  const kiln::ListState& state() {
    // The cast throws if the window's root is not a ListView.
    auto root = std::any_cast<kiln::Entity<ListView>>(window_->window().root().handle);
    return root.read(t_->app()).following.state;
  }

  std::optional<kiln::test::TestApp> t_;
  std::optional<kiln::Entity<Transcript>> transcript_;
  std::optional<kiln::test::TestWindow> window_;
};

TEST_F(TranscriptListTest, HeadersShowWhenTheSpeakerChangesOrAfterAnEvent) {
  add(said("ann", "Ann Lee", 65000, "hi"));
  add(said("ann", "Ann Lee", 66000, "again"));
  add(said("me", "Me Myself", 67000, "mine", true));
  add(event("Bob Stone", 68, store::CallEventKind::joined));
  add(said("me", "Me Myself", 69000, "after", true));
  add(said("me", "Me Myself", 70000, "more", true, false));
  // Six lines and three headers make nine texts. "again" and "more" follow their own speaker and
  // get no header; "after" gets one because the event stands between it and "mine". The user's own
  // headers show only the clock.
  EXPECT_EQ(window_->texts(),
            (std::vector<std::string>{"Ann · 1:05", "hi", "again", "1:07", "mine",
                                      "Bob joined", "1:09", "after", "more"}));
  // Headers are part of their line's row, so they do not add to the count.
  EXPECT_EQ(state().item_count(), 6u);
  EXPECT_TRUE(state().is_following_tail());
}

TEST_F(TranscriptListTest, TheListFollowsReplacementsAndRemovals) {
  SaidLine line{"ann/1", "ann", "Ann", "draft", 1000, false, false, false};
  put(line);
  line.text = "final words";
  line.done = true;
  // The same id again: the draft is replaced in place and the list still has one row.
  put(line);
  EXPECT_EQ(state().item_count(), 1u);
  EXPECT_EQ(window_->texts(), (std::vector<std::string>{"Ann · 0:01", "final words"}));

  SaidLine other{"bob/2", "bob", "Bob", "maybe", 2000, false, false, false};
  put(other);
  other.text.clear();  // withdrawn
  put(other);
  EXPECT_EQ(state().item_count(), 1u);
  EXPECT_EQ(window_->texts(), (std::vector<std::string>{"Ann · 0:01", "final words"}));

  // A row asked for past the end is empty, not a failure.
  auto row = transcript_->read(t_->app(), [](const Transcript& t, kiln::App&) {
    // Only one line is left, so index 5 is well past the end.
    return line_row(t, 5);
  });
  EXPECT_TRUE(row);
}

TEST_F(TranscriptListTest, CopiedTextHasSaidLinesOnlyWithFullNames) {
  add(event("Ann Lee", 1, store::CallEventKind::joined));
  auto text = [&] {
    return transcript_->read(t_->app(), [](const Transcript& t, kiln::App&) {
      return transcript_text(t);
    });
  };
  // An event alone leaves nothing to copy.
  EXPECT_EQ(text(), "");
  add(said("ann", "Ann Lee", 65000, "hi"));
  add(said("bob", "Bob Stone", 3600000, "yo"));
  EXPECT_EQ(text(), "[1:05] Ann Lee: hi\n[1:00:00] Bob Stone: yo");
  // The line says "Me", but the copied text uses the name that the transcript was made with, "Me
  // Myself". The half second is dropped, so it shows the same 1:00:00 as the line before.
  add(said("me", "Me", 3600500, "mine", true));
  EXPECT_EQ(text(), "[1:05] Ann Lee: hi\n[1:00:00] Bob Stone: yo\n[1:00:00] Me Myself: mine");
}

}  // namespace
}  // namespace fenla_desktop::transcript
