// The server as a program: its usage, its data surviving a hard stop, and the two stand-ins run
// the way scripts/run runs them, with a room client joining through them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <fstream>

#include "fixture.h"
#include "support/child_process.h"

namespace sim::product {
namespace {

using namespace testing_support;
using support::ChildProcess;

// Written to the control file by SetUp and sent by code_for(); the two must agree or no code can
// be fetched.
constexpr const char* kControlToken = "process-test-control-token";

// Points the shared helpers at a child process: start_program() sets origin_, and code_for() asks
// over HTTP, because there is no in-process server_ to query.
class ProcessTest : public ProductTest {
 protected:
  void SetUp() override {
    ProductTest::SetUp();
    secret_file_ = dir_.path() + "/secret";
    // The temporary stream closes at the end of the statement, so the secret is on disk before a
    // child reads it. The newline is not part of the secret.
    std::ofstream(secret_file_) << kSecret << "\n";
    control_file_ = dir_.path() + "/control";
    std::ofstream(control_file_) << kControlToken << "\n";
  }

  std::vector<std::string> args(const std::string& media_url) {
    // Port 0 lets the system choose a free one. The data folder stays the same across calls, so a
    // restarted program finds what the previous one wrote.
    return {FENLA_SIM_PRODUCT_SERVER, "--port",       "0",
            "--media-url",            media_url,      "--media-secret-file",
            secret_file_,             "--data-dir",   dir_.path() + "/data",
            "--control-token-file",   control_file_,  "--lobby"};
  }

  // Starts the program; its origin becomes where requests go.
  std::unique_ptr<ChildProcess> start_program(const std::string& media_url) {
    auto child = std::make_unique<ChildProcess>(args(media_url));
    EXPECT_TRUE(child->started());
    // The program reports its port on its first output line. Waiting for that line also keeps
    // requests from going out before it listens.
    std::string listening = child->line();
    int port = ChildProcess::port_of(listening);
    EXPECT_GT(port, 0) << listening;
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    return child;
  }

  // Through the program's control API, authorised by its token file.
  std::optional<std::string> code_for(const std::string& email) override {
    base::http::Request req = base::http::Request::post(
        origin_ + "/control/code", base::json::to_compact(Json{{"email", email}}),
        "application/json");
    req.sensitive_header("Authorization", std::string("Bearer ") + kControlToken);
    auto sent = rt_->block_on(client_->send(std::move(req)));
    // A transport failure, a refusal and a body that is not JSON all come back as nullopt, which
    // sign_in() reports as no code mailed.
    if (!sent.ok() || !sent->ok() || (*sent)->status != 200) return std::nullopt;
    auto j = base::json::parse((*sent)->body);
    if (!j.ok()) return std::nullopt;
    return (*j).value("code", "");
  }

  std::string secret_file_;
  std::string control_file_;
};

TEST_F(ProcessTest, BadUsageExitsWithStatusTwo) {
  std::vector<std::vector<std::string>> cases = {
      {FENLA_SIM_PRODUCT_SERVER},
      {FENLA_SIM_PRODUCT_SERVER, "--port", "0", "--media-url", "ws://127.0.0.1:1"},
      {FENLA_SIM_PRODUCT_SERVER, "--port", "x", "--media-url", "ws://127.0.0.1:1",
       "--media-secret-file", "f", "--data-dir", "d"},
      {FENLA_SIM_PRODUCT_SERVER, "--port", "0", "--media-url", "ws://127.0.0.1:1",
       "--media-secret-file", "f", "--data-dir", "d", "--unknown"},
  };
  for (auto& c : cases) {
    // The argument count identifies the case: 1 for no options, 5 for missing ones, 9 for a port
    // that is no number and 10 for an unknown flag.
    SCOPED_TRACE(c.size());
    ChildProcess p(c);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(), 2);
  }
}

TEST_F(ProcessTest, EverythingWrittenSurvivesAHardStop) {
  auto program = start_program(media_->url());
  auto ann = sign_in("ann@example.com", "Ann");
  auto bob = sign_in("bob@example.com", "Bob");
  std::string room = create_room(ann, "Design", "public");
  ASSERT_EQ(call("POST", "/join", Json{{"room", room}}, bob.token).status, 200);
  ASSERT_EQ(call("PATCH", "/rooms/" + room, Json{{"name", "Ann's"}}, bob.token).status, 200);
  auto invite = call("POST", "/rooms/" + room + "/invites",
                     Json{{"kind", "member"}, {"email", "cat@example.com"}, {"send", true}},
                     ann.token);
  ASSERT_EQ(invite.status, 200);
  // Dan's sign-in is left half done on purpose: requested from the first process and verified with
  // the second, so pending codes must be stored too.
  auto asked = call("POST", "/auth/request", Json{{"email", "dan@example.com"}});
  auto code = code_for("dan@example.com");
  ASSERT_TRUE(code);
  auto before = call("GET", "/rooms/" + room, std::nullopt, ann.token).json;

  // SIGKILL cannot be caught, so no shutdown code gets to save anything. What the next process
  // finds was already written when the requests were answered.
  program->signal(SIGKILL);
  // wait() gives -1 for a program ended by a signal, where a normal exit gives its status.
  EXPECT_EQ(program->wait(), -1);
  // The new process has a new port, which start_program() puts into origin_. The tokens from
  // before the stop are used on as they are.
  program = start_program(media_->url());

  EXPECT_EQ(call("GET", "/auth/me", std::nullopt, ann.token).json["name"], "Ann");
  // Compared before Cat signs in, since her arrival changes the room's number of people.
  EXPECT_EQ(call("GET", "/rooms/" + room, std::nullopt, ann.token).json, before);
  auto bobs = call("GET", "/rooms", std::nullopt, bob.token).json;
  ASSERT_EQ(bobs.size(), 2u) << bobs;  // the lobby and Ann's room
  // Bob's own name for the room, not "Design", so personal names are kept as well.
  EXPECT_EQ(bobs[0]["name"], "Ann's");
  auto dan = call("POST", "/auth/verify", Json{{"id", asked.json["id"]}, {"code", *code}});
  EXPECT_EQ(dan.status, 200) << dan.body;
  auto cat = sign_in("cat@example.com");
  // Ann, Bob and Cat. Cat did not join by hand: the invitation mailed before the stop made her a
  // member when she signed in.
  EXPECT_EQ(call("GET", "/rooms/" + room, std::nullopt, cat.token).json["room"]["people"], 3);

  // The data folder and the file are the owner's only.
  struct stat folder {}, file {};
  ASSERT_EQ(stat((dir_.path() + "/data").c_str(), &folder), 0);
  ASSERT_EQ(stat((dir_.path() + "/data/product.sqlite3").c_str(), &file), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(ProcessTest, ADatabaseOfANewerVersionIsRefused) {
  // A short run inside the test creates a real database. It is stopped again so that the file is
  // closed before sqlite3 edits it here.
  start_product(options());
  server_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() + "/data/product.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ChildProcess p(args(media_->url()));
  ASSERT_TRUE(p.started());
  // line() returns "(end)" when the output closes without another line, so the program gave up
  // before it announced a port. Status 1 sets this apart from bad usage, which exits with 2.
  EXPECT_EQ(p.line(), "(end)");
  EXPECT_EQ(p.wait(), 1);
}

TEST_F(ProcessTest, ADataFolderOthersCanReadIsRefused) {
  std::string open_folder = dir_.path() + "/open";
  ASSERT_EQ(mkdir(open_folder.c_str(), 0755), 0);
  // mkdir applies the process's umask, so the mode is set again to be exactly 0755.
  chmod(open_folder.c_str(), 0755);
  auto o = options();
  o.data_dir = open_folder;
  auto s = ProductServer::start(o);
  ASSERT_FALSE(s.ok());
  // The message has to name the mode that is required, so that whoever reads it knows what to
  // change.
  EXPECT_NE(s.error().to_string().find("0700"), std::string::npos) << s.error().to_string();
  struct stat after {};
  ASSERT_EQ(stat(open_folder.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0755u) << "the folder is left as it was";
}

TEST_F(ProcessTest, BothStandInsAsScriptsRunStartsThemLetARoomClientIn) {
  // Stops the fixture's own media server, leaving the child process as the one that can let the
  // client in.
  media_.reset();
  ChildProcess media({FENLA_SIM_MEDIA_SERVER, "--port", "0", "--secret-file", secret_file_});
  ASSERT_TRUE(media.started());
  int media_port = ChildProcess::port_of(media.line());
  ASSERT_GT(media_port, 0);
  std::string media_url = "ws://127.0.0.1:" + std::to_string(media_port);
  auto product = start_program(media_url);

  auto ann = sign_in("ann@example.com", "Ann");
  // Sent without an Authorization header, straight after sign_in() fetched a code from the same
  // address with the token.
  auto unauthorised = rt_->block_on(client_->send(base::http::Request::post(
      origin_ + "/control/code", R"({"email":"ann@example.com"})", "application/json")));
  ASSERT_TRUE(unauthorised.ok() && unauthorised->ok());
  EXPECT_EQ((*unauthorised)->status, 401) << "the control API needs its token";
  // The room exists because args() passes --lobby; nobody creates it in this test.
  auto join = call("POST", "/join", Json{{"room", "lobby"}}, ann.token);
  ASSERT_EQ(join.status, 200) << join.body;
  EXPECT_EQ(join.json["url"], media_url);
  ChildProcess client({FENLA_SIM_ROOM_CLIENT, "--url", join.json["url"], "--token",
                       join.json["token"]});
  ASSERT_TRUE(client.started());
  // Nothing follows "present=" because the client is the first one in the room.
  EXPECT_EQ(client.line(), "connected room=lobby identity=" + join.json["identity"].get<std::string>() +
                               " present=");
  EXPECT_EQ(client.line(), "closed");
  EXPECT_EQ(client.wait(), 0);

  product->signal(SIGTERM);
  // Status 0 rather than -1 shows that the program handled the signal and exited by itself.
  EXPECT_EQ(product->wait(), 0) << "the program did not stop cleanly on SIGTERM";
  media.signal(SIGINT);
  EXPECT_EQ(media.wait(), 0);
}

}  // namespace
}  // namespace sim::product
