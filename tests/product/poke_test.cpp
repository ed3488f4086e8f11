// Pokes end to end: engines join rooms through the product server, one pokes another, the poked
// engine hears it on its own call and hears it is over when it comes.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "engine/fixture.h"
#include "fenla_core/http.h"
#include "sim_product/server.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Json = base::json::Value;
namespace product = ::sim::product;

// Adds a product server to the media server RoomTest runs. The product server gets the media
// server's URL and the same secret, and tests reach it through accounts, rooms and invitations as
// well as engines.
class PokeTest : public RoomTest {
 protected:
  void SetUp() override {
    RoomTest::SetUp();
    // The process id keeps test processes that run at once out of each other's data. Tests in one
    // process share the path, so TearDown has to remove it.
    dir_ = ::testing::TempDir() + "/fenla-pokes-" + std::to_string(getpid());
    auto s = product::ProductServer::start({.data_dir = dir_,
                                            .media_url = server_->url(),
                                            .media_secret = kSecret});
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    product_ = std::move(*s);
  }
  void TearDown() override {
    // The engines go while both servers still stand, and the data directory goes after the product
    // server that works in it.
    members_.clear();
    product_.reset();
    std::filesystem::remove_all(dir_);
    RoomTest::TearDown();
  }

  // The id names the account in pokes and accepted invitations; the token signs its own requests.
  struct Person {
    std::string id;
    std::string token;
  };
  Person person(const std::string& email, const std::string& name) {
    auto a = product_->add_account(email, name);
    EXPECT_TRUE(a.ok());
    return Person{a->id, a->token};
  }

  // Blocks until the answer is in. Failures come back in the result, so a caller can judge them;
  // GET requests pass no body.
  base::Result<Json> request(const Person& who, const std::string& method, const std::string& path,
                             std::optional<Json> body) {
    auto r = async::block_on(http::request(http::Address{product_->origin()}, who.token, path,
                                           std::move(body), method));
    return r;
  }

  // Joins `room` the way the app does: "/join", then the engine connects with the answer.
  Member& join(const Person& who, const std::string& room) {
    auto made = Engine::create();
    EXPECT_TRUE(made.ok());
    auto [engine, rx] = std::move(made).value();
    // Held by pointer, so the reference handed back stays good when later joins make the vector
    // grow. The identity is blank until the join answer tells it.
    members_.push_back(std::make_unique<Member>(Member{std::move(engine), std::move(rx), "", {}}));
    Member& m = *members_.back();
    auto answer = async::block_on(http::join_at(http::Address{product_->origin()}, room, who.token));
    EXPECT_TRUE(answer.ok()) << answer.error().to_string();
    auto info = http::read_join_info(*answer);
    EXPECT_TRUE(info.ok());
    m.identity = info->identity;
    // The poke key travels from the join answer to the engine along with the media token.
    m.engine->connect(JoinInfo{info->url, info->token, info->room_name.value_or(""),
                               info->identity, info->poke_key});
    // The caller gets an engine that is already in its room, so a poke sent next has a call to
    // arrive on.
    m.expect<event::Connected>();
    return m;
  }

  // Makes a private room and turns each of `with` into a member without joining them to its call.
  // The id returned is what join() and the request paths take.
  std::string room(const Person& owner, const std::string& name, const std::vector<Person>& with) {
    auto made = request(owner, "POST", "/rooms", Json{{"name", name}, {"kind", "private"}});
    EXPECT_TRUE(made.ok());
    std::string id = (*made)["id"];
    for (const Person& p : with) {
      // One link per person, read from the answer and accepted directly on the server, so no mail
      // is involved.
      auto link = request(owner, "POST", "/rooms/" + id + "/invites",
                          Json{{"kind", "guest"}, {"email", ""}, {"send", false}});
      EXPECT_TRUE(link.ok());
      EXPECT_TRUE(product_->accept_invitation((*link)["url"].get<std::string>(), p.id).ok());
    }
    return id;
  }

  std::string dir_;
  std::unique_ptr<product::ProductServer> product_;
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(PokeTest, APokeReachesThePokedMembersOtherCallOnlyAndEndsWhenTheyCome) {
  auto ann = person("ann@example.com", "Ann Lee");
  auto bob = person("bob@example.com", "Bob");
  auto cat = person("cat@example.com", "Cat");
  auto dan = person("dan@example.com", "Dan");
  // Bob and Cat belong to Ann's room but sit in Bob's. Cat could be poked just as well, which
  // makes her silence at the end mean something.
  std::string r1 = room(ann, "Design", {bob, cat, dan});
  std::string r2 = room(bob, "Standup", {cat});

  Member& a = join(ann, r1);
  Member& b = join(bob, r2);
  Member& c = join(cat, r2);
  Member& d = join(dan, r1);

  auto live = request(ann, "GET", "/rooms/live", std::nullopt);
  ASSERT_TRUE(live.ok()) << live.error().to_string();
  // Ann is no member of r2, so it must be missing here. The start time can't be known beforehand
  // and is taken from the answer itself; the rest is compared exactly.
  EXPECT_EQ(*live, (Json{{r1, Json{{"count", 2}, {"names", {"Ann Lee", "Dan"}}, {"since", (*live)[r1]["since"]}}}}))
      << "only the rooms of the asking account";
  auto bobs = request(bob, "GET", "/rooms/live", std::nullopt);
  EXPECT_EQ((*bobs)[r2]["count"], 2) << bobs->dump();

  auto reached = request(ann, "POST", "/rooms/" + r1 + "/poke", Json{{"principal", bob.id}});
  ASSERT_TRUE(reached.ok()) << reached.error().to_string();
  EXPECT_EQ(*reached, (Json{{"reached", true}, {"here", false}}));
  auto poked = b.expect<event::Poked>();
  EXPECT_EQ(poked.room, r1);
  EXPECT_EQ(poked.room_name, "Design");
  EXPECT_EQ(poked.from, "Ann Lee");
  EXPECT_NEAR(static_cast<double>(poked.at), static_cast<double>(product_->now_ms()), 5000);

  // Dan is already in r1, so there is nobody to call over: `here` is true and `reached` false.
  auto here = request(ann, "POST", "/rooms/" + r1 + "/poke", Json{{"principal", dan.id}});
  EXPECT_EQ(*here, (Json{{"reached", false}, {"here", true}}));
  // Eve is a member but has joined no call, so both flags are false. Ann has not joined r3 either:
  // poking does not need the poker in the room.
  auto nobody = person("eve@example.com", "Eve");
  std::string r3 = room(ann, "Quiet", {nobody});
  auto none = request(ann, "POST", "/rooms/" + r3 + "/poke", Json{{"principal", nobody.id}});
  EXPECT_EQ(*none, (Json{{"reached", false}, {"here", false}}));

  // Bob comes over: the engine left in R2 hears that the poke is over.
  join(bob, r1);
  auto over = b.expect<event::PokeOver>();
  EXPECT_EQ(over.room, r1);
  // Equal times are allowed, since Bob may come within the millisecond of the poke.
  EXPECT_GE(over.at, poked.at);

  // Cat, in the same call as Bob, heard nothing of it: the packets went to Bob's identity, and
  // they reached Bob before the over did.
  while (auto e = c.events.try_recv()) {
    EXPECT_FALSE(std::holds_alternative<event::Poked>(*e) ||
                 std::holds_alternative<event::PokeOver>(*e))
        << describe(*e);
  }
  (void)a;
  (void)d;
}

// Bob stays in his own room throughout, so time alone has to end the poke.
TEST_F(PokeTest, APokeIsOverAfterTenMinutes) {
  auto ann = person("ann@example.com", "Ann");
  auto bob = person("bob@example.com", "Bob");
  std::string r1 = room(ann, "Design", {bob});
  std::string r2 = room(bob, "Elsewhere", {});
  Member& a = join(ann, r1);
  Member& b = join(bob, r2);
  ASSERT_TRUE(request(ann, "POST", "/rooms/" + r1 + "/poke", Json{{"principal", bob.id}}).ok());
  auto poked = b.expect<event::Poked>();
  // Moves the server's clock instead of waiting: 599 s and then 1 s make the 600 s, with a sweep
  // at each point.
  product_->advance_clock(599s);
  product_->sweep();
  product_->advance_clock(1s);
  product_->sweep();
  auto over = b.expect<event::PokeOver>();
  EXPECT_EQ(over.room, r1);
  // Strictly later, unlike in the test above, because the clock was moved between the two events.
  EXPECT_GT(over.at, poked.at);
  (void)a;
}

}  // namespace
}  // namespace fenla_core
