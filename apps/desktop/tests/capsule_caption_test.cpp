// The caption line beside the capsule follows the call's transcript as it grows: each version of
// the newest said line shows as it arrives, with nothing else in the call changing.
#include <gtest/gtest.h>

#include "capsule_controls_fixture.h"
#include "fenla_desktop/capsule/capsule.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;

class CapsuleCaption : public CapsuleFixture {
 protected:
  // Connected with Ann, whose Mac transcribes; the caption setting on; the capsule drawn.
  kiln::Entity<call::Call> transcribed() {
    shell.update(t.app(), [](Shell& s, kiln::Context<Shell>&) { s.store.call.caption_line = true; });
    auto c = connected();
    send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
    with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
      call.transcriber = call::Transcriber{"ann:1", "Ann Lee", nullptr, false};
      cx.notify();
    });
    t.run_until_parked();
    start_ms_ = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          read(c).connected_at->first.time_since_epoch())
                                          .count());
    return c;
  }
  // One version of an utterance from Ann's transcriber.
  void said(uint64_t id, std::string speaker, std::string text, bool done) {
    fenla_protocol::TranscriptLine line;
    line.id = id;
    line.speaker = std::move(speaker);
    line.at_ms = start_ms_ + 1000 * id;
    line.text = std::move(text);
    line.done = done;
    send(ev::TranscriptLine{"ann:1", line, false});
  }
  // What the caption line shows in the capsule's last frame; none when it is absent.
  std::optional<std::string> caption(const kiln::Entity<call::Call>& c) {
    kiln::test::TestWindow w(t, *read(c).windows.capsule_window);
    auto line = w.find("caption");
    if (!line) return std::nullopt;
    return line->text;
  }

  uint64_t start_ms_ = 0;
};

TEST_F(CapsuleCaption, EachVersionOfTheNewestLineShowsAsItArrives) {
  auto c = transcribed();
  ASSERT_TRUE(read(c).windows.capsule_window);
  EXPECT_EQ(caption(c), "Listening…");

  said(1, "ann:1", "yes i hear", false);
  EXPECT_EQ(caption(c), "Ann yes i hear");
  said(1, "ann:1", "yes i hear he well please", false);
  EXPECT_EQ(caption(c), "Ann yes i hear he well please");
  // The final version replaces the guess at once, and stays.
  said(1, "ann:1", "Yes, I hear you well, please.", true);
  EXPECT_EQ(caption(c), "Ann Yes, I hear you well, please.");
  t.advance(std::chrono::seconds(12));
  EXPECT_EQ(caption(c), "Ann Yes, I hear you well, please.");

  // The user's own next sentence takes the line; a guess that is taken back leaves the line
  // before it showing.
  said(2, "u1:dev", "and the numbers", false);
  EXPECT_EQ(caption(c), "You and the numbers");
  said(2, "u1:dev", "", false);
  EXPECT_EQ(caption(c), "Ann Yes, I hear you well, please.");
}

}  // namespace
}  // namespace fenla_desktop::testing
