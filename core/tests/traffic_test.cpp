/*
 * Checks how ever-growing transport counters become traffic sums per connection, and when a sample
 * of those counters is taken at all. The Meter tests feed successive samples and compare the
 * accumulated bytes. The CollectTest cases run collect against a scripted room with the clock
 * paused and record what reaches the apply callback. That callback takes a sid, publisher stats
 * and subscriber stats, the same three things in the same order as Meter's observe.
 */
#include "fenla_core/traffic.h"

#include <gtest/gtest.h>

#include <functional>

namespace fenla_core::traffic {
namespace {

namespace async = base::async;
namespace clock = base::async::clock;
using namespace std::chrono_literals;

// Sent comes before received here and in the expected numbers. An empty certificate means that
// none was given.
StatsEntry transport(std::string id, std::uint64_t sent, std::uint64_t received,
                     std::string certificate = "") {
  return StatsEntry{"transport", std::move(id), std::move(certificate), sent, received};
}

TEST(Meter, CountsWhatEachSampleAdded) {
  struct Step {
    const char* name;
    Stats publisher;
    // What this step alone should add, not the running total.
    std::uint64_t add_sent;
    std::uint64_t add_received;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  // Each counter is judged on its own. When sent falls from 1000 to 200 it has restarted and
  // counts as 200, while received, going from 5000 to 5600 in the same sample, adds only 600.
  const Row rows[] = {
      {"one transport over time",
       {{"first sample counts in full", {transport("T1", 1000, 5000)}, 1000, 5000},
        {"then the difference", {transport("T1", 1500, 5200)}, 500, 200},
        {"restarted counters count in full", {transport("T1", 300, 100)}, 300, 100},
        {"and grow from there", {transport("T1", 400, 180)}, 100, 80}}},
      {"one counter restarts, the other goes on",
       {{"first", {transport("T1", 1000, 5000)}, 1000, 5000},
        {"sent restarted", {transport("T1", 200, 5600)}, 200, 600}}},
      {"a changed certificate is a new transport",
       {{"first", {transport("T1", 1000, 5000, "cert-a")}, 1000, 5000},
        {"new certificate", {transport("T1", 1200, 5100, "cert-b")}, 1200, 5100},
        {"same again", {transport("T1", 1300, 5150, "cert-b")}, 100, 50}}},
      {"a missing certificate keeps the last one",
       {{"first", {transport("T1", 1000, 5000, "cert-a")}, 1000, 5000},
        {"no certificate given", {transport("T1", 1100, 5050)}, 100, 50},
        {"the stored one still holds", {transport("T1", 1300, 5100, "cert-a")}, 200, 50}}},
      {"a certificate seen for the first time after none",
       {{"first without", {transport("T1", 1000, 5000)}, 1000, 5000},
        {"then with one", {transport("T1", 1100, 5050, "cert-a")}, 100, 50}}},
      {"only transports count",
       {{"a candidate pair is ignored",
         {StatsEntry{"candidate-pair", "CP1", "", 9999, 9999}, transport("T1", 10, 20)},
         10,
         20}}},
      {"transports count separately",
       {{"two", {transport("T1", 100, 200), transport("T2", 1000, 2000)}, 1100, 2200},
        {"both grow", {transport("T1", 150, 200), transport("T2", 1010, 2500)}, 60, 500}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One meter lives through all steps of a row, so the sums build up. In the first row sent goes
    // 1000, 1500, 1800, 1900.
    Meter meter;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    for (const auto& step : row.steps) {
      SCOPED_TRACE(step.name);
      // The sid stays the same throughout, so every step lands in one connection.
      meter.observe("RM_1", step.publisher, {});
      sent += step.add_sent;
      received += step.add_received;
      ASSERT_TRUE(meter.current());
      EXPECT_EQ(meter.current()->sent_bytes, sent);
      EXPECT_EQ(meter.current()->received_bytes, received);
    }
  }
}

TEST(Meter, PublisherAndSubscriberTransportsAreKeptApart) {
  Meter meter;
  // Both lists use the id T1 on purpose. With shared bookkeeping, 5 after 100 would pass for a
  // restarted counter. Kept apart, the publisher ends at 150 and 20, the subscriber at 6 and 700.
  meter.observe(std::nullopt, std::vector{transport("T1", 100, 10)},
                std::vector{transport("T1", 5, 500)});
  meter.observe(std::nullopt, std::vector{transport("T1", 150, 20)},
                std::vector{transport("T1", 6, 700)});
  EXPECT_EQ(meter.connections(), (std::vector<Connection>{{std::nullopt, 150 + 6, 20 + 700}}));
}

TEST(Meter, ANewRoomSessionStartsANewConnection) {
  Meter meter;
  EXPECT_TRUE(meter.connections().empty());
  meter.observe(std::nullopt, std::vector{transport("T1", 100, 1000)}, {});
  ASSERT_TRUE(meter.current());
  EXPECT_FALSE(meter.current()->room_sid) << "a sample without sid made up one";
  // Naming a connection that had no sid does not start another, so T1 adds only 50 to the earlier
  // 100.
  meter.observe("RM_1", std::vector{transport("T1", 150, 1100)}, {});  // the sid becomes known
  // A different sid does start another, and what was seen before is forgotten: 170 counts in full,
  // not as 20.
  meter.observe("RM_2", std::vector{transport("T1", 170, 1200)}, {});  // a new session
  EXPECT_EQ(meter.connections(),
            (std::vector<Connection>{{"RM_1", 150, 1100}, {"RM_2", 170, 1200}}))
      << "the new session must count its transports in full";
  // No sid means the current connection goes on: 10 more sent and 50 more received, still under
  // RM_2.
  meter.observe(std::nullopt, std::vector{transport("T1", 180, 1250)}, {});
  EXPECT_EQ(meter.current(), (Connection{"RM_2", 180, 1250}));
}

TEST(Meter, NewConnectionForgetsTheTransportsSeen) {
  Meter meter;
  meter.new_connection(std::nullopt);
  meter.observe(std::nullopt, std::vector{transport("T1", 100, 1000)}, {});
  meter.new_connection("RM_9");
  // The new connection has not seen T1 yet, so 120 counts in full. The missing sid leaves the name
  // RM_9 alone.
  meter.observe(std::nullopt, std::vector{transport("T1", 120, 1010)}, {});
  meter.name_current("RM_other");  // already named: kept
  EXPECT_EQ(meter.connections(),
            (std::vector<Connection>{{std::nullopt, 100, 1000}, {"RM_9", 120, 1010}}));
  meter.new_connection(std::nullopt);
  // A connection without a name takes one even before its first sample, with both sums still at
  // zero.
  meter.name_current("RM_10");
  EXPECT_EQ(meter.current(), (Connection{"RM_10", 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Taking a sample

class FakeRoom : public StatsSource {
 public:
  RoomState state() const override { return state_; }
  std::optional<std::string> sid() const override { return sid_; }
  bool has_subscriber() const override { return has_subscriber_; }
  async::Task<base::Result<Stats>> publisher_stats() override {
    ++publisher_requests_;
    // Runs while the request is under way, so a test can change the room between the start of
    // collect and its end.
    if (during_request_) during_request_();
    // Never completes, which leaves the time limit as the only way out.
    if (hang_) co_await async::Pending{};
    co_return publisher_;
  }
  async::Task<base::Result<Stats>> subscriber_stats() override {
    ++subscriber_requests_;
    co_return subscriber_;
  }

  RoomState state_ = RoomState::Connected;
  std::optional<std::string> sid_ = "RM_1";
  bool has_subscriber_ = true;
  bool hang_ = false;
  std::function<void()> during_request_;
  base::Result<Stats> publisher_ = Stats{transport("P", 10, 20)};
  base::Result<Stats> subscriber_ = Stats{transport("S", 30, 40)};
  int publisher_requests_ = 0;
  int subscriber_requests_ = 0;
};

struct Applied {
  int calls = 0;
  std::optional<std::string> sid;
  Stats publisher;
  Stats subscriber;
  ApplySample fn() {
    // Holds a pointer to this object, so it must stay where it is while the callback is in use.
    // Assigning a fresh Applied to it is fine, as the address stays the same.
    return [this](const std::optional<std::string>& s, const Stats& p, const Stats& sub) {
      ++calls;
      sid = s;
      publisher = p;
      subscriber = sub;
    };
  }
};

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(async::Runtime::build({.name = "traffic-test", .workers = 1})).value();
  }
  // With a zero timeout, teardown does not wait for a task that still hangs.
  void TearDown() override { rt_->shutdown_timeout(0s); }

  // True only if collect reported a sample. A task that failed to finish also gives false, but is
  // flagged as a test failure first.
  bool run(async::Duration limit) {
    auto jh = rt_->spawn(collect(room_, limit, applied_.fn()));
    clock::wait_idle();
    auto r = async::block_on(std::move(jh));
    EXPECT_TRUE(r.ok());
    return r.ok() && *r;
  }

  // Declared before the runtime, so the clock is paused before the runtime is built and stays
  // paused until it is gone.
  clock::PauseGuard paused_;
  std::unique_ptr<async::Runtime> rt_;
  std::shared_ptr<FakeRoom> room_ = std::make_shared<FakeRoom>();
  Applied applied_;
};

TEST_F(CollectTest, ASampleCarriesTheSidAndBothPeerConnections) {
  EXPECT_TRUE(run(kSampleLimit));
  EXPECT_EQ(applied_.calls, 1);
  EXPECT_EQ(applied_.sid, "RM_1");
  ASSERT_EQ(applied_.publisher.size(), 1u);
  EXPECT_EQ(applied_.publisher[0].id, "P");
  ASSERT_EQ(applied_.subscriber.size(), 1u);
  EXPECT_EQ(applied_.subscriber[0].id, "S");
}

TEST_F(CollectTest, WithoutASubscriberOnlyThePublisherIsAsked) {
  room_->has_subscriber_ = false;
  EXPECT_TRUE(run(kSampleLimit));
  // An empty list alone would not tell "never asked" from "asked and got nothing", hence the count
  // of requests.
  EXPECT_EQ(room_->subscriber_requests_, 0);
  EXPECT_TRUE(applied_.subscriber.empty());
}

TEST_F(CollectTest, NoSampleWhenTheRoomIsUnsettled) {
  struct Row {
    const char* name;
    std::function<void(FakeRoom&)> arrange;
  };
  const Row rows[] = {
      {"reconnecting", [](FakeRoom& r) { r.state_ = RoomState::Reconnecting; }},
      {"the publisher request fails", [](FakeRoom& r) { r.publisher_ = base::Error("closed"); }},
      {"the subscriber request fails", [](FakeRoom& r) { r.subscriber_ = base::Error("closed"); }},
      {"it starts reconnecting meanwhile",
       [](FakeRoom& r) { r.during_request_ = [&r] { r.state_ = RoomState::Reconnecting; }; }},
      {"a new room session meanwhile",
       [](FakeRoom& r) { r.during_request_ = [&r] { r.sid_ = "RM_2"; }; }},
      {"the sid becomes known meanwhile",
       [](FakeRoom& r) {
         r.sid_ = std::nullopt;
         // Going from no sid to one counts as a change too, so the sample is dropped, although a
         // Meter would take the new name without starting over. The captured reference is to the
         // room that owns this hook, so it stays valid.
         r.during_request_ = [&r] { r.sid_ = "RM_1"; };
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row changes its room, so both the room and the record start afresh.
    room_ = std::make_shared<FakeRoom>();
    applied_ = Applied{};
    row.arrange(*room_);
    EXPECT_FALSE(run(kSampleLimit));
    EXPECT_EQ(applied_.calls, 0);
  }
}

TEST_F(CollectTest, AStatsRequestThatOutlastsTheLimitGivesNoSample) {
  room_->hang_ = true;
  auto jh = rt_->spawn(collect(room_, kFinalSampleLimit, applied_.fn()));
  // The request must be pending and its limit running before the clock is moved.
  clock::wait_idle();
  clock::advance(199ms);
  EXPECT_FALSE(jh.is_finished()) << "gave up before the limit";
  // This makes exactly 200 ms in total, the point at which the limit has to strike.
  clock::advance(1ms);
  auto r = async::block_on(std::move(jh));
  ASSERT_TRUE(r.ok());
  // Giving up is an ordinary result: the task itself ends well and only its value says that there
  // was no sample.
  EXPECT_FALSE(*r);
  EXPECT_EQ(applied_.calls, 0);
}

}  // namespace
}  // namespace fenla_core::traffic
