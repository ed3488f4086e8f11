/*
 * Sends requests through a Failover record and checks which origin gets them, when they are tried
 * again and what decision is left behind. Two fixtures share one pattern: start() spawns a
 * request, finish() waits for its result and decision() reads the record afterwards. The first
 * puts a scripted transport under the record, so the test sets answers and health; the second uses
 * loopback servers and real sockets. Both pause the clock before reading t0_, so time moves
 * through advance(), and wait_idle() lets tasks settle on their timers first.
 */
#include "fenla_core/failover.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "fenla_core/http.h"
#include "support/product_server.h"

namespace fenla_core::http {
namespace {

using namespace std::chrono_literals;
using base::Result;
namespace bh = base::http;

// A transport whose origins answer what the test scripts, without any I/O, so virtual time alone
// decides when each step happens.
class Script final : public Transport {
 public:
  // The instant is the virtual time at which the send passed its gate, not when the request was
  // started. The defaulted equality covers all four fields, so a test can compare a whole sequence
  // of sends, times included, in one step.
  struct Sent {
    std::string origin;
    std::string method;
    std::string path;
    async::Instant at;
    bool operator==(const Sent&) const = default;
  };
  using Answer = std::function<Result<json::Value>(const Call&)>;

  static Answer ok() {
    return [](const Call&) -> Result<json::Value> { return json::Value::object(); };
  }
  // The error is captured by value, so the same Answer serves repeated sends: an origin keeps
  // failing until the test scripts something else.
  static Answer fail(base::Error e) {
    return [e](const Call&) -> Result<json::Value> { return e; };
  }

  void answer(const std::string& origin, Answer a) {
    std::lock_guard lock(m_);
    answers_[origin] = std::move(a);
  }
  void healthy(const std::string& origin, bool on) {
    std::lock_guard lock(m_);
    health_[origin] = on;
  }
  // While the test holds the returned guard, sends (or health checks) wait at their start.
  async::Mutex::Guard close_send_gate() { return *send_gate_.try_lock(); }
  // Both gate methods dereference the result of try_lock() unchecked, so the gate has to be free:
  // call them while nothing is passing through it and no earlier guard is held.
  async::Mutex::Guard close_health_gate() { return *health_gate_.try_lock(); }

  std::vector<Sent> sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }
  int checks(const std::string& origin) const {
    std::lock_guard lock(m_);
    auto it = checks_.find(origin);
    return it == checks_.end() ? 0 : it->second;
  }
  // Counts sends that ran to their end, not those that began, so a send aborted while waiting at
  // the gate leaves it unchanged.
  int completed() const {
    std::lock_guard lock(m_);
    return completed_;
  }

  // The guard from lock() is a temporary that is dropped at once, so the gate holds sends back
  // while the test has it but does not make them run one at a time afterwards. A send is logged
  // after the gate, so sent() shows nothing for one still waiting there.
  async::Task<Result<json::Value>> send(std::string origin, Call call) override {
    (void)co_await send_gate_.lock();
    Answer a;
    {
      std::lock_guard lock(m_);
      sent_.push_back({origin, call.method, call.path, async::clock::now()});
      // The answer is copied under the lock and called after its release, so a scripted function
      // could use this object's methods without locking the non-recursive mutex twice.
      a = answers_.count(origin) ? answers_[origin] : ok();
    }
    auto r = a(call);
    std::lock_guard lock(m_);
    ++completed_;
    co_return r;
  }

  // An origin is healthy unless the test says otherwise. No suspension point lies between taking
  // m_ and the co_return, so the mutex is not held across a wait.
  async::Task<bool> check_health(std::string origin) override {
    (void)co_await health_gate_.lock();
    std::lock_guard lock(m_);
    ++checks_[origin];
    co_return health_.count(origin) ? health_[origin] : true;
  }

 private:
  // Guards the containers and the counter below, which a test reads and changes while spawned
  // requests may be using them. The gates are not covered: a send waits on its gate before it
  // takes this mutex.
  mutable std::mutex m_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, bool> health_;
  std::vector<Sent> sent_;
  std::map<std::string, int> checks_;
  int completed_ = 0;
  async::Mutex send_gate_;
  async::Mutex health_gate_;
};

const std::string kMain = "https://main.test";
const std::string kReserve = "https://reserve.test";

// These failures differ in what they say about the request: after a timeout it may have reached
// the server, after a refused connection it never did, and a status is an answer whose code
// decides how it is handled.
base::Error timed_out() { return bh::TimedOut{15s}; }
base::Error refused() { return bh::ConnectError{"Connection refused"}; }
base::Error status(int code) { return RequestError(code, "status " + std::to_string(code)); }

// Member order matters: the clock is paused before t0_ is read, and script_ exists before record_
// is built on it. gtest builds a new fixture for each test, so a test starts with no origin chosen
// and stays at t0_ until it calls advance().
class FailoverDecision : public ::testing::Test {
 protected:
  using Handle = async::JoinHandle<Result<json::Value>>;

  Handle start(std::string method, std::string path, bool persist = false) {
    return rt_.spawn(request(record_, std::nullopt, std::move(path), std::nullopt,
                             std::move(method), {.persist = persist}));
  }
  // The request's own result; the test fails if its task did not end normally.
  static Result<json::Value> finish(Handle h) {
    // Two results are nested here: the outer one tells whether the task ended normally, the inner
    // one is the request's own. The prefix on a failed join shows in a test's message which of the
    // two went wrong.
    auto joined = async::block_on(std::move(h));
    if (!joined.ok()) return base::Error("request task: " + joined.error().to_string());
    return std::move(joined).value();
  }
  // Suits requests that never wait: with the clock paused, one sleeping on a timer would block
  // here for good. Those need start(), then advance(), then finish().
  Result<json::Value> run(std::string method, std::string path, bool persist = false) {
    return finish(start(std::move(method), std::move(path), persist));
  }
  Failover::Decision decision() { return std::move(rt_.block_on(record_->snapshot())).value(); }
  std::vector<std::string> origins_sent() const {
    std::vector<std::string> out;
    for (auto& s : script_->sent()) out.push_back(s.origin);
    return out;
  }

  async::clock::PauseGuard paused_;
  async::Instant t0_ = async::clock::now();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  // The trailing "/" must not matter.
  std::shared_ptr<Failover> record_ = Failover::make(kMain + "/", kReserve + "//", script_);
  async::Handle rt_ = std::move(runtime()).value();
};

// The slashes given to make() have to be trimmed, since the script looks origins up by their exact
// text. The first request finds main healthy, which leaves it chosen without an end time; the
// second uses that decision without a check.
TEST_F(FailoverDecision, TheFirstRequestChecksMainOnceAndLaterRequestsGoStraightThere) {
  EXPECT_EQ(record_->main(), kMain);
  EXPECT_EQ(record_->reserve(), kReserve);
  ASSERT_TRUE(run("GET", "/rooms").ok());
  ASSERT_TRUE(run("POST", "/rooms").ok());
  EXPECT_EQ(script_->checks(kMain), 1);
  EXPECT_EQ(script_->checks(kReserve), 0);
  EXPECT_EQ(origins_sent(), (std::vector<std::string>{kMain, kMain}));
  auto d = decision();
  EXPECT_EQ(d.target, Target::main);
  EXPECT_FALSE(d.until.has_value());
  EXPECT_FALSE(record_->on_reserve());
}

// The closed health gate holds the deciding request in its check while the other arrives. Without
// wait_idle() before unlock(), the first could be done before the second had started, and nothing
// would overlap.
TEST_F(FailoverDecision, ConcurrentFirstRequestsWaitForOneDecision) {
  auto gate = script_->close_health_gate();
  auto a = start("GET", "/rooms");
  auto b = start("GET", "/rooms/live");
  async::clock::wait_idle();
  gate.unlock();
  ASSERT_TRUE(finish(std::move(a)).ok());
  ASSERT_TRUE(finish(std::move(b)).ok());
  EXPECT_EQ(script_->checks(kMain), 1) << "each request made its own decision";
}

// The timeout is noted as method, path and an expiry 30 s ahead. Main is scripted as healthy, so
// one such failure leaves the decision alone, and the caller gets the timeout itself.
TEST_F(FailoverDecision, AGetTimingOutOnAHealthyMainIsRecordedAndFailsWithoutPersist) {
  script_->answer(kMain, Script::fail(timed_out()));
  auto r = run("GET", "/rooms");  // completes without any advance: it never waited
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<bh::TimedOut>());
  EXPECT_EQ(origins_sent(), std::vector<std::string>{kMain});
  auto d = decision();
  EXPECT_EQ(d.target, Target::main);
  ASSERT_EQ(d.failed_requests.size(), 1u);
  EXPECT_EQ(d.failed_requests[0].method, "GET");
  EXPECT_EQ(d.failed_requests[0].path, "/rooms");
  EXPECT_EQ(d.failed_requests[0].expires, t0_ + 30s);
  EXPECT_EQ(script_->checks(kReserve), 0) << "a single failure on a healthy origin moved nothing";
}

// The first timeout is recorded at t0_ and the request sleeps 500 ms. The second matches the
// recorded GET /rooms, so the decision moves and the next send goes to the reserve in the same
// instant. The hold therefore ends at t0_ + 60.5 s, and the failure list is empty because the
// target changed.
TEST_F(FailoverDecision, WithPersistAGetTimingOutTwiceMovesToTheReserveWithoutAFurtherWait) {
  script_->answer(kMain, Script::fail(timed_out()));
  auto h = start("GET", "/rooms", /*persist=*/true);
  async::clock::wait_idle();
  EXPECT_EQ(script_->sent().size(), 1u);
  async::clock::advance(499ms);
  EXPECT_EQ(script_->sent().size(), 1u) << "tried again before 500 ms";
  async::clock::advance(1ms);
  auto r = finish(std::move(h));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::vector<Script::Sent> want = {{kMain, "GET", "/rooms", t0_},
                                    {kMain, "GET", "/rooms", t0_ + 500ms},
                                    {kReserve, "GET", "/rooms", t0_ + 500ms}};
  EXPECT_EQ(script_->sent(), want);
  auto d = decision();
  EXPECT_EQ(d.target, Target::reserve);
  EXPECT_EQ(d.until, t0_ + 500ms + 60s);
  EXPECT_TRUE(d.failed_requests.empty());
  EXPECT_TRUE(record_->on_reserve());
}

// The failure at t0_ is remembered for 30 s, so the one at 10 s counts as its repeat and moves the
// decision. Its caller still gets the timeout, since the POST may already have taken effect and
// persist is not set; the third request is the first to use the reserve.
TEST_F(FailoverDecision, APostFailingTwiceOnAHealthyMainMovesLaterRequestsButIsNotRepeated) {
  script_->answer(kMain, Script::fail(timed_out()));
  EXPECT_FALSE(run("POST", "/rooms").ok());
  async::clock::advance(10s);
  auto second = run("POST", "/rooms");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is<bh::TimedOut>());
  EXPECT_EQ(origins_sent(), (std::vector<std::string>{kMain, kMain}))
      << "a POST that may have reached the server was sent again elsewhere";
  EXPECT_TRUE(record_->on_reserve());
  ASSERT_TRUE(run("POST", "/rooms").ok());
  EXPECT_EQ(origins_sent().back(), kReserve);
}

// At 29 s the second failure still finds the entry of the first and moves to the reserve. At 31 s
// that entry has expired, so the failure counts as a first one and the list again holds a single
// entry.
TEST_F(FailoverDecision, RecordedFailuresCountFor30Seconds) {
  struct Row {
    const char* name;
    async::Duration gap;
    Target after;
  } rows[] = {
      {"again after 29 s: moves", 29s, Target::reserve},
      {"again after 31 s: recorded anew", 31s, Target::main},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    script_ = std::make_shared<Script>();
    record_ = Failover::make(kMain, kReserve, script_);
    script_->answer(kMain, Script::fail(timed_out()));
    EXPECT_FALSE(run("POST", "/rooms").ok());
    async::clock::advance(row.gap);
    // Read before the request, yet equal to the time of its failure: without persist the request
    // does not wait, and the clock stands still.
    auto now = async::clock::now();
    EXPECT_FALSE(run("POST", "/rooms").ok());
    auto d = decision();
    EXPECT_EQ(d.target, row.after);
    if (row.after == Target::main) {
      ASSERT_EQ(d.failed_requests.size(), 1u) << "the expired entry was kept";
      EXPECT_EQ(d.failed_requests[0].expires, now + 30s);
    }
  }
}

// The loop makes 33 failures, /p0 to /p32, for a list of at most 32, which leaves /p1 to /p32.
// Failing /p0 again leaves /p2 to /p32 and then /p0. Different paths are not repeats of each
// other, so none of this moves the decision.
TEST_F(FailoverDecision, The33rdDistinctFailurePushesOutTheOldest) {
  script_->answer(kMain, Script::fail(timed_out()));
  for (int i = 0; i <= 32; ++i) EXPECT_FALSE(run("GET", "/p" + std::to_string(i)).ok());
  auto d = decision();
  ASSERT_EQ(d.failed_requests.size(), 32u);
  EXPECT_EQ(d.failed_requests.front().path, "/p1");
  EXPECT_EQ(d.failed_requests.back().path, "/p32");
  // /p0 was pushed out: failing again it is recorded anew, pushing out /p1 in turn.
  EXPECT_FALSE(run("GET", "/p0").ok());
  EXPECT_EQ(script_->checks(kReserve), 0);
  EXPECT_EQ(decision().target, Target::main);
  // /p2 is still remembered: its second failure moves the decision.
  ASSERT_TRUE(run("GET", "/p2").ok());
  EXPECT_EQ(script_->checks(kReserve), 1);
  EXPECT_EQ(decision().target, Target::reserve);
}

// These errors are final: even with persist there is no second send, no recorded failure and no
// health check. The 500 and 501 rows differ in this from 502 and 503, which other tests here show
// being retried or moved.
TEST_F(FailoverDecision, AnswersTheDriverDoesNotTreatGoStraightBackAndChangeNothing) {
  struct Row {
    const char* name;
    base::Error error;
  } rows[] = {
      {"400", status(400)},
      {"401", status(401)},
      {"404", status(404)},
      {"500", status(500)},
      {"501", status(501)},
      {"invalid request", bh::InvalidRequest{"bad"}},
      {"too many redirects", bh::TooManyRedirects{10}},
  };
  // Settles on main first, which uses up the one health check expected at the end; a further check
  // would have to come from a row.
  ASSERT_TRUE(run("GET", "/rooms").ok());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    script_->answer(kMain, Script::fail(row.error));
    auto before = script_->sent().size();
    auto r = run("GET", "/rooms", /*persist=*/true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), row.error.to_string());
    EXPECT_EQ(script_->sent().size(), before + 1) << "it was tried again";
    auto d = decision();
    EXPECT_EQ(d.target, Target::main);
    EXPECT_TRUE(d.failed_requests.empty());
  }
  EXPECT_EQ(script_->checks(kMain), 1) << "health checks for an answer that needs none";
  EXPECT_EQ(script_->checks(kReserve), 0);
}

// The POST gets 503 from main at t0_ and main fails its check, so the second attempt goes to the
// reserve in the same instant. The reserve is healthy, so its 503 is followed by a wait of 1 s,
// twice the 500 ms seen after a first attempt, and the third attempt comes at t0_ + 1 s. The log
// holds four sends because the GET that settled on main is also in it.
TEST_F(FailoverDecision, WithPersistARequestMakesAtMostThreeAttemptsAndMovesOnce) {
  ASSERT_TRUE(run("GET", "/rooms").ok());
  script_->answer(kMain, Script::fail(status(503)));
  script_->answer(kReserve, Script::fail(status(503)));
  script_->healthy(kMain, false);
  auto h = start("POST", "/join", /*persist=*/true);
  async::clock::wait_idle();
  // Main failed its check, so the request moved at once; the reserve's 503 is its own trouble.
  EXPECT_EQ(origins_sent(), (std::vector<std::string>{kMain, kMain, kReserve}));
  async::clock::advance(999ms);
  EXPECT_EQ(script_->sent().size(), 3u) << "the third attempt came before 1 s";
  async::clock::advance(1ms);
  auto r = finish(std::move(h));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().as<RequestError>()->status(), 503);
  auto sent = script_->sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3], (Script::Sent{kReserve, "POST", "/join", t0_ + 1s}));
  // Failing on the reserve again with main down leaves no usable origin for the moment.
  auto d = decision();
  EXPECT_EQ(d.target, Target::none);
  // Choosing none holds for 1 s from the moment of the choice, here t0_ + 1 s, hence the two
  // terms.
  EXPECT_EQ(d.until, t0_ + 1s + 1s);
  EXPECT_TRUE(record_->on_reserve()) << "choosing none must not change the reserve flag";
}

// Both origins fail their checks, so the 502 leaves none chosen, and the request sleeps 500 ms,
// less than the 1 s for which none is held. The next send reaches main and succeeds, which is
// enough to choose main without an end time, although it is still scripted as unhealthy.
TEST_F(FailoverDecision, ASuccessAfterARetryWhileNothingIsChosenRemembersWhoAnswered) {
  ASSERT_TRUE(run("GET", "/rooms").ok());
  bool first = true;
  // The flag is captured by reference, so it has to outlive the last call of this answer; the
  // request is finished before the test returns. exchange() gives 502 once and success from then
  // on.
  script_->answer(kMain, [&first](const Call&) -> Result<json::Value> {
    if (std::exchange(first, false)) return status(502);
    return json::Value::object();
  });
  script_->healthy(kMain, false);
  script_->healthy(kReserve, false);
  auto h = start("GET", "/rooms", /*persist=*/true);
  async::clock::wait_idle();
  EXPECT_EQ(decision().target, Target::none);
  async::clock::advance(500ms);
  ASSERT_TRUE(finish(std::move(h)).ok());
  auto d = decision();
  EXPECT_EQ(d.target, Target::main);
  EXPECT_FALSE(d.until.has_value());
}

// Main stays healthy in the script and the three paths differ, so neither a failed check nor a
// repeated failure explains the move: a refused connection is enough. One request makes the
// decision and the others find it changed, hence a single check of the reserve.
TEST_F(FailoverDecision, ConcurrentFailuresMoveOnceAndTheOthersFollowWithoutChecking) {
  ASSERT_TRUE(run("GET", "/rooms").ok());
  auto gate = script_->close_send_gate();
  script_->answer(kMain, Script::fail(refused()));
  std::vector<Handle> posts;
  for (int i = 0; i < 3; ++i) posts.push_back(start("POST", "/rooms/" + std::to_string(i)));
  // All three have to pick main and be waiting in send() before the gate opens; otherwise a late
  // one could see the new decision and never fail on main.
  async::clock::wait_idle();
  gate.unlock();
  for (auto& h : posts) {
    auto r = finish(std::move(h));
    EXPECT_TRUE(r.ok()) << "a refused POST never reached the server and may move: "
                        << r.error().to_string();
  }
  EXPECT_EQ(script_->checks(kReserve), 1);
  EXPECT_EQ(decision().target, Target::reserve);
}

// The reserve is chosen at t0_ and held for 60 s. The request at 59 s uses it unchecked, the one
// at 60 s renews the hold to 120 s and starts a check of main, and the one at 120 s does the same,
// but by then main is up.
TEST_F(FailoverDecision, TheReserveHoldIsRenewedAndAHealthyMainTakesOverAgain) {
  script_->healthy(kMain, false);
  ASSERT_TRUE(run("GET", "/rooms").ok());
  EXPECT_EQ(origins_sent().back(), kReserve);
  async::clock::advance(59s);
  ASSERT_TRUE(run("GET", "/rooms").ok());
  EXPECT_EQ(script_->checks(kMain), 1) << "checked again while the 60 s hold ran";
  EXPECT_EQ(script_->checks(kReserve), 1);

  // Hold expired, main still down: renewed, the background check finds main down.
  async::clock::advance(1s);
  ASSERT_TRUE(run("GET", "/rooms").ok());
  // The check of main runs beside the request, which does not wait for it, so its count is read
  // after the tasks have settled.
  async::clock::wait_idle();
  EXPECT_EQ(origins_sent().back(), kReserve);
  EXPECT_EQ(script_->checks(kMain), 2);
  EXPECT_EQ(decision().until, t0_ + 120s);

  // Expired again with main back: this request still goes to the reserve, later ones to main.
  script_->healthy(kMain, true);
  async::clock::advance(60s);
  ASSERT_TRUE(run("GET", "/rooms").ok());
  EXPECT_EQ(origins_sent().back(), kReserve);
  async::clock::wait_idle();
  EXPECT_FALSE(record_->on_reserve());
  ASSERT_TRUE(run("GET", "/rooms").ok());
  EXPECT_EQ(origins_sent().back(), kMain);
  EXPECT_EQ(script_->checks(kReserve), 1);
}

// recheck_main() is given the end of the hold it was started for and switches back if the record
// still has that same end. Subtracting 5 s imitates a recheck begun under an earlier hold, whose
// healthy answer must not overrule a newer decision.
TEST_F(FailoverDecision, TheMainRecheckSwitchesBackOnlyIfNobodyDecidedSince) {
  struct Row {
    const char* name;
    async::Duration started_with;  // relative to the decision's hold
    Target after;
  } rows[] = {
      {"same hold: back to main", 0s, Target::main},
      {"hold changed since: stays", -5s, Target::reserve},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    script_ = std::make_shared<Script>();
    record_ = Failover::make(kMain, kReserve, script_);
    script_->healthy(kMain, false);
    ASSERT_TRUE(run("GET", "/rooms").ok());
    script_->healthy(kMain, true);
    auto until = *decision().until;
    ASSERT_TRUE(rt_.block_on(recheck_main(record_, until + row.started_with)).ok());
    EXPECT_EQ(decision().target, row.after);
    EXPECT_EQ(record_->on_reserve(), row.after == Target::reserve);
  }
}

// Each row brings a new record to one target, adds a failure and then chooses the second target.
// The last column shows that on_reserve() is no plain copy of the target: choosing none leaves it
// as it was, so it stays true after reserve.
TEST_F(FailoverDecision, RememberHoldsEachTargetAndKeepsTheListOnlyForTheSameTarget) {
  struct Row {
    const char* name;
    Target from;
    Target to;
    bool list_kept;
    std::optional<async::Duration> hold;
    bool on_reserve;
  } rows[] = {
      {"none to none", Target::none, Target::none, true, 1s, false},
      {"none to main", Target::none, Target::main, false, std::nullopt, false},
      {"main to main", Target::main, Target::main, true, std::nullopt, false},
      {"main to reserve", Target::main, Target::reserve, false, 60s, true},
      {"reserve to reserve", Target::reserve, Target::reserve, true, 60s, true},
      {"reserve to none", Target::reserve, Target::none, false, 1s, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    record_ = Failover::make(kMain, kReserve, script_);
    // A coroutine lambda reads its captures through the closure object, so the closure has to
    // outlive the coroutine; hence the named variable and block_on() in the same pass. The body
    // uses EXPECT_ macros because ASSERT_ ones contain a plain return, which a coroutine can't
    // have.
    auto check = [&]() -> async::Task<void> {
      auto d = co_await record_->lock();
      record_->remember(d, row.from);
      d->failed_requests.push_back({"GET", "/rooms", async::clock::now() + 30s});
      record_->remember(d, row.to);
      EXPECT_EQ(d->target, row.to);
      EXPECT_EQ(d->failed_requests.size(), row.list_kept ? 1u : 0u);
      if (row.hold) {
        EXPECT_EQ(d->until, async::clock::now() + *row.hold);
      } else {
        EXPECT_FALSE(d->until.has_value());
      }
      EXPECT_EQ(record_->on_reserve(), row.on_reserve);
    };
    ASSERT_TRUE(rt_.block_on(check()).ok());
  }
}

// The gate keeps the send unfinished while the request around it is aborted. Once it opens, the
// number of completed sends rises by 0 if the send was dropped too, or by 1 if it ran on.
TEST_F(FailoverDecision, DroppingARequestAbortsItOnlyWhenAskedTo) {
  struct Row {
    const char* name;
    bool cancel_on_drop;
    int completed;
  } rows[] = {
      {"cancel on drop", true, 0},
      {"runs on in the background", false, 1},
  };
  // With main already chosen, the requests below go straight to send(), so the abort comes while
  // the send is at its gate and not during a health check.
  ASSERT_TRUE(run("GET", "/rooms").ok());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int before = script_->completed();
    auto gate = script_->close_send_gate();
    auto awaiting = rt_.spawn(request(record_, std::nullopt, "/join", std::nullopt, "POST",
                                      {.cancel_on_drop = row.cancel_on_drop}));
    async::clock::wait_idle();
    awaiting.abort();  // drops the request future at its suspension point
    // Lets the abort take effect before the gate opens; otherwise the send could complete first
    // and the cancelling row would count 1.
    async::clock::wait_idle();
    gate.unlock();
    async::clock::wait_idle();
    EXPECT_EQ(script_->completed() - before, row.completed);
  }
}

// ---------------------------------------------------------------------------------------------
// The same rules over real loopback servers and the HTTP client.

// A port on 127.0.0.1 that refuses connections: bound, never listening, kept for the test.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback port";
    }
    origin_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~RefusingPort() { ::close(fd_); }
  const std::string& origin() const { return origin_; }

 private:
  int fd_ = -1;
  std::string origin_;
};

// Real sockets are no activity that wait_idle sees; this waits for their effect instead, and
// gives up after 10 s so that a broken test fails rather than hangs. Once `done` holds, the
// tasks it woke settle too, so that a following advance() finds their timers.
template <class Pred>
bool eventually(Pred done) {
  // The sleep below is real time, which the paused clock does not govern, so 10000 passes of 1 ms
  // make up the limit.
  for (int i = 0; i < 10000; ++i) {
    async::clock::wait_idle();
    if (done()) {
      async::clock::wait_idle();
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// main_ is held by pointer so that a test can destroy that server midway. record_ is empty until
// use() is called, so use() comes before any request, check or decision().
class FailoverOverLoopback : public ::testing::Test {
 protected:
  using Handle = async::JoinHandle<Result<json::Value>>;

  // No transport is passed, unlike in the scripted fixture, so the record's checks and requests go
  // over HTTP to the given origins.
  void use(std::string main, std::string reserve) {
    record_ = Failover::make(std::move(main), std::move(reserve));
  }
  Handle start(std::string method, std::string path, bool persist = false) {
    return rt_.spawn(request(record_, std::string(support::ProductServer::kSessionToken),
                             std::move(path), std::nullopt, std::move(method),
                             {.persist = persist}));
  }
  static Result<json::Value> finish(Handle h) {
    auto joined = async::block_on(std::move(h));
    if (!joined.ok()) return base::Error("request task: " + joined.error().to_string());
    return std::move(joined).value();
  }
  Result<json::Value> run(std::string method, std::string path, bool persist = false) {
    return finish(start(std::move(method), std::move(path), persist));
  }
  Failover::Decision decision() { return std::move(rt_.block_on(record_->snapshot())).value(); }

  async::clock::PauseGuard paused_;
  async::Instant t0_ = async::clock::now();
  async::Handle rt_ = std::move(runtime()).value();
  std::unique_ptr<support::ProductServer> main_ = std::make_unique<support::ProductServer>();
  support::ProductServer reserve_;
  std::shared_ptr<Failover> record_;
};

// The clock stands at t0_ during the move, so the hold runs to 60 s. Three GETs at 59 s raise the
// reserve's count from 1 to 4 without a new health check; the GET at 60 s makes it 5 and renews
// the hold to t0_ + 120 s.
TEST_F(FailoverOverLoopback, MainRefusingConnectionsMovesAPostToTheReserveFor60sUnchecked) {
  use(main_->origin(), reserve_.origin());
  main_->route("/api/rooms", support::Reply::text(200, "[]"));
  reserve_.route("/api/rooms", support::Reply::text(200, "[]"));
  ASSERT_TRUE(run("GET", "/rooms").ok());
  ASSERT_EQ(main_->count("/api/rooms"), 1u);
  main_.reset();  // its port now refuses connections

  auto r = run("POST", "/rooms");
  ASSERT_TRUE(r.ok()) << "a POST that never reached main should move: " << r.error().to_string();
  ASSERT_EQ(reserve_.count("/api/rooms"), 1u);
  EXPECT_EQ(reserve_.seen("/api/rooms")[0].request.method, "POST");
  EXPECT_TRUE(record_->on_reserve());
  EXPECT_EQ(reserve_.count("/api/health"), 1u);

  async::clock::advance(59s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run("GET", "/rooms").ok());
  EXPECT_EQ(reserve_.count("/api/rooms"), 4u);
  EXPECT_EQ(reserve_.count("/api/health"), 1u) << "checked again within the 60 s hold";

  async::clock::advance(1s);
  ASSERT_TRUE(run("GET", "/rooms").ok());
  EXPECT_EQ(reserve_.count("/api/rooms"), 5u);
  auto d = decision();
  EXPECT_EQ(d.target, Target::reserve);
  EXPECT_EQ(d.until, t0_ + 120s) << "the hold was not renewed after it ran out";
}

// Status and body both have to match: a trailing newline, capitals, 201 or a redirect count as
// down, while the way the body is split into chunks makes no difference. A closed connection gives
// a plain false as well, not a failed task.
TEST_F(FailoverOverLoopback, HealthMeansStatus200AndExactlyOk) {
  struct Row {
    const char* name;
    support::Reply reply;
    bool healthy;
  } rows[] = {
      {"ok", support::Reply::text(200, "ok"), true},
      {"ok in chunks of unknown length",
       [] {
         auto r = support::Reply::text(200, "");
         r.parts = {{"", "o"}, {"", "k"}};
         r.chunked = true;
         return r;
       }(),
       true},
      {"ok and a newline", support::Reply::text(200, "ok\n"), false},
      {"OK", support::Reply::text(200, "OK"), false},
      {"201 ok", support::Reply::text(201, "ok"), false},
      {"503 ok", support::Reply::text(503, "ok"), false},
      {"redirect", support::Reply::redirect(302, "/api/health2"), false},
      {"closed", support::Reply::close(), false},
  };
  use(main_->origin(), reserve_.origin());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    main_->set_health_reply(row.reply);
    auto healthy = rt_.block_on(check_health(record_, Origin::main));
    ASSERT_TRUE(healthy.ok());
    EXPECT_EQ(*healthy, row.healthy);
  }
  // Asked without the product's headers.
  auto seen = main_->seen("/api/health");
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen.back().request.header("Authorization"));
  EXPECT_FALSE(seen.back().request.header("X-Fenla"));
}

TEST_F(FailoverOverLoopback, AHealthCheckAnsweringOkWithANewlineCountsAsDown) {
  use(main_->origin(), reserve_.origin());
  main_->set_health_reply(support::Reply::text(200, "ok\n"));
  reserve_.route("/api/rooms", support::Reply::text(200, "[]"));
  ASSERT_TRUE(run("GET", "/rooms").ok());
  EXPECT_EQ(reserve_.count("/api/rooms"), 1u);
  EXPECT_TRUE(record_->on_reserve());
}

// Two bytes arrive of the four announced. The check has to fail on the announced length: if it
// waited for the rest, it would sit until its time limit, which the paused clock never reaches,
// and block_on() would hang.
TEST_F(FailoverOverLoopback, AHealthAnswerAnnouncingAnotherLengthIsNotRead) {
  use(main_->origin(), reserve_.origin());
  auto reply = support::Reply::text(200, "");
  reply.parts = {{"", "ok"}, {"never", "!!"}};  // Content-Length: 4, the rest never comes
  main_->set_health_reply(reply);
  auto healthy = rt_.block_on(check_health(record_, Origin::main));  // no advance: no wait
  ASSERT_TRUE(healthy.ok());
  EXPECT_FALSE(*healthy);
}

TEST_F(FailoverOverLoopback, AHealthCheckGivesUpAfter3Seconds) {
  use(main_->origin(), reserve_.origin());
  main_->set_health_reply(support::Reply::hang());
  auto h = rt_.spawn(check_health(record_, Origin::main));
  // wait_idle() does not see socket traffic, so this first waits for the check to arrive at the
  // server. Advancing 2999 ms and then 1 ms more pins the limit at exactly 3 s.
  ASSERT_TRUE(main_->wait_for("/api/health", 1));
  async::clock::wait_idle();
  async::clock::advance(2999ms);
  EXPECT_FALSE(h.is_finished());
  async::clock::advance(1ms);
  auto healthy = async::block_on(std::move(h));
  ASSERT_TRUE(healthy.ok());
  EXPECT_FALSE(*healthy);
}

// Each origin is checked once and nothing is sent to /api/rooms, so the POST cannot have taken
// effect anywhere when the caller is told that it failed.
TEST_F(FailoverOverLoopback, BothDownFailsAtOnceWithoutPersist) {
  use(main_->origin(), reserve_.origin());
  main_->set_healthy(false);
  reserve_.set_healthy(false);
  auto r = run("POST", "/rooms");  // completes with the clock standing still
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<Unreachable>());
  EXPECT_EQ(r.error().to_string(), "Can't reach Fenla");
  EXPECT_EQ(main_->count("/api/health"), 1u);
  EXPECT_EQ(reserve_.count("/api/health"), 1u);
  EXPECT_EQ(main_->count("/api/rooms") + reserve_.count("/api/rooms"), 0u);
}

TEST_F(FailoverOverLoopback, BothDownFailsAfterThreeRoundsOneSecondApartWithPersist) {
  use(main_->origin(), reserve_.origin());
  main_->set_healthy(false);
  reserve_.set_healthy(false);
  auto h = start("POST", "/join", /*persist=*/true);
  // Round n is decided at t0_ + (n - 1) s and none is held for 1 s, so the hold ends at t0_ + n s.
  // Seeing that value shows that the round's checks over the sockets are done before the clock
  // moves on.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(eventually([&] {
      auto d = decision();
      return d.until == t0_ + round * async::Duration(1s);
    })) << "round "
        << round << " did not decide";
    // After the third round the request fails without another sleep, so advancing again is not
    // needed for finish() to return.
    if (round < 3) {
      EXPECT_FALSE(h.is_finished()) << "gave up before three rounds";
      async::clock::advance(1s);
    }
  }
  auto r = finish(std::move(h));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Can't reach Fenla");
  std::vector<async::Instant> want = {t0_, t0_ + 1s, t0_ + 2s};
  for (auto* server : {main_.get(), &reserve_}) {
    std::vector<async::Instant> at;
    for (auto& s : server->seen("/api/health")) at.push_back(s.at);
    EXPECT_EQ(at, want);
  }
}

// Main answers 503 after taking the request, so it may have had an effect there. A GET is repeated
// regardless, while a POST needs persist. The decision moves in all three rows, even where the
// caller gets the error.
TEST_F(FailoverOverLoopback, ARequestThatMayHaveReachedMainIsRepeatedOnlyWhenTheRulesAllow) {
  struct Row {
    const char* name;
    const char* method;
    bool persist;
    bool repeated;
  } rows[] = {
      {"POST", "POST", false, false},
      {"POST with persist", "POST", true, true},
      {"GET", "GET", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // New servers for each row keep the counts apart. Main's count of 2 at the end is the GET that
    // settled on it plus the failing request, which was not tried there again.
    support::ProductServer main;
    support::ProductServer reserve;
    use(main.origin(), reserve.origin());
    main.route("/api/rooms", support::Reply::text(200, "{}", "application/json"));
    reserve.route("/api/rooms", support::Reply::text(200, "{}", "application/json"));
    ASSERT_TRUE(run("GET", "/rooms").ok());
    // Main now fails after taking the request, and fails its health check.
    main.route("/api/rooms", support::Reply::text(503, "{\"error\":\"overloaded\"}"));
    main.set_healthy(false);
    auto r = run(row.method, "/rooms", row.persist);
    EXPECT_EQ(r.ok(), row.repeated);
    if (!r.ok()) {
      // The text is taken from the error field of main's JSON body.
      EXPECT_EQ(r.error().to_string(), "overloaded");
    }
    EXPECT_EQ(reserve.count("/api/rooms"), row.repeated ? 1u : 0u);
    EXPECT_EQ(main.count("/api/rooms"), 2u);
    // Either way later requests go to the reserve.
    EXPECT_TRUE(record_->on_reserve());
  }
}

// A session's requests while main goes down and comes back: the request made during the outage
// is answered by the reserve, and requests go back to main once the hold runs out. Prints how
// long the move took (real time) and how long after main's return main served again (clock).
TEST_F(FailoverOverLoopback, MainDownMidSessionTheReserveAnswersAndMainTakesOverAgain) {
  use(main_->origin(), reserve_.origin());
  for (auto* server : {main_.get(), &reserve_})
    server->route("/api/rooms", support::Reply::text(200, "[]", "application/json"));
  ASSERT_TRUE(run("GET", "/rooms").ok());
  ASSERT_FALSE(record_->on_reserve());

  main_->route("/api/rooms", support::Reply::text(503, "{\"error\":\"overloaded\"}"));
  main_->set_healthy(false);
  // Measured in real time, since the virtual clock stands still during the move.
  const auto went_down = std::chrono::steady_clock::now();
  auto during = run("GET", "/rooms");
  const auto moved_in = std::chrono::steady_clock::now() - went_down;
  ASSERT_TRUE(during.ok()) << during.error().to_string();
  EXPECT_EQ(reserve_.count("/api/rooms"), 1u);
  EXPECT_TRUE(record_->on_reserve());

  // Main is back 10 s later; the session asks every 5 s.
  async::clock::advance(10s);
  main_->route("/api/rooms", support::Reply::text(200, "[]", "application/json"));
  main_->set_healthy(true);
  const auto back = async::clock::now();
  // The hold ends at t0_ + 60 s and main is back at 10 s. The loop asks at 15 s, 20 s and so on:
  // the request at 60 s still goes to the reserve but starts the check of main, and the one at 65
  // s is served by main, 55 s after its return.
  auto until = decision().until;
  std::optional<async::Instant> served_by_main;
  for (int i = 0; i < 30 && !served_by_main; ++i) {
    async::clock::advance(5s);
    const size_t on_main = main_->count("/api/rooms");
    auto r = run("GET", "/rooms");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    if (main_->count("/api/rooms") > on_main) served_by_main = async::clock::now();
    if (decision().until != until) {
      // The hold ran out and was renewed: main is checked again in the background.
      until = decision().until;
      // The check runs over real sockets and needs real time. Without this wait the loop could
      // advance the clock before main was taken back, and the measured delay would depend on the
      // speed of the machine.
      ASSERT_TRUE(eventually([&] { return !record_->on_reserve(); })) << "main not taken back";
    }
  }
  ASSERT_TRUE(served_by_main) << "requests never went back to main";
  const auto back_after = std::chrono::duration_cast<std::chrono::seconds>(*served_by_main - back);
  // The limit is a full 60 s hold plus one 5 s step of the loop.
  EXPECT_LE(back_after, 65s) << "main served again only after the 60 s hold and one more request";
  std::printf(
      "failover: moved to the reserve in %.1f ms; main served again %lld s after it was back\n",
      std::chrono::duration<double, std::milli>(moved_in).count(),
      static_cast<long long>(back_after.count()));
}

// The same record is asked while the servers go up and down, and the answer follows their present
// health. The decision keeps its starting value throughout, none without an end time, so asking
// does not steer later requests.
TEST_F(FailoverOverLoopback, ReachableOriginPrefersAHealthyMainThenTheReserveThenTheFallback) {
  struct Row {
    const char* name;
    bool main_up;
    bool reserve_up;
    int want;  // 0 main, 1 reserve, 2 fallback
  } rows[] = {
      {"both up", true, true, 0},
      {"main down", false, true, 1},
      {"both down", false, false, 2},
  };
  use(main_->origin(), reserve_.origin());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    main_->set_healthy(row.main_up);
    reserve_.set_healthy(row.reserve_up);
    auto got = rt_.block_on(reachable_origin(record_, "https://fallback.test"));
    ASSERT_TRUE(got.ok());
    std::string want[] = {main_->origin(), reserve_.origin(), "https://fallback.test"};
    EXPECT_EQ(*got, want[row.want]);
  }
  auto d = decision();
  EXPECT_EQ(d.target, Target::none) << "reachable_origin changed the decision";
  EXPECT_FALSE(d.until.has_value());
}

}  // namespace
}  // namespace fenla_core::http
