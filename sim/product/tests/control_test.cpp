// The control API tests use to script the server, and the media server's side it leans on.
#include <gtest/gtest.h>

#include "base/async.h"
#include "fixture.h"
#include "livekit/room.h"
#include "sim_livekit/token.h"
#include "sim_product/media.h"

namespace sim::product {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace async = base::async;

// Works in two directions: scripts set through server_ change what the product server answers, and
// MediaAdmin and room clients act on the media server directly.
class ControlTest : public ProductTest {
 protected:
  // The base SetUp has to run first, because options() reads the URL of the media server it
  // starts.
  void SetUp() override {
    ProductTest::SetUp();
    start_product(options());
  }
};

TEST_F(ControlTest, ScriptedAnswersReplaceTheRealOnesForAsLongAsAsked) {
  auto ann = sign_in("ann@example.com");
  struct Case {
    const char* name;
    Scripted script;
    int status;
    std::string body;
  } cases[] = {
      {"an error with a JSON body", {.status = 500, .body = R"({"error":"boom"})"}, 500,
       R"({"error":"boom"})"},
      {"a body that is not JSON", {.status = 502, .body = "<html>", .content_type = "text/html"},
       502, "<html>"},
      {"an empty success", {.status = 204}, 204, ""},
      {"a redirect",
       {.status = 307, .headers = {{"Location", "http://127.0.0.1:1/api/rooms"}}},
       307, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so each script is copied before times is set to 1. The first GET uses
    // the script up and the second must reach the real handler.
    Scripted s = c.script;
    s.times = 1;
    // Scripts match the full path, while call() takes the path after "/api" and adds that prefix
    // itself.
    server_->script("GET", "/api/rooms", s);
    auto a = call("GET", "/rooms", std::nullopt, ann.token);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(call("GET", "/rooms", std::nullopt, ann.token).status, 200) << "used once only";
  }

  // "*" matches whatever the method is, and both uses draw on one count: the GET takes the first,
  // the PATCH the second, and the third request gets the real 200.
  server_->script("*", "/api/auth/me", {.status = 503, .body = "{}", .times = 2});
  EXPECT_EQ(call("GET", "/auth/me", std::nullopt, ann.token).status, 503);
  EXPECT_EQ(call("PATCH", "/auth/me", Json{{"name", "A"}}, ann.token).status, 503);
  EXPECT_EQ(call("GET", "/auth/me", std::nullopt, ann.token).status, 200);

  // A closed connection and a delay, seen through the stream of handled requests.
  auto seen = server_->watch();
  server_->script("GET", "/api/rooms", {.kind = Scripted::Kind::Close, .times = 1});
  auto closed = exchange("GET", "/rooms", std::nullopt, ann.token);
  // A delay script holds the request back and then lets the real answer through, hence 200
  // although no status is given.
  server_->script("GET", "/api/rooms", {.kind = Scripted::Kind::Delay, .delay = 1ms, .times = 1});
  EXPECT_EQ(call("GET", "/rooms", std::nullopt, ann.token).status, 200);
  std::vector<int> statuses;
  while (auto h = seen.try_recv()) statuses.push_back(h->status);
  // Extra entries between the two requests are tolerated, since the checks look at the first and
  // the last status.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], 0) << "the closed one";
  EXPECT_EQ(statuses.back(), 200);
  (void)closed;
}

TEST_F(ControlTest, HealthAnswersAsSet) {
  struct Case {
    Health health;
    int status;
    const char* body;
  } cases[] = {{Health::Ok, 200, "ok"}, {Health::Down, 503, "down"}, {Health::OkNewline, 200, "ok\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_->set_health(c.health);
    // Goes out without a token and without X-Fenla, so health must answer a caller that sends
    // neither. Bodies are compared exactly, which tells "ok" from "ok\n".
    auto a = exchange("GET", "/health", std::nullopt, std::nullopt, false);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(ControlTest, TheMediaServerListsCallsAndRemovesPeopleForTheAdminOnly) {
  auto admin = MediaAdmin::create(media_->url(), kSecret);
  ASSERT_TRUE(admin.ok());
  auto join = [&](const std::string& room, const std::string& id) {
    auto token = sim::livekit::mint_token(kSecret, room, id, id + " name", 1h);
    // The leading :: is needed: inside sim::product a plain livekit would find sim::livekit, not
    // the client library's namespace.
    return async::block_on(::livekit::Room::connect(media_->url(), token, {}));
  };
  auto a = join("r1", "u1:aa");
  auto b = join("r1", "u2:bb");
  auto c = join("r2", "u3:cc");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());

  auto rooms = (*admin)->rooms();
  ASSERT_TRUE(rooms.ok()) << rooms.error().to_string();
  ASSERT_EQ(rooms->size(), 2u);
  // The index checks expect r1 before r2 and, within r1, the person who joined first at the front.
  EXPECT_EQ((*rooms)[0].name, "r1");
  EXPECT_EQ((*rooms)[0].participants.size(), 2u);
  EXPECT_EQ((*rooms)[0].participants[0].name, "u1:aa name");
  EXPECT_GT((*rooms)[0].since, 0);

  EXPECT_TRUE((*admin)->remove("r1", "u9:nobody").ok()) << "gone already counts as done";
  ASSERT_TRUE((*admin)->remove("r1", "u1:aa").ok());
  // Two people joined r1 and one was removed, so one is left. The removal of u9:nobody before it
  // must not have changed the count.
  EXPECT_EQ((*admin)->participants("r1")->size(), 1u);
  ASSERT_TRUE((*admin)->delete_room("r2").ok());
  EXPECT_FALSE(media_->room("r2").has_value());
  EXPECT_EQ((*admin)->rooms()->size(), 1u);

  // Without the admin grant for every room, listing is refused.
  auto wrong = MediaAdmin::create(media_->url(), "another-secret");
  // Creating the client succeeds even with a wrong secret. The refusal shows up when rooms() sends
  // a request.
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE((*wrong)->rooms().ok());
  // Signed with the right secret, so the 403 below comes from the token's scope and not from its
  // signature. The request is built by hand to carry exactly this token.
  auto token = sim::livekit::mint_admin_token(kSecret, "r1", 1h);
  auto req = base::http::Request::post(media_->http_url() + "/twirp/livekit.RoomService/ListRooms",
                                       "{}", "application/json");
  req.sensitive_header("Authorization", "Bearer " + token);
  auto sent = rt_->block_on(client_->send(std::move(req)));
  ASSERT_TRUE(sent.ok() && sent->ok());
  EXPECT_EQ((*sent)->status, 403) << "a token for one room lists no rooms";
}

}  // namespace
}  // namespace sim::product
