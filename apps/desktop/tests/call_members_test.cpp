// The People rows of a call and the "ask" buttons, drawn with real fonts.
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "fenla_desktop/kit/assets.h"
#include "kiln/div.h"
#include "kiln/text.h"
#include "support/product_server.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;

// (asset path, colour) of every icon drawn in the window's last frame.
std::vector<std::pair<std::string, kiln::Rgba>> primitives_of_svg(const kiln::test::TestWindow& w) {
  // Pairs the path with the tint, because the rows tell states apart by colour as well as by
  // shape. The last scene is read without a check, so the window must have drawn a frame before
  // this is called.
  std::vector<std::pair<std::string, kiln::Rgba>> out;
  for (const auto& p : w.window().last_scene()->primitives())
    if (const auto* s = std::get_if<kiln::MonochromeSprite>(&p))
      out.emplace_back(s->path, s->color);
  return out;
}

// A bare host for the member rows, so they can be drawn and clicked without the call window around
// them. It works out the two flags from the call on each render, which means a change in the call
// shows after the next redraw.
struct RowsView {
  kiln::Entity<call::Call> call;
  kiln::AnyElement render(kiln::Window&, kiln::Context<RowsView>& cx) {
    auto& app = cx.app();
    const auto& c = call.read(app);
    auto column = kiln::div()
                      .id("rows")
                      .size_full()
                      .flex()
                      .flex_col()
                      .gap(kiln::px(6))
                      .p(kiln::px(10))
                      .bg(kiln::rgb(0x141519))
                      .text_color(kiln::rgb(0xF2F3F5));
    std::vector<kiln::AnyElement> rows;
    // Asking is possible while nobody transcribes and no start is under way; handing over needs
    // this machine to be the transcriber. The two therefore cannot both be true, and both are
    // false while someone else transcribes.
    const bool can_ask = !c.transcriber && !c.transcript_start;
    const bool handing_over = c.transcriber && c.transcriber->mine;
    // The loop never advances this itself: member_menu does, along with appending to the list. The
    // element ids the tests look up, such as "ask-transcribe" 1 for Ann, rest on that count.
    size_t row = 0;
    for (const auto& m : c.all_members())
      call::member_menu(m, can_ask, handing_over, call, row, rows, app);
    // The builder's child call consumes the column, so it is moved in and assigned back each time.
    for (auto& r : rows) column = std::move(column).child(std::move(r));
    return kiln::AnyElement(std::move(column));
  }
};

class CallMembers : public CallFixture {
 protected:
  // Real text shaping and the icon assets are needed here because the tests read drawn icons and
  // write snapshots.
  CallMembers() : CallFixture(std::make_shared<kiln::PangoTextSystem>()) {
    t.set_assets(std::make_shared<Assets>());
  }

  // Connected with Ann (can transcribe), Bob (cannot) and Cy (can, stepped away).
  kiln::Entity<call::Call> people() {
    // The order of joining fixes the row numbers used below: the own seat is 0, Ann 1, Bob 2 and
    // Cy 3.
    auto c = connected();
    send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
    send(ev::ParticipantJoined{"bob:1", "Bob Stone"});
    send(ev::ParticipantJoined{"u42:laptop", "Cy Doe"});
    send(ev::CanTranscribeChanged{"ann:1", "parakeet-tdt-0.6b-v3"});
    send(ev::CanTranscribeChanged{"u42:laptop", "qwen3-asr-0.6b"});
    send(ev::AwayChanged{"u42:laptop", true});
    return c;
  }

  kiln::test::TestWindow open_rows(const kiln::Entity<call::Call>& c) {
    auto w = t.open_window<RowsView>(
        [&](kiln::Window&, kiln::App& app) {
          return app.new_entity(RowsView{c});
        },
        kiln::test::TestApp::default_options({420, 220}));
    EXPECT_TRUE(w.ok());
    // The window is moved out to the caller, who keeps it for as long as it clicks and reads.
    return std::move(*w);
  }
};

// The own seat follows the session's name: on a fresh data folder a call can start under the
// computer's user name before the account's name arrives; when it does, the own member and the
// own transcript lines take it, while a nameless session leaves them.
TEST_F(CallMembers, TheOwnMemberFollowsTheSessionsName) {
  auto c = connected();
  // Both lambdas read afresh on every call. The member and the transcript are separate entities
  // with their own name, so each has to be checked.
  const auto own = [&] { return c.read(t.app()).me.read(t.app()).name; };
  const auto mine = [&] { return c.read(t.app()).transcript.read(t.app()).my_name(); };
  ASSERT_EQ(own(), "Me Myself");
  struct Row {
    const char* session;
    const char* shown;
  };
  // The order matters: the empty name in the middle must leave "Ada Miller" from the row before,
  // and the last row shows that a later real name is still taken.
  const Row rows[] = {{"Ada Miller", "Ada Miller"}, {"", "Ada Miller"}, {"Ada", "Ada"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.session);
    shell.update(t.app(), [&](Shell& s, kiln::Context<Shell>& cx) {
      s.session.name = row.session;
      // Changing the field alone tells nobody; the notification is what lets observers of the
      // shell pick the name up.
      cx.notify();
    });
    t.run_until_parked();
    EXPECT_EQ(own(), row.shown);
    EXPECT_EQ(mine(), row.shown);
  }
}

TEST_F(CallMembers, RowsOfferWhatFitsEachMember) {
  auto c = people();
  auto w = open_rows(c);
  const auto texts = w.texts();
  for (const char* text :
       {"Me Myself (you)", "Ann Lee", "Bob Stone", "Cy Doe · away", "Ask to transcribe", "Poke"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end());
  }
  EXPECT_TRUE(w.find(kiln::ElementId("ask-transcribe", 1)));   // Ann
  EXPECT_FALSE(w.find(kiln::ElementId("ask-transcribe", 0)));  // me
  EXPECT_FALSE(w.find(kiln::ElementId("ask-transcribe", 2)));  // Bob: no model
  EXPECT_FALSE(w.find(kiln::ElementId("ask-transcribe", 3)));  // Cy: away
  EXPECT_TRUE(w.find(kiln::ElementId("poke", 3)));
  w.snapshot("call-member-rows");

  w.click(kiln::ElementId("ask-transcribe", 1));
  t.run_until_parked();
  // An ask is addressed by the full identity, "ann:1", while the poke below is kept under the
  // principal, "u42" out of "u42:laptop".
  EXPECT_EQ(script->asks, (std::vector<std::pair<std::string, bool>>{{"ann:1", false}}));

  // The server holds its answer, so the row is seen while the poke is on its way.
  support::ProductServer server;
  server.route("/api/rooms/" + read(c).room_id + "/poke",
               support::Reply::text(200, R"({"reached":true})", "application/json")
                   .held_until("poke"));
  // The call carries its own session, so the server and token are set there and not on the shell.
  // This has to happen before the click that sends the request.
  with(c, [&](call::Call& call, auto&) {
    call.session.server = server.origin();
    call.session.token = std::string(support::ProductServer::kSessionToken);
  });
  w.click(kiln::ElementId("poke", 3));
  t.run_until_parked();
  EXPECT_EQ(read(c).poked.count("u42"), 1u);
  // The window is redrawn by hand before its texts are read again, so that they show the poke in
  // progress.
  w.window().refresh();
  t.run_until_parked();
  const auto after = w.texts();
  EXPECT_NE(std::find(after.begin(), after.end(), "Poking…"), after.end());
  server.http().release("poke");
  // The answer comes over a real connection, so the test keeps polling instead of running once.
  // The count is tested first because at() throws when the key is missing.
  EXPECT_TRUE(pump_until([&] { return read(c).poked.count("u42") == 1 &&
                                      read(c).poked.at("u42") == call::PokeState::poked; }));
}

TEST_F(CallMembers, HandingOverWhileThisMacTranscribesAndNothingWhileAnotherDoes) {
  auto c = people();
  // Makes this machine the transcriber, which turns the rows from asking to handing over.
  send(ev::TranscriptionStarted{1});
  auto w = open_rows(c);
  const auto texts = w.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Hand over"), texts.end());
  w.snapshot("call-member-rows-handing-over");

  // The event names Ann as the one who stopped it, and from then on the rows offer neither asking
  // nor handing over. The redraw comes before the lookup so that it does not find the old button.
  send(ev::TranscriptionStopped{"ann:1", 1, true});
  w.window().refresh();
  t.run_until_parked();
  EXPECT_FALSE(w.find(kiln::ElementId("ask-transcribe", 1)));
}

// The call window's transcribe choice: one "ask" button per member whose Mac can transcribe.
TEST_F(CallMembers, AskButtonsNameTheCandidatesByFirstName) {
  auto c = people();
  auto w = open_regular(c);
  w.click("transcribe");
  t.run_until_parked();
  ASSERT_TRUE(w.find("transcribe-popup"));
  // These ids count candidates, not rows. Bob has no model and is skipped, so 0 is Ann and 1 is
  // Cy, as the click on 1 below confirms. Cy is offered here although away, whereas the member
  // rows leave the button out.
  EXPECT_TRUE(w.find(kiln::ElementId("ask", 0)));
  EXPECT_TRUE(w.find(kiln::ElementId("ask", 1)));
  EXPECT_FALSE(w.find(kiln::ElementId("ask", 2)));
  const auto texts = w.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Ann"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Cy"), texts.end());
  w.snapshot("call-ask-buttons");
  w.click(kiln::ElementId("ask", 1));
  t.run_until_parked();
  EXPECT_EQ(script->asks, (std::vector<std::pair<std::string, bool>>{{"u42:laptop", false}}));
}

TEST_F(CallMembers, StatusIconsFollowAwayMutedAndSpeaking) {
  auto c = people();
  // Sent before the window opens, so its first frame already shows these states and no redraw is
  // needed.
  send(ev::MicMuted{"bob:1", true});
  send(ev::ActiveSpeakers{{"ann:1"}});
  auto w = open_rows(c);
  auto svgs = primitives_of_svg(w);
  EXPECT_NE(std::find(svgs.begin(), svgs.end(),
                      std::make_pair(std::string("icons/mic.svg"), kiln::rgb(0x3FD07A))),
            svgs.end());
  EXPECT_NE(std::find(svgs.begin(), svgs.end(),
                      std::make_pair(std::string("icons/mic-off.svg"), kiln::rgb(0xE5484D))),
            svgs.end());
  EXPECT_NE(std::find(svgs.begin(), svgs.end(),
                      std::make_pair(std::string("icons/moon.svg"), kiln::rgb(0x9BA1AC))),
            svgs.end());
}

}  // namespace
}  // namespace fenla_desktop::testing
