// Joining through the product server: the microphone is asked for first, then "/join" is posted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "apple/av_foundation.h"
#include "fenla_core/engine.h"
#include "fenla_core/internal/state.h"
#include "support/product_server.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
using apple::control::Answer;
using support::ProductServer;

// Reaching the call state needs its lock in hand: a call without one does not compile.
template <class S>
concept ReachableWithoutLock = requires(const S& s) { s.get(); };
static_assert(!ReachableWithoutLock<SharedState>);

// Runs joins on a runtime with one worker against a loopback server, while the test thread waits
// or polls. The event receiver belongs to the fixture, not the engine, so a test can drop the
// engine and still watch the channel.
class EngineJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    apple::control::reset();
    ::unsetenv("FENLA_NO_MIC");
    ::unsetenv("LARKMOOT_NO_MIC");
    rt_ = std::move(async::Runtime::build({.name = "join-test", .workers = 1})).value();
    auto made = Engine::create();
    ASSERT_TRUE(made.ok());
    std::tie(engine_, events_) = std::move(made).value();
  }
  void TearDown() override {
    engine_.reset();
    rt_.reset();
    ::unsetenv("FENLA_NO_MIC");
    apple::control::reset();
  }

  // Returns at once with a handle. The outer result tells whether the task itself ran through, the
  // inner one whether the join succeeded, so callers check both.
  async::JoinHandle<base::Result<base::json::Value>> join() {
    return rt_->spawn(engine_->join_at(http::Address{server_.origin()}, "standup",
                                       std::string(ProductServer::kSessionToken)));
  }

  // Everything the engine sent so far, described.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    // Draining means that an event is reported once, so a table row sees only its own.
    while (auto e = events_.try_recv()) {
      out.push_back(std::holds_alternative<event::PermissionPrompt>(*e) ? "PermissionPrompt"
                                                                        : "other");
    }
    return out;
  }

  // Polls `done` for up to 10 s of real time (the loopback server and the prompt answer on
  // threads of their own).
  template <class F>
  static bool within_10s(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The condition is tested before the time, so something already true succeeds without
    // sleeping.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  ProductServer server_;
  std::unique_ptr<async::Runtime> rt_;
  std::unique_ptr<Engine> engine_;
  EventReceiver events_;
};

TEST_F(EngineJoin, AsksForTheMicrophoneOnlyWhileUndecidedAndJoinsWhateverTheAnswer) {
  struct Row {
    const char* name;
    apple::AVAuthorizationStatus status;
    Answer answer;
    bool no_mic;
    std::vector<std::string> events;
    // Equal to the number of PermissionPrompt events in these rows: the interface is told exactly
    // when the system is asked.
    int prompts;
  } rows[] = {
      {"already allowed", apple::AVAuthorizationStatusAuthorized, Answer::kNo, false, {}, 0},
      {"already denied", apple::AVAuthorizationStatusDenied, Answer::kYes, false, {}, 0},
      {"undecided, allowed", apple::AVAuthorizationStatusNotDetermined, Answer::kYes, false,
       {"PermissionPrompt"}, 1},
      {"undecided, refused", apple::AVAuthorizationStatusNotDetermined, Answer::kNo, false,
       {"PermissionPrompt"}, 1},
      {"undecided, the system drops the prompt", apple::AVAuthorizationStatusNotDetermined,
       Answer::kDrop, false, {"PermissionPrompt"}, 1},
      {"no microphone at all", apple::AVAuthorizationStatusNotDetermined, Answer::kYes, true, {},
       0},
  };
  // The server keeps its requests across rows, so the expected total grows by one per row.
  size_t joins = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    apple::control::reset();
    apple::control::set_status(apple::AVMediaTypeAudio, row.status);
    apple::control::answer_prompts(apple::AVMediaTypeAudio, row.answer);
    // Removed again as soon as the join has finished, or the following rows would run without a
    // microphone too.
    if (row.no_mic) ::setenv("FENLA_NO_MIC", "1", 1);
    auto joined = async::block_on(join());
    ::unsetenv("FENLA_NO_MIC");
    ASSERT_TRUE(joined.ok());
    ASSERT_TRUE(joined->ok()) << joined->error().to_string();
    auto info = http::read_join_info(**joined);
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_EQ(info->identity, ProductServer::kIdentity);
    EXPECT_EQ(sent(), row.events);
    EXPECT_EQ(apple::control::prompts(apple::AVMediaTypeAudio), row.prompts);
    auto seen = server_.seen("/api/join");
    ASSERT_EQ(seen.size(), ++joins);
    EXPECT_EQ(seen.back().request.body, R"({"room":"standup"})");
    EXPECT_EQ(seen.back().request.header("Authorization"),
              "Bearer " + std::string(ProductServer::kSessionToken));
  }
}

TEST_F(EngineJoin, TheJoinWaitsForTheAnswerAndKeepsTheEventChannelOpen) {
  // Holds the answer back until release_held(), which freezes the join between prompt and request.
  apple::control::answer_prompts(apple::AVMediaTypeAudio, Answer::kLate);
  auto pending = join();
  ASSERT_TRUE(within_10s([] { return apple::control::prompts(apple::AVMediaTypeAudio) == 1; }))
      << "the system prompt was never shown";
  // Read without waiting once the prompt was counted, so the engine has to send the event before
  // it asks the system.
  EXPECT_EQ(sent(), std::vector<std::string>{"PermissionPrompt"});
  // The interface lets go of the engine while the user still looks at the prompt.
  engine_.reset();
  EventReceiver::TryRecv status;
  EXPECT_FALSE(events_.try_recv(&status).has_value());
  // kEmpty means open with nothing queued. The engine is gone, so the pending join itself must be
  // keeping the sending side alive.
  EXPECT_EQ(status, EventReceiver::TryRecv::kEmpty) << "the event channel closed under the join";
  EXPECT_EQ(server_.count("/api/join"), 0u) << "joined before the user answered";

  apple::control::release_held(false);
  // Polled with a deadline first, so a join that hangs fails the test instead of blocking it for
  // good.
  ASSERT_TRUE(within_10s([&] { return pending.is_finished(); })) << "the join never completed";
  auto joined = async::block_on(std::move(pending));
  ASSERT_TRUE(joined.ok());
  EXPECT_TRUE(joined->ok()) << "a refused microphone stopped the join";
  EXPECT_EQ(server_.count("/api/join"), 1u);
  EXPECT_FALSE(events_.try_recv(&status).has_value());
  // With the join finished its hold on the channel is gone, and the receiver sees the end.
  EXPECT_EQ(status, EventReceiver::TryRecv::kEnded);
}

}  // namespace
}  // namespace fenla_core
