// The sign-in window against loopback servers: the whole first run on the product-server
// stand-in, then the requests on the wire, every error the window shows, the code field's
// clean-up, the resend wait on the virtual clock, going back, and closing mid-check.
#include <filesystem>

#include "base/log.h"
#include "fenla_core/failover.h"
#include "fenla_desktop/shell/keychain.h"
#include "fenla_desktop/shell/start.h"
#include "sign_in_fixture.h"
#include "sim_product/server.h"

namespace fenla_desktop::testing {
namespace {

using sign_in::SignInWindow;
using kiln::test::TestWindow;

// The two border colours that box_border's samples are compared with: blue on the next digit box
// to fill, red on the boxes after a refused code.
constexpr kiln::Rgba kBlue = kiln::rgb(0x4F8CFF);
constexpr kiln::Rgba kRed = kiln::rgb(0xE5484D);

// Compares red, green and blue one by one, each with a tolerance of 0.06, and leaves alpha out.
// kBlue and kRed lie much further apart than that in each channel, so one sample can't match both.
bool near(kiln::Rgba a, kiln::Rgba b) {
  auto close = [](float x, float y) { return std::abs(x - y) < 0.06f; };
  return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b);
}

// Adds the sign-in window's own steps to SignInFixture. A test scripts the server's replies with
// the answer_ helpers or server.route, then drives the window through ui() and reads its state
// through sign_in_view(). A later route for the same path takes the place of the earlier one,
// which is how tests turn a good answer into a bad or held one.
struct SignIn : SignInFixture {
  SignIn() { text_input::bind_keys(t.app()); }

  // Gives nullopt for no window and also for two or more, so a bare ASSERT_TRUE on it checks that
  // exactly one is open.
  std::optional<kiln::WindowId> sign_in_window() {
    auto ids = windows_of<SignInWindow>();
    if (ids.size() != 1) return std::nullopt;
    return ids[0];
  }
  // Needs exactly one open sign-in window, because the optional is dereferenced unchecked; ui()
  // has the same precondition. Waits for the window to close therefore ask windows_of instead.
  const SignInWindow& sign_in_view() { return view<SignInWindow>(*sign_in_window()); }
  TestWindow ui() { return window(*sign_in_window()); }
  std::string code_text() { return sign_in_view().code_input.read(t.app()).text; }
  // The colour of digit box `i`'s left border.
  kiln::Rgba box_border(size_t i) {
    auto w = ui();
    auto b = w.get({"digit", i}).bounds();
    // Half a unit inside the left edge and at mid-height, so the sample lands on the border
    // itself, away from the corners and the digit.
    return w.pixel(b.origin.x + 0.5f, b.origin.y + b.size.height / 2);
  }

  // The id given here comes back in the body of the check, where TheRequestsOnTheWire looks for
  // "req-1".
  void answer_code_requests() {
    server.route("/api/auth/request", json_reply(200, R"({"id":"req-1"})"));
  }
  // `principal` is spliced in as raw JSON, so it must be a complete value. The default has a name,
  // which lets the sign-in end at Home without the name step.
  void answer_checks(std::string principal = principal_json("u-ada", "Ada")) {
    server.route("/api/auth/verify", json_reply(200, std::string(R"({"token":")") + kToken +
                                                         R"(","principal":)" + principal + "}"));
  }
  // Scripted replies for the requests around the sign-in itself. The logout route matters too: the
  // refused-Keychain and cancelled tests expect the new session to be ended through it.
  void quiet_account_loads() {
    server.route("/api/auth/me", json_reply(200, principal_json("u-ada", "Ada")));
    server.route("/api/rooms", json_reply(200, "[]"));
    server.route("/api/rooms/live", json_reply(200, "{}"));
    server.route("/api/auth/logout", json_reply(200, "{}"));
  }
  // A signed-out Shell whose sign-in window shows the code step for ada@example.org.
  void to_code_step() {
    start(false);
    // The routes are in place before the window is asked for, so no request can arrive ahead of
    // its answer.
    answer_code_requests();
    quiet_account_loads();
    ask_for_sign_in();
    ASSERT_TRUE(sign_in_window());
    // Typed without a click first: the address field already has the focus when the window opens.
    ui().type_text("ada@example.org");
    ui().click("continue");
    ASSERT_TRUE(pump_until([&] { return sign_in_view().code_step; }, "the code step"));
  }
  // The code step with six digits typed, the good answer to the check held at "verify".
  void check_held_at_the_server() {
    to_code_step();
    // Replaces the route only now, once the code step is up. The reply stays at the server until
    // release("verify"), which gives the test time to cancel or close while the check is pending.
    server.route("/api/auth/verify", json_reply(200, std::string(R"({"token":")") + kToken +
                                                         R"(","principal":)" +
                                                         principal_json("u-ada", "Ada") + "}")
                                         .held_until("verify"));
    ui().type_text("123456");
    // Waits for the request to arrive, not for its answer, so on return the check is surely under
    // way.
    ASSERT_TRUE(pump_requests("/api/auth/verify", 1));
  }
  // Goes through the clipboard and the key binding, so the whole text reaches the field in one
  // edit instead of digit by digit.
  void paste(std::string text) {
    t.platform().write_to_clipboard(kiln::ClipboardItem::text(std::move(text)));
    ui().press("cmd-v");
  }
};

TEST_F(SignIn, FirstRunOnTheProductServerEndsWithANameAndHome) {
  base::log::Capture log("trace");
  const auto data = home.home() / "product";
  auto started = sim::product::ProductServer::start(
      {.data_dir = data.string(), .media_url = "ws://127.0.0.1:1", .media_secret = "secret"});
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  auto& product = **started;
  // start() would use the scripted server's origin, so the session is built by hand here, with the
  // same empty name.
  auto s = session_for(product.origin());
  s.name = "";
  make_shell(s);
  const auto account = store::session_account(product.origin());
  // Leaves an item under the former service name, so the end of the sign-in can show that saving
  // the new session also removes it.
  ASSERT_EQ(keychain::write("com.larkmoot.session", account, "old-token"), keychain::kSuccess);

  update([](Shell& sh, kiln::Context<Shell>& cx) { sh.open_first_window(true, cx); });
  t.run_until_parked();
  ASSERT_EQ(windows_of<SignInWindow>().size(), 1u);
  auto w = ui();
  EXPECT_EQ(w.platform().get_title(), "Sign in to Fenla");
  EXPECT_EQ(w.platform().content_size(), (kiln::Size{400, 500}));
  EXPECT_FALSE(w.platform().options().is_resizable);
  EXPECT_FLOAT_EQ(w.get("continue").opacity(), 0.5f);
  w.snapshot("sign-in-address");

  w.type_text("ada@example.org");
  w.mouse_exit();
  EXPECT_FLOAT_EQ(w.get("continue").opacity(), 1.0f);
  w.click("continue");
  ASSERT_TRUE(pump_until([&] { return sign_in_view().code_step; }, "the code step"));
  EXPECT_NE(ui().texts(), std::vector<std::string>{});
  bool told = false;
  for (const auto& text : ui().texts())
    told = told || text == "Enter the 6-digit code we sent to ada@example.org.";
  EXPECT_TRUE(told);
  const auto code = product.last_code("ada@example.org");
  ASSERT_TRUE(code);

  // Typing the sixth digit checks the code without Enter; the window then closes.
  ui().type_text(*code);
  // The sign-in is over when no such window is left; the token, the Keychain and the name step are
  // read only after that.
  ASSERT_TRUE(pump_until([&] { return windows_of<SignInWindow>().empty(); }, "the window closing"));
  const auto token = read().session.token;
  ASSERT_TRUE(token);
  // The origin has to be passed: without it keychain() looks up the account of the scripted
  // server, which plays no part here.
  const auto items = keychain(product.origin());
  EXPECT_EQ(items.count("com.larkmoot.session"), 0u) << "the former item is gone";
  ASSERT_EQ(items.count("com.fenlameet.session"), 1u);
  EXPECT_EQ(items.at("com.fenlameet.session"), *token);

  // The account has no name yet: the name step, with the default name selected.
  ASSERT_EQ(windows_of<onboarding::Onboarding>().size(), 1u);
  auto named = window(windows_of<onboarding::Onboarding>()[0]);
  EXPECT_EQ(named.platform().get_title(), "Welcome to Fenla");
  const auto& input = view<onboarding::Onboarding>(named.id()).name_input.read(t.app());
  EXPECT_EQ(input.text, default_name());
  // The selection covers the whole default name, so typing "Ada" below replaces it instead of
  // adding to it.
  EXPECT_EQ(input.selection, (text_input::Selection{0, input.text.size()}));
  EXPECT_FALSE(window_titled(t.app(), kHomeTitle));

  named.type_text("Ada");
  named.press("enter");
  // Waits for the account's name, which shows that the server has answered, before looking at the
  // windows.
  ASSERT_TRUE(pump_until([&] { return read().account && read().account->name == "Ada"; },
                         "the server's answer to the name"));
  EXPECT_TRUE(windows_of<onboarding::Onboarding>().empty());
  EXPECT_TRUE(window_titled(t.app(), kHomeTitle));
  EXPECT_FALSE(read().name_needed);

  // The server stand-in logs the mail it "sent"; the program's own lines hold no secret.
  for (const auto& line : log.lines()) {
    if (!line.target.starts_with("fenla")) continue;
    EXPECT_EQ(line.message.find(*token), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(*code), std::string::npos) << line.message;
  }
}

TEST_F(SignIn, TheRequestsOnTheWire) {
  to_code_step();
  answer_checks();
  const auto sent = server.seen("/api/auth/request");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.method, "POST");
  // Compared as whole text, so the order of the keys and the absence of further fields are pinned
  // as well.
  EXPECT_EQ(sent[0].request.body, R"({"email":"ada@example.org","app":true})");
  EXPECT_EQ(sent[0].request.header("X-Fenla"), "1");
  EXPECT_FALSE(sent[0].request.header("Authorization"));
  ui().snapshot("sign-in-code");
  EXPECT_TRUE(near(box_border(0), kBlue));

  ui().type_text("123");
  // Boxes count from 0: "123" fills boxes 0 to 2, so box 3 is next and turns blue, while box 2 has
  // lost the highlight.
  EXPECT_TRUE(near(box_border(3), kBlue)) << "the next box to fill";
  EXPECT_FALSE(near(box_border(2), kBlue));
  ui().snapshot("sign-in-code-3-digits");
  ui().type_text("456");
  ASSERT_TRUE(pump_requests("/api/auth/verify", 1));
  const auto check = server.seen("/api/auth/verify");
  EXPECT_EQ(check[0].request.body, R"({"id":"req-1","code":"123456","app":true})");
  EXPECT_FALSE(check[0].request.header("Authorization"));
  ASSERT_TRUE(pump_until([&] { return windows_of<SignInWindow>().empty(); }, "the window closing"));
  EXPECT_EQ(read().session.token, kToken);
  EXPECT_TRUE(window_titled(t.app(), kHomeTitle)) << "a named account goes Home";
}

// Each row spoils one answer, to the code request or to the check, and names the text the window
// must show. Replies with status 200 but unusable content count as errors too. The unreachable
// row's empty text is not compared; there the window only has to show something.
TEST_F(SignIn, ErrorsShowTheirOutermostMessage) {
  struct Row {
    const char* name;
    const char* path;  // the request answered badly
    support::Reply reply;
    std::string shown;
  };
  const Row rows[] = {
      {"404 not JSON", "/api/auth/request", support::Reply::text(404, "nope"),
       "Request failed (404 Not Found)"},
      {"500 with a number", "/api/auth/request", json_reply(500, R"({"error":5})"),
       "Request failed (500 Internal Server Error)"},
      {"the server's text", "/api/auth/request", json_reply(403, R"({"error":"Not invited"})"),
       "Not invited"},
      {"an empty text", "/api/auth/request", json_reply(400, R"({"error":""})"), ""},
      {"an id that is a number", "/api/auth/request", json_reply(200, R"({"id":42})"),
       "Update the server to sign in with a code"},
      {"no token", "/api/auth/verify", json_reply(200, R"({"principal":null})"),
       "Missing session"},
      {"no principal", "/api/auth/verify", json_reply(200, R"({"token":"t"})"),
       "invalid type: null, expected an object"},
      {"wrong code", "/api/auth/verify", json_reply(400, R"({"error":"Wrong code."})"),
       "Wrong code."},
      {"unreachable", "/api/auth/request", support::Reply::close(), ""},
  };
  // Each row in a fresh window of one Shell.
  start(false);
  quiet_account_loads();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool at_check = std::string(row.path) == "/api/auth/verify";
    // Good answers are set first and the row's bad one last, which also undoes the bad answer of
    // the row before. Without that, the check rows would never get past the code request.
    answer_code_requests();
    answer_checks();
    server.route(row.path, row.reply);
    ask_for_sign_in();
    ASSERT_TRUE(sign_in_window());
    ui().type_text("ada@example.org");
    // The server's counts run on across the rows, so the wait below needs the count from before
    // this row's request: before + 1 is the new one.
    const size_t before = server.count(row.path);
    ui().click("continue");
    if (at_check) {
      ASSERT_TRUE(pump_until([&] { return sign_in_view().code_step; }, "the code step"));
      ui().type_text("123456");
    }
    ASSERT_TRUE(pump_requests(row.path, before + 1));
    // Waits on `pending` and not on a non-empty error, because the row with an empty text never
    // shows one. The arrival is awaited first, since `pending` is also false before anything is
    // sent.
    ASSERT_TRUE(pump_until([&] { return !sign_in_view().pending; }, "the answer"));
    if (std::string(row.name) == "unreachable") {
      EXPECT_FALSE(sign_in_view().error.empty()) << "the client's own text";
    } else {
      EXPECT_EQ(sign_in_view().error, row.shown);
    }
    EXPECT_FALSE(read().session.token);
    if (at_check) {
      EXPECT_EQ(code_text(), "") << "cleared for another try";
      // The first and the last box stand for the row of six: the error colours them all, not just
      // the next box to fill.
      EXPECT_TRUE(near(box_border(0), kRed));
      EXPECT_TRUE(near(box_border(5), kRed));
      if (std::string(row.name) == "wrong code") {
        ui().snapshot("sign-in-wrong-code");
        ui().type_text("1");
        EXPECT_EQ(sign_in_view().error, "") << "the next digit clears it";
        EXPECT_FALSE(near(box_border(0), kRed));
      }
    }
    // Closing ends this row's sign-in, so the next row's request opens a fresh window with empty
    // fields.
    ASSERT_TRUE(ui().request_close());
    t.run_until_parked();
    EXPECT_FALSE(read().sign_in) << "closing withdraws the request";
  }
}

TEST_F(SignIn, NoOriginReachableSaysSo) {
  // The failover record is process-wide and set once: two loopback origins nothing listens on
  // and no other test uses.
  namespace http = fenla_core::http;
  (void)http::set_failover(http::Failover::make("http://127.0.0.1:9", "http://127.0.0.1:10"));
  // If another test in this process has set a record first, this one can't take its place, and the
  // test is skipped instead of run against the wrong origins.
  if (!http::failover() || http::failover()->main() != "http://127.0.0.1:9")
    GTEST_SKIP() << "another record is in place";
  make_shell(session_for("http://127.0.0.1:9/"));
  ask_for_sign_in();
  ui().type_text("ada@example.org");
  ui().click("continue");
  ASSERT_TRUE(pump_until(
      [&] {
        // pump_until calls this once a round, so each round moves the virtual clock on by one
        // second until the failover gives up.
        t.advance(std::chrono::seconds(1));  // the failover's waits are on the virtual clock
        return !sign_in_view().error.empty();
      },
      "the error"));
  EXPECT_EQ(sign_in_view().error, "Can't reach Fenla");
}

TEST_F(SignIn, ARefusedCheckKeepsAHeldSession) {
  to_code_step();
  // Put straight into the Shell after the code step, so only the check is sent while a session is
  // held. The check then carries that token, whereas a signed-out one has no Authorization header.
  update([](Shell& s, kiln::Context<Shell>&) { s.session.token = "held"; });
  // A 401 here refuses the code, not the held session, so it must not sign the user out.
  server.route("/api/auth/verify", json_reply(401, R"({"error":"Expired code"})"));
  ui().type_text("123456");
  ASSERT_TRUE(pump_until([&] { return !sign_in_view().error.empty(); }, "the error"));
  EXPECT_EQ(sign_in_view().error, "Expired code");
  EXPECT_EQ(read().session.token, "held");
  EXPECT_EQ(server.seen("/api/auth/verify")[0].request.header("Authorization"), "Bearer held");
}

TEST_F(SignIn, AKeychainRefusalEndsTheNewSessionFirstAndChangesNothing) {
  to_code_step();
  answer_checks();
  // Makes the Keychain's update call fail, so the server has already granted a token when saving
  // it goes wrong.
  apple::control::inject_status(apple::control::SecCall::update, apple::errSecAuthFailed);
  ui().type_text("123456");
  ASSERT_TRUE(pump_until([&] { return !sign_in_view().error.empty(); }, "the error"));
  // rfind with position 0 tests for a prefix; the rest of the message is left open and printed on
  // failure.
  EXPECT_EQ(sign_in_view().error.rfind("Cannot save session in Keychain: ", 0), 0u)
      << sign_in_view().error;
  // The logout went out, with the new token, before the window heard.
  const auto logout = server.seen("/api/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].request.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(logout[0].request.body, "{}");
  EXPECT_FALSE(read().session.token);
  EXPECT_FALSE(read().account);
  EXPECT_TRUE(read().sign_in) << "the user may try again";
  EXPECT_TRUE(keychain().empty());
}

TEST_F(SignIn, ACancelledSignInIsEndedOnTheServer) {
  check_held_at_the_server();
  // Cancels while the good answer is still held. The server grants the session anyway, so the
  // program has to log it out again. The window stays open and shows why nothing happened.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.cancel_sign_in(cx); });
  server.http().release("verify");
  ASSERT_TRUE(pump_until([&] { return !sign_in_view().error.empty(); }, "the error"));
  EXPECT_EQ(sign_in_view().error, "Sign-in cancelled");
  EXPECT_EQ(server.count("/api/auth/logout"), 1u);
  EXPECT_FALSE(read().session.token);
  EXPECT_TRUE(keychain().empty());
}

TEST_F(SignIn, ClosingDuringACheckLeavesTheUserSignedOut) {
  check_held_at_the_server();
  ASSERT_TRUE(ui().request_close());
  t.run_until_parked();
  server.http().release("verify");
  // With the window gone there is no state to wait for, so the test lets all requests finish and
  // then checks that the late answer changed nothing.
  settle();
  EXPECT_FALSE(read().session.token);
  EXPECT_FALSE(read().sign_in);
  EXPECT_TRUE(keychain().empty());
}

TEST_F(SignIn, TheCodeFieldKeepsSixDigits) {
  struct Row {
    const char* name;
    std::string pasted;
    std::string kept;
    bool checked;
  };
  const Row rows[] = {
      {"spaced and dashed", "12 3-45 6", "123456", true},
      {"seven digits", "1234567", "123456", true},
      {"letters", "abc", "", false},
      {"a sentence", "Your code: 123456", "123456", true},
  };
  to_code_step();
  answer_checks();
  // A refused code keeps the window open and empties the field, so each row can paste into the
  // same window.
  server.route("/api/auth/verify", json_reply(400, R"({"error":"Wrong code."})"));
  size_t checks = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    paste(row.pasted);
    // For example "12 3-45 6" loses its spaces and dash and becomes 123456, which is complete and
    // sent at once; "1234567" is cut after the sixth digit.
    if (row.checked) {
      ++checks;
      ASSERT_TRUE(pump_requests("/api/auth/verify", checks));
      EXPECT_NE(server.seen("/api/auth/verify").back().request.body.find(
                    R"("code":")" + row.kept + "\""),
                std::string::npos);
      // The next paste must wait until this check is answered and the field cleared.
      ASSERT_TRUE(pump_until([&] { return !sign_in_view().pending; }, "the answer"));
    } else {
      EXPECT_EQ(code_text(), row.kept);
      // The row before ended with "Wrong code.", so this also shows that a paste without digits
      // clears the old error.
      EXPECT_EQ(sign_in_view().error, "") << "no red for letters";
    }
  }
  // Three of the four rows hold six digits, so a total of three proves that the letters sent no
  // check.
  EXPECT_EQ(server.count("/api/auth/verify"), checks);
}

TEST_F(SignIn, SendANewCodeWaitsThirtySeconds) {
  to_code_step();
  // The pointing-hand cursor stands for an active button, so this reads what was drawn and not
  // just the view's state.
  auto resend_active = [&] { return ui().get("resend").cursor() == kiln::CursorStyle::PointingHand; };
  // 29,900 ms and then 100 ms make exactly 30,000 ms: the button must still be inactive just
  // before the limit and active on it.
  t.advance(std::chrono::milliseconds(29'900));
  EXPECT_FALSE(sign_in_view().can_resend());
  EXPECT_FALSE(resend_active());
  t.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(resend_active()) << "without any input, the view drew again";
  ui().snapshot("sign-in-resend-ready");

  server.route("/api/auth/request", json_reply(200, R"({"id":"req-2"})").held_until("again"));
  ui().click("resend");
  EXPECT_FALSE(resend_active()) << "inactive while the request is pending";
  EXPECT_EQ(ui().find("resend")->text, "Send a new code");
  server.http().release("again");
  // The new id replaces "req-1". The total of two requests below is the first code and this one
  // resend.
  ASSERT_TRUE(pump_until([&] { return sign_in_view().request_id == "req-2"; }, "the new code"));
  EXPECT_FALSE(resend_active()) << "the wait starts again";
  EXPECT_EQ(server.count("/api/auth/request"), 2u);
}

TEST_F(SignIn, EscapeGoesBackOnlyFromTheCodeStep) {
  to_code_step();
  ui().press("escape");
  EXPECT_FALSE(sign_in_view().code_step);
  // Going back keeps the address, so the user can correct it instead of typing it again.
  EXPECT_EQ(sign_in_view().email_input.read(t.app()).text, "ada@example.org");
  ui().press("escape");
  EXPECT_FALSE(sign_in_view().code_step);
  EXPECT_TRUE(sign_in_window()) << "escape in the address step does nothing";
}

TEST_F(SignIn, OneWindowAndOnlyWhileWanted) {
  start(false);
  kiln::test::TestApp* app = &t;
  // Calls open directly with no sign-in request pending, so the window itself must refuse to
  // appear.
  sign_in::SignInWindow::open(app->app());
  t.run_until_parked();
  EXPECT_TRUE(windows_of<SignInWindow>().empty()) << "no request, no window";
  ask_for_sign_in();
  ask_for_sign_in();
  // Two requests and one direct call still have to end in a single window.
  sign_in::SignInWindow::open(t.app());
  t.run_until_parked();
  EXPECT_EQ(windows_of<SignInWindow>().size(), 1u);
}

TEST_F(SignIn, AnInvalidAddressDimsTheButtonAndSendsNothing) {
  start(false);
  answer_code_requests();
  ask_for_sign_in();
  // Refused because it ends in a dot. Both ways to submit, the click and Enter, are tried below.
  ui().type_text("ada@example.");
  ui().mouse_exit();
  EXPECT_FLOAT_EQ(ui().get("continue").opacity(), 0.5f);
  ui().click("continue");
  ui().press("enter");
  // Gives a request sent by mistake time to arrive; without this the count of zero would prove
  // nothing.
  settle();
  EXPECT_EQ(server.count("/api/auth/request"), 0u);
  EXPECT_EQ(sign_in_view().error, "");
}

TEST_F(SignIn, TheExpiredSessionsSubtitle) {
  start(false);
  // The notice is set before the window opens, so it is there for the first drawing.
  update([](Shell& s, kiln::Context<Shell>&) { s.notice = kSessionExpired; });
  ask_for_sign_in();
  bool shown = false;
  for (const auto& text : ui().texts()) shown = shown || text == kSessionExpired;
  EXPECT_TRUE(shown);
  ui().snapshot("sign-in-expired");
}

TEST_F(SignIn, SendingShowsOnTheButton) {
  start(false);
  // The held reply keeps the request pending, so the "Sending…" state lasts while the test looks
  // at it.
  server.route("/api/auth/request", json_reply(200, R"({"id":"r"})").held_until("send"));
  ask_for_sign_in();
  ui().type_text("ada@example.org");
  ui().click("continue");
  EXPECT_EQ(ui().get("continue").text, "Sending…");
  // The click left the pointer on the button; moving it away keeps any hover style out of the
  // opacity.
  ui().mouse_exit();
  EXPECT_FLOAT_EQ(ui().get("continue").opacity(), 0.5f);
  ui().snapshot("sign-in-sending");
  server.http().release("send");
}

TEST(SignInAddress, WhatPassesForAnAddress) {
  struct Row {
    const char* text;
    bool valid;
  };
  const Row rows[] = {
      {"a@b.c", true},      {"a@.b", true},     {"a@b@c.d", true},       {" a@b.c ", true},
      {"@b.c", false},      {"a@bc", false},    {"a@b.c.", false},       {"a b@c.d", false},
      {"a\u00A0b@c.d", false}, {"", false},     {"a\u3000b@c.d", false}, {"ab", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(sign_in::is_valid_email(row.text), row.valid);
  }
}

// Digits are collected in order and everything else is skipped, so "1234567" gives "123456" and
// "abc" gives an empty text.
TEST(SignInAddress, CodeDigitsTakesTheFirstSixAsciiDigits) {
  EXPECT_EQ(sign_in::code_digits("12 3-45 6"), "123456");
  EXPECT_EQ(sign_in::code_digits("1234567"), "123456");
  EXPECT_EQ(sign_in::code_digits("abc"), "");
  EXPECT_EQ(sign_in::code_digits("\u0661\u0662 12"), "12") << "Arabic-Indic digits are skipped";
}

}  // namespace
}  // namespace fenla_desktop::testing
