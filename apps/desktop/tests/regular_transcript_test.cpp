// The regular call window's Transcript tab: the call's lines and happenings in the transcript
// list, kept at its newest entry through a long call.
#include <gtest/gtest.h>

#include <algorithm>

#include "call_fixture.h"
#include "fenla_desktop/regular/regular.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;
using transcript::EventLine;
using transcript::Line;
using transcript::SaidLine;

class RegularTranscript : public CallFixture {
 protected:
  kiln::test::TestWindow open_panel(const kiln::Entity<call::Call>& c) {
    auto w = open_regular(c);
    w.click("panel");
    t.run_until_parked();
    return w;
  }
  void insert(const kiln::Entity<call::Call>& c, Line line) {
    read(c).transcript.update(
        t.app(), [&](transcript::Transcript& tr, kiln::Context<transcript::Transcript>& cx) {
          tr.insert(std::move(line), cx);
        });
  }
  // Ann and this user take turns, two lines each, a minute apart: line i says "line {i}".
  static Line said(size_t i) {
    const bool mine = (i / 2) % 2 == 1;
    return Line{SaidLine{fmt::format("x/{}", i), mine ? "u1:dev" : "ann:1",
                         mine ? "Me Myself" : "Ann Lee", fmt::format("line {}", i),
                         static_cast<int64_t>(i) * 60000, true, mine, false}};
  }
  static Line happening(const char* who, uint64_t at, store::CallEventKind what) {
    return Line{EventLine{who, at, what}};
  }
  static bool shows(const kiln::test::TestWindow& w, const std::string& text) {
    const auto all = w.texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  // The clock time `minutes` (and `seconds`) into the call.
  std::string clock(const kiln::Entity<call::Call>& c, int64_t minutes, int64_t seconds = 0) {
    const auto start = read(c).transcript.read(t.app()).started();
    EXPECT_TRUE(start.has_value());
    return store::time_of_day(static_cast<int64_t>(start.value_or(0)) + minutes * 60 + seconds);
  }
};

TEST_F(RegularTranscript, TheTabFollowsAHundredLinesWithTheCallsEvents) {
  using K = store::CallEventKind;
  auto c = connected();
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  auto w = open_panel(c);
  ASSERT_TRUE(w.find("transcript-list"));
  for (size_t i = 0; i < 100; ++i) {
    insert(c, said(i));
    if (i == 40) insert(c, happening("Ann Lee", 40 * 60 + 30, K::started_sharing));
    if (i == 96) insert(c, happening("Me Myself", 96 * 60 + 30, K::started_recording));
  }
  t.run_until_parked();

  // The list opened at its end and stayed there: the newest lines are drawn, the oldest are not.
  EXPECT_TRUE(shows(w, "line 99"));
  EXPECT_TRUE(shows(w, "line 98"));
  EXPECT_FALSE(shows(w, "line 0"));
  EXPECT_FALSE(shows(w, "line 10"));
  // The user's own happening between the lines; a turn's first line is headed, again after an
  // event; own headers carry the time alone; the second line of a turn has none.
  EXPECT_TRUE(shows(w, "You started recording · " + clock(c, 96, 30)));
  EXPECT_TRUE(shows(w, "Ann · " + clock(c, 96)));
  EXPECT_TRUE(shows(w, "Ann · " + clock(c, 97)));
  EXPECT_TRUE(shows(w, clock(c, 98)));
  EXPECT_FALSE(shows(w, clock(c, 99)));

  // New entries are shown as they come, the panel staying at the newest.
  insert(c, happening("Ann Lee", 101 * 60, K::left));
  insert(c, said(120));
  t.run_until_parked();
  EXPECT_TRUE(shows(w, "Ann left · " + clock(c, 101)));
  EXPECT_TRUE(shows(w, "line 120"));
  EXPECT_FALSE(shows(w, "line 50"));
  // Nothing spills below the panel.
  EXPECT_LE(w.get("transcript-list").bounds().bottom(), w.get("side-panel").bounds().bottom());
  w.snapshot("following");

  // Scrolled to the top: the call's first happening from the engine, and the first line.
  w.scroll("transcript-list", kiln::ScrollDelta::pixels({0, 100000}));
  t.run_until_parked();
  EXPECT_TRUE(shows(w, "Ann joined · " + clock(c, 0)));
  EXPECT_TRUE(shows(w, "line 0"));
  EXPECT_FALSE(shows(w, "line 120"));
  // Scrolled up, a new line does not pull the view down.
  insert(c, said(121));
  t.run_until_parked();
  EXPECT_TRUE(shows(w, "line 0"));
  EXPECT_FALSE(shows(w, "line 121"));
}

TEST_F(RegularTranscript, ReopeningThePanelStartsAtTheNewestLine) {
  auto c = connected();
  auto w = open_panel(c);
  w.click("panel");  // closed
  t.run_until_parked();
  for (size_t i = 0; i < 60; ++i) insert(c, said(i));
  t.run_until_parked();
  w.click("panel");
  t.run_until_parked();
  EXPECT_TRUE(shows(w, "line 59"));
  EXPECT_FALSE(shows(w, "line 0"));
}

}  // namespace
}  // namespace fenla_desktop::testing
