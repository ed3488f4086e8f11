// The "Your name" window: which one is open, what Escape and Enter do, trimming, and where the
// first run goes on to.
#include "sign_in_fixture.h"

namespace fenla_desktop::testing {
namespace {

using onboarding::Onboarding;

// Binds the text field's keys at construction, because the tests edit the name with shortcuts such
// as cmd-a and backspace.
struct Naming : SignInFixture {
  Naming() { text_input::bind_keys(t.app()); }
  std::optional<kiln::test::TestWindow> named() {
    auto ids = windows_of<Onboarding>();
    // No window and more than one both give nullopt, so asserting named() also checks that there
    // is a single form.
    if (ids.size() != 1) return std::nullopt;
    return window(ids[0]);
  }
  // Looks the window up afresh, since opening a form can replace it. There must be exactly one, so
  // assert named() first.
  const Onboarding& form() { return view<Onboarding>(named()->id()); }
  void open(bool first_run) {
    Onboarding::open(first_run, t.app());
    t.run_until_parked();
  }
};

TEST_F(Naming, EscapeClosesOnlyAChangeOfName) {
  start(false);
  update([](Shell& s, kiln::Context<Shell>&) { s.session.name = "Ada"; });
  open(true);
  ASSERT_TRUE(named());
  named()->press("escape");
  EXPECT_TRUE(named()) << "the first run cannot be dismissed";
  // Escape has just been refused, so the first-run form is closed by a window close request. Left
  // open, it would keep its place when a change of name is asked for next.
  named()->request_close();
  t.run_until_parked();

  open(false);
  ASSERT_TRUE(named());
  EXPECT_EQ(form().name_input.read(t.app()).text, "Ada") << "the current name";
  named()->snapshot("onboarding-change-name");
  named()->press("escape");
  EXPECT_FALSE(named());
  EXPECT_EQ(read().session.name, "Ada") << "nothing saved";
}

TEST_F(Naming, AFirstRunReplacesAChangeOfNameButNotTheOtherWayRound) {
  start(false);
  open(false);
  ASSERT_TRUE(named());
  EXPECT_FALSE(form().first_run);
  open(true);
  ASSERT_TRUE(named());
  EXPECT_TRUE(form().first_run);
  // The flag alone could not tell a kept form from a reopened one; the same window id shows that
  // the form was left in place.
  const auto id = named()->id();
  open(false);
  ASSERT_TRUE(named());
  EXPECT_EQ(named()->id(), id);
  EXPECT_TRUE(form().first_run);
}

TEST_F(Naming, BlanksAreTrimmedAndABlankNameDoesNothing) {
  start(false);
  open(true);
  ASSERT_TRUE(named());
  named()->snapshot("onboarding-first-run");
  // Clears whatever the field was filled with, so that it holds nothing but the three blanks typed
  // next.
  named()->press("cmd-a backspace");
  named()->type_text("   ");
  EXPECT_FLOAT_EQ(named()->get("continue").opacity(), 0.5f);
  named()->press("enter");
  named()->click("continue");
  ASSERT_TRUE(named()) << "an all-blank name does nothing";
  EXPECT_TRUE(window_titled(t.app(), kHomeTitle) == std::nullopt);

  // The three blanks are still in the field, so the text is now four blanks, "Ada" and two blanks,
  // which must be saved as "Ada".
  named()->type_text(" Ada  ");
  // The click left the pointer on the button; moving it away keeps any hover look out of the
  // opacity check and the snapshot.
  named()->mouse_exit();
  EXPECT_FLOAT_EQ(named()->get("continue").opacity(), 1.0f);
  named()->snapshot("onboarding-typed");
  named()->press("enter");
  t.run_until_parked();
  EXPECT_FALSE(named());
  EXPECT_EQ(read().session.name, "Ada");
  EXPECT_EQ(read().store.name, "Ada") << "kept locally while signed out";
  EXPECT_TRUE(window_titled(t.app(), kHomeTitle)) << "the first run goes on Home";
  // Lets pending work run first, so that a count of zero means no request was made rather than
  // none yet.
  settle();
  EXPECT_EQ(server.count("/api/auth/me"), 0u);
}

TEST_F(Naming, SignedInTheNameGoesToTheServerAndAWaitingLinkIsOpened) {
  server.route("/api/auth/me", json_reply(200, principal_json("u-ada", "Ada")));
  start(true);
  update([](Shell& s, kiln::Context<Shell>&) {
    s.name_needed = true;
    s.pending_link = "r5";
  });
  open(true);
  // Selects the text already there, so the typed name replaces it instead of being added to it.
  named()->press("cmd-a");
  named()->type_text("Ada");
  named()->press("enter");
  ASSERT_TRUE(pump_requests("/api/auth/me", 1));
  const auto sent = server.seen("/api/auth/me")[0].request;
  EXPECT_EQ(sent.method, "PATCH");
  EXPECT_EQ(sent.body, R"({"name":"Ada"})");
  EXPECT_FALSE(read().pending_link);
  EXPECT_EQ(calls_started, 1) << "the waiting link's call";
  EXPECT_FALSE(read().name_needed);
  EXPECT_FALSE(window_titled(t.app(), kHomeTitle)) << "the link's call instead of Home";
  // The store is polled rather than read once, so the test does not depend on when the server's
  // answer is handled.
  ASSERT_TRUE(pump_until([&] { return read().store.name == "Ada"; }, "the account"));
  EXPECT_EQ(read().account->name, "Ada");
}

TEST_F(Naming, TheMainWindowWhileTheNameIsDueIsTheFirstRunForm) {
  start(true);
  update([](Shell& s, kiln::Context<Shell>& cx) {
    s.name_needed = true;
    s.show_main_window(cx);
  });
  t.run_until_parked();
  ASSERT_TRUE(named());
  EXPECT_TRUE(form().first_run);
  EXPECT_FALSE(window_titled(t.app(), kHomeTitle));
  // Closed by its button, the name stays due and comes back with the next request.
  named()->request_close();
  t.run_until_parked();
  EXPECT_TRUE(read().name_needed);
  // The close cleared neither the flag nor the need for a name, so the same request leads to the
  // form again.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.show_main_window(cx); });
  t.run_until_parked();
  EXPECT_TRUE(named());
}

}  // namespace
}  // namespace fenla_desktop::testing
